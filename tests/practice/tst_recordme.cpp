// SPDX-License-Identifier: GPL-3.0-or-later
// Record me through the real test sound server: a session plays a line to the test sink and
// records the take from the virtual microphone, into which the test speaks (espeak-ng speech)
// at a moment it knows. The take holds that speech where it was spoken, counted from the
// moment the line's last sample was heard; the takes are kept; a missing or vanishing
// microphone and a server that freezes or dies end the sequence with a clear status and keep
// no take.
#include "fakesoundoutput.h"
#include "practicesession.h"
#include "pulsesoundinput.h"
#include "pulsesoundoutput.h"
#include "songfolderfixture.h"
#include "soundcapture.h"
#include "testmicrophone.h"

#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <chrono>
#include <mutex>
#include <thread>

Q_DECLARE_METATYPE(PcmClip)
Q_DECLARE_METATYPE(PracticeSettings::HearIt)

namespace {

constexpr int kWaitMs = 30'000;
constexpr int kRate = TestMicrophone::rate;
// noise.mp3 at 44.1 kHz: line 0 runs from 0.5 s to 1.25 s.
constexpr qint64 kLine0Frames = 33075;

PracticeSettings recordMe(int plays, double pauseSeconds)
{
    PracticeSettings s;
    s.playsPerLine = plays;
    s.pauseMode = PracticeSettings::PauseMode::Seconds;
    s.pauseSeconds = pauseSeconds;
    s.recordMe = true;
    return s;
}

int flacFilesUnder(const QString &folder)
{
    int count = 0;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        ++count;
    }
    return count;
}

} // namespace

class TstRecordMe : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void takeHoldsTheSpeechWhereItWasSpoken();
    void takeIsHeardBack_data();
    void takeIsHeardBack();
    void noMicrophoneSaysSo();
    void microphoneGoesAwayDuringATake();
    void stopDuringATake();
    void serverStopsDuringATake_data();
    void serverStopsDuringATake();

private:
    bool selectNoise(PracticeSession &session);

    QTemporaryDir m_dir;
    TwoSongs m_songs;
};

void TstRecordMe::initTestCase()
{
    qRegisterMetaType<Phase>();
    qRegisterMetaType<PcmClip>();
    QVERIFY(m_dir.isValid());
    QString error;
    QVERIFY2(writeTwoSongs(m_dir.path(), 5.0, &m_songs, &error), qPrintable(error));
}

bool TstRecordMe::selectNoise(PracticeSession &session)
{
    QSignalSpy loaded(&session, &PracticeSession::lyricsLoaded);
    session.select(m_songs.noise);
    if (!loaded.wait(kWaitMs))
        return false;
    session.setLyrics(loaded.at(0).at(0).value<LoadedLyrics>().lyrics);
    return session.lineCount() == 5;
}

