// SPDX-License-Identifier: GPL-3.0-or-later
#include "takecomparer.h"

#include "dtwaligner.h"
#include "mfccextractor.h"
#include "pitchtracker.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// Measures how a recorded take follows an original line and carries word stamps from one to the
// other. The raw PCM overloads of compare convert their input and end in the AnalysisSignal one,
// where the work happens. There the pitch tracks come first, since they decide whether anything
// was heard and where speech begins and ends; the MFCC rows of those stretches are then normalised
// and aligned. The resulting path, shifted back to whole-signal frame numbers, serves the pitch
// figures and the stamp mapping alike. No state is kept between calls.
constexpr float kUnvoiced = std::numeric_limits<float>::quiet_NaN();

// The first and last frame loud enough to hold speech (the pitch tracker's floor), or
// {-1, -1} when none is.
std::pair<int, int> spokenStretch(const PitchTrack &track)
{
    // max_element on an empty track would return end(), which must not be dereferenced; a signal
    // shorter than one window has no frames.
    if (track.rmsDb.empty())
        return {-1, -1};
    const float loudest = *std::max_element(track.rmsDb.begin(), track.rmsDb.end());
    // The higher of the two floors wins. With a loudest frame at -5 dB the floor is -45; at -20 dB
    // the relative floor would be -60, so -50 applies. If even the loudest frame is below -50, no
    // frame passes and both results stay -1.
    const float floorDb =
        std::max(PitchTracker::absoluteFloorDb, loudest - PitchTracker::relativeFloorDb);
    int first = -1, last = -1;
    for (int k = 0; k < int(track.rmsDb.size()); ++k) {
        if (track.rmsDb[std::size_t(k)] >= floorDb) {
            if (first < 0)
                first = k;
            // Quiet frames between two loud ones stay inside the stretch, because last moves on
            // with every loud frame and first is set once.
            last = k;
        }
    }
    return {first, last};
}

// Semitones from the median of the voiced frames, median-filtered over 5 voiced neighbours so a
// single octave slip of the tracker does not count as intonation. NaN where unvoiced.
std::vector<float> semitones(const PitchTrack &track)
{
    std::vector<float> voiced;
    for (const float hz : track.hz)
        if (hz > 0)
            voiced.push_back(hz);
    std::vector<float> out(track.hz.size(), kUnvoiced);
    if (voiced.empty())
        return out;
    // nth_element puts just the middle value in its place, which is all the median needs. For an
    // even number of values this is the upper of the two middle ones.
    std::nth_element(voiced.begin(), voiced.begin() + std::ptrdiff_t(voiced.size() / 2),
                     voiced.end());
    const float median = voiced[voiced.size() / 2];
    std::vector<float> raw(track.hz.size(), kUnvoiced);
    // An octave is 12 semitones: 200 Hz against a median of 100 Hz gives 12, 50 Hz gives -12.
    // Working from each voice's own median makes a low and a high voice comparable.
    for (std::size_t k = 0; k < track.hz.size(); ++k)
        if (track.hz[k] > 0)
            raw[k] = float(12 * std::log2(double(track.hz[k]) / median));
    // The filter reads raw and writes out, so a smoothed value never feeds into its neighbours.
    // Unvoiced frames stay NaN and are not filled in from voiced ones.
    for (std::size_t k = 0; k < raw.size(); ++k) {
        if (std::isnan(raw[k]))
            continue;
        float window[5] = {};
        int count = 0;
        for (std::ptrdiff_t d = -2; d <= 2; ++d) {
            const std::ptrdiff_t at = std::ptrdiff_t(k) + d;
            // Frames off either end and unvoiced ones are left out, so count runs from 1 (frame k
            // itself is voiced) to 5. For 0.1, 12, 0.3 the result is 0.3, and the slip to 12
            // vanishes.
            if (at >= 0 && at < std::ptrdiff_t(raw.size()) && !std::isnan(raw[std::size_t(at)]))
                window[count++] = raw[std::size_t(at)];
        }
        // Insertion sort of at most 5 values.
        for (int a = 1; a < count; ++a)
            for (int b = a; b > 0 && window[b - 1] > window[b]; --b)
                std::swap(window[b - 1], window[b]);
        out[k] = count % 2 ? window[count / 2] : 0.5f * (window[count / 2 - 1] + window[count / 2]);
    }
    return out;
}

