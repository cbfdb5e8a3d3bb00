// SPDX-License-Identifier: GPL-3.0-or-later
// The practice session without a window: a real song file and its lyrics, an output that keeps
// what it is given (paced as a sound server is). What each event does in each phase, as the
// learner meets it.
#include "fakesoundoutput.h"
#include "practicesession.h"
#include "songfolderfixture.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

// Drives a PracticeSession through its public calls and checks its phase, its signals and the
// number of frames that reach a fake sink. Each test gets a new session and sink from init(),
// while the two songs written by initTestCase() serve the whole run. A typical test loads a song
// with selectAndLoad(), presses a line, sends a second event while it sounds or pauses, and waits
// for finished. The frame count then tells a line heard whole from one that was cut, repeated or
// followed by a pause.
Q_DECLARE_METATYPE(PressSource)

namespace {
// An upper limit for slow machines: a wait ends as soon as its signal comes, so a passing test
// does not take this long.
constexpr int kWaitMs = 30'000;
// noise.mp3 at 44.1 kHz: line 0 runs from 0.5 s to 1.25 s.
constexpr qint64 kLine0Frames = 33075;
} // namespace

class TstPracticeSession : public QObject
{
    Q_OBJECT
private slots:
    // Runs once before the other slots; init() and cleanup() run around each test and each data
    // row.
    void initTestCase();
    void init();
    void cleanup();
    void selectionSetsTheLines();
    void pressWhileSounding_data();
    void pressWhileSounding();
    void phasesOfASequence();
    void eventsDuringAPause_data();
    void eventsDuringAPause();
    void openIsIgnoredWhileSounding();
    void selectionLetsTheLineFinish();
    void spaceStopsElsePlays();
    void lineOfAnEarlierSongIsNotShown();
    void lateLineOfAnEarlierSongLightsNoLineOfTheNewOne();
    void dictationPresses_data();
    void dictationPresses();

private:
    void selectAndLoad(const SongEntry &song);

    QTemporaryDir m_dir;
    TwoSongs m_songs;
    // Shared with the output that the session's factory makes, so a test can read the frame count
    // from outside the session.
    std::shared_ptr<FakeSink> m_sink;
    std::unique_ptr<PracticeSession> m_session;
};

void TstPracticeSession::initTestCase()
{
    // Makes Phase known to the meta-object system by name, as a signal argument needs when it is
    // delivered through an event queue.
    qRegisterMetaType<Phase>();
    QVERIFY(m_dir.isValid());
    QString error;
    QVERIFY2(writeTwoSongs(m_dir.path(), 5.0, &m_songs, &error), qPrintable(error));
}

// A new sink for each test and data row makes writtenFrames() count from zero, so tests can
// compare it with absolute numbers.
void TstPracticeSession::init()
{
    m_sink = std::make_shared<FakeSink>();
    // Set before the session can write. Without pacing a line could be taken at once and be over
    // before the test sends its second event.
    m_sink->paced = true;
    m_session = std::make_unique<PracticeSession>(fakeFactory(m_sink));
}

// Ends the session here, before the next init() replaces the sink, also when the test failed.
void TstPracticeSession::cleanup()
{
    m_session.reset();
}

// Does the part of the session's owner: the session reports the loaded lyrics by signal and has
// its lines once they are handed back through setLyrics().
void TstPracticeSession::selectAndLoad(const SongEntry &song)
{
    // The spy must exist before select(), or a signal sent early would be missed.
    QSignalSpy loaded(m_session.get(), &PracticeSession::lyricsLoaded);
    m_session->select(song);
    QVERIFY(loaded.wait(kWaitMs));
    m_session->setLyrics(loaded.at(0).at(0).value<LoadedLyrics>().lyrics);
}

