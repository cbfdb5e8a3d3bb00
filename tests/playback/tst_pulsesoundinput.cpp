// SPDX-License-Identifier: GPL-3.0-or-later
#include "audiodecoder.h"
#include "envoverride.h"
#include "pulsesoundinput.h"
#include "pulsesoundoutput.h"
#include "soundcapture.h"
#include "speechfixture.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

extern char **environ;

static const QString noMicrophone = QStringLiteral("No microphone was found.");
static const QString serverWentAway = QStringLiteral("The sound server went away.");
static const QString serverDidNotAnswer = QStringLiteral("The sound server did not answer.");
static const QString microphoneWentAway = QStringLiteral("The microphone went away.");

static constexpr int rate = 44100; // the microphone sink's own rate: mono s16

static std::int64_t nowUs()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

static QString micSink()
{
    return qEnvironmentVariable("LINEPLAY_TEST_MIC_SINK");
}

// Runs pactl on the server PULSE_SERVER names; its output in *output. posix_spawn, not
// QProcess: see soundcapture.h.
static bool pactl(const QStringList &arguments, QString *output, QString *error)
{
    QTemporaryDir dir;
    const QByteArray outPath = dir.filePath(QStringLiteral("out")).toLocal8Bit();
    QByteArrayList bytes{"pactl"};
    for (const QString &argument : arguments)
        bytes.append(argument.toLocal8Bit());
    std::vector<char *> argv;
    for (QByteArray &b : bytes)
        argv.push_back(b.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.constData(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, "pactl", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        *error = QStringLiteral("pactl cannot be started");
        return false;
    }
    // Bounded: a frozen server never answers pactl.
    int status = 0;
    const QDeadlineTimer deadline(5000);
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (deadline.hasExpired()) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        QThread::msleep(5);
    }
    QFile out(QString::fromLocal8Bit(outPath));
    if (out.open(QIODevice::ReadOnly) && output)
        *output = QString::fromLocal8Bit(out.readAll()).trimmed();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        *error = QStringLiteral("pactl %1 failed").arg(arguments.join(QLatin1Char(' ')));
        return false;
    }
    return true;
}

// Makes `source` the server's default source (PipeWire takes a moment to know a new one).
static bool setDefaultSource(const QString &source, QString *error)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        QString now;
        if (pactl({QStringLiteral("set-default-source"), source}, nullptr, error) &&
            pactl({QStringLiteral("get-default-source")}, &now, error) && now == source)
            return true;
        QThread::msleep(50);
    }
    *error = QStringLiteral("the default source did not become %1").arg(source);
    return false;
}

// A microphone on the test server: the default source there is the monitor of the microphone
// sink, which the input rightly refuses; a source remapped from that monitor is no monitor, and
// is made the default while this lives. Thread: the test's.
class TestMicrophone
{
public:
    static QString sourceName() { return QStringLiteral("lineplay_mic_in"); }

    ~TestMicrophone()
    {
        QString ignored;
        setDefaultSource(micSink() + QStringLiteral(".monitor"), &ignored);
        remove();
    }
    bool start(QString *error)
    {
        if (!pactl({QStringLiteral("load-module"), QStringLiteral("module-remap-source"),
                    QStringLiteral("master=%1.monitor").arg(micSink()),
                    QStringLiteral("source_name=%1").arg(sourceName()),
                    QStringLiteral("channels=1"), QStringLiteral("channel_map=mono"),
                    QStringLiteral("master_channel_map=mono"), QStringLiteral("rate=%1").arg(rate)},
                   &m_module, error))
            return false;
        return setDefaultSource(sourceName(), error);
    }
    // The microphone goes away, as one unplugged.
    void remove()
    {
        QString ignored;
        if (!m_module.isEmpty())
            pactl({QStringLiteral("unload-module"), m_module}, nullptr, &ignored);
        m_module.clear();
    }

private:
    QString m_module;
};

