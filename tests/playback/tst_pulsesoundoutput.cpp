// SPDX-License-Identifier: GPL-3.0-or-later
#include "pulsesoundoutput.h"
#include "soundcapture.h"

#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

static const QString noServer = QStringLiteral("No sound server is running.");
static const QString serverWentAway = QStringLiteral("The sound server went away.");
static const QString serverDidNotAnswer = QStringLiteral("The sound server did not answer.");

// Noise in which no frame is all zero, so trimming the recording's silence cannot cut into it.
// Smoothed ([1 2 1] / 4 along each channel), so it keeps little above 15 kHz: what a resampling
// server passes of it still correlates with it closely.
static std::vector<std::int16_t> noise(std::int64_t frameCount, int channels, quint32 seed)
{
    QRandomGenerator random(seed);
    std::vector<int> white(size_t((frameCount + 2) * channels));
    for (int &sample : white)
        sample = random.bounded(-32768, 32768);
    std::vector<std::int16_t> samples(size_t(frameCount * channels));
    for (size_t i = 0; i < samples.size(); ++i) {
        const size_t at = i + size_t(channels);
        samples[i] = std::int16_t(
            (white[at - size_t(channels)] + 2 * white[at] + white[at + size_t(channels)]) / 4);
    }
    for (size_t frame = 0; frame < size_t(frameCount); ++frame)
        samples[frame * size_t(channels)] |= 1;
    return samples;
}

// What the stereo sink records of a mono stream: each sample on both channels.
static std::vector<std::int16_t> onBothChannels(const std::vector<std::int16_t> &mono)
{
    std::vector<std::int16_t> stereo;
    stereo.reserve(mono.size() * 2);
    for (std::int16_t sample : mono)
        stereo.insert(stereo.end(), {sample, sample});
    return stereo;
}

// Writes all of pcm in pieces whose frame counts cycle through `pieces`.
static bool writeInPieces(SoundOutput &output, const std::vector<std::int16_t> &pcm, int channels,
                          const QList<int> &pieces, QString *error)
{
    const auto frameCount = std::int64_t(pcm.size()) / channels;
    std::int64_t frame = 0;
    for (qsizetype i = 0; frame < frameCount; ++i) {
        const std::int64_t frames =
            std::min<std::int64_t>(pieces[i % pieces.size()], frameCount - frame);
        if (!output.write(pcm.data() + frame * channels, frames, error))
            return false;
        frame += frames;
    }
    return true;
}

// Sets an environment variable for one test: PULSE_SERVER is read by libpulse at each
// pa_simple_new and, with LINEPLAY_TEST_SINK, by the capture when it starts.
class EnvOverride
{
public:
    EnvOverride(const char *name, const QString &value)
        : m_name(name), m_had(qEnvironmentVariableIsSet(name)), m_saved(qgetenv(name))
    {
        qputenv(name, value.toLocal8Bit());
    }
    ~EnvOverride()
    {
        if (m_had)
            qputenv(m_name, m_saved);
        else
            qunsetenv(m_name);
    }
    EnvOverride(const EnvOverride &) = delete;
    EnvOverride &operator=(const EnvOverride &) = delete;

private:
    const char *m_name;
    bool m_had;
    QByteArray m_saved;
};

// Outside ./dev.sh test there is no test server: skip. Inside, a server that does not answer is
// a failure, not a reason to skip.
#define REQUIRE_TEST_SERVER()                                                                      \
    do {                                                                                           \
        QString why;                                                                               \
        if (!SoundCapture::available(&why)) {                                                      \
            if (qEnvironmentVariableIsEmpty("LINEPLAY_TEST_SINK"))                                 \
                QSKIP(qPrintable(why));                                                            \
            QFAIL(qPrintable(why));                                                                \
        }                                                                                          \
    } while (false)