void TstPracticeSession::selectionSetsTheLines()
{
    selectAndLoad(m_songs.noise);
    QCOMPARE(m_session->lineCount(), 5);
    // The list has a fixed size of 256, longer than the song's five lines, so lineCount() and not
    // the size says which entries are lines. The entries after them are 0.
    QCOMPARE(m_session->lineOffsets().size(), 256);
    QCOMPARE(m_session->lineOffsets().mid(0, 6),
             (QList<std::int32_t>{2000, 5000, 5000, 8000, 14000, 0}));
    QCOMPARE(m_session->audioPath(), m_songs.noise.audioPath);
    // Asking for either line of a shared time gives the whole group, in order and with the line
    // itself; a line alone gives just itself.
    QCOMPARE(m_session->sameTimeLines(2), (QList<int>{1, 2}));
    QCOMPARE(m_session->sameTimeLines(3), (QList<int>{3}));

    // Without a song there are no lines: a press is refused and the offsets are back to zero, so
    // nothing of the earlier song remains.
    m_session->select(std::nullopt);
    QCOMPARE(m_session->lineCount(), 0);
    QVERIFY(!m_session->press(0, PressSource::Key));
    QVERIFY(std::all_of(m_session->lineOffsets().begin(), m_session->lineOffsets().end(),
                        [](std::int32_t offset) { return offset == 0; }));
}

void TstPracticeSession::pressWhileSounding_data()
{
    QTest::addColumn<PressSource>("source");
    QTest::addColumn<bool>("taken");
    QTest::newRow("mouse is ignored") << PressSource::Mouse << false;
    QTest::newRow("key replaces the line") << PressSource::Key << true;
}

void TstPracticeSession::pressWhileSounding()
{
    QFETCH(PressSource, source);
    QFETCH(bool, taken);
    selectAndLoad(m_songs.noise);
    QSignalSpy finished(m_session.get(), &PracticeSession::finished);
    QVERIFY(m_session->press(0, PressSource::Mouse));
    // The phase changes within press() itself, before the event loop runs; the second press below
    // relies on this.
    QCOMPARE(m_session->phase(), Phase::Sounding);
    // The return value says whether the press was taken. A refused one must also leave the current
    // line as it was.
    QCOMPARE(m_session->press(3, source), taken);
    QCOMPARE(m_session->player()->currentLine(), taken ? 3 : 0);
    QVERIFY(finished.wait(kWaitMs));
    QCOMPARE(finished.at(0).at(0).toString(), QString());
    // Line 3 runs from 2.0 s to 3.5 s: 66150 frames. A key press cuts line 0 within a block.
    if (taken)
        QVERIFY(m_sink->writtenFrames() >= 66150 && m_sink->writtenFrames() < 66150 + kLine0Frames);
    else
        QCOMPARE(m_sink->writtenFrames(), kLine0Frames);
}

// Follows one press through all its phases: each play reports Sounding anew, and Idle comes
// straight after the last play, without another pause.
void TstPracticeSession::phasesOfASequence()
{
    selectAndLoad(m_songs.noise);
    PracticeSettings settings;
    settings.playsPerLine = 2;
    settings.pauseMode = PracticeSettings::PauseMode::Seconds;
    settings.pauseSeconds = 0.5;
    m_session->setSettings(settings);
    QStringList phases;
    // Connected before the press, since the change to Sounding happens inside press().
    connect(m_session.get(), &PracticeSession::phaseChanged, this,
            [&](Phase phase) { phases << phaseName(phase); });
    QSignalSpy finished(m_session.get(), &PracticeSession::finished);
    QVERIFY(m_session->press(0, PressSource::Mouse));
    QVERIFY(finished.wait(kWaitMs));
    QCOMPARE(phases, (QStringList{"Sounding", "Pausing", "Sounding", "Idle"}));
    // Two plays and 0.5 s of silence between them.
    QCOMPARE(m_sink->writtenFrames(), 2 * kLine0Frames + 22050);
}