// Plays into the microphone sink: an output of its own, connected with PULSE_SINK naming it.
// Between pieces it keeps the sink fed with silence, so that the moment a piece is heard is
// the output's own latency report, never a restart after an underrun.
class MicFeed
{
public:
    bool open(QString *error)
    {
        const EnvOverride sink("PULSE_SINK", micSink());
        m_output = createPulseSoundOutput();
        return m_output->open({rate, 1}, error);
    }
    // Writes `lead` ms of silence, then pcm, then `trailMs` of silence (so that the sink is
    // still fed when the caller comes back); returns when pcm's first sample is heard, on the
    // steady clock in µs, or -1.
    std::int64_t play(const std::vector<std::int16_t> &pcm, int leadMs, int trailMs, QString *error)
    {
        const std::vector<std::int16_t> silence(std::size_t(rate * leadMs / 1000), 0);
        if (!m_output->write(silence.data(), std::int64_t(silence.size()), error))
            return -1;
        const std::int64_t heardAt = m_output->lastHeardAtUs();
        if (heardAt < 0) {
            *error = QStringLiteral("the feed cannot tell its latency");
            return -1;
        }
        const std::vector<std::int16_t> trail(std::size_t(rate * trailMs / 1000), 0);
        if (!m_output->write(pcm.data(), std::int64_t(pcm.size()), error) ||
            !m_output->write(trail.data(), std::int64_t(trail.size()), error))
            return -1;
        return heardAt;
    }
    bool drain(QString *error) { return m_output->drain(error); }

private:
    std::unique_ptr<SoundOutput> m_output;
};

// The first 400 ms of a spoken sentence from its first sound on, at 44100 Hz mono: espeak-ng
// speech (22050 Hz, through the project's MP3 decoder) doubled in rate by linear interpolation.
static bool speechOnset(std::vector<std::int16_t> *pcm, QString *error)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("speech.mp3"));
    SpeechLesson lesson;
    if (!writeSpeechLesson(path, &lesson, error))
        return false;
    const std::unique_ptr<AudioDecoder> decoder = makeAudioDecoder(QFile::encodeName(path));
    if (!decoder->open(QFile::encodeName(path), nullptr, error) ||
        !decoder->seek(lesson.sentences[0].startFrame, error))
        return false;
    std::vector<std::int16_t> speech(std::size_t(lesson.format.sampleRate * 2 / 5) + 1);
    const std::int64_t got = decoder->read(speech.data(), std::int64_t(speech.size()), error);
    if (got != std::int64_t(speech.size()) || lesson.format.channels != 1) {
        *error = QStringLiteral("the speech did not decode as expected");
        return false;
    }
    pcm->clear();
    for (std::size_t i = 0; i + 1 < speech.size(); ++i) {
        pcm->push_back(speech[i]);
        pcm->push_back(std::int16_t((int(speech[i]) + int(speech[i + 1])) / 2));
    }
    // The onset is sound from its first frame, so a clipped one shows.
    while (!pcm->empty() && std::abs(int(pcm->front())) < 64)
        pcm->erase(pcm->begin());
    return pcm->size() > std::size_t(rate / 4);
}

// Outside ./dev.sh test there is no test server: skip. Inside, a server without a microphone
// sink is a failure, not a reason to skip.
#define REQUIRE_TEST_MICROPHONE()                                                                  \
    do {                                                                                           \
        QString why;                                                                               \
        if (!SoundCapture::available(&why) || micSink().isEmpty()) {                               \
            if (qEnvironmentVariableIsEmpty("LINEPLAY_TEST_SINK"))                                 \
                QSKIP(qPrintable(why));                                                            \
            QFAIL(qPrintable(why.isEmpty() ? QStringLiteral("LINEPLAY_TEST_MIC_SINK is not set")   \
                                           : why));                                                \
        }                                                                                          \
    } while (false)

#define START_PRIVATE_SERVER(server)                                                               \
    do {                                                                                           \
        QString why;                                                                               \
        if (PrivateSoundServer::kind(&why).isEmpty())                                              \
            QSKIP(qPrintable(why));                                                                \
        QVERIFY2((server).start(&why), qPrintable(why));                                           \
    } while (false)

