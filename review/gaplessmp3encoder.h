// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "pcmformat.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <vector>

// Encodes interleaved 16-bit PCM (1 or 2 channels, an MPEG rate from 8 to 48 kHz) as an MP3
// at the same rate and channel count: VBR, with the Xing/LAME tag in the first frame stating the
// encoder delay and padding, so a gapless decoder gives back exactly pcm's frames (a lossy copy
// of them), neither shifted nor longer. Returns false with a sentence in *error.
// Thread: any; blocking (CPU only).
bool encodeGaplessMp3(const std::vector<std::int16_t> &pcm, const PcmFormat &format,
                      QByteArray *mp3, QString *error);
