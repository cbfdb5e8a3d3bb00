// SPDX-License-Identifier: GPL-3.0-or-later
// Comparing a take with its line, on one thread, for lines of 2, 5 and 10 s of espeak-ng
// speech against a take in another voice a little slower (what a learner's take is like): the
// whole comparison (p50/p95/max), and the share of its parts (pitch of both, MFCC of both, the
// alignment without and with a band, the echo check). The goal is <= 200 ms for a 5 s line.
#include "analysissignal.h"
#include "benchsupport.h"
#include "dtwaligner.h"
#include "echodetector.h"
#include "mfccextractor.h"
#include "pitchtracker.h"
#include "speechtakes.h"
#include "takecomparer.h"

#include <QCoreApplication>

#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRuns = 40;

// Lines of all lengths are cut from the start of this one text, so it must take at least 10 s to
// speak, or the longest line would be shorter than its label says.
const char *const kText = "Good morning and welcome to the lesson. Today we talk about the "
                          "weather. It is raining in the north, and tomorrow the sun will shine "
                          "again over the hills. Please repeat after me.";

// Runs work kRuns times in a row and times each run on its own. There is no warm-up: the first run
// counts like the others and may well be the max.
Percentiles timed(const std::function<void()> &work)
{
    std::vector<double> ms;
    for (int run = 0; run < kRuns; ++run) {
        const auto start = Clock::now();
        work();
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    return percentiles(ms);
}

// Speaks kText into one file, has sox apply effects to it in the order given, and reads the result
// back. A failed step ends the program with its error, so callers get a recording that has
// samples.
MonoPcm make(SpeechTakes &takes, const QString &name, const QStringList &effects,
             const QString &voice, int pitch)
{
    QString error;
    const QString spoken =
        takes.speak(name + ".spoken.wav", QString::fromLatin1(kText), voice, pitch, 160, &error);
    // sox runs only when there is speech for it to read.
    if (spoken.isEmpty() ||
        !takes.sox(QStringList{name + ".spoken.wav", name + ".wav"} + effects, &error))
        qFatal("%s", qPrintable(error));
    const MonoPcm pcm = SpeechTakes::readWav(takes.path(name + ".wav"), &error);
    if (pcm.samples.empty())
        qFatal("%s", qPrintable(error));
    return pcm;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    SpeechTakes takes;
    QString why;
    if (!takes.isValid(&why))
        qFatal("%s", qPrintable(why));
    std::printf("compare computation, one thread, %d runs each (22050 Hz mono line, 48000 Hz "
                "take):\n",
                kRuns);
    for (const int seconds : {2, 5, 10}) {
        // Part of the file names, so that each length keeps its own recordings.
        const QString s = QString::number(seconds);
        // The line is cut from unaltered speech. The take below is slowed before it is cut, so
        // both last equally long but the take gets less far in the text: its 5 s hold about 4.5 s
        // of speech at the original pace.
        const MonoPcm line = make(takes, "line" + s, {"trim", "0", s}, "en", 50);
        // The take: a woman's voice, 10 % slower, at the rate microphones record.
        const MonoPcm take =
            make(takes, "take" + s, {"rate", "48000", "tempo", "-s", "0.9", "trim", "0", s},
                 "en+f3", 70);
        // Starts from the raw samples at their own rates, so the conversion is part of this time.
        const Percentiles whole = timed([&] {
            TakeComparer::compare(line.samples, 1, line.sampleRate, take.samples, 1,
                                  take.sampleRate);
        });
        // Converted once outside the timers: pitch, MFCC and echo below are then timed without the
        // conversion, which has a figure of its own.
        const AnalysisSignal a = AnalysisSignal::fromInt16(line.samples, 1, line.sampleRate);
        const AnalysisSignal b = AnalysisSignal::fromInt16(take.samples, 1, take.sampleRate);
        const Percentiles convert = timed([&] {
            AnalysisSignal::fromInt16(line.samples, 1, line.sampleRate);
            AnalysisSignal::fromInt16(take.samples, 1, take.sampleRate);
        });
        const Percentiles pitch = timed([&] {
            PitchTracker::track(a);
            PitchTracker::track(b);
        });
        const Percentiles mfcc = timed([&] {
            MfccExtractor::extract(a, true);
            MfccExtractor::extract(b, true);
        });
        // Extracted again, untimed, so that the two alignments measure only the aligning. Both
        // sides come from the same extractor with the same setting, which is why fa.width serves
        // for both.
        const MfccFrames fa = MfccExtractor::extract(a, true);
        const MfccFrames fb = MfccExtractor::extract(b, true);
        const Percentiles dtw = timed([&] {
            DtwAligner::align(fa.values, fa.frameCount(), fb.values, fb.frameCount(), fa.width);
        });
        // The same frames as above, now with the band of 0.2 that the report prints as 20 %.
        const Percentiles banded = timed([&] {
            DtwAligner::align(fa.values, fa.frameCount(), fb.values, fb.frameCount(), fa.width,
                              0.2);
        });
        const Percentiles echo = timed([&] { EchoDetector::check(a, b); });
        // Only the 5 s line is held to the goal, by its p95 and not its median; exactly 200 ms
        // still meets it. A miss is only printed: the exit code stays 0.
        std::printf("  %2d s line: p50 %6.2f ms, p95 %6.2f ms, max %6.2f ms%s\n", seconds,
                    whole.p50, whole.p95, whole.max,
                    seconds == 5 ? (whole.p95 <= 200 ? "  (goal <= 200 ms: met)"
                                                     : "  (goal <= 200 ms: MISSED)")
                                 : "");
        // Medians of separately timed runs, so they need not add up to the whole. Conversion,
        // pitch and MFCC each cover line and take together.
        std::printf("        parts (p50): to 16 kHz %.2f ms, pitch %.2f ms, MFCC %.2f ms, "
                    "DTW %.2f ms (band 20 %%: %.2f ms), echo %.2f ms\n",
                    convert.p50, pitch.p50, mfcc.p50, dtw.p50, banded.p50, echo.p50);
    }
    return 0;
}