// Four plays of a line, each followed by its take; at each take the test speaks into the
// microphone. Each take holds the speech whole, sample for sample on PulseAudio, at the moment
// it was spoken counted from when the play's last sample was heard (±5 ms); it is as long as
// the pause, and the last three are kept as FLAC files that read back as the takes.
void TstRecordMe::takeHoldsTheSpeechWhereItWasSpoken()
{
    REQUIRE_TEST_MICROPHONE();
    QString error;
    std::vector<std::int16_t> speech;
    QVERIFY2(speechOnset(&speech, &error), qPrintable(error));
    TestMicrophone microphone;
    QVERIFY2(microphone.start(&error), qPrintable(error));
    MicFeed feed;
    QVERIFY2(feed.open(&error), qPrintable(error));
    QVERIFY2(feed.play(std::vector<std::int16_t>(kRate / 2, 0), 150, 0, &error) > 0,
             qPrintable(error));
    QThread::msleep(700); // the microphone is live before the first take

    QTemporaryDir takesDir;
    // The real output; each Record step drains the play it follows, so the moment the last
    // sample before drain i is heard is the moment take i starts.
    auto clock = std::make_shared<FakeSink>();
    clock->keepSamples = false;
    clock->forwardTo = [] { return createPulseSoundOutput(); };
    PracticeSession session(fakeFactory(clock));
    session.setTakeStore(std::make_shared<TakeStore>(takesDir.path()));
    session.setSettings(recordMe(4, 1.5));
    QVERIFY(selectNoise(session));

    std::vector<std::int64_t> spokenAtUs;
    std::int64_t sinkLeadUs = -1; // asked once the sequence's record stream is open
    connect(&session, &PracticeSession::phaseChanged, this, [&](Phase phase) {
        if (phase != Phase::Recording)
            return;
        if (sinkLeadUs < 0)
            sinkLeadUs = micSinkLeadUs();
        QString why;
        const std::int64_t at = feed.play(speech, 150, 0, &why);
        QVERIFY2(at > 0, qPrintable(why));
        spokenAtUs.push_back(at);
    });
    QSignalSpy takes(&session, &PracticeSession::takeRecorded);
    QSignalSpy finished(&session, &PracticeSession::finished);
    QVERIFY(session.press(0, PressSource::Key));
    QVERIFY(finished.wait(kWaitMs));
    QCOMPARE(finished.at(0).at(0).toString(), QString());
    QCOMPARE(takes.size(), 4);
    QCOMPARE(spokenAtUs.size(), std::size_t(4));
    const std::vector<std::int64_t> heardAtDrainUs = [&] {
        const std::lock_guard lock(clock->mutex);
        return clock->heardAtDrainUs;
    }();
    QVERIFY(heardAtDrainUs.size() >= 4);

    // Exact to 5 ms either side, and early by up to the microphone sink's lead more (the
    // stand-in hears the feed that much early: micSinkLeadUs()).
    QVERIFY2(sinkLeadUs >= 0, "the microphone sink's latency is not listed");
    const qint64 lateFrames = kRate * 5 / 1000;
    const qint64 earlyFrames = lateFrames + sinkLeadUs * kRate / 1'000'000;
    int misplaced = 0;
    QStringList failures;
    for (int i = 0; i < 4; ++i) {
        const auto original = takes.at(i).at(1).value<PcmClip>();
        const auto take = takes.at(i).at(2).value<PcmClip>();
        QCOMPARE(take.channels, 1);
        QCOMPARE(take.sampleRate, kRate);
        QCOMPARE(qint64(take.frameCount()), qint64(66150)); // 1.5 s
        QCOMPARE(qint64(original.frameCount()), kLine0Frames);
        QCOMPARE(original.channels, 2);
        const std::int64_t lineEndUs = heardAtDrainUs[std::size_t(i)];
        QVERIFY(lineEndUs > 0);
        const qint64 expected =
            qint64(std::llround(double(spokenAtUs[std::size_t(i)] - lineEndUs) * kRate / 1e6));
        const qint64 at = findSamples(take.samples, speech, 1);
        if (at < 0) {
            ++misplaced;
            failures << QStringLiteral("take %1: the speech is not in it whole").arg(i);
            continue;
        }
        qInfo("take %d: speech at %.2f ms, spoken at %.2f ms after the line's end", i,
              at * 1000.0 / kRate, expected * 1000.0 / kRate);
        if (at - expected > lateFrames || expected - at > earlyFrames) {
            ++misplaced;
            failures << QStringLiteral("take %1: at %2 frames, spoken at %3")
                            .arg(i)
                            .arg(at)
                            .arg(expected);
        }
    }
    // Known on PipeWire (0.3.65): takes land 3.7 to 8.8 ms late against the output's heard
    // clock (measured over runs at low load). Timed link by link against recordings of their
    // own (bench_micpath): the record stream is exact to its source and the loopback adds
    // nothing (both within 0.5 ms); the feed's heard clock, on a stream that starts again
    // after running dry, is early by 3.2 to 3.7 ms (median), which is what the 100 trials of
    // tst_pulsesoundinput see. What this test sees beyond that is not in any link measured
    // alone. The output's heard clock cancels out here (the take starts and is checked on
    // it), but it is off too: on a stream that plays on it strays by up to 5 ms either way
    // (median 0.2 ms), about one graph cycle, and after a flush it is 5 ms early.
    // And now and then (1 take in 8) the speech is not heard whole: the feed's stream ran dry
    // between takes, and the server loses the start of its next piece.
    if (!recordingIsExact() && misplaced != 0)
        QEXPECT_FAIL("", "PipeWire: takes land about 8 ms late, now and then one not whole",
                     Continue);
    QVERIFY2(misplaced == 0, qPrintable(failures.join(QStringLiteral("; "))));
    // The last three kept, each the take it was.
    const QStringList kept = session.takeStore()->takesOf(m_songs.noise.audioPath, 0);
    QCOMPARE(kept.size(), 3);
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(takes.at(i + 1).at(3).toString(), kept.at(i));
        PcmClip read;
        QVERIFY2(TakeStore::read(kept.at(i), &read, &error), qPrintable(error));
        QVERIFY(read.samples == takes.at(i + 1).at(2).value<PcmClip>().samples);
    }
    QVERIFY(!QFile::exists(takes.at(0).at(3).toString()));
    QVERIFY(feed.drain(&error));
}