class TstPulseSoundOutput : public QObject
{
    Q_OBJECT
private slots:
    void playsEveryWrittenSample_data();
    void playsEveryWrittenSample();
    void destructionDiscardsQueuedAudio();
    void reportsWhatIsStillQueued();
    void refusesFormat_data();
    void refusesFormat();
    void failsAtOnceWithoutServer_data();
    void failsAtOnceWithoutServer();
    void failsWhenServerIsKilled_data();
    void failsWhenServerIsKilled();
    void failsWhenServerFreezes_data();
    void failsWhenServerFreezes();
};

void TstPulseSoundOutput::playsEveryWrittenSample_data()
{
    QTest::addColumn<int>("channels");
    QTest::addColumn<int>("frameCount");
    QTest::addColumn<QList<int>>("pieces");

    // Pieces around the 882-frame block the output cuts writes into, and far off it.
    QTest::newRow("stereo, one write") << 2 << 17'640 << QList<int>{17'640};
    QTest::newRow("stereo, odd pieces") << 2 << 17'640 << QList<int>{1, 7, 331, 881, 883, 4093};
    QTest::newRow("mono, odd pieces") << 1 << 13'230 << QList<int>{3, 1000, 77, 2205};
    QTest::newRow("a few frames only") << 2 << 5 << QList<int>{2};
    QTest::newRow("nothing written") << 2 << 0 << QList<int>{1};
}

// Noise through the stream and back from the sink's monitor: nothing lost, nothing added, the
// tail not cut by drain() (the stream is dropped the moment it returns), and no volume or
// format change on the way.
void TstPulseSoundOutput::playsEveryWrittenSample()
{
    QFETCH(int, channels);
    QFETCH(int, frameCount);
    QFETCH(QList<int>, pieces);
    REQUIRE_TEST_SERVER();

    const std::vector<std::int16_t> pcm = noise(frameCount, channels, 7);
    SoundCapture capture;
    QString error;
    QVERIFY2(capture.start(&error), qPrintable(error));
    {
        const auto output = createPulseSoundOutput();
        QVERIFY2(output->open({SoundCapture::sampleRate, channels}, &error), qPrintable(error));
        QVERIFY2(writeInPieces(*output, pcm, channels, pieces, &error), qPrintable(error));
        QVERIFY2(output->drain(&error), qPrintable(error));
    }
    const std::vector<std::int16_t> recorded = trimSilence(capture.stop(&error));
    QVERIFY2(error.isEmpty(), qPrintable(error));

    const std::vector<std::int16_t> expected = channels == 2 ? pcm : onBothChannels(pcm);
    QVERIFY2(soundsLike(recorded, expected, &error), qPrintable(error));
}

// A stop destroys the stream without drain(): what was still queued is not played, and the
// next line's stream is heard right after, with nothing of the old one in between.
void TstPulseSoundOutput::destructionDiscardsQueuedAudio()
{
    REQUIRE_TEST_SERVER();

    const std::vector<std::int16_t> first = noise(SoundCapture::sampleRate, 2, 11);
    const std::vector<std::int16_t> next = noise(SoundCapture::sampleRate / 5, 2, 12);
    SoundCapture capture;
    QString error;
    QVERIFY2(capture.start(&error), qPrintable(error));
    {
        const auto output = createPulseSoundOutput();
        QVERIFY2(output->open({SoundCapture::sampleRate, 2}, &error), qPrintable(error));
        QVERIFY2(writeInPieces(*output, first, 2, {882}, &error), qPrintable(error));
    }
    {
        const auto output = createPulseSoundOutput();
        QVERIFY2(output->open({SoundCapture::sampleRate, 2}, &error), qPrintable(error));
        QVERIFY2(writeInPieces(*output, next, 2, {882}, &error), qPrintable(error));
        QVERIFY2(output->drain(&error), qPrintable(error));
    }
    const std::vector<std::int16_t> recorded = trimSilence(capture.stop(&error));
    QVERIFY2(error.isEmpty(), qPrintable(error));

    const qint64 nextAt = findSamples(recorded, next);
    QVERIFY2(nextAt >= 0, "the stream after the stop was not heard whole");
    QVERIFY2(soundsLike({recorded.begin() + nextAt, recorded.end()}, next, &error),
             qPrintable(error));
    // Where the recording is not exact, the resamplers start the next stream with a few
    // frames of ringing before its position and ring on after the cut: those edges are left out.
    const qint64 edge = recordingIsExact() ? 0 : 2 * edgeToleranceFrames * SoundCapture::channels;
    const std::vector<std::int16_t> heardOfFirst =
        trimSilence({recorded.begin(), recorded.begin() + std::max<qint64>(nextAt - edge, 0)});
    QVERIFY2(heardOfFirst.size() > size_t(edge), "the stopped stream was never heard");
    // write() returned with about a target buffer's worth still queued: that part was dropped.
    QVERIFY2(heardOfFirst.size() + size_t(edge) < first.size(),
             "the stopped stream played out to its last written sample");
    // What was heard of it is its start.
    const std::vector<std::int16_t> start(heardOfFirst.begin(), heardOfFirst.end() - edge);
    QVERIFY2(soundsLike(start, {first.begin(), first.begin() + qsizetype(start.size())}, &error),
             qPrintable(error));
}

