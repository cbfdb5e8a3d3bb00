// SPDX-License-Identifier: GPL-3.0-or-later
#include "echodetector.h"

#include "fftwsupport.h"

#include <algorithm>
#include <cmath>

namespace {

// Measures how strongly the take contains a delayed copy of the played sound. Both signals are
// differenced, zero-padded to a common FFT length and correlated by multiplying spectra; each lag
// is then normalised by the energy of the parts that overlap. The largest magnitude and its lag go
// into the result, and the threshold turns it into a yes or no. One real buffer serves both inputs
// and the inverse, so the order of the transforms matters.
std::vector<float> highPassed(const std::vector<float> &x)
{
    std::vector<float> y(x.size());
    for (std::size_t i = 0; i < x.size(); ++i)
        y[i] = x[i] - (i > 0 ? x[i - 1] : 0.0f);
    return y;
}

// Smallest power of two, from 1024 up, that holds the samples: 168000 gives 262144.
int fftSizeFor(std::size_t samples)
{
    int size = 1024;
    while (std::size_t(size) < samples)
        size *= 2;
    return size;
}

} // namespace

QString EchoDetector::warning()
{
    return tr("The recording holds the song's sound: use headphones.");
}

EchoCheck EchoDetector::check(const AnalysisSignal &played, const AnalysisSignal &take)
{
    EchoCheck result;
    const std::vector<float> p = highPassed(played.samples());
    const std::vector<float> t = highPassed(take.samples());
    if (p.empty() || t.empty())
        return result;
    // 500 ms is 8000 samples; a shorter take limits the lag to its last index.
    const int maxLag =
        std::min(int(t.size()) - 1, int(maxLagMs * AnalysisSignal::sampleRate / 1000));
    // c(lag) = sum_n p[n] t[n + lag]: the take's spectrum times the conjugate of the played's.
    const int size = fftSizeFor(p.size() + t.size());
    // Padding to the summed length keeps the circular correlation from wrapping: negative lags
    // land at the top of the buffer, beyond maxLag.
    const FftwRealPlans plans(size);
    FftwReals buffer = fftwReals(std::size_t(size));
    FftwComplexes playedBins = fftwComplexes(std::size_t(size / 2 + 1));
    FftwComplexes takeBins = fftwComplexes(std::size_t(size / 2 + 1));
    std::copy(p.begin(), p.end(), buffer.get());
    plans.forward(buffer.get(), playedBins.get());
    // Without this, a take shorter than the played sound would keep the latter's tail.
    std::fill_n(buffer.get(), size, 0.0f);
    std::copy(t.begin(), t.end(), buffer.get());
    plans.forward(buffer.get(), takeBins.get());
    for (int b = 0; b <= size / 2; ++b) {
        const float pr = playedBins[b][0], pi = playedBins[b][1];
        const float tr = takeBins[b][0], ti = takeBins[b][1];
        takeBins[b][0] = tr * pr + ti * pi;
        takeBins[b][1] = ti * pr - tr * pi;
    }
    plans.inverse(takeBins.get(), buffer.get());

    // Prefix sums: the energy of a stretch is the difference of two entries.
    std::vector<double> playedEnergy(p.size() + 1, 0), takeEnergy(t.size() + 1, 0);
    for (std::size_t i = 0; i < p.size(); ++i)
        playedEnergy[i + 1] = playedEnergy[i] + double(p[i]) * p[i];
    for (std::size_t i = 0; i < t.size(); ++i)
        takeEnergy[i + 1] = takeEnergy[i] + double(t[i]) * t[i];
    // Overlaps shorter than 100 ms say nothing.
    const std::size_t minOverlap = AnalysisSignal::sampleRate / 10;
    for (int lag = 0; lag <= maxLag; ++lag) {
        // p[0 .. overlap) meets t[lag .. lag + overlap).
        const std::size_t overlap = std::min(p.size(), t.size() - std::size_t(lag));
        // The overlap never grows with the lag, so no later lag can qualify either.
        if (overlap < minOverlap)
            break;
        const double ep = playedEnergy[overlap];
        const double et = takeEnergy[std::size_t(lag) + overlap] - takeEnergy[std::size_t(lag)];
        // A silent stretch would divide by almost zero; later lags may still hold sound.
        if (ep <= 1e-9 || et <= 1e-9)
            continue;
        // Dividing by size undoes the unnormalised inverse. The magnitude is used, so a copy with
        // inverted polarity counts too.
        const double c = std::abs(double(buffer[lag]) / size) / std::sqrt(ep * et);
        if (c > result.correlation) {
            result.correlation = c;
            result.lagMs = lag * 1000.0 / AnalysisSignal::sampleRate;
        }
    }
    // Rounding can push a perfect match slightly above 1.
    result.correlation = std::min(result.correlation, 1.0);
    result.echo = result.correlation >= threshold;
    return result;
}
