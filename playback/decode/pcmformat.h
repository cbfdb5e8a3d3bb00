// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>

// Decoded audio as it travels from the decoder to the sound server: interleaved signed 16-bit
// samples in native byte order. A "frame" is one sample for every channel.
struct PcmFormat
{
    int sampleRate = 0; // frames a second
    int channels = 0;

    bool operator==(const PcmFormat &) const = default;
};

// First frame of the audio that belongs to a time given as an offset of 1/4000 s units.
inline std::int64_t offsetToFrame(std::int64_t offset, int sampleRate)
{
    return offset * sampleRate / 4000;
}