void TstRecordMe::takeIsHeardBack_data()
{
    QTest::addColumn<PracticeSettings::HearIt>("hearIt");
    QTest::newRow("the take") << PracticeSettings::HearIt::Take;
    QTest::newRow("the line, then the take") << PracticeSettings::HearIt::OriginalThenTake;
}

// After the take, the same stream plays it back (with the line before it when asked): the
// test sink's monitor hears exactly that, the take on both channels, the line and the take
// with no gap between them.
void TstRecordMe::takeIsHeardBack()
{
    QFETCH(PracticeSettings::HearIt, hearIt);
    REQUIRE_TEST_MICROPHONE();
    QString error;
    std::vector<std::int16_t> speech;
    QVERIFY2(speechOnset(&speech, &error), qPrintable(error));
    TestMicrophone microphone;
    QVERIFY2(microphone.start(&error), qPrintable(error));
    MicFeed feed;
    QVERIFY2(feed.open(&error), qPrintable(error));
    QVERIFY2(feed.play(std::vector<std::int16_t>(kRate / 2, 0), 150, 0, &error) > 0,
             qPrintable(error));
    QThread::msleep(700);

    QTemporaryDir takesDir;
    PracticeSession session([] { return createPulseSoundOutput(); });
    session.setTakeStore(std::make_shared<TakeStore>(takesDir.path()));
    PracticeSettings settings = recordMe(1, 1.0);
    settings.hearIt = hearIt;
    session.setSettings(settings);
    QVERIFY(selectNoise(session));
    connect(&session, &PracticeSession::phaseChanged, this, [&](Phase phase) {
        QString why;
        if (phase == Phase::Recording)
            QVERIFY2(feed.play(speech, 100, 0, &why) > 0, qPrintable(why));
    });
    QSignalSpy takes(&session, &PracticeSession::takeRecorded);
    QSignalSpy statuses(&session, &PracticeSession::statusChanged);
    QSignalSpy finished(&session, &PracticeSession::finished);
    SoundCapture capture;
    QVERIFY2(capture.start(&error), qPrintable(error));
    QVERIFY(session.press(0, PressSource::Key));
    QVERIFY(finished.wait(kWaitMs));
    QCOMPARE(finished.at(0).at(0).toString(), QString());
    const std::vector<std::int16_t> heard = capture.stop(&error);
    QVERIFY2(!heard.empty(), qPrintable(error));
    QCOMPARE(takes.size(), 1);
    QCOMPARE(statuses.last().at(0).toString(), QStringLiteral("Playing the take..."));
    const auto original = takes.at(0).at(1).value<PcmClip>();
    const auto take = takes.at(0).at(2).value<PcmClip>();
    std::vector<std::int16_t> expected;
    if (hearIt == PracticeSettings::HearIt::OriginalThenTake)
        expected = original.samples;
    for (const std::int16_t sample : take.samples)
        expected.insert(expected.end(), 2, sample);
    QVERIFY(findSamples(take.samples, speech, 1) >= 0);       // something was said in it
    const qint64 playedBackAt = findSamples(heard, expected); // a sample index
    QVERIFY2(playedBackAt >= 0, "the monitor did not hear what was played back");
    // The line as it was played, before the take (not the line played again with it).
    const qint64 lineAt = findSamples(
        std::vector<std::int16_t>(heard.begin(), heard.begin() + playedBackAt), original.samples);
    QVERIFY2(lineAt >= 0, "the monitor did not hear the line before the take");
    // The take begins in silence (the voice comes later), which the sound alone cannot tell
    // apart from a start that was lost: where it is heard can. It is played back once it has
    // been recorded, from the moment the line's last sample was heard, so its first frame is
    // heard no sooner than a take's length after the line's end (less the take clock's 5 ms),
    // and no later than a pause after that. A start that was dropped pulls it earlier.
    const qint64 lineEnd = lineAt / 2 + qint64(original.frameCount());
    const qint64 afterLineEnd = playedBackAt / 2 - lineEnd;
    const qint64 takeFrames = qint64(take.frameCount());
    QVERIFY2(afterLineEnd >= takeFrames - kRate * 5 / 1000 &&
                 afterLineEnd <= takeFrames + qint64(settings.pauseSeconds * kRate),
             qPrintable(QStringLiteral("played back %1 ms after the line's end, the take is %2 ms")
                            .arg(afterLineEnd * 1000 / kRate)
                            .arg(takeFrames * 1000 / kRate)));
    QVERIFY(feed.drain(&error));
}