// Rows [first, last] of the MFCCs without c0 (loudness) and its delta, each dimension brought to
// mean 0 and variance 1 over those rows.
std::vector<float> alignmentFeatures(const MfccFrames &mfcc, int first, int last, int *width)
{
    constexpr int kCoefficients = MfccExtractor::coefficientCount;
    *width = 2 * (kCoefficients - 1);
    const int rows = last - first + 1;
    std::vector<float> out(std::size_t(rows) * std::size_t(*width));
    for (int r = 0; r < rows; ++r) {
        const float *in = mfcc.row(first + r);
        float *row = out.data() + std::size_t(r) * std::size_t(*width);
        for (int c = 1; c < kCoefficients; ++c) {
            // An input row holds the coefficients from 0 and their deltas from kCoefficients.
            // Skipping index 0 of both halves closes the gap: with 13 coefficients the width is
            // 24, and in[14], the delta of c1, lands in row[12].
            row[c - 1] = in[c];
            row[kCoefficients - 1 + c - 1] = in[kCoefficients + c];
        }
    }
    for (int d = 0; d < *width; ++d) {
        double sum = 0, squares = 0;
        for (int r = 0; r < rows; ++r) {
            const double v = out[std::size_t(r) * std::size_t(*width) + std::size_t(d)];
            sum += v;
            squares += v * v;
        }
        const double mean = sum / rows;
        // The lower bound keeps the root's argument positive when a dimension is constant or
        // rounding makes the difference slightly negative, so the division below never meets zero.
        const double deviation = std::sqrt(std::max(squares / rows - mean * mean, 1e-12));
        for (int r = 0; r < rows; ++r) {
            float &v = out[std::size_t(r) * std::size_t(*width) + std::size_t(d)];
            v = float((v - mean) / deviation);
        }
    }
    return out;
}

// Returns 0 instead of dividing by zero when either contour is flat, as correlation is undefined
// there. An empty list ends in the same return, since both sums of squares stay 0.
double pearson(const std::vector<std::pair<double, double>> &pairs)
{
    const double n = double(pairs.size());
    double sx = 0, sy = 0;
    for (const auto &[x, y] : pairs) {
        sx += x;
        sy += y;
    }
    const double mx = sx / n, my = sy / n;
    double cxy = 0, cxx = 0, cyy = 0;
    for (const auto &[x, y] : pairs) {
        cxy += (x - mx) * (y - my);
        cxx += (x - mx) * (x - mx);
        cyy += (y - my) * (y - my);
    }
    if (cxx <= 1e-12 || cyy <= 1e-12)
        return 0;
    return cxy / std::sqrt(cxx * cyy);
}

// The last frame counts with its whole window: frames 10 to 59 give 49 * 0.01 + 0.025 = 0.515 s.
// Even a single frame yields 0.025 s, so the result can serve as a divisor.
double spanSeconds(int first, int last)
{
    return (last - first) * AnalysisFrames::hopSeconds +
           double(AnalysisFrames::windowSamples) / AnalysisSignal::sampleRate;
}

} // namespace

QString TakeComparer::nothingHeard()
{
    return tr("Nothing was heard.");
}

