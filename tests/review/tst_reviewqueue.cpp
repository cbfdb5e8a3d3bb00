// SPDX-License-Identifier: GPL-3.0-or-later
#include "reviewqueue.h"
#include "reviewstore.h"
#include "storedatabase.h"
#include "storefixture.h"

#include <QDateTime>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

// The review queue over a real store file: what it lists, in which order, what grading writes.
class TestReviewQueue : public QObject
{
    Q_OBJECT

private slots:
    // Runs before each test, so every test starts with an empty folder and no store file, and
    // nothing carries over from the one before.
    void init();

    void gradesFollowTheScheduler();
    void drillsInDueOrderThenEnds();
    void drillsOnlyTheChosenLines();
    void looksUpLyricsAndSkipsVanishedSongs();
    void answersOnlyTheHardLinesItAskedFor();

private:
    // Sets the line's review state due at dueMs (a New card) and returns its id.
    qint64 dueLine(const QString &song, std::int32_t startUnits, const QString &text, qint64 dueMs);
    // Waits until the store has run every write asked for so far.
    void settle(ReviewStore &store);
    // Starts a refresh for the given moment and returns once the list is there; items() and
    // startDrill() work on what it brought.
    void refresh(ReviewQueue &queue, qint64 nowMs);

    // Held by pointer so that init() can replace it; the assignment deletes the previous test's
    // folder with its contents.
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_store;
    QString m_song;
};