void TstPracticeSession::eventsDuringAPause_data()
{
    QTest::addColumn<QString>("event");
    QTest::addColumn<QString>("status");
    // The pause below is 1.0 s, and each event is checked right after it is sent.
    QTest::addColumn<int>("playing"); // the line that plays after it; -1 none; -2 still pausing
    QTest::newRow("mouse on a line plays it") << "mouse 3"
                                              << "Playing... 1/2" << 3;
    // A mouse press beside the lines ends the pause, while a key press with no line leaves it
    // running, as a row below shows.
    QTest::newRow("mouse on no line ends the pause") << "mouse -1"
                                                     << "Stopped during the pause." << -1;
    QTest::newRow("key on a line plays it") << "key 3"
                                            << "Playing... 1/2" << 3;
    QTest::newRow("key on no line: the pause goes on") << "key -1"
                                                       << "Pause 1.0 s" << -2;
    // Stopping on purpose leaves the status empty; a pause ended by a mouse press on no line, by
    // open or by select says so in its text.
    QTest::newRow("space stops") << "space"
                                 << "" << -1;
    QTest::newRow("stop") << "stop"
                          << "" << -1;
    QTest::newRow("open ends the pause") << "open"
                                         << "Stopped during the pause." << -1;
    QTest::newRow("select ends the pause") << "select"
                                           << "Stopped during the pause." << -1;
}

void TstPracticeSession::eventsDuringAPause()
{
    QFETCH(QString, event);
    QFETCH(QString, status);
    QFETCH(int, playing);
    selectAndLoad(m_songs.noise);
    PracticeSettings settings;
    // Two plays are needed to get a pause at all; they also make the status of a newly pressed
    // line read 1/2.
    settings.playsPerLine = 2;
    settings.pauseMode = PracticeSettings::PauseMode::Seconds;
    settings.pauseSeconds = 1.0;
    m_session->setSettings(settings);
    QString shown;
    // Both signals write to the same string, so shown holds the latest text, whichever signal
    // brought it.
    connect(m_session.get(), &PracticeSession::statusChanged, this,
            [&](const QString &text) { shown = text; });
    connect(m_session.get(), &PracticeSession::finished, this,
            [&](const QString &text) { shown = text; });
    QVERIFY(m_session->press(0, PressSource::Key));
    QTRY_COMPARE_WITH_TIMEOUT(m_session->phase(), Phase::Pausing, kWaitMs);
    // The text is awaited separately from the phase, so that the check of the status after the
    // event starts from a known text.
    QTRY_COMPARE(shown, QString("Pause 1.0 s"));

    // "mouse 3" splits into the event and its line; "space" and "stop" have no second part, so
    // parts[1] is read just for mouse and key.
    const QStringList parts = event.split(' ');
    if (parts[0] == "mouse")
        m_session->press(parts[1].toInt(), PressSource::Mouse);
    else if (parts[0] == "key")
        m_session->press(parts[1].toInt(), PressSource::Key);
    else if (parts[0] == "space")
        m_session->space(0);
    else if (parts[0] == "stop")
        m_session->stop();
    else if (parts[0] == "open")
        QVERIFY(m_session->open());
    else if (parts[0] == "select")
        m_session->select(m_songs.tones);
    // Checked without running the event loop: the event must have set the text before its call
    // returned.
    QCOMPARE(shown, status);
    if (playing == -2) {
        // The key press on no line was refused and the pause is still running.
        QCOMPARE(m_session->phase(), Phase::Pausing);
    } else if (playing >= 0) {
        QCOMPARE(m_session->phase(), Phase::Sounding);
        QCOMPARE(m_session->player()->currentLine(), playing);
    } else {
        QCOMPARE(m_session->phase(), Phase::Idle);
    }
}

void TstPracticeSession::openIsIgnoredWhileSounding()
{
    selectAndLoad(m_songs.noise);
    QSignalSpy finished(m_session.get(), &PracticeSession::finished);
    QVERIFY(m_session->press(0, PressSource::Mouse));
    // False tells the caller not to open anything now; the line goes on, and once it has finished
    // the same call gives true.
    QVERIFY(!m_session->open());
    QCOMPARE(m_session->phase(), Phase::Sounding);
    QVERIFY(finished.wait(kWaitMs));
    QCOMPARE(m_sink->writtenFrames(), kLine0Frames); // heard whole
    QVERIFY(m_session->open());
}