// latencyUs() says how far the speaker is behind the writes, in microseconds: unknown before
// open(), about the queued audio while a stream runs (never more than was written, never less
// than a block while the buffer is full), and less once drain() has played it out.
void TstPulseSoundOutput::reportsWhatIsStillQueued()
{
    REQUIRE_TEST_SERVER();

    const auto output = createPulseSoundOutput();
    QCOMPARE(output->latencyUs(), -1);
    QString error;
    QVERIFY2(output->open({SoundCapture::sampleRate, 2}, &error), qPrintable(error));
    // Half a second in 20 ms blocks: write() returns with the target buffer still queued.
    const std::vector<std::int16_t> pcm = noise(SoundCapture::sampleRate / 2, 2, 31);
    QVERIFY2(writeInPieces(*output, pcm, 2, {882}, &error), qPrintable(error));
    const std::int64_t whileQueued = output->latencyUs();
    // (At least the 20 ms a block: the target buffer is 80 ms, refilled a block at a time.)
    QVERIFY2(whileQueued >= 20'000 && whileQueued <= 500'000,
             qPrintable(QString::number(whileQueued)));
    QVERIFY2(output->drain(&error), qPrintable(error));
    const std::int64_t afterDrain = output->latencyUs();
    QVERIFY2(afterDrain >= 0 && afterDrain < whileQueued,
             qPrintable(QStringLiteral("%1 then %2").arg(whileQueued).arg(afterDrain)));
}

void TstPulseSoundOutput::refusesFormat_data()
{
    QTest::addColumn<int>("sampleRate");
    QTest::addColumn<int>("channels");

    QTest::newRow("no channels") << 44100 << 0;
    QTest::newRow("no rate") << 0 << 2;
    QTest::newRow("negative rate") << -44100 << 2;
    QTest::newRow("more channels than a stream carries") << 44100 << 33;
    QTest::newRow("channel count past a byte") << 44100 << 258;
    QTest::newRow("rate past any server") << 10'000'000 << 2;
}

// A format no stream can have (a broken file's header) gets a sentence, and the output stays
// dead rather than writing into nothing.
void TstPulseSoundOutput::refusesFormat()
{
    QFETCH(int, sampleRate);
    QFETCH(int, channels);

    const auto output = createPulseSoundOutput();
    QString error;
    QVERIFY(!output->open({sampleRate, channels}, &error));
    QVERIFY2(error.endsWith(QLatin1Char('.')) && !error.contains(QLatin1Char('\n')),
             qPrintable(error));
    const std::int16_t samples[4] = {};
    QString later;
    QVERIFY(!output->write(samples, 1, &later));
    QCOMPARE(later, error);
    QVERIFY(!output->drain(&later));
    QCOMPARE(later, error);
}

