// SPDX-License-Identifier: GPL-3.0-or-later
// The sound output's stop and restart on the one stream it keeps, through the sound server
// that PULSE_SERVER names, its test sink recorded from the monitor (./dev.sh bench starts the
// test server; LINEPLAY_TEST_SINK names the sink):
// - interrupt() from another thread -> the blocked write() returns;
// - interrupt() -> the last sample heard: the stream plays noise in 20 ms writes, a second
//   thread interrupts it at a random moment, the writer flushes; the position heard at the
//   interrupt comes from the server's latency report, the last sample heard from the monitor;
// - flush() + the first write() of the next play -> its first block handed to the server,
//   beside what a stop cost before the stream was kept: a new stream opened, then the write.
#include "benchsupport.h"
#include "pulsesoundoutput.h"
#include "soundcapture.h"

#include <QCoreApplication>
#include <QRandomGenerator>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kTrials = 40;
constexpr int kRate = SoundCapture::sampleRate;
constexpr int kBlockFrames = kRate / 50;

double msSince(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

std::vector<std::int16_t> noise(std::int64_t frames, quint32 seed)
{
    QRandomGenerator random(seed);
    std::vector<std::int16_t> samples(size_t(frames) * 2);
    for (std::int16_t &sample : samples)
        sample = std::int16_t(random.bounded(-8000, 8000) | 1);
    return samples;
}

[[noreturn]] void fail(const char *what, const QString &error)
{
    qFatal("%s: %s", what, qPrintable(error));
}

struct StopFigures
{
    double wakeMs = 0;  // interrupt() -> write() returned
    double heardMs = 0; // interrupt() -> last sample heard
};

// One play of noise stopped at a random moment 200..400 ms in.
StopFigures stopOnce(SoundOutput &output, int trial)
{
    const std::vector<std::int16_t> pcm = noise(kRate, quint32(trial + 1));
    SoundCapture capture;
    QString error;
    if (!capture.start(&error))
        fail("capture", error);
    std::atomic<Clock::rep> interruptedAt{0};
    const int stopAfterMs = 200 + QRandomGenerator::global()->bounded(200);
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(stopAfterMs));
        interruptedAt.store(Clock::now().time_since_epoch().count());
        output.interrupt();
    });
    std::int64_t written = 0;
    while (written + kBlockFrames <= kRate) {
        if (!output.write(pcm.data() + written * 2, kBlockFrames, &error)) {
            if (!error.isEmpty())
                fail("write", error);
            break;
        }
        written += kBlockFrames;
    }
    const Clock::time_point returned = Clock::now();
    const std::int64_t latencyUs = output.latencyUs();
    stopper.join();
    output.clearInterrupt();
    if (!output.flush(&error))
        fail("flush", error);
    const std::vector<std::int16_t> heard = trimSilence(capture.stop(&error));
    if (!error.isEmpty())
        fail("capture", error);
    const Clock::time_point interrupted{Clock::duration(interruptedAt.load())};
    StopFigures figures;
    figures.wakeMs = msSince(interrupted, returned);
    // At `returned` the speaker was latencyUs behind the last frame written.
    const double heardAtReturnFrames = double(written) - double(latencyUs) * kRate / 1e6;
    const double heardFrames = double(heard.size() / 2);
    figures.heardMs = figures.wakeMs + (heardFrames - heardAtReturnFrames) * 1000.0 / kRate;
    return figures;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QString why;
    if (!SoundCapture::available(&why))
        qFatal("no test sound server: %s", qPrintable(why));
    const QString server = qEnvironmentVariable("LINEPLAY_TEST_SOUND_SERVER", "pulseaudio");

    const auto output = createPulseSoundOutput();
    QString error;
    if (!output->open({kRate, 2}, &error))
        fail("open", error);
    std::vector<double> wakes, heard;
    for (int trial = 0; trial < kTrials; ++trial) {
        const StopFigures figures = stopOnce(*output, trial);
        wakes.push_back(figures.wakeMs);
        heard.push_back(figures.heardMs);
    }

    // A play under way, then a new one on the same stream: flush + first block.
    const std::vector<std::int16_t> pcm = noise(kRate / 2, 99);
    std::vector<double> restarts, reopens;
    for (int trial = 0; trial < kTrials; ++trial) {
        for (std::int64_t at = 0; at + kBlockFrames <= kRate / 4; at += kBlockFrames) {
            if (!output->write(pcm.data() + at * 2, kBlockFrames, &error))
                fail("write", error);
        }
        const Clock::time_point pressed = Clock::now();
        if (!output->flush(&error) || !output->write(pcm.data(), kBlockFrames, &error))
            fail("flush and write", error);
        restarts.push_back(msSince(pressed, Clock::now()));
    }
    if (!output->flush(&error))
        fail("flush", error);
    // The same with a new stream for the new play, as a stop did before the stream was kept.
    for (int trial = 0; trial < kTrials; ++trial) {
        auto playing = createPulseSoundOutput();
        if (!playing->open({kRate, 2}, &error))
            fail("open", error);
        for (std::int64_t at = 0; at + kBlockFrames <= kRate / 4; at += kBlockFrames) {
            if (!playing->write(pcm.data() + at * 2, kBlockFrames, &error))
                fail("write", error);
        }
        const Clock::time_point pressed = Clock::now();
        playing = createPulseSoundOutput();
        if (!playing->open({kRate, 2}, &error) || !playing->write(pcm.data(), kBlockFrames, &error))
            fail("open and write", error);
        reopens.push_back(msSince(pressed, Clock::now()));
    }

    const Percentiles w = percentiles(wakes);
    const Percentiles h = percentiles(heard);
    const Percentiles r = percentiles(restarts);
    const Percentiles o = percentiles(reopens);
    std::printf("sound output on %s, %d trials each:\n", qPrintable(server), kTrials);
    std::printf("  interrupt -> blocked write returns: p50 %.2f ms, p95 %.2f ms, max %.2f ms\n",
                w.p50, w.p95, w.max);
    std::printf("  interrupt -> last sample heard: p50 %.1f ms, p95 %.1f ms, max %.1f ms "
                "(goal <= 20 ms)\n",
                h.p50, h.p95, h.max);
    std::printf("  flush + write -> first block of the next play at the server: p50 %.2f ms, "
                "p95 %.2f ms, max %.2f ms (goal p95 <= 3 ms)\n",
                r.p50, r.p95, r.max);
    std::printf("  (a new stream instead: open + write: p50 %.2f ms, p95 %.2f ms, max %.2f ms)\n",
                o.p50, o.p95, o.max);
    return 0;
}