// PulseAudio's default source without a microphone is a sink's monitor, which would record the
// song: the sequence says there is no microphone before anything plays, and keeps no take.
void TstRecordMe::noMicrophoneSaysSo()
{
    REQUIRE_TEST_MICROPHONE();
    QTemporaryDir takesDir;
    PracticeSession session([] { return createPulseSoundOutput(); });
    session.setTakeStore(std::make_shared<TakeStore>(takesDir.path()));
    session.setSettings(recordMe(1, 1.0));
    QVERIFY(selectNoise(session));
    QSignalSpy started(&session, &PracticeSession::lineStarted);
    QSignalSpy finished(&session, &PracticeSession::finished);
    QVERIFY(session.press(0, PressSource::Key));
    QVERIFY(finished.wait(kWaitMs));
    QCOMPARE(finished.at(0).at(0).toString(), QStringLiteral("No microphone was found."));
    QCOMPARE(started.size(), 0);
    QCOMPARE(session.phase(), Phase::Idle);
    QCOMPARE(flacFilesUnder(takesDir.path()), 0);
}

// The microphone is unplugged while a take is recorded: the sequence ends with its sentence,
// no take is kept (none half-written), and the next press says there is no microphone.
void TstRecordMe::microphoneGoesAwayDuringATake()
{
    REQUIRE_TEST_MICROPHONE();
    QString error;
    TestMicrophone microphone;
    QVERIFY2(microphone.start(&error), qPrintable(error));
    QTemporaryDir takesDir;
    PracticeSession session([] { return createPulseSoundOutput(); });
    session.setTakeStore(std::make_shared<TakeStore>(takesDir.path()));
    session.setSettings(recordMe(1, 10.0));
    QVERIFY(selectNoise(session));
    connect(&session, &PracticeSession::phaseChanged, this, [&](Phase phase) {
        if (phase == Phase::Recording)
            microphone.remove();
    });
    QSignalSpy takes(&session, &PracticeSession::takeRecorded);
    QSignalSpy finished(&session, &PracticeSession::finished);
    QElapsedTimer timer;
    timer.start();
    QVERIFY(session.press(0, PressSource::Key));
    QVERIFY(finished.wait(kWaitMs));
    QCOMPARE(finished.at(0).at(0).toString(), QStringLiteral("The microphone went away."));
    QVERIFY2(timer.elapsed() < 8000, qPrintable(QString::number(timer.elapsed())));
    QCOMPARE(takes.size(), 0);
    QCOMPARE(flacFilesUnder(takesDir.path()), 0);
}