void TestReviewQueue::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_store = m_dir->filePath("lineplay.sqlite");
    m_song = m_dir->filePath("first song.mp3");
    // The store identifies a song by its audio, so a line can be stored only for a file that
    // exists and can be read.
    QVERIFY(writeFakeAudio(m_song, 1, 100'000));
}

// Works through a database connection of its own, closed on return, so the tests call it before
// they create the ReviewStore.
qint64 TestReviewQueue::dueLine(const QString &song, std::int32_t startUnits, const QString &text,
                                qint64 dueMs)
{
    StoreDatabase db(m_store);
    // The line has to be stored first: its review state is attached to the id this returns.
    const qint64 id = db.setHard({song, startUnits, text}, true, dueMs);
    ReviewState state;
    state.dueMs = dueMs;
    db.updateReviewState(id, state);
    return id;
}

// Relies on the store running its work in the order asked: when this read is answered, the writes
// before it are done. The id and the answer's contents do not matter, only that it arrives.
void TestReviewQueue::settle(ReviewStore &store)
{
    // The spy is connected before the request so that the answer cannot slip past it.
    QSignalSpy history(&store, &ReviewStore::lineHistoryReady);
    store.requestLineHistory(qint64(1));
    QVERIFY(history.wait());
}

void TestReviewQueue::refresh(ReviewQueue &queue, qint64 nowMs)
{
    QSignalSpy ready(&queue, &ReviewQueue::listReady);
    queue.refresh(nowMs);
    QVERIFY(ready.wait());
}

// Grades one line three times through the queue and compares what lands in the store file with the
// reference after each. Each round depends on the one before, since the queue has to read back the
// state that the previous grade wrote.
void TestReviewQueue::gradesFollowTheScheduler()
{
    // The first three reviews of the first committed ts-fsrs history: Good, Good, Again.
    const qint64 id = dueLine(m_song, 4000, "a line to learn", 1'392'144'761'884);
    ReviewStore store(m_store);
    ReviewQueue queue(&store);
    const qint64 later = 1'500'000'000'000; // every state below is due by then
    // One review with the state expected after it; state uses the ts-fsrs numbering: 1 learning, 2
    // review, 3 relearning.
    struct Step
    {
        FsrsGrade grade;
        qint64 nowMs;
        qint64 state, dueMs, elapsedDays, scheduledDays, reps, lapses, learningSteps;
        double stability, difficulty;
    };
    // The dues are 10 minutes, 2 days and 10 minutes after their reviews. The third review comes
    // about five hours after the second but three seconds past midnight UTC, hence elapsedDays 1.
    const Step steps[] = {
        {FsrsGrade::Good, 1'392'144'761'884, 1, 1'392'145'361'884, 0, 0, 1, 0, 1, 2.3065,
         2.11810397},
        {FsrsGrade::Good, 1'392'144'777'656, 2, 1'392'317'577'656, 0, 2, 2, 0, 0, 2.3065,
         2.11121424},
        {FsrsGrade::Again, 1'392'163'203'000, 3, 1'392'163'803'000, 1, 0, 3, 1, 0, 0.57141348,
         7.39223814},
    };
    for (const Step &step : steps) {
        // The list is asked for at the late moment while the grade below carries the real one, so
        // the line is listed each round without touching the schedule.
        refresh(queue, later);
        QCOMPARE(queue.items().size(), 1);
        // A new spy each round, so the counts below start from zero.
        QSignalSpy ended(&queue, &ReviewQueue::drillEnded);
        queue.startDrill();
        QVERIFY(queue.current());
        QCOMPARE(queue.current()->lineId, id);
        QVERIFY(queue.grade(step.grade, step.nowMs));
        // The list held a single line, so grading it ends the drill.
        QCOMPARE(ended.size(), 1);
        QCOMPARE(ended[0][0].toString(), "No lines are due.");
        QVERIFY(!queue.current());
        QVERIFY(!queue.grade(FsrsGrade::Good, step.nowMs)); // nothing left to grade
        // grade() only queues the write; without waiting, the separate connection below could read
        // the state from the round before.
        settle(store);
        const std::optional<ReviewState> got = StoreDatabase(m_store).reviewState(id);
        QVERIFY(got);
        QCOMPARE(got->state, step.state);
        QCOMPARE(got->dueMs, step.dueMs);
        QCOMPARE(got->lastReviewMs, step.nowMs);
        QCOMPARE(got->elapsedDays, step.elapsedDays);
        QCOMPARE(got->scheduledDays, step.scheduledDays);
        QCOMPARE(got->reps, step.reps);
        QCOMPARE(got->lapses, step.lapses);
        QCOMPARE(got->learningSteps, step.learningSteps);
        // The expected values are rounded to eight decimals or fewer, so they are compared within
        // 1e-6.
        QVERIFY(qAbs(got->stability - step.stability) < 1e-6);
        QVERIFY(qAbs(got->difficulty - step.difficulty) < 1e-6);
    }
}

// The lines are stored out of due order, so a queue that went by id or by place in the song would
// fail.
void TestReviewQueue::drillsInDueOrderThenEnds()
{
    const qint64 a = dueLine(m_song, 0, "due third", 3000);
    const qint64 b = dueLine(m_song, 4000, "due first", 1000);
    const qint64 c = dueLine(m_song, 8000, "due second", 2000);
    dueLine(m_song, 12000, "not due yet", 9000);
    ReviewStore store(m_store);
    ReviewQueue queue(&store);
    // At 5000 the lines due at 1000, 2000 and 3000 are listed and the one due at 9000 is not.
    refresh(queue, 5000);
    QCOMPARE(queue.items().size(), 3);
    QSignalSpy current(&queue, &ReviewQueue::currentChanged);
    QSignalSpy ended(&queue, &ReviewQueue::drillEnded);
    queue.startDrill();
    QVERIFY(queue.drilling());
    QVERIFY(queue.grade(FsrsGrade::Easy, 5000));
    QVERIFY(queue.grade(FsrsGrade::Hard, 5000));
    QCOMPARE(ended.size(), 0);
    // Again does not bring the line back within this drill: it was the last of the three, and the
    // drill ends.
    QVERIFY(queue.grade(FsrsGrade::Again, 5000));
    QCOMPARE(ended.size(), 1);
    QVERIFY(!queue.drilling());
    // One signal for each line shown and none for the end, which drillEnded reports.
    QCOMPARE(current.size(), 3);
    QCOMPARE(current[0][0].value<ReviewItem>().lineId, b);
    QCOMPARE(current[1][0].value<ReviewItem>().lineId, c);
    QCOMPARE(current[2][0].value<ReviewItem>().lineId, a);

    // Graded New cards, at their first step (ts-fsrs: Again 1 min, Hard 6 min, Easy 8 days).
    settle(store);
    StoreDatabase db(m_store);
    // Each due counts from the moment of grading, 5000, and not from the old due: 8 days for b,
    // 360,000 ms (6 minutes) for c and 60,000 ms for a.
    QCOMPARE(db.reviewState(b)->dueMs, 5000 + 8 * 86'400'000);
    QCOMPARE(db.reviewState(c)->dueMs, 5000 + 360'000);
    QCOMPARE(db.reviewState(a)->dueMs, 5000 + 60'000);

    // Nothing due: the drill ends at once.
    refresh(queue, 5000);
    QCOMPARE(queue.items().size(), 0);
    queue.startDrill();
    QCOMPARE(ended.size(), 2);
    QCOMPARE(ended[1][0].toString(), "No lines are due.");
    QCOMPARE(current.size(), 3);
}

// Both lines are due, but the drill is given one id and has to end after it with the other
// untouched.
void TestReviewQueue::drillsOnlyTheChosenLines()
{
    dueLine(m_song, 0, "left out", 1000);
    const qint64 chosen = dueLine(m_song, 4000, "chosen", 2000);
    ReviewStore store(m_store);
    ReviewQueue queue(&store);
    refresh(queue, 5000);
    QSignalSpy ended(&queue, &ReviewQueue::drillEnded);
    queue.startDrill({chosen});
    QCOMPARE(queue.current()->text, "chosen");
    // Shows what Easy would give without grading: the line is still current, and the Good below is
    // what gets stored.
    const std::optional<FsrsCard> easy = queue.preview(FsrsGrade::Easy, 5000);
    QVERIFY(easy);
    QCOMPARE(easy->scheduledDays, 8);
    QVERIFY(queue.grade(FsrsGrade::Good, 5000));
    QCOMPARE(ended.size(), 1);
    settle(store);
    StoreDatabase db(m_store);
    // Good puts a new card 10 minutes ahead, past 5000, so the chosen line has left the due list.
    QCOMPARE(db.dueLines(5000, 10).lines.size(), 1); // the one left out is still due
    QCOMPARE(db.dueLines(5000, 10).lines[0].text, "left out");
}

// The lyrics lie next to the song under the same base name. Store times run at 4 units a
// millisecond: [00:01.00] is 4000, [00:03.50] is 14000 and [00:05.00] is 20000. The line stored at
// 30000 has no match there.
void TestReviewQueue::looksUpLyricsAndSkipsVanishedSongs()
{
    QVERIFY(writeBytes(m_dir->filePath("first song.lrc"),
                       "[00:01.00]hello there\n[00:01.00]你好\n[00:03.50]next line\n"
                       "[00:05.00]last line\n"));
    const QString gone = m_dir->filePath("gone.mp3");
    QVERIFY(writeFakeAudio(gone, 2, 100'000));
    dueLine(gone, 0, "its song is gone", 1000);
    dueLine(m_song, 4000, "hello there", 2000);
    dueLine(m_song, 20000, "last line", 3000);
    dueLine(m_song, 30000, "no longer in the lyrics", 4000);
    // Removed only after its line is stored, since storing needs the audio. The line stays in the
    // list, marked as missing its file.
    QVERIFY(QFile::remove(gone));
    ReviewStore store(m_store);
    ReviewQueue queue(&store);
    refresh(queue, 5000);
    const QList<ReviewItem> items = queue.items();
    QCOMPARE(items.size(), 4);
    QVERIFY(items[0].audioMissing);
    QCOMPARE(items[1].songName, "first song");
    QCOMPARE(items[1].lyricsPath, m_dir->filePath("first song.lrc"));
    // The second text at the same time is taken as the translation, and the line ends at the next
    // different time, 14000, not at its translation's 4000.
    QCOMPARE(items[1].translation, "你好");
    QCOMPARE(items[1].endUnits, std::optional<std::int32_t>(14000));
    QCOMPARE(items[2].endUnits, std::nullopt); // the last line runs to the end of the song
    QCOMPARE(items[2].translation, QString());
    // A line not found in the lyrics is still listed, but its end is unknown.
    QCOMPARE(items[3].endUnits, std::nullopt);

    QSignalSpy status(&queue, &ReviewQueue::status);
    // The missing song's line is due first, so the drill steps over it with one status message and
    // shows the next one.
    queue.startDrill();
    QCOMPARE(queue.current()->text, "hello there");
    QCOMPARE(status.size(), 1);
    QCOMPARE(status[0][0].toString(),
             QString("Skipped “its song is gone”: the song “gone” is no longer at %1.").arg(gone));
}

// The store announces hard lines to everyone connected, so the queue has to tell answers it asked
// for from those meant for others.
void TestReviewQueue::answersOnlyTheHardLinesItAskedFor()
{
    dueLine(m_song, 4000, "a hard line", 1000);
    ReviewStore store(m_store);
    ReviewQueue queue(&store);
    QSignalSpy answered(&queue, &ReviewQueue::hardLinesReady);
    QSignalSpy stored(&store, &ReviewStore::hardLinesReady);
    // Another user of the store (the window, for its marks) asks: the queue looks up nothing.
    store.requestHardLines();
    // The store's answer is waited for first, and then a little longer, so that a wrong reply from
    // the queue would have time to arrive.
    QVERIFY(stored.wait());
    QTest::qWait(200);
    QCOMPARE(answered.size(), 0);
    // The queue asks, and the other's asking after it replaces its read: the answer is the
    // queue's all the same.
    queue.requestHardLines();
    store.requestHardLines();
    QVERIFY(answered.wait());
    QCOMPARE(answered.first().first().value<QList<ReviewItem>>().size(), 1);
    QCOMPARE(answered.first().first().value<QList<ReviewItem>>().first().text,
             QString("a hard line"));
    // Two requests were made but the queue owes one answer; the wait would let a second one show
    // up.
    QTest::qWait(200);
    QCOMPARE(answered.size(), 1);
}

QTEST_GUILESS_MAIN(TestReviewQueue)
#include "tst_reviewqueue.moc"
