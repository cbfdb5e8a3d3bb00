// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "analysissignal.h"

#include <vector>

// Frame timing shared by the pitch track, the MFCC features and the alignment: frame k starts at
// sample k * hopSamples of an AnalysisSignal (10 ms steps) and spans windowSamples (25 ms).
namespace AnalysisFrames {
constexpr int hopSamples = AnalysisSignal::sampleRate / 100;
constexpr int windowSamples = AnalysisSignal::sampleRate / 40;
constexpr double hopSeconds = 0.01;
// Frames of a signal of that many samples: whole windows only.
inline int count(std::size_t sampleCount)
{
    return sampleCount < std::size_t(windowSamples)
               ? 0
               : int((sampleCount - std::size_t(windowSamples)) / hopSamples) + 1;
}
} // namespace AnalysisFrames

// The pitch (fundamental frequency) of each frame by YIN: the cumulative-mean-normalised
// difference function over a 25 ms window, its first dip below the threshold (the smallest
// period that explains the frame), refined by parabolic interpolation. A frame is voiced when
// such a dip exists and the frame is loud enough (see PitchTrack::rmsDb).
// Finds 60..600 Hz. Reentrant; the FFT plans are made once per process (see fftwsupport.h).
struct PitchTrack
{
    std::vector<float> hz;    // per frame; 0 where unvoiced
    std::vector<float> rmsDb; // per frame, of the 25 ms window: dB relative to full scale
    int voicedCount() const;
};

class PitchTracker
{
public:
    // d' below this at the chosen period makes the frame periodic.
    static constexpr float threshold = 0.2f;
    // Frames quieter than this (dBFS), or quieter than the loudest frame by more than
    // relativeFloorDb, are unvoiced: room noise, breath, the tail of a decay.
    static constexpr float absoluteFloorDb = -50;
    static constexpr float relativeFloorDb = 40;
    static constexpr float minHz = 60;
    static constexpr float maxHz = 600;

    static PitchTrack track(const AnalysisSignal &signal);
};
