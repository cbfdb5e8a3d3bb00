// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

// Audio as the analysis reads it: mono float samples in [-1, 1] at sampleRate (16000 Hz), made
// from interleaved float or signed 16-bit PCM at any rate by averaging the channels and
// resampling (windowed-sinc low-pass, so nothing above 8 kHz folds back into the speech band).
// A value type: made on any thread, read from any number of threads at once.
class AnalysisSignal
{
public:
    static constexpr int sampleRate = 16000;

    AnalysisSignal() = default;
    // interleaved holds frames of `channels` samples at `inputRate` frames a second; an
    // incomplete last frame is ignored. channels < 1 or inputRate < 1 gives an empty signal.
    static AnalysisSignal fromFloat(std::span<const float> interleaved, int channels,
                                    int inputRate);
    static AnalysisSignal fromInt16(std::span<const std::int16_t> interleaved, int channels,
                                    int inputRate);

    const std::vector<float> &samples() const { return m_samples; }
    std::size_t frameCount() const { return m_samples.size(); }
    double seconds() const { return double(m_samples.size()) / sampleRate; }

private:
    static AnalysisSignal resampled(std::vector<float> mono, int inputRate);

    std::vector<float> m_samples;
};
