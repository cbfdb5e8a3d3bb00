// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "analysissignal.h"

#include <vector>

// Mel-frequency cepstral coefficients per analysis frame (see AnalysisFrames): pre-emphasis
// (0.97), a 25 ms Hann window every 10 ms, the power spectrum of a 512-point FFT, 26 triangular
// mel filters from 20 Hz to 7600 Hz, their log energies and a DCT-II (orthonormal) to
// coefficientCount coefficients c0..c12; optionally their deltas (regression over +-2 frames)
// after them in each row.
// The FFT plan is made once per process under the FFTW planner lock (fftwsupport.h) and
// executed on arrays of each call's own, so extract() is reentrant and may run on any number
// of threads at once.
struct MfccFrames
{
    int width = 0;             // values per frame: coefficientCount, doubled with deltas
    std::vector<float> values; // frameCount() rows of `width` values
    int frameCount() const { return width == 0 ? 0 : int(values.size()) / width; }
    const float *row(int frame) const { return values.data() + std::size_t(frame) * width; }
    float *row(int frame) { return values.data() + std::size_t(frame) * width; }
};

class MfccExtractor
{
public:
    static constexpr int coefficientCount = 13;
    static constexpr int filterCount = 26;
    static constexpr int fftSize = 512;

    static MfccFrames extract(const AnalysisSignal &signal, bool withDeltas);
};
