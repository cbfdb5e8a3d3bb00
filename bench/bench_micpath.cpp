// SPDX-License-Identifier: GPL-3.0-or-later
// Where a take's timing goes wrong, link by link, on the test sound server PULSE_SERVER names
// (with the virtual microphone LINEPLAY_TEST_MIC_SINK names; ./dev.sh bench starts that
// server). A take is exact when the sound that reached the microphone at a moment on the
// steady clock is its sample at that moment; the tests check it against the moment a feed's
// sound is heard in the microphone sink, and Record me against the moment a line's last sample
// is heard. Each link is timed against a recording of its own, never through the code it
// times, by the arrivals of that recording's fragments (a fragment arrives once its frames
// have passed; MonitorClock) and beside it by its latency reports:
// - the output's heard clock (SoundOutput::lastHeardAtUs()) against the test sink's monitor:
//   a step played after silence, the clock read as its first sample went in;
// - the feed's heard clock (MicFeed::play()) against the microphone sink's monitor;
// - the stand-in microphone (TestMicrophone: a remapped source on PulseAudio, pw-loopback and
//   the resamplers around it on PipeWire) from that monitor to its source;
// - the record stream (SoundInput::record()) against a second recording of that source;
// and the sum, where a take finds the step against where the feed's clock says it was heard;
// the microphone's links twice: each take asked for as the last one returned (the tests' 100
// trials), and at any phase of the source's blocks (Record me).
// Each figure: heard late (+) or early (-) in ms, median and range over the trials.
#include "benchsupport.h"
#include "monitorclock.h"
#include "pulsesoundinput.h"
#include "pulsesoundoutput.h"
#include "testmicrophone.h"

#include <QCoreApplication>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

constexpr int kTrials = 30;
constexpr int kRate = TestMicrophone::rate;
constexpr int kFragmentUs = 5'000; // as the record stream's own
// The step: a square wave of this amplitude; an edge is where it crosses half of it.
constexpr int kAmplitude = 12'000;

[[noreturn]] void fail(const char *what, const QString &error)
{
    qFatal("%s: %s", what, qPrintable(error));
}

// 100 ms of a 25 Hz square wave, mono, from a rising edge on.
std::vector<std::int16_t> stepPcm()
{
    std::vector<std::int16_t> pcm(std::size_t(kRate / 10));
    for (std::size_t i = 0; i < pcm.size(); ++i)
        pcm[i] = std::int16_t((i / std::size_t(kRate / 50)) % 2 == 0 ? kAmplitude : -kAmplitude);
    return pcm;
}

// The rising edges that follow at least 20 ms of quiet, in frames of channel 0 of an
// interleaved recording, to a fraction of a frame: where the signal crosses half its peak (a
// server may scale it: PipeWire's mono to stereo).
std::vector<double> edges(const std::vector<std::int16_t> &samples, int channels)
{
    std::vector<double> found;
    const std::size_t frames = samples.size() / std::size_t(channels);
    int peak = 0;
    for (std::size_t i = 0; i < frames; ++i)
        peak = std::max(peak, std::abs(int(samples[i * std::size_t(channels)])));
    if (peak < kAmplitude / 4)
        return found;
    const double half = peak / 2.0;
    std::size_t quiet = 0;
    bool rising = false; // the sound began after quiet, and has not crossed half yet
    for (std::size_t i = 1; i < frames; ++i) {
        const int previous = samples[(i - 1) * std::size_t(channels)];
        const int sample = samples[i * std::size_t(channels)];
        if (std::abs(sample) >= peak / 8 && quiet >= std::size_t(kRate / 50))
            rising = true;
        if (rising && sample > half && previous <= half) {
            found.push_back(double(i - 1) + (half - previous) / (sample - previous));
            rising = false;
        }
        quiet = std::abs(sample) < peak / 8 ? quiet + 1 : 0;
    }
    return found;
}