void TstPracticeSession::selectionLetsTheLineFinish()
{
    selectAndLoad(m_songs.noise);
    PracticeSettings settings;
    // Three plays, pauses and playing on leave plenty of the plan over, so any step carried out
    // after the selection would show as extra frames.
    settings.playsPerLine = 3;
    settings.pauseFactor = 1.0;
    settings.playOn = true;
    m_session->setSettings(settings);
    QSignalSpy finished(m_session.get(), &PracticeSession::finished);
    QVERIFY(m_session->press(0, PressSource::Mouse));
    m_session->select(m_songs.tones);
    // The new song is selected at once, but the phase stays Finishing until the old song's line
    // has been heard.
    QCOMPARE(m_session->phase(), Phase::Finishing);
    QVERIFY(!m_session->press(1, PressSource::Mouse)); // the line still sounds
    QVERIFY(finished.wait(kWaitMs));
    QCOMPARE(finished.at(0).at(0).toString(), QString());
    QCOMPARE(m_session->phase(), Phase::Idle);
    QCOMPARE(m_sink->writtenFrames(), kLine0Frames); // one play, no pause, no repeat
}

void TstPracticeSession::spaceStopsElsePlays()
{
    selectAndLoad(m_songs.noise);
    QSignalSpy finished(m_session.get(), &PracticeSession::finished);
    // When idle, space plays the line it is given.
    m_session->space(3);
    QCOMPARE(m_session->phase(), Phase::Sounding);
    QCOMPARE(m_session->player()->currentLine(), 3);
    m_session->space(0);
    QCOMPARE(m_session->phase(), Phase::Idle);
    // No wait is needed: stopping sends finished before space() returns.
    QCOMPARE(finished.size(), 1);
    QCOMPARE(finished.at(0).at(0).toString(), QString());
    m_session->stop(); // idle: nothing happens
    QCOMPARE(finished.size(), 1);
}

void TstPracticeSession::lineOfAnEarlierSongIsNotShown()
{
    selectAndLoad(m_songs.noise);
    QSignalSpy started(m_session.get(), &PracticeSession::lineStarted);
    QSignalSpy finished(m_session.get(), &PracticeSession::finished);
    QVERIFY(m_session->press(1, PressSource::Mouse));
    QVERIFY(finished.wait(kWaitMs));
    QCOMPARE(started.size(), 1);
    QCOMPARE(started.at(0).at(0).toInt(), 1);
    QCOMPARE(started.at(0).at(1).value<QList<int>>(), (QList<int>{1, 2}));

    QVERIFY(m_session->press(0, PressSource::Mouse));
    m_session->select(m_songs.tones); // before the line's first block is shown
    QVERIFY(finished.wait(kWaitMs));
    // The second line was played to its end, yet no second lineStarted came, as its song was no
    // longer the selected one.
    QCOMPARE(started.size(), 1);
}

// The line of the song selected before starts to be heard only after the new song's lines are
// in (the new song has a line of that number): it is not shown as a line of the new song.
void TstPracticeSession::lateLineOfAnEarlierSongLightsNoLineOfTheNewOne()
{
    // The lyrics of the second song are loaded beforehand and kept, so that they can be set later
    // without waiting, which would let the old line be shown first.
    QSignalSpy loaded(m_session.get(), &PracticeSession::lyricsLoaded);
    m_session->select(m_songs.tones);
    QVERIFY(loaded.wait(kWaitMs));
    const Lyrics tones = loaded.at(0).at(0).value<LoadedLyrics>().lyrics;
    // Two lines, so number 1 exists in both songs and could be mistaken for a line of the new one.
    QCOMPARE(tones.lines.size(), 2);
    selectAndLoad(m_songs.noise);
    QSignalSpy started(m_session.get(), &PracticeSession::lineStarted);
    QSignalSpy finished(m_session.get(), &PracticeSession::finished);
    QVERIFY(m_session->press(1, PressSource::Key));
    // Before the event loop runs again: its first block is not shown yet.
    m_session->select(m_songs.tones);
    // Set by hand straight after select(). From the press to the wait for finished the event loop
    // does not run, and the test depends on that order.
    m_session->setLyrics(tones);
    QCOMPARE(m_session->lineCount(), 2);
    QVERIFY(finished.wait(kWaitMs));
    QCOMPARE(started.size(), 0);
}

