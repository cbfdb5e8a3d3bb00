// SPDX-License-Identifier: GPL-3.0-or-later
#include "analysissignal.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace {

// The low-pass kernel, tabulated once: a Hann-windowed sinc over kZeroCrossings zero crossings
// on each side, kTableSteps entries per crossing (read with linear interpolation).
constexpr int kZeroCrossings = 8;
constexpr int kTableSteps = 512;

// Built on the first call and shared afterwards; initialisation of a function-local static is
// thread-safe, so concurrent resampling can start here. The kernel is symmetric, so only distances
// from 0 upwards are stored.
const std::vector<float> &sincTable()
{
    static const std::vector<float> table = [] {
        // Two entries more than 8 * 512: index 4096 is the eighth crossing and 4097 lies past it,
        // both zero, so interpolation at the outer edge still has a right-hand neighbour.
        std::vector<float> t(kZeroCrossings * kTableSteps + 2);
        for (std::size_t i = 0; i < t.size(); ++i) {
            const double x = double(i) / kTableSteps; // in zero crossings
            const double sinc =
                x == 0 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
            const double window = x >= kZeroCrossings
                                      ? 0
                                      : 0.5 + 0.5 * std::cos(std::numbers::pi * x / kZeroCrossings);
            t[i] = float(sinc * window);
        }
        return t;
    }();
    return table;
}

// Needs channels >= 1, which both callers check first, because it divides by it. The integer
// division drops an incomplete frame: 7 stereo samples give 3 frames.
template <typename Sample>
std::vector<float> downmix(std::span<const Sample> interleaved, int channels, float scale)
{
    const std::size_t frames = interleaved.size() / std::size_t(channels);
    std::vector<float> mono(frames);
    for (std::size_t f = 0; f < frames; ++f) {
        float sum = 0;
        for (int c = 0; c < channels; ++c)
            sum += float(interleaved[f * std::size_t(channels) + std::size_t(c)]);
        mono[f] = sum * scale / float(channels);
    }
    return mono;
}

} // namespace

AnalysisSignal AnalysisSignal::fromFloat(std::span<const float> interleaved, int channels,
                                         int inputRate)
{
    if (channels < 1 || inputRate < 1)
        return {};
    return resampled(downmix(interleaved, channels, 1.0f), inputRate);
}

AnalysisSignal AnalysisSignal::fromInt16(std::span<const std::int16_t> interleaved, int channels,
                                         int inputRate)
{
    if (channels < 1 || inputRate < 1)
        return {};
    // Maps -32768 to exactly -1 and 32767 to just under 1.
    return resampled(downmix(interleaved, channels, 1.0f / 32768), inputRate);
}

AnalysisSignal AnalysisSignal::resampled(std::vector<float> mono, int inputRate)
{
    AnalysisSignal signal;
    // At the target rate the samples are moved through unfiltered.
    if (inputRate == sampleRate) {
        signal.m_samples = std::move(mono);
        return signal;
    }
    const double step = double(inputRate) / sampleRate; // input samples per output sample
    // Cut-off as a fraction of the input's Nyquist frequency: below the lower of the two.
    const double cutoff = std::min(1.0, 1.0 / step) * 0.95;
    // The kernel widens as the cut-off falls: from 48000 Hz, step is 3, cutoff about 0.317 and
    // halfWidth about 25.3 input samples.
    const double halfWidth = kZeroCrossings / cutoff; // in input samples
    const std::vector<float> &table = sincTable();
    const auto kernel = [&](double distance) {
        const double x = std::abs(distance) * cutoff * kTableSteps;
        const auto i = std::size_t(x);
        if (i + 1 >= table.size())
            return 0.0;
        const double frac = x - double(i);
        return table[i] + frac * (table[i + 1] - table[i]);
    };
    // Rounding down keeps each output position inside the input: 1000 samples at step 3 give 333,
    // the last at 996.
    const auto outCount = std::size_t(std::floor(double(mono.size()) / step));
    signal.m_samples.resize(outCount);
    const auto inCount = std::int64_t(mono.size());
    for (std::size_t n = 0; n < outCount; ++n) {
        const double at = double(n) * step;
        // Clamped to the input, so samples beyond either end count as silence.
        const auto first = std::max<std::int64_t>(0, std::int64_t(std::ceil(at - halfWidth)));
        const auto last =
            std::min<std::int64_t>(inCount - 1, std::int64_t(std::floor(at + halfWidth)));
        double sum = 0;
        for (std::int64_t k = first; k <= last; ++k)
            sum += mono[std::size_t(k)] * kernel(at - double(k));
        // Stretching the sinc by 1 / cutoff makes its weights sum to about 1 / cutoff; this factor
        // brings the gain back to about 1.
        signal.m_samples[n] = float(sum * cutoff);
    }
    return signal;
}