TakeComparison TakeComparer::compare(const AnalysisSignal &original, const AnalysisSignal &take,
                                     std::span<const double> stampSeconds)
{
    TakeComparison result;
    const PitchTrack originalPitch = PitchTracker::track(original);
    const PitchTrack takePitch = PitchTracker::track(take);
    // Both contours are filled in before the early return, so a caller can still draw them when
    // the take was not heard.
    result.originalSemitones = semitones(originalPitch);
    result.takeSemitones = semitones(takePitch);
    const auto [originalFirst, originalLast] = spokenStretch(originalPitch);
    const auto [takeFirst, takeLast] = spokenStretch(takePitch);
    result.heard = takePitch.voicedCount() > 0;
    if (!result.heard || originalFirst < 0) {
        if (!result.heard)
            result.status = nothingHeard();
        // One entry per stamp is kept here too, so the result's size matches the input's on every
        // way out.
        result.takeStampSeconds.assign(stampSeconds.size(), 0);
        return result;
    }
    result.echo = EchoDetector::check(original, take);
    if (result.echo.echo)
        result.status = EchoDetector::warning();

    result.originalSeconds = spanSeconds(originalFirst, originalLast);
    result.takeSeconds = spanSeconds(takeFirst, takeLast);
    result.lengthRatio = result.takeSeconds / result.originalSeconds;
    result.originalSpeechStartSeconds = originalFirst * AnalysisFrames::hopSeconds;
    result.takeSpeechStartSeconds = takeFirst * AnalysisFrames::hopSeconds;

    // MFCC rows and pitch frames share the AnalysisFrames timing, which is why the stretches found
    // by pitch tracking can index the MFCC rows directly.
    const MfccFrames originalMfcc = MfccExtractor::extract(original, true);
    const MfccFrames takeMfcc = MfccExtractor::extract(take, true);
    int width = 0;
    const std::vector<float> a =
        alignmentFeatures(originalMfcc, originalFirst, originalLast, &width);
    const std::vector<float> b = alignmentFeatures(takeMfcc, takeFirst, takeLast, &width);
    const DtwAlignment alignment =
        DtwAligner::align(a, originalLast - originalFirst + 1, b, takeLast - takeFirst + 1, width);
    result.path.reserve(alignment.path.size());
    // The aligner counts from the start of each trimmed stretch. With stretches starting at frames
    // 12 and 30, its pair (0, 0) becomes (12, 30).
    for (const auto &[i, j] : alignment.path)
        result.path.emplace_back(i + originalFirst, j + takeFirst);

    // Per original frame: the take frames paired with it, as [begin, end) into the path.
    std::vector<std::pair<double, double>> pitchPairs;
    int voicedOriginal = 0, covered = 0;
    // Each round takes one run of pairs with the same original frame, so such pairs must be
    // adjacent in the path. For (12,30), (12,31), (13,32) frame 12 is compared with the mean of
    // take frames 30 and 31. Unvoiced take frames are left out of that mean. The inner loop
    // matches at least its first pair, so at always moves on.
    for (std::size_t at = 0; at < result.path.size();) {
        const int i = result.path[at].first;
        std::size_t end = at;
        double sum = 0;
        int voicedTake = 0;
        while (end < result.path.size() && result.path[end].first == i) {
            const float st = result.takeSemitones[std::size_t(result.path[end].second)];
            if (!std::isnan(st)) {
                sum += st;
                ++voicedTake;
            }
            ++end;
        }
        const float originalSt = result.originalSemitones[std::size_t(i)];
        if (!std::isnan(originalSt)) {
            ++voicedOriginal;
            if (voicedTake > 0) {
                ++covered;
                pitchPairs.emplace_back(originalSt, sum / voicedTake);
            }
        }
        at = end;
    }
    result.voicedCoverage = voicedOriginal > 0 ? double(covered) / voicedOriginal : 0;
    // With few pairs a high correlation can arise by chance, so below the minimum the figure is 0.
    result.pitchCorrelation = int(pitchPairs.size()) >= minPitchPairs ? pearson(pitchPairs) : 0;

    // A stamp inside the spoken stretch goes where the path takes its frame (the mean of the
    // take frames paired with it); one before or after keeps its distance from the stretch.
    result.takeStampSeconds.reserve(stampSeconds.size());
    for (const double seconds : stampSeconds) {
        const double frame = seconds / AnalysisFrames::hopSeconds;
        // If speech starts at 0.20 s in the original and 0.50 s in the take, a stamp at 0.10 s
        // maps to 0.40 s. The result can be negative when the take starts earlier.
        if (frame <= originalFirst) {
            result.takeStampSeconds.push_back(seconds - result.originalSpeechStartSeconds +
                                              result.takeSpeechStartSeconds);
            continue;
        }
        if (frame >= originalLast) {
            result.takeStampSeconds.push_back(seconds - originalLast * AnalysisFrames::hopSeconds +
                                              takeLast * AnalysisFrames::hopSeconds);
            continue;
        }
        // The two branches above leave frames strictly inside the stretch, so rounding cannot step
        // outside it. A stamp at 0.734 s becomes frame 73; paired with take frames 80 and 81 it
        // maps to 80.5 frames, or 0.805 s. The path must visit every original frame of the
        // stretch, because count is the divisor.
        const int i = int(std::lround(frame));
        double sum = 0;
        int count = 0;
        for (const auto &[pi, pj] : result.path) {
            if (pi == i) {
                sum += pj;
                ++count;
            }
        }
        result.takeStampSeconds.push_back(sum / count * AnalysisFrames::hopSeconds);
    }
    return result;
}

// The two clips may differ in rate and channel count, as each is converted on its own before the
// comparison.
TakeComparison TakeComparer::compare(std::span<const float> original, int originalChannels,
                                     int originalRate, std::span<const float> take,
                                     int takeChannels, int takeRate,
                                     std::span<const double> stampSeconds)
{
    return compare(AnalysisSignal::fromFloat(original, originalChannels, originalRate),
                   AnalysisSignal::fromFloat(take, takeChannels, takeRate), stampSeconds);
}

TakeComparison TakeComparer::compare(std::span<const std::int16_t> original, int originalChannels,
                                     int originalRate, std::span<const std::int16_t> take,
                                     int takeChannels, int takeRate,
                                     std::span<const double> stampSeconds)
{
    return compare(AnalysisSignal::fromInt16(original, originalChannels, originalRate),
                   AnalysisSignal::fromInt16(take, takeChannels, takeRate), stampSeconds);
}