// A word event holds the line, the start and the end in the units of the offsets, 4000 to the
// second: 2400 to 3000 is 0.6 s to 0.75 s, and 0.15 x 44100 = 6615 frames.
void TstPracticeSession::dictationPresses_data()
{
    QTest::addColumn<bool>("soundingFirst"); // line 3 (2.0 s to 3.5 s) sounds before the event
    QTest::addColumn<QString>("event");
    QTest::addColumn<bool>("taken");
    QTest::addColumn<qint64>("minFrames"); // written in all, 44.1 kHz
    QTest::addColumn<qint64>("maxFrames");
    // [0.6 s, 0.75 s) of line 0: 6615 frames.
    QTest::newRow("word, idle") << false << "word 0 2400 3000" << true << qint64(6615)
                                << qint64(6615);
    QTest::newRow("word cuts a sounding line")
        << true << "word 0 2400 3000" << true << qint64(6615) << qint64(6615 + 66150);
    QTest::newRow("replay cuts a sounding line")
        << true << "replay 0" << true << kLine0Frames << qint64(kLine0Frames + 66150);
    // The start lies after the end, so nothing is played and the sink gets no frame.
    QTest::newRow("backward stretch refused")
        << false << "word 0 3000 2400" << false << qint64(0) << qint64(0);
    QTest::newRow("word of no line refused")
        << false << "word 7 2400 3000" << false << qint64(0) << qint64(0);
    QTest::newRow("replay of no line refused")
        << false << "replay 7" << false << qint64(0) << qint64(0);
}

// Dictation's replay key and a press on a checked word replace what sounds, as a key press
// does, and play exactly what they ask for.
void TstPracticeSession::dictationPresses()
{
    QFETCH(bool, soundingFirst);
    QFETCH(QString, event);
    QFETCH(bool, taken);
    QFETCH(qint64, minFrames);
    QFETCH(qint64, maxFrames);
    selectAndLoad(m_songs.noise);
    QSignalSpy finished(m_session.get(), &PracticeSession::finished);
    if (soundingFirst)
        QVERIFY(m_session->press(3, PressSource::Mouse));
    const QStringList parts = event.split(' ');
    const bool started =
        parts[0] == "word"
            ? m_session->pressWord(parts[1].toInt(), parts[2].toInt(), parts[3].toInt())
            : m_session->replay(parts[1].toInt());
    QCOMPARE(started, taken);
    // A refused event on an idle session starts nothing, so no finished would come and the wait
    // would run into its limit.
    if (taken || soundingFirst) {
        QVERIFY(finished.wait(kWaitMs));
        // The player still names its last line after finishing, which shows whose end was awaited.
        QCOMPARE(m_session->player()->currentLine(), taken ? parts[1].toInt() : 3);
    } else {
        QCOMPARE(m_session->phase(), Phase::Idle);
    }
    QVERIFY2(m_sink->writtenFrames() >= minFrames && m_sink->writtenFrames() <= maxFrames,
             qPrintable(QString::number(m_sink->writtenFrames())));
}

// Runs the tests with an event loop but without a GUI, so no display is needed.
QTEST_GUILESS_MAIN(TstPracticeSession)
#include "tst_practicesession.moc"