// The edge of `times` (µs) nearest to `at`, if within 50 ms; else -1.
double nearest(const std::vector<double> &times, double at)
{
    double best = -1;
    for (double t : times) {
        if (std::abs(t - at) < 50'000 && (best < 0 || std::abs(t - at) < std::abs(best - at)))
            best = t;
    }
    return best;
}

struct Figure
{
    const char *name;
    std::vector<double> ms;
};

void print(const Figure &figure)
{
    if (figure.ms.empty()) {
        std::printf("  %-58s no trial\n", figure.name);
        return;
    }
    std::vector<double> sorted = figure.ms;
    std::sort(sorted.begin(), sorted.end());
    std::printf("  %-58s median %+6.2f ms, %+6.2f to %+6.2f ms (%zu)\n", figure.name,
                sorted[sorted.size() / 2], sorted.front(), sorted.back(), sorted.size());
}

// When each edge of a recording passed, in µs on the steady clock: by arrivals and by reports.
void edgeTimes(const MonitorClock &clock, int channels, std::vector<double> *byArrival,
               std::vector<double> *byReport)
{
    for (double frame : edges(clock.samples(), channels)) {
        const auto whole = std::int64_t(frame);
        const double fraction = (frame - double(whole)) * 1e6 / MonitorClock::sampleRate;
        byArrival->push_back(clock.passedAtByArrivalUs(whole) + fraction);
        byReport->push_back(clock.passedAtByReportUs(whole) + fraction);
    }
}

// How the output's stream stands when the step's lead goes in.
enum class Start {
    Flushed, // drained and flushed after the last step, as a line player's stream between lines
    RanDry,  // ran dry after the last step, not flushed (the feed between pieces)
    Fed,     // fed throughout: the step follows the last one's trail on a stream that plays on
};

// The output's heard clock against the test sink's monitor.
void outputClock(Start start, const char *label)
{
    MonitorClock monitor(kFragmentUs);
    QString error;
    if (!monitor.start(&error))
        fail("record the test sink's monitor", error);
    const auto output = createPulseSoundOutput();
    if (!output->open({kRate, 2}, &error))
        fail("open the output", error);
    std::vector<std::int16_t> step;
    for (std::int16_t sample : stepPcm()) {
        step.push_back(sample);
        step.push_back(sample);
    }
    std::vector<double> heardUs;
    for (int trial = 0; trial < kTrials; ++trial) {
        const std::vector<std::int16_t> lead(std::size_t(kRate / 1000 * (100 + trial % 7 * 10)) * 2,
                                             0);
        if (!output->write(lead.data(), std::int64_t(lead.size() / 2), &error))
            fail("write", error);
        heardUs.push_back(double(output->lastHeardAtUs()));
        const std::vector<std::int16_t> trail(std::size_t(kRate / 10) * 2, 0);
        if (!output->write(step.data(), std::int64_t(step.size() / 2), &error) ||
            !output->write(trail.data(), std::int64_t(trail.size() / 2), &error))
            fail("play", error);
        if (start == Start::Flushed && (!output->drain(&error) || !output->flush(&error)))
            fail("drain", error);
        if (start == Start::RanDry)
            QThread::msleep(300);
    }
    if (!monitor.stop(&error))
        fail("record the test sink's monitor", error);
    std::vector<double> byArrival;
    std::vector<double> byReport;
    edgeTimes(monitor, MonitorClock::channels, &byArrival, &byReport);
    std::printf(" the output's heard clock - the test sink's monitor, the stream %s:\n", label);
    Figure arrival{"by arrivals", {}};
    Figure report{"by reports", {}};
    for (double heard : heardUs) {
        if (const double at = nearest(byArrival, heard); at >= 0)
            arrival.ms.push_back((heard - at) / 1000);
        if (const double at = nearest(byReport, heard); at >= 0)
            report.ms.push_back((heard - at) / 1000);
    }
    std::printf("  (%zu steps played, %zu heard)\n", heardUs.size(), byArrival.size());
    print(arrival);
    print(report);
    std::printf("  (the monitor's deliveries: shortest %.2f ms, median %.2f ms)\n",
                monitor.shortestDeliveryUs() / 1000, monitor.medianDeliveryUs() / 1000);
}

// The feed, the stand-in microphone and the record stream. Trial after trial, each take asked
// for as the last one returns, the takes are asked for at one phase of the source's blocks;
// anyPhase: at a different one each time, as Record me asks (from a moment the output's
// drain sets).
void microphonePath(bool anyPhase)
{
    QString error;
    TestMicrophone microphone;
    if (!microphone.start(&error))
        fail("start the microphone", error);
    const auto input = createPulseSoundInput();
    if (!input->open({kRate, 1}, &error))
        fail("open the input", error);
    MonitorClock sinkMonitor(kFragmentUs, micSink().toUtf8() + ".monitor");
    MonitorClock source(kFragmentUs, TestMicrophone::sourceName().toUtf8());
    if (!sinkMonitor.start(&error) || !source.start(&error))
        fail("record the microphone", error);
    MicFeed feed;
    if (!feed.open(&error))
        fail("open the feed", error);
    if (feed.play(std::vector<std::int16_t>(kRate / 2, 0), 150, 0, &error) < 0)
        fail("play", error);
    QThread::msleep(700);
    const std::int64_t leadUs = micSinkLeadUs();

    const std::vector<std::int16_t> step = stepPcm();
    std::vector<double> heardUs;
    std::vector<double> takeUs; // where the take found the edge; -1 where it did not
    for (int trial = 0; trial < kTrials; ++trial) {
        const std::int64_t heardAt = feed.play(step, 150 + trial % 7 * 10, 0, &error);
        if (heardAt < 0)
            fail("play", error);
        std::vector<std::int16_t> take;
        if (anyPhase)
            QThread::usleep(unsigned(trial * 997 % 5000));
        const std::int64_t fromUs = heardAt - 50'000;
        if (!input->record(fromUs, kRate * 3 / 10, &take, &error))
            fail("record", error);
        const std::vector<double> found = edges(take, 1);
        heardUs.push_back(double(heardAt));
        takeUs.push_back(found.empty() ? -1 : double(fromUs) + found.front() * 1e6 / kRate);
    }
    if (!feed.drain(&error) || !sinkMonitor.stop(&error) || !source.stop(&error))
        fail("stop", error);
    std::vector<double> monitorArrival;
    std::vector<double> monitorReport;
    std::vector<double> sourceArrival;
    std::vector<double> sourceReport;
    if (qEnvironmentVariableIsSet("DUMP")) {
        FILE *f = std::fopen("/tmp/s23_mon.raw", "wb");
        std::fwrite(sinkMonitor.samples().data(), 2, sinkMonitor.samples().size(), f);
        std::fclose(f);
        f = std::fopen("/tmp/s23_src.raw", "wb");
        std::fwrite(source.samples().data(), 2, source.samples().size(), f);
        std::fclose(f);
    }
    edgeTimes(sinkMonitor, MonitorClock::channels, &monitorArrival, &monitorReport);
    edgeTimes(source, MonitorClock::channels, &sourceArrival, &sourceReport);

    Figure feedArrival{"feed's heard clock - microphone sink's monitor, by arrivals", {}};
    Figure feedReport{"feed's heard clock - microphone sink's monitor, by reports", {}};
    Figure loopArrival{"source - microphone sink's monitor, by arrivals", {}};
    Figure loopReport{"source - microphone sink's monitor, by reports", {}};
    Figure recordArrival{"take - source, by arrivals", {}};
    Figure recordReport{"take - source, by reports", {}};
    Figure total{"take - feed's heard clock (what the tests see)", {}};
    for (std::size_t i = 0; i < heardUs.size(); ++i) {
        const double heard = heardUs[i];
        const double mArrival = nearest(monitorArrival, heard);
        const double mReport = nearest(monitorReport, heard);
        const double sArrival = nearest(sourceArrival, heard);
        const double sReport = nearest(sourceReport, heard);
        if (mArrival >= 0)
            feedArrival.ms.push_back((heard - mArrival) / 1000);
        if (mReport >= 0)
            feedReport.ms.push_back((heard - mReport) / 1000);
        if (mArrival >= 0 && sArrival >= 0)
            loopArrival.ms.push_back((sArrival - mArrival) / 1000);
        if (mReport >= 0 && sReport >= 0)
            loopReport.ms.push_back((sReport - mReport) / 1000);
        if (takeUs[i] >= 0) {
            total.ms.push_back((takeUs[i] - heard) / 1000);
            if (sArrival >= 0)
                recordArrival.ms.push_back((takeUs[i] - sArrival) / 1000);
            if (sReport >= 0)
                recordReport.ms.push_back((takeUs[i] - sReport) / 1000);
        }
    }
    std::printf(" the microphone, each take asked for at %s:\n",
                anyPhase ? "any phase of the source's blocks" : "the moment the last returned");
    std::printf("  (%zu steps fed, %zu in the monitor, %zu in the source)\n", heardUs.size(),
                monitorArrival.size(), sourceArrival.size());
    print(feedArrival);
    print(feedReport);
    print(loopArrival);
    print(loopReport);
    print(recordArrival);
    print(recordReport);
    print(total);
    std::printf("  (the microphone sink's lead, micSinkLeadUs(): %.2f ms; deliveries of the "
                "monitor %.2f ms, of the source %.2f ms, shortest)\n",
                double(leadUs) / 1000, sinkMonitor.shortestDeliveryUs() / 1000,
                source.shortestDeliveryUs() / 1000);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (micSink().isEmpty())
        qFatal("LINEPLAY_TEST_MIC_SINK is not set: start scripts/test-sound-server.sh");
    std::printf("the microphone's timing on %s, %d trials a link (late +, early -):\n",
                qPrintable(qEnvironmentVariable("LINEPLAY_TEST_SOUND_SERVER", "pulseaudio")),
                kTrials);
    outputClock(Start::Flushed, "flushed before each step");
    outputClock(Start::RanDry, "run dry before each step");
    outputClock(Start::Fed, "fed throughout");
    microphonePath(false);
    microphonePath(true);
    return 0;
}