void TstPulseSoundOutput::failsAtOnceWithoutServer_data()
{
    QTest::addColumn<bool>("staleSocket");

    QTest::newRow("no socket") << false;
    // What a crashed server leaves: the socket file, with nobody listening.
    QTest::newRow("stale socket") << true;
}

// With PULSE_SERVER naming a server that is not there, open() fails at once: libpulse neither
// waits nor starts a server of its own.
void TstPulseSoundOutput::failsAtOnceWithoutServer()
{
    QFETCH(bool, staleSocket);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QByteArray socketPath = dir.filePath(QStringLiteral("native")).toLocal8Bit();
    if (staleSocket) {
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        QVERIFY(fd >= 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        QVERIFY(size_t(socketPath.size()) < sizeof(address.sun_path));
        std::memcpy(address.sun_path, socketPath.constData(), size_t(socketPath.size()));
        const int bound = bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address));
        close(fd);
        QCOMPARE(bound, 0);
    }
    const EnvOverride server("PULSE_SERVER",
                             QStringLiteral("unix:") + QString::fromLocal8Bit(socketPath));

    const auto output = createPulseSoundOutput();
    QString error;
    QVERIFY(!output->open({44100, 2}, &error));
    QCOMPARE(error, noServer);
    const std::int16_t samples[2] = {};
    QVERIFY(!output->write(samples, 1, &error));
    QCOMPARE(error, noServer);
}

// What a test does to the server while a call waits on it.
enum class Stage { Opening, Writing, Draining };
Q_DECLARE_METATYPE(Stage)

// Starts a server of the test's own (the kind the shared one is), or skips where this machine
// has none; fails where one should start and does not.
#define START_PRIVATE_SERVER(server)                                                               \
    do {                                                                                           \
        QString why;                                                                               \
        if (PrivateSoundServer::kind(&why).isEmpty())                                              \
            QSKIP(qPrintable(why));                                                                \
        QVERIFY2((server).start(&why), qPrintable(why));                                           \
    } while (false)

// Runs the call the stage names on a stream to the server that `act` has just frozen or killed
// (for writing and draining, after a first stretch was written), and returns what it said.
static bool callDuring(Stage stage, const std::function<void()> &act, SoundOutput &output,
                       QString *error)
{
    const int channels = 2;
    const std::vector<std::int16_t> pcm = noise(SoundCapture::sampleRate / 5, channels, 21);
    if (stage == Stage::Opening) {
        act();
        return output.open({SoundCapture::sampleRate, channels}, error);
    }
    if (!output.open({SoundCapture::sampleRate, channels}, error) ||
        !output.write(pcm.data(), std::int64_t(pcm.size()) / channels, error))
        return false; // not the call under test: the caller's check on *error shows it
    act();
    if (stage == Stage::Draining)
        return output.drain(error);
    // Bounded: a write that never notices fails the test. Blocks of 20 ms, as playback writes.
    bool ok = true;
    for (int block = 0; ok && block < 500; ++block)
        ok = output.write(pcm.data(), SoundCapture::sampleRate / 50, error);
    return ok;
}

void TstPulseSoundOutput::failsWhenServerIsKilled_data()
{
    QTest::addColumn<Stage>("stage");

    QTest::newRow("while writing") << Stage::Writing;
    QTest::newRow("while draining") << Stage::Draining;
}