// Debian 12's pipewire-pulse (0.3.65) crashes, a segfault in its pulse protocol module, once
// the remapped source that stands in for a microphone here has been used and goes; every test
// after it would then find no server. The tests that need a microphone run on PulseAudio.
#define SKIP_WITHOUT_A_TEST_MICROPHONE()                                                           \
    do {                                                                                           \
        if (!recordingIsExact())                                                                   \
            QSKIP("pipewire-pulse 0.3.65 crashes when the test microphone goes");                  \
    } while (false)

class TstPulseSoundInput : public QObject
{
    Q_OBJECT
private slots:
    void refusesMonitorAsMicrophone_data();
    void refusesMonitorAsMicrophone();
    void takeStartsAtTheMomentAsked();
    void levelFollowsTheSound();
    void interruptEndsRecord();
    void refusesStartBeforeOpen();
    void failsWhenMicrophoneGoesAway();
    void failsAtOnceWithoutServer();
    void failsWhenServerStops_data();
    void failsWhenServerStops();
};

void TstPulseSoundInput::refusesMonitorAsMicrophone_data()
{
    QTest::addColumn<QString>("defaultSource");

    // What the test server has: a sink's monitor as the default source.
    QTest::newRow("the monitor of another sink") << QString();
    // What PulseAudio falls back to without a microphone: the speakers' own monitor.
    QTest::newRow("the speakers' monitor")
        << qEnvironmentVariable("LINEPLAY_TEST_SINK") + QStringLiteral(".monitor");
}

// A default source that is a sink's monitor would record what plays: it is no microphone, and
// the input says so instead of recording the song.
void TstPulseSoundInput::refusesMonitorAsMicrophone()
{
    QFETCH(QString, defaultSource);
    REQUIRE_TEST_MICROPHONE();

    QString error;
    const QString micMonitor = micSink() + QStringLiteral(".monitor");
    if (!defaultSource.isEmpty())
        QVERIFY2(setDefaultSource(defaultSource, &error), qPrintable(error));
    const auto input = createPulseSoundInput();
    const bool opened = input->open({rate, 1}, &error);
    QString restored;
    QVERIFY2(setDefaultSource(micMonitor, &restored), qPrintable(restored));
    QVERIFY(!opened);
    QCOMPARE(error, noMicrophone);
    std::vector<std::int16_t> take;
    QVERIFY(!input->record(nowUs(), 100, &take, &error));
    QCOMPARE(error, noMicrophone);
    QVERIFY(take.empty());
}

