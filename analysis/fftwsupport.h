// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <fftw3.h>

#include <cstddef>
#include <memory>
#include <mutex>

// What the analysis classes share of FFTW (single precision).
// Thread: FFTW's planner is not thread-safe: every plan is made and destroyed while holding
// fftwPlannerMutex(). Executing a plan (fftwf_execute_dft_r2c / _c2r on arrays of the same
// alignment, which fftwf_malloc gives) is safe from any number of threads at once.

std::mutex &fftwPlannerMutex();

// Memory from fftwf_malloc (SIMD-aligned), freed with fftwf_free.
struct FftwFree
{
    void operator()(void *p) const { fftwf_free(p); }
};
using FftwReals = std::unique_ptr<float[], FftwFree>;
using FftwComplexes = std::unique_ptr<fftwf_complex[], FftwFree>;
FftwReals fftwReals(std::size_t count);         // zeroed
FftwComplexes fftwComplexes(std::size_t count); // zeroed

// A real-to-complex and a complex-to-real plan of one size (size/2 + 1 complex bins), made
// under the planner lock and destroyed under it. Unnormalised: c2r(r2c(x)) = size * x.
class FftwRealPlans
{
public:
    explicit FftwRealPlans(int size, unsigned flags = FFTW_ESTIMATE);
    ~FftwRealPlans();
    FftwRealPlans(const FftwRealPlans &) = delete;
    FftwRealPlans &operator=(const FftwRealPlans &) = delete;

    int size() const { return m_size; }
    // in: size reals, out: size/2 + 1 complexes, both from fftwReals()/fftwComplexes().
    void forward(float *in, fftwf_complex *out) const;
    // in: size/2 + 1 complexes (overwritten), out: size reals.
    void inverse(fftwf_complex *in, float *out) const;

private:
    int m_size;
    fftwf_plan m_forward = nullptr;
    fftwf_plan m_inverse = nullptr;
};
