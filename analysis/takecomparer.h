// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "analysissignal.h"
#include "echodetector.h"

#include <QCoreApplication>
#include <QString>

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

// What comparing a take with the original line found. Times are seconds from the start of
// each signal as given; frames are AnalysisFrames (10 ms apart, frame k at k * 10 ms).
struct TakeComparison
{
    // False when the take holds no voiced, loud enough frame: then the figures below are 0 and
    // status says "Nothing was heard.".
    bool heard = false;
    QString status; // "Nothing was heard.", the echo warning, or empty

    // From the first to the last loud frame of each (the spoken stretch).
    double originalSeconds = 0;
    double takeSeconds = 0;
    double lengthRatio = 0; // takeSeconds / originalSeconds
    double originalSpeechStartSeconds = 0;
    double takeSpeechStartSeconds = 0;

    // Pearson correlation of the two pitch contours (semitones from each voice's median) over
    // the original's voiced frames the alignment pairs with voiced frames of the take; 0 when
    // fewer than minPitchPairs such frames.
    double pitchCorrelation = 0;
    // The fraction of the original's voiced frames paired with a voiced frame of the take.
    double voicedCoverage = 0;

    EchoCheck echo; // the take against the original (what was played)

    // For drawing: per frame, semitones from the voice's median (NaN where unvoiced).
    std::vector<float> originalSemitones;
    std::vector<float> takeSemitones;
    // (original frame, take frame) from the start to the end of the spoken stretches.
    std::vector<std::pair<int, int>> path;
    // The word stamps given, mapped into the take (seconds), in the order given.
    std::vector<double> takeStampSeconds;
};

// Compares a take with the original line: both are brought to AnalysisSignal, trimmed to their
// spoken stretch, aligned by DTW on MFCC features (c1..c12 and deltas, mean and variance
// normalised per signal, so the voice and the microphone matter less), and their YIN pitch
// contours are compared along the alignment. Also runs the echo check against the original.
// Takes about 50 ms for a 5 s line on one core (bench_compare). Reentrant: call it on a worker
// thread, never the UI thread; any number of comparisons may run at once.
class TakeComparer
{
    Q_DECLARE_TR_FUNCTIONS(TakeComparer)

public:
    static constexpr int minPitchPairs = 10;

    // stampSeconds: word stamps as seconds from the start of the original.
    static TakeComparison compare(const AnalysisSignal &original, const AnalysisSignal &take,
                                  std::span<const double> stampSeconds = {});
    // Mono float or interleaved PCM at any rate; converted with AnalysisSignal.
    static TakeComparison compare(std::span<const float> original, int originalChannels,
                                  int originalRate, std::span<const float> take, int takeChannels,
                                  int takeRate, std::span<const double> stampSeconds = {});
    static TakeComparison compare(std::span<const std::int16_t> original, int originalChannels,
                                  int originalRate, std::span<const std::int16_t> take,
                                  int takeChannels, int takeRate,
                                  std::span<const double> stampSeconds = {});

    // "Nothing was heard."
    static QString nothingHeard();
};