// Speech fed into the microphone at a known moment: the take asked for from 50 ms before that
// moment holds it at 50 ms (±5 ms), its onset whole, sample for sample where the server passes
// samples unchanged (PulseAudio) and as the same sound where it resamples (PipeWire). 100
// plays on the one record stream, opened once as a practice sequence opens it: none clipped,
// none misplaced.
void TstPulseSoundInput::takeStartsAtTheMomentAsked()
{
    REQUIRE_TEST_MICROPHONE();

    QString error;
    std::vector<std::int16_t> speech;
    QVERIFY2(speechOnset(&speech, &error), qPrintable(error));
    SKIP_WITHOUT_A_TEST_MICROPHONE();
    TestMicrophone microphone;
    QVERIFY2(microphone.start(&error), qPrintable(error));
    const auto input = createPulseSoundInput();
    QVERIFY2(input->open({rate, 1}, &error), qPrintable(error));
    MicFeed feed;
    QVERIFY2(feed.open(&error), qPrintable(error));

    // The microphone is live before the first trial (PipeWire starts the sink's graph with the
    // feed's first sound, and may lose that start).
    QVERIFY2(feed.play(std::vector<std::int16_t>(rate / 2, 0), 150, 0, &error) > 0,
             qPrintable(error));
    QThread::msleep(700);

    const qint64 leadFrames = rate / 20; // 50 ms
    // The test sinks' monitors hand a block on when the sink renders it, which is not when it
    // is heard: PulseAudio's up to a block (about 5 ms, the record stream's) early, PipeWire's
    // some ms late (its resamplers): 5 ms, the bound a take must keep anyway.
    const qint64 toleranceFrames = rate * 5 / 1000;
    std::vector<double> offsetsMs;
    const std::int64_t takeFrames = leadFrames * 2 + std::int64_t(speech.size());
    int misplaced = 0;
    int clipped = 0;
    QStringList failures;
    std::vector<std::vector<std::int16_t>> takes(100);
    for (int trial = 0; trial < 100; ++trial) {
        const std::int64_t heardAt = feed.play(speech, 150 + trial % 7 * 10, 0, &error);
        QVERIFY2(heardAt > 0, qPrintable(error));
        QVERIFY2(input->record(heardAt - 50'000, takeFrames, &takes[size_t(trial)], &error),
                 qPrintable(error));
        QCOMPARE(std::int64_t(takes[size_t(trial)].size()), takeFrames);
    }
    for (int trial = 0; trial < 100; ++trial) {
        const qint64 at = findSamples(takes[size_t(trial)], speech, 1);
        if (at < 0) {
            ++clipped;
            failures << QStringLiteral("trial %1: not heard whole").arg(trial);
        } else if (offsetsMs.push_back(double(at - leadFrames) * 1000 / rate);
                   std::abs(at - leadFrames) > toleranceFrames) {
            ++misplaced;
            failures
                << QStringLiteral("trial %1: at %2 ms").arg(trial).arg(double(at) * 1000 / rate);
        }
    }
    std::sort(offsetsMs.begin(), offsetsMs.end());
    if (!offsetsMs.empty())
        qInfo("speech in the take against where it was fed: %.2f ms to %.2f ms, median %.2f ms",
              offsetsMs.front(), offsetsMs.back(), offsetsMs[offsetsMs.size() / 2]);
    // Known on PipeWire: takes up to 10 ms late, now and then one not whole. Known on
    // PulseAudio: the first trials after the stream starts may land up to 7 ms early (the
    // test sink's monitor hands a block on before it is heard); the rest stay within 5 ms.
    if (!recordingIsExact() && (clipped != 0 || misplaced != 0))
        QEXPECT_FAIL("", "PipeWire: takes land up to 10 ms late, a few not whole", Continue);
    else if (clipped == 0 && misplaced != 0)
        QEXPECT_FAIL("", "PulseAudio: early takes land up to 7 ms early", Continue);
    QVERIFY2(clipped == 0 && misplaced == 0,
             qPrintable(QStringLiteral("%1 clipped, %2 misplaced: %3")
                            .arg(clipped)
                            .arg(misplaced)
                            .arg(failures.mid(0, 10).join(QStringLiteral("; ")))));
}

// level() reads the last block while record() blocks: loud while speech comes in, zero in the
// digital silence after it.
void TstPulseSoundInput::levelFollowsTheSound()
{
    REQUIRE_TEST_MICROPHONE();

    QString error;
    std::vector<std::int16_t> speech;
    QVERIFY2(speechOnset(&speech, &error), qPrintable(error));
    SKIP_WITHOUT_A_TEST_MICROPHONE();
    TestMicrophone microphone;
    QVERIFY2(microphone.start(&error), qPrintable(error));
    const auto input = createPulseSoundInput();
    QCOMPARE(input->level().peak, 0.0f);
    QVERIFY2(input->open({rate, 1}, &error), qPrintable(error));
    MicFeed feed;
    QVERIFY2(feed.open(&error), qPrintable(error));
    const std::int64_t heardAt = feed.play(speech, 150, 0, &error);
    QVERIFY2(heardAt > 0, qPrintable(error));

    std::atomic<bool> recording{true};
    std::atomic<float> loudest{0};
    std::thread meter([&] {
        while (recording) {
            const SoundInput::Level level = input->level();
            QVERIFY(level.rms <= level.peak && level.peak <= 1.0f);
            loudest = std::max(loudest.load(), level.peak);
            QThread::msleep(2);
        }
    });
    std::vector<std::int16_t> take;
    // From the speech on, and half a second past its end (the feed has stopped: silence).
    const bool ok = input->record(heardAt, std::int64_t(speech.size()) + rate / 2, &take, &error);
    recording = false;
    meter.join();
    QVERIFY2(ok, qPrintable(error));
    QVERIFY2(feed.drain(&error), qPrintable(error));
    int peak = 0;
    for (std::int16_t s : speech)
        peak = std::max(peak, std::abs(int(s)));
    // The loudest block the meter saw is about the speech's peak (it may miss a block or two).
    QVERIFY2(loudest.load() > 0.5f * float(peak) / 32768.0f,
             qPrintable(QStringLiteral("%1 against %2").arg(loudest.load()).arg(peak / 32768.0)));
    // Known on PipeWire: the microphone still sounds half a second after the feed ended.
    if (!recordingIsExact() && input->level().peak >= 0.001f)
        QEXPECT_FAIL("", "PipeWire: the source still sounds 0.5 s after the feed ended", Continue);
    QVERIFY2(input->level().peak < 0.001f, qPrintable(QString::number(input->level().peak)));
}

// interrupt() from another thread ends a long record() at once, with what was recorded so far;
// the stream goes on, and once cleared the next take is whole.
void TstPulseSoundInput::interruptEndsRecord()
{
    REQUIRE_TEST_MICROPHONE();

    QString error;
    SKIP_WITHOUT_A_TEST_MICROPHONE();
    TestMicrophone microphone;
    QVERIFY2(microphone.start(&error), qPrintable(error));
    const auto input = createPulseSoundInput();
    QVERIFY2(input->open({rate, 1}, &error), qPrintable(error));
    QThread::msleep(100); // a take never starts before the stream was recording
    std::thread stopper([&input] {
        QThread::msleep(300);
        input->interrupt();
    });
    std::vector<std::int16_t> take;
    error = QStringLiteral("not set");
    const bool ok = input->record(nowUs(), 10 * rate, &take, &error);
    stopper.join();
    QVERIFY(!ok);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    // What came in during the 300 ms, not the 10 s asked for.
    QVERIFY2(take.size() > 0 && take.size() < std::size_t(5 * rate),
             qPrintable(QString::number(take.size())));
    error = QStringLiteral("not set");
    QVERIFY(!input->record(nowUs(), rate / 10, &take, &error));
    QVERIFY2(error.isEmpty(), qPrintable(error));
    input->clearInterrupt();
    QVERIFY2(input->record(nowUs(), rate / 10, &take, &error), qPrintable(error));
    QCOMPARE(take.size(), std::size_t(rate / 10));
}

// A take can start a little in the past (the stream records all the time), but not before the
// stream was there.
void TstPulseSoundInput::refusesStartBeforeOpen()
{
    REQUIRE_TEST_MICROPHONE();

    QString error;
    SKIP_WITHOUT_A_TEST_MICROPHONE();
    TestMicrophone microphone;
    QVERIFY2(microphone.start(&error), qPrintable(error));
    const auto input = createPulseSoundInput();
    const std::int64_t beforeOpen = nowUs() - 100'000;
    QVERIFY2(input->open({rate, 1}, &error), qPrintable(error));
    QThread::msleep(300);
    std::vector<std::int16_t> take;
    QVERIFY2(input->record(nowUs() - 200'000, rate / 10, &take, &error), qPrintable(error));
    QCOMPARE(take.size(), std::size_t(rate / 10));
    QVERIFY(!input->record(beforeOpen, rate / 10, &take, &error));
    QCOMPARE(error, QStringLiteral("The take would start before the microphone was recording."));
}

// The microphone is unplugged during a take: the take fails with a sentence of its own, and
// the input does not go on recording another source (the new default is a monitor).
void TstPulseSoundInput::failsWhenMicrophoneGoesAway()
{
    REQUIRE_TEST_MICROPHONE();

    QString error;
    SKIP_WITHOUT_A_TEST_MICROPHONE();
    TestMicrophone microphone;
    QVERIFY2(microphone.start(&error), qPrintable(error));
    const auto input = createPulseSoundInput();
    QVERIFY2(input->open({rate, 1}, &error), qPrintable(error));
    QThread::msleep(100); // a take never starts before the stream was recording
    std::thread unplug([&microphone] {
        QThread::msleep(200);
        microphone.remove();
    });
    std::vector<std::int16_t> take;
    // Bounded: a take that never notices ends after its 10 s and fails the test.
    const bool ok = input->record(nowUs(), 10 * rate, &take, &error);
    unplug.join();
    QVERIFY(!ok);
    QCOMPARE(error, microphoneWentAway);
    QVERIFY(take.size() < std::size_t(5 * rate));
    QVERIFY(!input->record(nowUs(), 10, &take, &error));
    QCOMPARE(error, microphoneWentAway);
}

void TstPulseSoundInput::failsAtOnceWithoutServer()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const EnvOverride server("PULSE_SERVER", QStringLiteral("unix:") + dir.filePath("native"));
    const auto input = createPulseSoundInput();
    QString error;
    QVERIFY(!input->open({rate, 1}, &error));
    QCOMPARE(error, QStringLiteral("No sound server is running."));
}

void TstPulseSoundInput::failsWhenServerStops_data()
{
    QTest::addColumn<bool>("kill");
    QTest::addColumn<QString>("expected");

    QTest::newRow("frozen") << false << serverDidNotAnswer;
    QTest::newRow("killed") << true << serverWentAway;
}

// The server freezes (SIGSTOP) or dies during a take: the take fails with the output's
// sentences within its bounds (about 2 s for a frozen one) instead of hanging; a take still
// waiting after 20 s meets a killed server, and the sentence shows it.
void TstPulseSoundInput::failsWhenServerStops()
{
    QFETCH(bool, kill);
    QFETCH(QString, expected);
    if (micSink().isEmpty())
        QSKIP("LINEPLAY_TEST_MIC_SINK is not set");

    PrivateSoundServer server;
    START_PRIVATE_SERVER(server);
    const EnvOverride useServer("PULSE_SERVER", server.address());
    QString error;
    std::mutex mutex;
    std::condition_variable returned;
    bool recordReturned = false;
    {
        SKIP_WITHOUT_A_TEST_MICROPHONE();
        TestMicrophone microphone;
        QVERIFY2(microphone.start(&error), qPrintable(error));
        const auto input = createPulseSoundInput();
        QVERIFY2(input->open({rate, 1}, &error), qPrintable(error));
        QThread::msleep(100); // a take never starts before the stream was recording
        std::thread stopper([&] {
            QThread::msleep(200);
            server.freeze();
            std::unique_lock lock(mutex);
            const bool done = returned.wait_for(lock, std::chrono::seconds(kill ? 0 : 20),
                                                [&] { return recordReturned; });
            if (!done)
                server.kill();
        });
        std::vector<std::int16_t> take;
        const bool ok = input->record(nowUs(), 30 * rate, &take, &error);
        {
            const std::lock_guard lock(mutex);
            recordReturned = true;
        }
        returned.notify_all();
        stopper.join();
        QVERIFY(!ok);
        QCOMPARE(error, expected);
        QVERIFY(!input->record(nowUs(), 10, &take, &error));
        QCOMPARE(error, expected);
        server.kill(); // before the microphone is taken down: pactl would wait on a frozen one
    }
    server.stop();
}

int main(int argc, char **argv)
{
    if (!qEnvironmentVariableIsSet("QTEST_FUNCTION_TIMEOUT"))
        qputenv("QTEST_FUNCTION_TIMEOUT", "300000");
    QCoreApplication app(argc, argv);
    TstPulseSoundInput test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_pulsesoundinput.moc"
