// SPDX-License-Identifier: GPL-3.0-or-later
// The record stream beside the output, on the test sound server PULSE_SERVER names (with the
// virtual microphone LINEPLAY_TEST_MIC_SINK names; ./dev.sh bench starts that server), the
// time from the moment a line's last sample is heard (the output's heard clock) to the take's
// first sample in the program's hands, p50/p95:
// - the streams alone: a line of noise plays to the default sink, and the take asked for from
//   that moment returns its first sample;
// - in Record me: the line player plays a line of a song and records the take after each play,
//   as a learner's practice runs; its record stream is wrapped so that, when the sequence asks
//   for a take, the take's first sample is fetched first and timed. Beside it, the same moment
//   to the sequence's asking for the take (the play's drain and what follows it).
#include "benchsupport.h"
#include "lineplayer.h"
#include "mp3fixture.h"
#include "pulsesoundinput.h"
#include "pulsesoundoutput.h"
#include "takestore.h"
#include "testmicrophone.h"

#include <QCoreApplication>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <vector>

namespace {

constexpr int kTrials = 100;
constexpr int kRate = 44100;

std::int64_t nowUs()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

[[noreturn]] void fail(const char *what, const QString &error)
{
    qFatal("%s: %s", what, qPrintable(error));
}

// When the sequence's takes were asked for and their first samples came, against the moment
// each was asked from (the line's end heard). Thread: the player's worker writes, the main
// thread reads once the sequences have ended; under mutex.
struct TakeTimes
{
    std::mutex mutex;
    std::vector<double> askedMs;       // line end heard -> the sequence asks for the take
    std::vector<double> firstSampleMs; // line end heard -> its first sample in hand
};

// The real record stream, each take's first sample fetched on its own first and timed; then
// the take as asked (the stream keeps the last seconds, so it starts at the same moment).
class TimedInput : public SoundInput
{
public:
    explicit TimedInput(std::shared_ptr<TakeTimes> times)
        : m_inner(createPulseSoundInput()), m_times(std::move(times))
    {}
    bool open(const PcmFormat &format, QString *error) override
    {
        return m_inner->open(format, error);
    }
    bool record(std::int64_t fromUs, std::int64_t frameCount, std::vector<std::int16_t> *take,
                QString *error) override
    {
        const std::int64_t askedUs = nowUs();
        std::vector<std::int16_t> first;
        if (!m_inner->record(fromUs, 1, &first, error))
            return false;
        const std::int64_t firstUs = nowUs();
        {
            const std::lock_guard lock(m_times->mutex);
            m_times->askedMs.push_back(double(askedUs - fromUs) / 1000);
            m_times->firstSampleMs.push_back(double(firstUs - fromUs) / 1000);
        }
        return m_inner->record(fromUs, frameCount, take, error);
    }
    void interrupt() override { m_inner->interrupt(); }
    void clearInterrupt() override { m_inner->clearInterrupt(); }
    Level level() const override { return m_inner->level(); }

private:
    std::unique_ptr<SoundInput> m_inner;
    std::shared_ptr<TakeTimes> m_times;
};

// Record me as a learner runs it: presses of a 0.4 s line of noise, each played
// kPlaysPerPress times with a 0.3 s take after every play, kTrials takes in all.
void recordMeSequences(TakeTimes *times)
{
    constexpr int kPlaysPerPress = 10;
    QTemporaryDir dir;
    if (!dir.isValid())
        qFatal("no temporary folder");
    QRandomGenerator random(7);
    std::vector<std::int16_t> song(std::size_t(kRate) * 2 * 2, 0); // 2 s stereo
    for (std::size_t i = std::size_t(kRate / 5) * 2; i < std::size_t(kRate * 3 / 5) * 2; ++i)
        song[i] = std::int16_t(random.bounded(-8000, 8000));
    QString error;
    const QString path = dir.filePath("noise.mp3");
    if (!writeMp3FromPcm(path, song, {kRate, 2}, 128, &error))
        fail("write the song", error);
    SongLines lines;
    lines.audioPath = QFile::encodeName(path);
    lines.lineOffsets = {800, 2400}; // 0.2 s and 0.6 s
    lines.lineCount = 2;

    auto shared = std::make_shared<TakeTimes>();
    LinePlayer player([] { return createPulseSoundOutput(); });
    player.setSoundInputFactory([shared] { return std::make_unique<TimedInput>(shared); });
    player.setTakeStore(std::make_shared<TakeStore>(dir.filePath("takes")));
    PracticeSettings settings;
    settings.playsPerLine = kPlaysPerPress;
    settings.pauseMode = PracticeSettings::PauseMode::Seconds;
    settings.pauseSeconds = 0.3;
    settings.recordMe = true;
    player.setSettings(settings);
    QString status;
    int finished = 0;
    QObject::connect(&player, &LinePlayer::finished, [&](const QString &s) {
        status = s;
        ++finished;
    });
    for (int press = 0; press < kTrials / kPlaysPerPress; ++press) {
        if (!player.play(lines, 0, PressSource::Key))
            qFatal("the press was refused");
        waitUntil([&] { return finished > press; });
        if (!status.isEmpty())
            fail("the sequence", status);
    }
    player.shutdown();
    const std::lock_guard lock(shared->mutex);
    times->askedMs = shared->askedMs;
    times->firstSampleMs = shared->firstSampleMs;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (micSink().isEmpty())
        qFatal("LINEPLAY_TEST_MIC_SINK is not set: start scripts/test-sound-server.sh");
    const QString server = qEnvironmentVariable("LINEPLAY_TEST_SOUND_SERVER", "pulseaudio");
    // The test server's default source is a monitor, which the input refuses: the tests'
    // stand-in microphone, the default source while it lives.
    TestMicrophone microphone;
    if (QString error; !microphone.start(&error))
        fail("start the microphone", error);

    std::vector<double> firstSampleMs;
    {
        QString error;
        const auto input = createPulseSoundInput();
        if (!input->open({kRate, 1}, &error))
            fail("open the input", error);
        const auto output = createPulseSoundOutput();
        if (!output->open({kRate, 2}, &error))
            fail("open the output", error);
        QRandomGenerator random(5);
        std::vector<std::int16_t> line(std::size_t(kRate / 5) * 2);
        for (int trial = 0; trial < kTrials; ++trial) {
            for (std::int16_t &sample : line)
                sample = std::int16_t(random.bounded(-8000, 8000));
            if (!output->write(line.data(), std::int64_t(line.size() / 2), &error))
                fail("write", error);
            const std::int64_t lineEndUs = output->lastHeardAtUs();
            std::vector<std::int16_t> take;
            if (lineEndUs < 0 || !input->record(lineEndUs, 1, &take, &error))
                fail("record", error);
            firstSampleMs.push_back(double(nowUs() - lineEndUs) / 1000);
            if (!output->drain(&error))
                fail("drain", error);
        }
    }
    TakeTimes inSequence;
    recordMeSequences(&inSequence);

    const Percentiles p = percentiles(firstSampleMs);
    std::printf("record stream on %s, %d lines:\n", qPrintable(server), kTrials);
    std::printf("  line end heard -> first captured sample: p50 %.1f ms, p95 %.1f ms, "
                "max %.1f ms\n",
                p.p50, p.p95, p.max);
    const Percentiles asked = percentiles(inSequence.askedMs);
    const Percentiles first = percentiles(inSequence.firstSampleMs);
    std::printf("Record me sequences on %s, %zu takes:\n", qPrintable(server),
                inSequence.firstSampleMs.size());
    std::printf("  line end heard -> the take asked for: p50 %.1f ms, p95 %.1f ms, max %.1f ms\n",
                asked.p50, asked.p95, asked.max);
    std::printf("  line end heard -> first captured sample: p50 %.1f ms, p95 %.1f ms, "
                "max %.1f ms\n",
                first.p50, first.p95, first.max);
    return 0;
}
