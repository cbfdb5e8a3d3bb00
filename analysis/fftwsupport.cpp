// SPDX-License-Identifier: GPL-3.0-or-later
#include "fftwsupport.h"

#include <cstring>
#include <new>

// Provides zeroed FFTW arrays that free themselves and a pair of plans whose creation and
// destruction are serialised by one process-wide mutex. The plans are made on scratch arrays and
// later executed on arrays the caller passes in.
std::mutex &fftwPlannerMutex()
{
    static std::mutex mutex;
    return mutex;
}

FftwReals fftwReals(std::size_t count)
{
    auto *p = static_cast<float *>(fftwf_malloc(count * sizeof(float)));
    if (!p)
        throw std::bad_alloc();
    std::memset(p, 0, count * sizeof(float));
    return FftwReals(p);
}

FftwComplexes fftwComplexes(std::size_t count)
{
    auto *p = static_cast<fftwf_complex *>(fftwf_malloc(count * sizeof(fftwf_complex)));
    if (!p)
        throw std::bad_alloc();
    std::memset(p, 0, count * sizeof(fftwf_complex));
    return FftwComplexes(p);
}

FftwRealPlans::FftwRealPlans(int size, unsigned flags) : m_size(size)
{
    // Planning may write into the arrays: they are scratch, the plans are used with others.
    FftwReals reals = fftwReals(std::size_t(size));
    FftwComplexes bins = fftwComplexes(std::size_t(size / 2 + 1));
    const std::lock_guard lock(fftwPlannerMutex());
    m_forward = fftwf_plan_dft_r2c_1d(size, reals.get(), bins.get(), flags);
    m_inverse = fftwf_plan_dft_c2r_1d(size, bins.get(), reals.get(), flags);
    // The destructor does not run when a constructor throws, so whichever plan was made is
    // destroyed here, still under the lock.
    if (!m_forward || !m_inverse) {
        if (m_forward)
            fftwf_destroy_plan(m_forward);
        if (m_inverse)
            fftwf_destroy_plan(m_inverse);
        throw std::bad_alloc();
    }
}

FftwRealPlans::~FftwRealPlans()
{
    // A static FftwRealPlans may be destroyed at exit: its constructor used the mutex first, so
    // the mutex outlives it.
    const std::lock_guard lock(fftwPlannerMutex());
    fftwf_destroy_plan(m_forward);
    fftwf_destroy_plan(m_inverse);
}

// The plan was made out of place, so in and out must be separate arrays.
void FftwRealPlans::forward(float *in, fftwf_complex *out) const
{
    fftwf_execute_dft_r2c(m_forward, in, out);
}

void FftwRealPlans::inverse(fftwf_complex *in, float *out) const
{
    fftwf_execute_dft_c2r(m_inverse, in, out);
}
