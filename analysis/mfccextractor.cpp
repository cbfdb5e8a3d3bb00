// SPDX-License-Identifier: GPL-3.0-or-later
#include "mfccextractor.h"

#include "fftwsupport.h"
#include "pitchtracker.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

namespace {

// Turns a signal into rows of cepstral coefficients, one row per analysis frame. Constant tables
// are built once and shared read-only, while the work buffers belong to each call. A frame passes
// through pre-emphasis and window, FFT, power spectrum, mel filters, logarithm and DCT. Deltas are
// added in a second pass, because they need the coefficients of later frames.
constexpr int kBins = MfccExtractor::fftSize / 2 + 1;
constexpr int kFilters = MfccExtractor::filterCount;
constexpr int kCoefficients = MfccExtractor::coefficientCount;
constexpr int kWindow = AnalysisFrames::windowSamples;
static_assert(kWindow <= MfccExtractor::fftSize);

// For example, 700 Hz gives 2595 * log10(2), about 781 mel.
double hzToMel(double hz)
{
    return 2595 * std::log10(1 + hz / 700);
}
// The inverse of hzToMel(), used to bring evenly spaced mel edges back to Hz.
double melToHz(double mel)
{
    return 700 * (std::pow(10, mel / 2595) - 1);
}

// What every call shares, made once: the plan, the window, the filters and the DCT.
struct Tables
{
    FftwRealPlans plans{MfccExtractor::fftSize};
    std::array<float, kWindow> window{};
    std::vector<std::array<float, kBins>> filters; // kFilters weight rows over the bins
    std::array<std::array<float, kFilters>, kCoefficients> dct{};

    Tables()
    {
        for (int i = 0; i < kWindow; ++i)
            window[std::size_t(i)] =
                float(0.5 - 0.5 * std::cos(2 * std::numbers::pi * i / (kWindow - 1)));
        const double lowMel = hzToMel(20);
        const double highMel = hzToMel(7600);
        // 26 filters need 28 edges: filter f rises from edge f, peaks at f + 1 and ends at f + 2,
        // so neighbours overlap.
        std::array<double, kFilters + 2> edgesHz{};
        for (int i = 0; i < kFilters + 2; ++i)
            edgesHz[std::size_t(i)] = melToHz(lowMel + (highMel - lowMel) * i / (kFilters + 1));
        filters.resize(kFilters);
        // 16000 / 512 = 31.25 Hz a bin, so bin 32 lies at 1000 Hz.
        const double binHz = double(AnalysisSignal::sampleRate) / MfccExtractor::fftSize;
        for (int f = 0; f < kFilters; ++f) {
            const double lo = edgesHz[std::size_t(f)];
            const double mid = edgesHz[std::size_t(f + 1)];
            const double hi = edgesHz[std::size_t(f + 2)];
            for (int b = 0; b < kBins; ++b) {
                const double hz = b * binHz;
                double w = 0;
                // The weight is 1 at mid and 0 at both outer edges. Between two peaks, the falling
                // side of one filter and the rising side of the next add up to 1.
                if (hz > lo && hz <= mid)
                    w = (hz - lo) / (mid - lo);
                else if (hz > mid && hz < hi)
                    w = (hi - hz) / (hi - mid);
                filters[std::size_t(f)][std::size_t(b)] = float(w);
            }
        }
        for (int c = 0; c < kCoefficients; ++c) {
            // Gives each DCT row unit length; row 0 is constant, so it takes sqrt(1 / 26) where
            // the others take sqrt(2 / 26).
            const double scale = std::sqrt((c == 0 ? 1.0 : 2.0) / kFilters);
            for (int f = 0; f < kFilters; ++f)
                dct[std::size_t(c)][std::size_t(f)] =
                    float(scale * std::cos(std::numbers::pi * c * (f + 0.5) / kFilters));
        }
    }
};

const Tables &tables()
{
    static const Tables t;
    return t;
}

} // namespace

MfccFrames MfccExtractor::extract(const AnalysisSignal &signal, bool withDeltas)
{
    const std::vector<float> &x = signal.samples();
    const int frames = AnalysisFrames::count(x.size());
    MfccFrames out;
    out.width = withDeltas ? 2 * kCoefficients : kCoefficients;
    // With no frames the values stay empty but width is still set.
    out.values.assign(std::size_t(frames) * std::size_t(out.width), 0);
    const Tables &t = tables();
    FftwReals frame = fftwReals(fftSize);
    FftwComplexes bins = fftwComplexes(kBins);
    std::array<float, kBins> power{};
    std::array<float, kFilters> logEnergy{};
    for (int k = 0; k < frames; ++k) {
        const std::size_t start = std::size_t(k) * AnalysisFrames::hopSamples;
        std::fill_n(frame.get(), fftSize, 0.0f);
        // x[at] is read without a bounds check, so AnalysisFrames::count() must count only windows
        // that fit wholly in the signal. Entries past kWindow stay zero and pad the frame to
        // fftSize.
        for (int i = 0; i < kWindow; ++i) {
            const std::size_t at = start + std::size_t(i);
            // The predecessor comes from the signal, even from before the window; only the
            // signal's very first sample has none and uses 0.
            const float previous = at > 0 ? x[at - 1] : 0.0f;
            frame[i] = (x[at] - 0.97f * previous) * t.window[std::size_t(i)];
        }
        t.plans.forward(frame.get(), bins.get());
        for (int b = 0; b < kBins; ++b)
            power[std::size_t(b)] = bins[b][0] * bins[b][0] + bins[b][1] * bins[b][1];
        for (int f = 0; f < kFilters; ++f) {
            double sum = 0;
            const auto &weights = t.filters[std::size_t(f)];
            for (int b = 0; b < kBins; ++b)
                sum += double(weights[std::size_t(b)]) * power[std::size_t(b)];
            // The small constant keeps the logarithm finite: digital silence gives about -23.
            logEnergy[std::size_t(f)] = float(std::log(sum + 1e-10));
        }
        float *row = out.row(k);
        for (int c = 0; c < kCoefficients; ++c) {
            double sum = 0;
            for (int f = 0; f < kFilters; ++f)
                sum += double(t.dct[std::size_t(c)][std::size_t(f)]) * logEnergy[std::size_t(f)];
            row[c] = float(sum);
        }
    }
    // Reads the first half of the rows and writes only the second, so updating in place does not
    // disturb later frames.
    if (withDeltas) {
        // d_t = sum_n n (c_{t+n} - c_{t-n}) / (2 sum_n n^2), n = 1, 2, frames clamped at the ends.
        for (int k = 0; k < frames; ++k) {
            for (int c = 0; c < kCoefficients; ++c) {
                double sum = 0;
                for (int n = 1; n <= 2; ++n) {
                    // At the ends the nearest existing frame stands in: for k = 0 both steps back
                    // read frame 0.
                    const int ahead = std::min(frames - 1, k + n);
                    const int behind = std::max(0, k - n);
                    sum += n * (out.row(ahead)[c] - out.row(behind)[c]);
                }
                // 10 is 2 * (1 + 4). A coefficient rising by 1 a frame sums to 1 * 2 + 2 * 4 = 10,
                // a delta of 1.
                out.row(k)[kCoefficients + c] = float(sum / 10);
            }
        }
    }
    return out;
}
