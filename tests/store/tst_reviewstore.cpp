// SPDX-License-Identifier: GPL-3.0-or-later
#include "reviewstore.h"
#include "storefixture.h"

#include <QDateTime>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

// Exercises the store as the application sees it: writes and requests go in from the test's
// thread, run in order on the store's own thread, and come back as signals that QSignalSpy
// collects. Because of that order, the answer to the last request shows that everything asked
// before it has run or been dropped. init() gives each test a new folder with one song and a path
// where no store exists yet. Tests that expect no further signal wait or process events before
// they count.
class TestReviewStore : public QObject
{
    Q_OBJECT

private slots:
    void init();

    void readsSeeEveryEarlierWrite();
    void replacedAndCancelledReadsAreDropped();
    void hardLinesFollowMarksAndRule();
    void songHardLinesAreTheSongsByItsAudio();
    void failingWritesAreSaidOnceUntilOneSucceeds();
    void damagedStoreIsSaidOnce();
    void destructorKeepsQueuedWrites();

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_store;
    QString m_song;
};

// The song's file has to be real because lines are stored under a key made from its audio.
void TestReviewStore::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_store = m_dir->filePath("lineplay.sqlite");
    m_song = m_dir->filePath("song.mp3");
    QVERIFY(writeFakeAudio(m_song, 3, 120'000));
}

// Queues writes and then reads without waiting in between; the reads have to include all of them.
void TestReviewStore::readsSeeEveryEarlierWrite()
{
    ReviewStore store(m_store);
    QSignalSpy problems(&store, &ReviewStore::problem);
    QSignalSpy due(&store, &ReviewStore::dueLinesReady);
    QSignalSpy history(&store, &ReviewStore::lineHistoryReady);
    const StoreLine line{m_song, 20000, "second line"};
    store.recordPlay(line, 2);
    store.recordPlay(line, 0);
    // One wrong word, which is enough to make the line hard and put it under review without a
    // mark.
    store.recordDictation(line, 2, 1);
    store.recordTake(line, "/takes/1.wav");
    store.setHard({m_song, 4000, "first line"}, true);
    // Asks a second ahead, so that lines falling due at the moment they are written are included.
    store.requestDueLines(QDateTime::currentMSecsSinceEpoch() + 1000);
    store.requestLineHistory(line);
    QVERIFY(history.wait());
    QCOMPARE(due.size(), 1); // answered before the later request
    const DueList list = due[0][0].value<DueList>();
    QCOMPARE(list.error, QString());
    QCOMPARE(list.dueCount, 2); // the marked line and the line dictated wrong
    QCOMPARE(list.lines.size(), 2);
    const LineHistory got = history[0][0].value<LineHistory>();
    QCOMPARE(got.text, "second line");
    QCOMPARE(got.songPath, m_song);
    QCOMPARE(got.startUnits, 20000);
    QCOMPARE(got.playCount, 2);
    // Plays and repeats are counted apart: two plays with 2 and 0 repeats give 2 and 2. That is
    // too little replaying to count as a reason, so dictation errors alone are expected below.
    QCOMPARE(got.repeatCount, 2);
    QCOMPARE(got.dictationCount, 1);
    QCOMPARE(got.takePaths, QStringList{"/takes/1.wav"});
    QCOMPARE(got.hardReasons, int(HardDictationErrors));
    QCOMPARE(problems.size(), 0);

    // By id, as the scheduler asks for a due line's state, after it set one.
    ReviewState state;
    state.dueMs = 1'800'000'000'000;
    state.stability = 8.5;
    state.reps = 1;
    state.state = 2;
    // The id comes from the history read above, as the state can be stored only for a line that
    // exists.
    store.updateReviewState(got.lineId, state);
    store.requestLineHistory(got.lineId);
    QVERIFY(history.wait());
    const LineHistory byId = history[1][0].value<LineHistory>();
    QCOMPARE(byId.text, "second line");
    QVERIFY(byId.inReview);
    QCOMPARE(byId.review.dueMs, 1'800'000'000'000);
    QCOMPARE(byId.review.stability, 8.5);
    QCOMPARE(byId.review.reps, 1);
}

// The limits 1 and 2 tell the requests apart: two lines are due, so an answer with one line would
// have come from a request that should have been dropped.
void TestReviewStore::replacedAndCancelledReadsAreDropped()
{
    ReviewStore store(m_store);
    QSignalSpy due(&store, &ReviewStore::dueLinesReady);
    QSignalSpy history(&store, &ReviewStore::lineHistoryReady);
    store.setHard({m_song, 0, "a"}, true);
    store.setHard({m_song, 4000, "b"}, true);
    const qint64 later = QDateTime::currentMSecsSinceEpoch() + 1000;
    store.requestDueLines(later, 1);
    store.requestDueLines(later, 2); // replaces the first
    QVERIFY(due.wait());
    // Answered on the store's thread while this one sleeps, then replaced: the answer waiting
    // here is dropped.
    store.requestDueLines(later, 1);
    // qSleep, unlike qWait, does not run the event loop, so the finished answer stays undelivered
    // in this thread until it is out of date.
    QTest::qSleep(300);
    store.requestDueLines(later, 2);
    QVERIFY(due.wait());
    store.requestDueLines(later, 1);
    store.cancelDueLines();
    // Reads run in order: once this one is answered, the cancelled one has run or been skipped.
    store.requestLineHistory({m_song, 0, "a"});
    QVERIFY(history.wait());
    // Delivers whatever is still waiting, so that a stale answer would be counted below.
    QCoreApplication::processEvents();
    QCOMPARE(due.size(), 2);
    QCOMPARE(due[0][0].value<DueList>().lines.size(), 2);
    QCOMPARE(due[1][0].value<DueList>().lines.size(), 2);
}

// Three lines: one marked, one dictated with 2 words wrong, one played once. Only the first two
// are hard.
void TestReviewStore::hardLinesFollowMarksAndRule()
{
    ReviewStore store(m_store);
    QSignalSpy hard(&store, &ReviewStore::hardLinesReady);
    QSignalSpy due(&store, &ReviewStore::dueLinesReady);
    store.setHard({m_song, 8000, "marked"}, true);
    store.recordDictation({m_song, 4000, "dictated"}, 1, 2);
    store.recordPlay({m_song, 0, "played once"}, 0);
    store.requestHardLines();
    QVERIFY(hard.wait());
    HardLineList got = hard[0][0].value<HardLineList>();
    QCOMPARE(got.error, QString());
    QCOMPARE(got.lines.size(), 2);
    // The order is not by place in the song: the line at 8000 comes before the one at 4000.
    QCOMPARE(got.lines[0].text, "marked");
    QCOMPARE(got.lines[0].startUnits, 8000);
    QCOMPARE(got.lines[0].songPath, m_song);
    QCOMPARE(got.lines[0].hardReasons, int(HardMarked));
    QCOMPARE(got.lines[1].text, "dictated");
    QCOMPARE(got.lines[1].hardReasons, int(HardDictationErrors));

    // The due list carries each line's whole state, as written.
    ReviewState state;
    // Each field gets a nonzero value, so one that came back as zero would fail below.
    state.dueMs = 1000;
    state.stability = 2.5;
    state.difficulty = 6.25;
    state.elapsedDays = 3;
    state.scheduledDays = 4;
    state.learningSteps = 1;
    state.reps = 5;
    state.lapses = 2;
    state.state = 3;
    state.lastReviewMs = 900;
    store.updateReviewState(got.lines[0].lineId, state);
    // Removing the mark takes the line off the hard list but not out of review, so it is still in
    // the due list.
    store.setHard({m_song, 8000, "marked"}, false); // unmarking reads back at once
    store.requestHardLines();
    // At 2000 only the state set above, due at 1000, has come up; the dictated line is due from
    // its dictation, at today's clock time.
    store.requestDueLines(2000);
    QVERIFY(due.wait());
    QCOMPARE(hard.size(), 2);
    got = hard[1][0].value<HardLineList>();
    QCOMPARE(got.lines.size(), 1);
    QCOMPARE(got.lines[0].text, "dictated");
    // value(0) gives an empty line when the list is empty, so the comparisons fail instead of
    // reading out of range.
    const DueLine first = due[0][0].value<DueList>().lines.value(0);
    QCOMPARE(first.text, "marked");
    QCOMPARE(first.review.dueMs, 1000);
    QCOMPARE(first.review.stability, 2.5);
    QCOMPARE(first.review.difficulty, 6.25);
    QCOMPARE(first.review.elapsedDays, 3);
    QCOMPARE(first.review.scheduledDays, 4);
    QCOMPARE(first.review.learningSteps, 1);
    QCOMPARE(first.review.reps, 5);
    QCOMPARE(first.review.lapses, 2);
    QCOMPARE(first.review.state, 3);
    QCOMPARE(first.review.lastReviewMs, 900);
}

// A song is recognised by its audio, so asking with the path of a copy finds the lines stored
// under the original.
void TestReviewStore::songHardLinesAreTheSongsByItsAudio()
{
    const QString copy = m_dir->filePath("copy of song.mp3");
    const QString other = m_dir->filePath("other.mp3");
    QVERIFY(QFile::copy(m_song, copy));
    QVERIFY(writeFakeAudio(other, 4, 120'000));
    ReviewStore store(m_store);
    QSignalSpy all(&store, &ReviewStore::hardLinesReady);
    QSignalSpy song(&store, &ReviewStore::songHardLinesReady);
    store.setHard({m_song, 8000, "marked"}, true);
    store.setHard({other, 0, "other song"}, true);
    // Both kinds at once: neither replaces the other.
    store.requestHardLines();
    store.requestSongHardLines(copy);
    QVERIFY(song.wait());
    // The wait above ends with the song's answer; the other may come before or after it, so this
    // keeps trying.
    QTRY_COMPARE(all.size(), 1);
    QCOMPARE(all[0][0].value<HardLineList>().lines.size(), 2);
    QCOMPARE(song.size(), 1);
    // The signal carries the path asked for, which lets a receiver match the answer to its song.
    // The lines themselves carry the path where the store last saw it.
    QCOMPARE(song[0][0].toString(), copy);
    HardLineList got = song[0][1].value<HardLineList>();
    QCOMPARE(got.error, QString());
    QCOMPARE(got.lines.size(), 1);
    QCOMPARE(got.lines[0].text, "marked");
    QCOMPARE(got.lines[0].songPath, m_song);

    // A newer song read replaces the one underway; a file that cannot be read holds no song.
    store.requestSongHardLines(other);
    store.requestSongHardLines(m_dir->filePath("missing.mp3"));
    QVERIFY(song.wait());
    // Time for an answer to the replaced request to show up, if one were sent.
    QTest::qWait(100);
    QCOMPARE(song.size(), 2);
    QCOMPARE(song[1][0].toString(), m_dir->filePath("missing.mp3"));
    got = song[1][1].value<HardLineList>();
    QCOMPARE(got.error, QString());
    QVERIFY(got.lines.isEmpty());
}

// The first failure is reported, and the second play and the unknown id stay quiet. The good play
// ends that run, so the failure after it is reported again: 2 messages for 4 failures.
void TestReviewStore::failingWritesAreSaidOnceUntilOneSucceeds()
{
    ReviewStore store(m_store);
    QSignalSpy problems(&store, &ReviewStore::problem);
    QSignalSpy history(&store, &ReviewStore::lineHistoryReady);
    const StoreLine gone{m_dir->filePath("gone.mp3"), 0, "a"};
    store.recordPlay(gone, 0);
    store.recordPlay(gone, 0);
    store.updateReviewState(12345, ReviewState()); // no such line
    store.recordPlay({m_song, 0, "a"}, 0);
    store.recordPlay(gone, 0);
    store.requestLineHistory({m_song, 0, "a"});
    QVERIFY(history.wait());
    QCoreApplication::processEvents();
    QCOMPARE(problems.size(), 2);
    QCOMPARE(problems[0][0].toString(), "Practice history was not saved. Cannot read \"" +
                                            gone.audioPath + "\": No such file or directory.");
    QCOMPARE(history[0][0].value<LineHistory>().playCount, 1); // practice went on
}

// The file is filled with bytes that are no SQLite database. The user is told once, and this
// session's play is still counted.
void TestReviewStore::damagedStoreIsSaidOnce()
{
    QVERIFY(writeBytes(m_store, QByteArray(8192, 'x')));
    ReviewStore store(m_store);
    QSignalSpy problems(&store, &ReviewStore::problem);
    QSignalSpy history(&store, &ReviewStore::lineHistoryReady);
    store.recordPlay({m_song, 0, "a"}, 0);
    store.requestLineHistory({m_song, 0, "a"});
    QVERIFY(history.wait());
    QCoreApplication::processEvents();
    QCOMPARE(problems.size(), 1);
    QVERIFY2(problems[0][0].toString().contains("was damaged (Cannot use \"" + m_store +
                                                "\": file is not a database.)"),
             qPrintable(problems[0][0].toString()));
    QCOMPARE(history[0][0].value<LineHistory>().playCount, 1);
}

// The writes are only queued when the block ends, so the destructor has to finish all 200 before
// it returns; an event lost on the way would lower the count.
void TestReviewStore::destructorKeepsQueuedWrites()
{
    {
        ReviewStore store(m_store);
        for (int i = 0; i < 200; ++i)
            store.recordPlay({m_song, i * 400, QStringLiteral("line %1").arg(i)}, 0);
    }
    QCOMPARE(queryText(m_store, "SELECT COUNT(*) FROM events"), "200");
}

QTEST_GUILESS_MAIN(TestReviewStore)
#include "tst_reviewstore.moc"
