// SPDX-License-Identifier: GPL-3.0-or-later
#include "envoverride.h"
#include "pulsesoundoutput.h"
#include "soundcapture.h"
#include "soundserverguard.h"
#include "testmicrophone.h"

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
// What PulseAudio says of a stream it ended because its sink went away.
static const QString sinkWentAway =
    QStringLiteral("The sound server refused to play: Entity killed.");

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

class TstPulseSoundOutput : public QObject
{
    Q_OBJECT
private slots:
    void playsEveryWrittenSample_data();
    void playsEveryWrittenSample();
    void destructionDiscardsQueuedAudio();
    void flushDropsQueuedAudio();
    void playsOneAfterAnother();
    void interruptEndsBlockedWrite();
    void interruptHoldsUntilCleared();
    void reportsWhatIsStillQueued();
    void refusesFormat_data();
    void refusesFormat();
    void failsAtOnceWithoutServer_data();
    void failsAtOnceWithoutServer();
    void failsWhenServerIsKilled_data();
    void failsWhenServerIsKilled();
    void failsWhenItsSinkGoesAway_data();
    void failsWhenItsSinkGoesAway();
    void failsWhenServerFreezes_data();
    void failsWhenServerFreezes();
    void interruptWakesCallOnFrozenServer_data();
    void interruptWakesCallOnFrozenServer();
    void stopOnFrozenServerDoesNotWait();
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

// What the monitor heard of a stream that was cut off and then followed by `next` on the same
// or another stream: the start of `first`, cut before its end, then `next` whole. cutBefore:
// the first frame of `first` that must not have been heard (the tail that was still queued).
static bool heardCutThenNext(const std::vector<std::int16_t> &recorded,
                             const std::vector<std::int16_t> &first, std::int64_t cutBeforeFrame,
                             const std::vector<std::int16_t> &next, QString *why)
{
    const qint64 nextAt = findSamples(recorded, next);
    if (nextAt < 0) {
        *why = QStringLiteral("the audio after the cut was not heard whole");
        return false;
    }
    if (!soundsLike({recorded.begin() + nextAt, recorded.end()}, next, why))
        return false;
    // Where the recording is not exact, the resamplers start the next stream with a few
    // frames of ringing before its position and ring on after the cut: those edges are left out.
    const qint64 edge = recordingIsExact() ? 0 : 2 * edgeToleranceFrames * SoundCapture::channels;
    const std::vector<std::int16_t> heardOfFirst =
        trimSilence({recorded.begin(), recorded.begin() + std::max<qint64>(nextAt - edge, 0)});
    if (heardOfFirst.size() <= size_t(edge)) {
        *why = QStringLiteral("the audio before the cut was never heard");
        return false;
    }
    if (heardOfFirst.size() + size_t(edge) >= size_t(cutBeforeFrame * SoundCapture::channels)) {
        *why = QStringLiteral("%1 frames of the cut audio were heard, past the %2 that may be")
                   .arg(heardOfFirst.size() / SoundCapture::channels)
                   .arg(cutBeforeFrame);
        return false;
    }
    const std::vector<std::int16_t> start(heardOfFirst.begin(), heardOfFirst.end() - edge);
    return soundsLike(start, {first.begin(), first.begin() + qsizetype(start.size())}, why);
}

// A stop on the stream that stays open: flush() drops what was still queued (write() returned
// with about a target buffer's worth of it), and the next play's audio is what the monitor
// records next, whole.
void TstPulseSoundOutput::flushDropsQueuedAudio()
{
    REQUIRE_TEST_SERVER();

    const std::vector<std::int16_t> first = noise(SoundCapture::sampleRate, 2, 41);
    const std::vector<std::int16_t> next = noise(SoundCapture::sampleRate / 5, 2, 42);
    SoundCapture capture;
    QString error;
    QVERIFY2(capture.start(&error), qPrintable(error));
    {
        const auto output = createPulseSoundOutput();
        QVERIFY2(output->open({SoundCapture::sampleRate, 2}, &error), qPrintable(error));
        QVERIFY2(writeInPieces(*output, first, 2, {882}, &error), qPrintable(error));
        QVERIFY2(output->flush(&error), qPrintable(error));
        QVERIFY2(writeInPieces(*output, next, 2, {882}, &error), qPrintable(error));
        QVERIFY2(output->drain(&error), qPrintable(error));
        QVERIFY2(output->flush(&error), qPrintable(error)); // nothing left: still fine
    }
    const std::vector<std::int16_t> recorded = trimSilence(capture.stop(&error));
    QVERIFY2(error.isEmpty(), qPrintable(error));
    // All of `first` was written when flush() came; its last 20 ms at least were still queued.
    QVERIFY2(heardCutThenNext(recorded, first, SoundCapture::sampleRate * 49 / 50, next, &error),
             qPrintable(error));
}

// One stream serves plays one after another: each drained play is heard whole, in order, with
// only silence between, the last one of a few frames (shorter than the server's prebuffer).
void TstPulseSoundOutput::playsOneAfterAnother()
{
    REQUIRE_TEST_SERVER();

    const std::vector<std::vector<std::int16_t>> plays = {
        noise(SoundCapture::sampleRate / 4, 2, 51), noise(SoundCapture::sampleRate / 3, 2, 52),
        noise(SoundCapture::sampleRate / 5, 2, 53), noise(5, 2, 54)};
    SoundCapture capture;
    QString error;
    QVERIFY2(capture.start(&error), qPrintable(error));
    {
        const auto output = createPulseSoundOutput();
        QVERIFY2(output->open({SoundCapture::sampleRate, 2}, &error), qPrintable(error));
        for (const std::vector<std::int16_t> &play : plays) {
            QVERIFY2(writeInPieces(*output, play, 2, {882, 331, 4093}, &error), qPrintable(error));
            QVERIFY2(output->drain(&error), qPrintable(error));
        }
    }
    const std::vector<std::int16_t> recorded = trimSilence(capture.stop(&error));
    QVERIFY2(error.isEmpty(), qPrintable(error));

    qint64 from = 0; // where the last play heard ended
    for (size_t i = 0; i < plays.size(); ++i) {
        const std::vector<std::int16_t> &play = plays[i];
        const std::vector<std::int16_t> rest(recorded.begin() + from, recorded.end());
        // Five frames are too few for correlation: where the recording is not exact, that
        // play is only checked for having made a sound after the one before.
        if (!recordingIsExact() && play.size() < 1000) {
            const qint64 edge = 2 * edgeToleranceFrames * SoundCapture::channels;
            // PipeWire's pulse server plays nothing of a play this short on a stream that has
            // been drained before (on a new stream it does), and the play after it loses its
            // first 3 to 5 ms: hence the short play comes last.
            QEXPECT_FAIL("", "PipeWire drops a play of a few frames after a drain", Continue);
            QVERIFY2(qint64(rest.size()) > edge &&
                         !trimSilence({rest.begin() + edge, rest.end()}).empty(),
                     "the play of five frames was not heard");
            continue;
        }
        const qint64 at = findSamples(rest, play);
        QVERIFY2(at >= 0, qPrintable(QStringLiteral("play %1 was not heard whole").arg(i)));
        const std::vector<std::int16_t> heard(
            rest.begin() + at,
            rest.begin() + std::min(at + qint64(play.size()), qint64(rest.size())));
        QVERIFY2(soundsLike(heard, play, &error),
                 qPrintable(QStringLiteral("play %1: %2").arg(i).arg(error)));
        // Between two plays only silence.
        if (recordingIsExact()) {
            QVERIFY2(trimSilence({rest.begin(), rest.begin() + at}).empty(),
                     qPrintable(QStringLiteral("sound before play %1").arg(i)));
        }
        from += at + qint64(play.size());
    }
    if (recordingIsExact())
        QCOMPARE(qint64(recorded.size()), from);
}

// interrupt() from another thread while write() is blocked on a long stretch: the write stops
// there with no error, and after clearInterrupt() and flush() the same stream plays the next
// stretch whole, right after what had been heard of the first (which stopped well short of its
// end).
void TstPulseSoundOutput::interruptEndsBlockedWrite()
{
    REQUIRE_TEST_SERVER();

    const std::vector<std::int16_t> first = noise(3 * SoundCapture::sampleRate, 2, 61);
    const std::vector<std::int16_t> next = noise(SoundCapture::sampleRate / 5, 2, 62);
    SoundCapture capture;
    QString error;
    QVERIFY2(capture.start(&error), qPrintable(error));
    {
        const auto output = createPulseSoundOutput();
        QVERIFY2(output->open({SoundCapture::sampleRate, 2}, &error), qPrintable(error));
        std::thread stopper([&output] {
            QThread::msleep(300);
            output->interrupt();
        });
        // One write of 3 s: it returns at its end unless the interrupt ends it.
        const bool wrote = output->write(first.data(), SoundCapture::sampleRate * 3, &error);
        stopper.join();
        QVERIFY(!wrote);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        output->clearInterrupt();
        QVERIFY2(output->flush(&error), qPrintable(error));
        QVERIFY2(writeInPieces(*output, next, 2, {882}, &error), qPrintable(error));
        QVERIFY2(output->drain(&error), qPrintable(error));
    }
    const std::vector<std::int16_t> recorded = trimSilence(capture.stop(&error));
    QVERIFY2(error.isEmpty(), qPrintable(error));
    // The interrupt came 300 ms into a write that takes 3 s: less than 2 s of it may be heard.
    QVERIFY2(heardCutThenNext(recorded, first, 2 * SoundCapture::sampleRate, next, &error),
             qPrintable(error));
}

// An interrupt holds for every write() and drain() that follows until clearInterrupt(), and
// leaves the stream working: what was queued before it still plays out on drain().
void TstPulseSoundOutput::interruptHoldsUntilCleared()
{
    REQUIRE_TEST_SERVER();

    const std::vector<std::int16_t> pcm = noise(SoundCapture::sampleRate / 5, 2, 71);
    SoundCapture capture;
    QString error;
    QVERIFY2(capture.start(&error), qPrintable(error));
    {
        const auto output = createPulseSoundOutput();
        QVERIFY2(output->open({SoundCapture::sampleRate, 2}, &error), qPrintable(error));
        QVERIFY2(writeInPieces(*output, pcm, 2, {882}, &error), qPrintable(error));
        output->interrupt();
        for (int call = 0; call < 3; ++call) {
            error = QStringLiteral("not set");
            QVERIFY(!output->write(pcm.data(), 1, &error));
            QVERIFY2(error.isEmpty(), qPrintable(error));
            error = QStringLiteral("not set");
            QVERIFY(!output->drain(&error));
            QVERIFY2(error.isEmpty(), qPrintable(error));
        }
        output->clearInterrupt();
        QVERIFY2(output->drain(&error), qPrintable(error));
    }
    const std::vector<std::int16_t> recorded = trimSilence(capture.stop(&error));
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QVERIFY2(soundsLike(recorded, pcm, &error), qPrintable(error));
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
// same address, the next stream plays whole, and so does the failed output opened again.
void TstPulseSoundOutput::failsWhenServerIsKilled()
{
    QFETCH(Stage, stage);

    PrivateSoundServer server;
    START_PRIVATE_SERVER(server);
    const EnvOverride useServer("PULSE_SERVER", server.address());
    const EnvOverride useSink("LINEPLAY_TEST_SINK", PrivateSoundServer::sinkName());
    QString error;
    std::unique_ptr<SoundOutput> failed; // kept to be opened again once a server is back
    {
        auto output = createPulseSoundOutput();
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
        failed = std::move(output);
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

    // The output that failed starts over when opened again, on a connection to the new server.
    SoundCapture again;
    QVERIFY2(again.start(&error), qPrintable(error));
    QVERIFY2(failed->open({SoundCapture::sampleRate, 2}, &error), qPrintable(error));
    QVERIFY2(writeInPieces(*failed, pcm, 2, {882}, &error), qPrintable(error));
    QVERIFY2(failed->drain(&error), qPrintable(error));
    QString twice;
    QVERIFY(!failed->open({SoundCapture::sampleRate, 2}, &twice));
    QCOMPARE(twice, QStringLiteral("The sound output was opened twice."));
    QVERIFY2(soundsLike(trimSilence(again.stop(&error)), pcm, &error), qPrintable(error));
}

void TstPulseSoundOutput::failsWhenItsSinkGoesAway_data()
{
    QTest::addColumn<Stage>("stage");

    QTest::newRow("while writing") << Stage::Writing;
    QTest::newRow("while draining") << Stage::Draining;
}

// The sink the stream plays to goes away mid-way (its module unloaded, as a USB headset
// unplugged) while the server runs on. PulseAudio, with no other sink to move the stream to (the
// other one goes first), ends the stream: the waiting call fails at once with the server's
// reason, not with "did not answer" once its 2 s wait runs out, and the stream stays failed.
// pipewire-pulse moves the stream to the null sink it keeps for when there is none
// (module-always-sink): nothing fails, and 3 s of writes go on past that 2 s wait.
void TstPulseSoundOutput::failsWhenItsSinkGoesAway()
{
    QFETCH(Stage, stage);

    PrivateSoundServer server;
    START_PRIVATE_SERVER(server);
    QString why;
    const bool moved = PrivateSoundServer::kind(&why) == QLatin1String("pipewire");
    const EnvOverride useServer("PULSE_SERVER", server.address());
    QString error;
    const QString module = onlyTheTestSinkLeft(&error);
    QVERIFY2(!module.isEmpty(), qPrintable(error));
    {
        const auto output = createPulseSoundOutput();
        const int channels = 2;
        const std::vector<std::int16_t> pcm = noise(SoundCapture::sampleRate / 5, channels, 23);
        QVERIFY2(output->open({SoundCapture::sampleRate, channels}, &error), qPrintable(error));
        QVERIFY2(output->write(pcm.data(), std::int64_t(pcm.size()) / channels, &error),
                 qPrintable(error));
        QVERIFY2(pactl({QStringLiteral("unload-module"), module}, nullptr, &error),
                 qPrintable(error));
        bool ok = true;
        if (stage == Stage::Draining) {
            ok = output->drain(&error);
        } else {
            for (int block = 0; ok && block < 150; ++block)
                ok = output->write(pcm.data(), SoundCapture::sampleRate / 50, &error);
        }
        if (moved) {
            QVERIFY2(ok, qPrintable(error));
        } else {
            QVERIFY(!ok);
            QCOMPARE(error, sinkWentAway);
            QString later;
            QVERIFY(!output->write(noise(1, 2, 1).data(), 1, &later));
            QCOMPARE(later, sinkWentAway);
        }
    }
    server.stop();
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

void TstPulseSoundOutput::interruptWakesCallOnFrozenServer_data()
{
    QTest::addColumn<Stage>("stage");

    QTest::newRow("while writing") << Stage::Writing;
    QTest::newRow("while draining") << Stage::Draining;
}

// A stop while the server is frozen: interrupt() from another thread wakes the blocked write or
// drain at once (without the wake-up the call would sleep until its 2 s timeout and fail with
// "did not answer"). The interrupt is no failure: once cleared, the stream still waits on the
// server, and then times out as any call on a frozen server does.
void TstPulseSoundOutput::interruptWakesCallOnFrozenServer()
{
    QFETCH(Stage, stage);

    PrivateSoundServer server;
    START_PRIVATE_SERVER(server);
    const EnvOverride useServer("PULSE_SERVER", server.address());
    QString error;
    std::mutex mutex;
    std::condition_variable returned;
    bool callReturned = false;
    std::thread stopper;
    {
        const auto output = createPulseSoundOutput();
        const auto freezeThenInterrupt = [&] {
            server.freeze();
            stopper = std::thread([&] {
                QThread::msleep(100);
                output->interrupt();
                // A call still waiting after 20 s meets a killed server instead.
                std::unique_lock lock(mutex);
                if (!returned.wait_for(lock, std::chrono::seconds(20),
                                       [&] { return callReturned; }))
                    server.kill();
            });
        };
        error = QStringLiteral("not set");
        const bool ok = callDuring(stage, freezeThenInterrupt, *output, &error);
        {
            const std::lock_guard lock(mutex);
            callReturned = true;
        }
        returned.notify_all();
        if (stopper.joinable())
            stopper.join();
        QVERIFY(!ok);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        output->clearInterrupt();
        QString later;
        QVERIFY(!output->drain(&later));
        QCOMPARE(later, serverDidNotAnswer);
    }
    server.stop();
}

// A stop while the server hangs: flush() hands the server its request and returns at once with
// no error, so the worker that stops a line holds up the next press for no answer (waiting for
// one failed it with "did not answer" after the 2 s timeout). The hung server shows on the next
// call that waits for it, as on any call on a frozen server.
void TstPulseSoundOutput::stopOnFrozenServerDoesNotWait()
{
    PrivateSoundServer server;
    START_PRIVATE_SERVER(server);
    const EnvOverride useServer("PULSE_SERVER", server.address());
    const std::vector<std::int16_t> pcm = noise(SoundCapture::sampleRate / 5, 2, 71);
    QString error;
    std::mutex mutex;
    std::condition_variable returned;
    bool drainReturned = false;
    std::thread watchdog;
    {
        const auto output = createPulseSoundOutput();
        QVERIFY2(output->open({SoundCapture::sampleRate, 2}, &error), qPrintable(error));
        QVERIFY2(output->write(pcm.data(), std::int64_t(pcm.size()) / 2, &error),
                 qPrintable(error));
        server.freeze();
        output->interrupt();
        output->clearInterrupt();
        error = QStringLiteral("not set");
        QVERIFY2(output->flush(&error), qPrintable(error));
        // A drain still waiting after 20 s meets a killed server instead.
        watchdog = std::thread([&] {
            std::unique_lock lock(mutex);
            if (!returned.wait_for(lock, std::chrono::seconds(20), [&] { return drainReturned; }))
                server.kill();
        });
        QString later;
        const bool drained = output->drain(&later);
        {
            const std::lock_guard lock(mutex);
            drainReturned = true;
        }
        returned.notify_all();
        watchdog.join();
        QVERIFY(!drained);
        QCOMPARE(later, serverDidNotAnswer);
    }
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