// Escape during a take ends it at once: no take, no file, the session idle.
void TstRecordMe::stopDuringATake()
{
    REQUIRE_TEST_MICROPHONE();
    QString error;
    TestMicrophone microphone;
    QVERIFY2(microphone.start(&error), qPrintable(error));
    QTemporaryDir takesDir;
    PracticeSession session([] { return createPulseSoundOutput(); });
    session.setTakeStore(std::make_shared<TakeStore>(takesDir.path()));
    session.setSettings(recordMe(1, 10.0));
    QVERIFY(selectNoise(session));
    QSignalSpy phases(&session, &PracticeSession::phaseChanged);
    QSignalSpy levels(&session, &PracticeSession::recordLevel);
    QSignalSpy statuses(&session, &PracticeSession::statusChanged);
    QSignalSpy takes(&session, &PracticeSession::takeRecorded);
    QSignalSpy finished(&session, &PracticeSession::finished);
    QVERIFY(session.press(0, PressSource::Key));
    QTRY_COMPARE_WITH_TIMEOUT(session.phase(), Phase::Recording, kWaitMs);
    QCOMPARE(statuses.last().at(0).toString(), QStringLiteral("Recording…"));
    QTRY_VERIFY(levels.size() >= 3); // the meter is fed while the take is recorded
    QElapsedTimer timer;
    timer.start();
    session.stop();
    QCOMPARE(session.phase(), Phase::Idle);
    QCOMPARE(finished.size(), 1);
    QCOMPARE(finished.at(0).at(0).toString(), QString());
    session.shutdown(); // bounded: the worker is gone at once
    QVERIFY2(timer.elapsed() < 1000, qPrintable(QString::number(timer.elapsed())));
    QCOMPARE(takes.size(), 0);
    QCOMPARE(flacFilesUnder(takesDir.path()), 0);
}

void TstRecordMe::serverStopsDuringATake_data()
{
    QTest::addColumn<bool>("kill");
    QTest::addColumn<QString>("expected");
    QTest::newRow("frozen") << false << QStringLiteral("The sound server did not answer.");
    QTest::newRow("killed") << true << QStringLiteral("The sound server went away.");
}

// The server freezes or dies while a take is recorded: the sequence ends with the sentence the
// output uses, within its bounds, and keeps no take.
void TstRecordMe::serverStopsDuringATake()
{
    QFETCH(bool, kill);
    QFETCH(QString, expected);
    if (micSink().isEmpty())
        QSKIP("LINEPLAY_TEST_MIC_SINK is not set");
    PrivateSoundServer server;
    START_PRIVATE_SERVER(server);
    const EnvOverride useServer("PULSE_SERVER", server.address());
    const EnvOverride useSink("PULSE_SINK", PrivateSoundServer::sinkName());
    QString error;
    QTemporaryDir takesDir;
    {
        TestMicrophone microphone;
        QVERIFY2(microphone.start(&error), qPrintable(error));
        PracticeSession session([] { return createPulseSoundOutput(); });
        session.setTakeStore(std::make_shared<TakeStore>(takesDir.path()));
        session.setSettings(recordMe(1, 30.0));
        QVERIFY(selectNoise(session));
        connect(&session, &PracticeSession::phaseChanged, this, [&](Phase phase) {
            if (phase != Phase::Recording)
                return;
            if (kill)
                server.kill();
            else
                server.freeze();
        });
        QSignalSpy takes(&session, &PracticeSession::takeRecorded);
        QSignalSpy finished(&session, &PracticeSession::finished);
        QElapsedTimer timer;
        timer.start();
        QVERIFY(session.press(0, PressSource::Key));
        QVERIFY(finished.wait(kWaitMs));
        QCOMPARE(finished.at(0).at(0).toString(), expected);
        QVERIFY2(timer.elapsed() < 10'000, qPrintable(QString::number(timer.elapsed())));
        QCOMPARE(takes.size(), 0);
        session.shutdown();
        server.kill(); // before the microphone is taken down: pactl would wait on a frozen one
    }
    QCOMPARE(flacFilesUnder(takesDir.path()), 0);
    server.stop();
}

int main(int argc, char **argv)
{
    if (!qEnvironmentVariableIsSet("QTEST_FUNCTION_TIMEOUT"))
        qputenv("QTEST_FUNCTION_TIMEOUT", "300000");
    QCoreApplication app(argc, argv);
    TstRecordMe test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_recordme.moc"
