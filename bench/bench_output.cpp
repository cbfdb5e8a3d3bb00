// SPDX-License-Identifier: GPL-3.0-or-later
// The sound output's stop and restart on the one stream it keeps, through the sound server
// that PULSE_SERVER names, its test sink recorded from the monitor (./dev.sh bench starts the
// test server; LINEPLAY_TEST_SINK names the sink):
// - interrupt() from another thread -> the blocked write() returns;
// - interrupt() -> the last sample heard: the stream plays noise in 20 ms writes, a second
//   thread interrupts it at a random moment, the writer flushes. The last sample heard is the
//   end of the sound in a recording of the monitor, timed by the monitor's clock (its record
//   stream's latency reports: when each frame passed the sink), and checked two ways:
//   - by the output's own latency report at the interrupt and the count of frames written
//     and heard. It agrees with the monitor on PulseAudio; PipeWire's pulse server reports the
//     playback stream some 10 ms (up to 18 ms) further behind the speaker than its sink's
//     monitor shows, so this figure overstates the stop there by as much;
//   - by the arrivals of the monitor's fragments alone, no report used. A fragment arrives
//     once the sink has mixed it: on PipeWire's null sink as it passes, so the arrivals bound
//     the time from above; PulseAudio's null sink mixes a block ahead of its clock and hands
//     it to the monitor at once, so there the arrivals run up to a block early.
//   The servers size the sink's blocks (PulseAudio) or the graph's quantum (PipeWire) by the
//   smallest latency any of their streams asks for, the recording's included, so the stops
//   are measured twice: recorded in 10 ms fragments, as the tests' SoundCapture records, and
//   in 1 ms ones;
// - flush() + the first write() of the next play -> its first block handed to the server,
//   beside what a stop cost before the stream was kept: a new stream opened, then the write.
#include "benchsupport.h"
#include "monitorclock.h"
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
    double heardMs = 0; // interrupt() -> last sample heard, by the monitor's latency reports
    // The same by the output's latency report and the frames written and heard, and by the
    // monitor's arrivals alone.
    double heardByOutputReportMs = 0;
    double heardByArrivalMs = 0;
    // How much less the output's report said had been heard at the interrupt than the
    // monitor's clock shows, in ms of sound.
    double outputBehindMs = 0;
    // The earliest of the monitor's arrivals against its report's times: below 0 where the
    // sink hands the monitor its blocks ahead of its clock.
    double arrivalAheadMs = 0;
};

// One play of noise stopped at a random moment 200..400 ms in.
StopFigures stopOnce(SoundOutput &output, int trial, int monitorFragmentUs)
{
    const std::vector<std::int16_t> pcm = noise(kRate, quint32(trial + 1));
    MonitorClock monitor(monitorFragmentUs);
    QString error;
    if (!monitor.start(&error))
        fail("monitor", error);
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
    if (!monitor.stop(&error))
        fail("monitor", error);
    const std::int64_t first = monitor.firstSoundFrame();
    const std::int64_t end = monitor.endSoundFrame();
    if (first < 0)
        fail("monitor", QStringLiteral("nothing was heard"));
    const Clock::time_point interrupted{Clock::duration(interruptedAt.load())};
    const double interruptedUs =
        double(std::chrono::duration_cast<std::chrono::microseconds>(interrupted.time_since_epoch())
                   .count());
    StopFigures figures;
    figures.wakeMs = msSince(interrupted, returned);
    // At `returned` the speaker was latencyUs behind the last frame written.
    const double heardAtReturnFrames = double(written) - double(latencyUs) * kRate / 1e6;
    const double heardFrames = double(end - first);
    figures.heardByOutputReportMs =
        figures.wakeMs + (heardFrames - heardAtReturnFrames) * 1000.0 / kRate;
    figures.heardMs = (monitor.passedAtByReportUs(end) - interruptedUs) / 1000.0;
    figures.heardByArrivalMs = (monitor.passedAtByArrivalUs(end) - interruptedUs) / 1000.0;
    // Frames of the play heard at the interrupt, by the monitor and by the output's report.
    const double heardAtInterruptFrames =
        (interruptedUs - monitor.passedAtByReportUs(first)) * kRate / 1e6;
    const double reportedAtInterruptFrames = heardAtReturnFrames - figures.wakeMs * kRate / 1000.0;
    figures.outputBehindMs = (heardAtInterruptFrames - reportedAtInterruptFrames) * 1000.0 / kRate;
    figures.arrivalAheadMs = monitor.shortestDeliveryUs() / 1000.0;
    return figures;
}

// Stops at random moments, each recorded from the monitor with fragments of fragmentUs.
void measureStops(SoundOutput &output, int fragmentUs)
{
    std::vector<double> wakes, heard, byOutputReport, byArrival, outputBehind, arrivalAhead;
    for (int trial = 0; trial < kTrials; ++trial) {
        const StopFigures figures = stopOnce(output, trial, fragmentUs);
        wakes.push_back(figures.wakeMs);
        heard.push_back(figures.heardMs);
        byOutputReport.push_back(figures.heardByOutputReportMs);
        byArrival.push_back(figures.heardByArrivalMs);
        outputBehind.push_back(figures.outputBehindMs);
        arrivalAhead.push_back(figures.arrivalAheadMs);
    }
    const Percentiles w = percentiles(wakes);
    const Percentiles h = percentiles(heard);
    const Percentiles o = percentiles(byOutputReport);
    const Percentiles a = percentiles(byArrival);
    const Percentiles b = percentiles(outputBehind);
    const Percentiles e = percentiles(arrivalAhead);
    std::printf(" recorded in %d ms fragments:\n", fragmentUs / 1000);
    std::printf("  interrupt -> blocked write returns: p50 %.2f ms, p95 %.2f ms, max %.2f ms\n",
                w.p50, w.p95, w.max);
    std::printf("  interrupt -> last sample heard, by the monitor's clock: p50 %.1f ms, p95 %.1f "
                "ms, max %.1f ms (goal <= 20 ms)\n",
                h.p50, h.p95, h.max);
    std::printf("    by the output's latency report: p50 %.1f ms, p95 %.1f ms, max %.1f ms; by "
                "the monitor's arrivals alone: p50 %.1f ms, p95 %.1f ms, max %.1f ms\n",
                o.p50, o.p95, o.max, a.p50, a.p95, a.max);
    std::printf("    the output's report behind the monitor's clock at the interrupt: p50 %.1f "
                "ms, p95 %.1f ms; the monitor's earliest arrival against its clock: p50 %+.1f "
                "ms\n",
                b.p50, b.p95, e.p50);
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

    const Percentiles r = percentiles(restarts);
    const Percentiles o = percentiles(reopens);
    std::printf("sound output on %s, %d trials each:\n", qPrintable(server), kTrials);
    // The stops, recorded with 10 ms fragments (as SoundCapture's parec asks) and with 1 ms.
    for (const int fragmentUs : {10'000, 1'000})
        measureStops(*output, fragmentUs);
    std::printf("  flush + write -> first block of the next play at the server: p50 %.2f ms, "
                "p95 %.2f ms, max %.2f ms (goal p95 <= 3 ms)\n",
                r.p50, r.p95, r.max);
    std::printf("  (a new stream instead: open + write: p50 %.2f ms, p95 %.2f ms, max %.2f ms)\n",
                o.p50, o.p95, o.max);
    return 0;
}
