// SPDX-License-Identifier: GPL-3.0-or-later
#include "pitchtracker.h"

#include "fftwsupport.h"

#include <algorithm>
#include <cmath>

namespace {

// Estimates level and pitch per analysis frame, using a difference function normalised by its
// running mean, as in the YIN method. A first pass measures the levels, since the silence floor
// depends on the loudest frame; a second looks for a period in frames at or above that floor.
// Correlations come from the FFT and energies from prefix sums, which together give the difference
// at each lag. Frames without a clear period keep 0 Hz.
constexpr int kRate = AnalysisSignal::sampleRate;
constexpr int kWindow = AnalysisFrames::windowSamples;
constexpr int kMinLag = int(kRate / PitchTracker::maxHz);
// The extra lags leave room above the longest period for the right-hand neighbour that the
// interpolation reads.
constexpr int kMaxLag = int(kRate / PitchTracker::minHz) + 2;
// Circular correlation of the window with window + kMaxLag samples without wrapping.
constexpr int kFftSize = 1024;
static_assert(kWindow + kMaxLag <= kFftSize);

// Made on first use and shared by later calls; each call executes it on its own arrays.
const FftwRealPlans &plans()
{
    static const FftwRealPlans p(kFftSize);
    return p;
}

} // namespace

int PitchTrack::voicedCount() const
{
    return int(std::count_if(hz.begin(), hz.end(), [](float f) { return f > 0; }));
}

PitchTrack PitchTracker::track(const AnalysisSignal &signal)
{
    const std::vector<float> &x = signal.samples();
    const int frames = AnalysisFrames::count(x.size());
    PitchTrack result;
    result.hz.assign(std::size_t(frames), 0);
    result.rmsDb.assign(std::size_t(frames), -200);
    if (frames == 0)
        return result;

    // Running sums of squares: the energy of any stretch in O(1). Past the end counts as zero.
    std::vector<double> energyBefore(x.size() + 1, 0);
    for (std::size_t i = 0; i < x.size(); ++i)
        energyBefore[i + 1] = energyBefore[i] + double(x[i]) * x[i];
    const auto energy = [&](std::size_t from, std::size_t count) {
        const std::size_t a = std::min(from, x.size());
        const std::size_t b = std::min(from + count, x.size());
        return energyBefore[b] - energyBefore[a];
    };

    float loudest = -200;
    for (int k = 0; k < frames; ++k) {
        const double e = energy(std::size_t(k) * AnalysisFrames::hopSamples, kWindow);
        // The constant limits digital silence to -200 dB, the same value the levels start from. A
        // steady 0.1 gives -20 dB.
        result.rmsDb[std::size_t(k)] = float(10 * std::log10(e / kWindow + 1e-20));
        loudest = std::max(loudest, result.rmsDb[std::size_t(k)]);
    }
    // The higher floor wins: the relative one in a loud signal, the absolute one in a signal that
    // is quiet throughout.
    const float floorDb = std::max(absoluteFloorDb, loudest - relativeFloorDb);

    const FftwRealPlans &p = plans();
    FftwReals head = fftwReals(kFftSize);
    FftwReals span = fftwReals(kFftSize);
    FftwComplexes headBins = fftwComplexes(kFftSize / 2 + 1);
    FftwComplexes spanBins = fftwComplexes(kFftSize / 2 + 1);
    FftwReals cross = fftwReals(kFftSize);
    std::vector<double> normalised(kMaxLag + 1);

    for (int k = 0; k < frames; ++k) {
        if (result.rmsDb[std::size_t(k)] < floorDb)
            continue;
        const std::size_t start = std::size_t(k) * AnalysisFrames::hopSamples;
        std::fill_n(head.get(), kFftSize, 0.0f);
        std::fill_n(span.get(), kFftSize, 0.0f);
        // span holds the window plus the samples that the largest lag reaches; head holds the
        // window alone. Past the signal's end both stay zero, matching energy().
        for (int i = 0; i < kWindow + kMaxLag && start + std::size_t(i) < x.size(); ++i) {
            span[i] = x[start + std::size_t(i)];
            if (i < kWindow)
                head[i] = span[i];
        }
        // r(lag) = sum over the window of x[j] x[j + lag]: conj(H) S, back.
        p.forward(head.get(), headBins.get());
        p.forward(span.get(), spanBins.get());
        for (int b = 0; b <= kFftSize / 2; ++b) {
            const float hr = headBins[b][0], hi = headBins[b][1];
            const float sr = spanBins[b][0], si = spanBins[b][1];
            spanBins[b][0] = hr * sr + hi * si;
            spanBins[b][1] = hr * si - hi * sr;
        }
        p.inverse(spanBins.get(), cross.get());

        // d(lag) = E(window) + E(window moved by lag) - 2 r(lag); d'(lag) = d(lag) / mean d.
        const double e0 = energy(start, kWindow);
        double runningSum = 0;
        normalised[0] = 1;
        for (int lag = 1; lag <= kMaxLag; ++lag) {
            const double r = double(cross[lag]) / kFftSize;
            // Rounding in the float FFT can make a near-perfect match slightly negative, hence the
            // clamp.
            const double d = std::max(0.0, e0 + energy(start + std::size_t(lag), kWindow) - 2 * r);
            runningSum += d;
            // Equals d divided by the mean of d up to this lag: differences 4 then 2 give 1 at lag
            // 1 and 2 * 2 / 6 = 0.67 at lag 2. If every difference so far is 0, it stays 1, so a
            // constant signal shows no period.
            normalised[std::size_t(lag)] = runningSum > 0 ? d * lag / runningSum : 1;
        }
        int chosen = -1;
        // The first dip under the threshold is taken, not the deepest, because multiples of the
        // period dip as well and would give a pitch too low. The inner loop then descends to the
        // bottom of that dip.
        for (int lag = kMinLag; lag < kMaxLag; ++lag) {
            if (normalised[std::size_t(lag)] < threshold) {
                while (lag + 1 < kMaxLag &&
                       normalised[std::size_t(lag + 1)] < normalised[std::size_t(lag)])
                    ++lag;
                chosen = lag;
                break;
            }
        }
        if (chosen < 0)
            continue;
        // chosen is at most kMaxLag - 1, so chosen + 1 is still inside the array.
        const double a = normalised[std::size_t(chosen - 1)];
        const double b = normalised[std::size_t(chosen)];
        const double c = normalised[std::size_t(chosen + 1)];
        const double curvature = a - 2 * b + c;
        // Vertex of the parabola through the three points: 0.3, 0.1, 0.2 give curvature 0.3 and
        // shift 0.17, so lag 80 becomes 80.17 and the pitch about 199.6 Hz. A flat or downward
        // curve gets no shift.
        const double shift = curvature > 0 ? std::clamp(0.5 * (a - c) / curvature, -0.5, 0.5) : 0;
        result.hz[std::size_t(k)] = float(kRate / (chosen + shift));
    }
    return result;
}