// The server dies with the stream mid-way: the blocked call returns with the went-away sentence
// instead of waiting for a server that will never answer, and once a server is back at the
// same address, the next stream plays whole.
void TstPulseSoundOutput::failsWhenServerIsKilled()
{
    QFETCH(Stage, stage);

    PrivateSoundServer server;
    START_PRIVATE_SERVER(server);
    const EnvOverride useServer("PULSE_SERVER", server.address());
    const EnvOverride useSink("LINEPLAY_TEST_SINK", PrivateSoundServer::sinkName());
    QString error;
    {
        const auto output = createPulseSoundOutput();
        std::thread killer;
        // Frozen, the server takes no more audio and plays nothing, so the call blocks on it;
        // the kill then comes while it waits (or just before: the outcome is the same).
        const auto freezeThenKill = [&] {
            server.freeze();
            killer = std::thread([&server] {
                QThread::msleep(100);
                server.kill();
            });
        };
        const bool ok = callDuring(stage, freezeThenKill, *output, &error);
        if (killer.joinable())
            killer.join();
        QVERIFY(!ok);
        QCOMPARE(error, serverWentAway);
        QString later;
        QVERIFY(!output->write(noise(1, 2, 1).data(), 1, &later));
        QCOMPARE(later, serverWentAway);
    }

    error.clear();
    QVERIFY2(server.start(&error), qPrintable(error));
    QCOMPARE(server.address(), qEnvironmentVariable("PULSE_SERVER"));
    const std::vector<std::int16_t> pcm = noise(SoundCapture::sampleRate / 5, 2, 22);
    SoundCapture capture;
    QVERIFY2(capture.start(&error), qPrintable(error));
    {
        const auto output = createPulseSoundOutput();
        QVERIFY2(output->open({SoundCapture::sampleRate, 2}, &error), qPrintable(error));
        QVERIFY2(writeInPieces(*output, pcm, 2, {882}, &error), qPrintable(error));
        QVERIFY2(output->drain(&error), qPrintable(error));
    }
    const std::vector<std::int16_t> recorded = trimSilence(capture.stop(&error));
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QVERIFY2(soundsLike(recorded, pcm, &error), qPrintable(error));
}

void TstPulseSoundOutput::failsWhenServerFreezes_data()
{
    QTest::addColumn<Stage>("stage");

    QTest::newRow("while opening") << Stage::Opening;
    QTest::newRow("while writing") << Stage::Writing;
    QTest::newRow("while draining") << Stage::Draining;
}

// A server that stops answering without dying (SIGSTOP: its socket still accepts and keeps the
// connection) fails the waiting call with a sentence of its own instead of blocking the worker
// for good; the dead stream stays failed, and dropping it does not wait for the server either.
// The bound is the output's own (about 2 s); a call still waiting after 20 s (short of
// libpulse's own 30 s reply timeout) meets a killed server instead, and the sentence shows it.
void TstPulseSoundOutput::failsWhenServerFreezes()
{
    QFETCH(Stage, stage);

    PrivateSoundServer server;
    START_PRIVATE_SERVER(server);
    const EnvOverride useServer("PULSE_SERVER", server.address());
    QString error;
    std::mutex mutex;
    std::condition_variable returned;
    bool callReturned = false;
    std::thread watchdog;
    const auto freeze = [&] {
        server.freeze();
        watchdog = std::thread([&] {
            std::unique_lock lock(mutex);
            if (!returned.wait_for(lock, std::chrono::seconds(20), [&] { return callReturned; }))
                server.kill();
        });
    };
    {
        const auto output = createPulseSoundOutput();
        const bool ok = callDuring(stage, freeze, *output, &error);
        {
            const std::lock_guard lock(mutex);
            callReturned = true;
        }
        returned.notify_all();
        if (watchdog.joinable())
            watchdog.join();
        QVERIFY(!ok);
        QCOMPARE(error, serverDidNotAnswer);
        QString later;
        QVERIFY(!output->write(noise(1, 2, 1).data(), 1, &later));
        QCOMPARE(later, serverDidNotAnswer);
        QVERIFY(!output->drain(&later));
        QCOMPARE(later, serverDidNotAnswer);
    } // destroyed while the server is still frozen
    server.stop();
}

int main(int argc, char **argv)
{
    // A call that hangs on the server fails its test function well before CTest's limit.
    if (!qEnvironmentVariableIsSet("QTEST_FUNCTION_TIMEOUT"))
        qputenv("QTEST_FUNCTION_TIMEOUT", "90000");
    QCoreApplication app(argc, argv);
    TstPulseSoundOutput test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_pulsesoundoutput.moc"
