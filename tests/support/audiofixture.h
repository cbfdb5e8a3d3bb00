// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "pcmformat.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <vector>

// Test songs of every format the decoders play, encoded at test time by Debian's encoders
// (ffmpeg, opusenc, oggenc, flac) or by libmp3lame, from generated audio.
enum class AudioFixtureKind {
    Mp3,              // libmp3lame CBR with the LAME tag (gapless)
    AacM4a,           // ffmpeg's AAC in MP4 (an edit list trims its 1024 priming samples)
    AacM4aNoPns,      // the same with noise substitution off: every sample follows from the file
    AacM4aNoEditList, // ffmpeg's AAC in MP4 without an edit list: its priming is played
    AacAdts,          // ffmpeg's AAC as a bare ADTS stream (no edit list, no gapless info)
    AlacM4a,          // ffmpeg's ALAC in MP4
    VorbisOgg,        // oggenc
    OpusOgg,          // opusenc (pre-skip 312, the end trimmed by the last granule)
    Flac,             // flac, with its default seek table
    FlacNoSeekTable,  // flac --no-seektable
    Wav,              // PCM 16-bit, written directly
};

// The file extension of a kind, with its dot.
QString audioFixtureExtension(AudioFixtureKind kind);

// Pink-ish noise with tones that change every half second: hard to code, and every block
// differs from its neighbours (a seek that lands a block off cannot pass).
std::vector<std::int16_t> makeTestSignal(const PcmFormat &format, std::int64_t frameCount,
                                         unsigned seed);

// Writes pcm as a 16-bit WAV file. Returns false with a sentence in *error.
bool writeWav(const QString &path, const std::vector<std::int16_t> &pcm, const PcmFormat &format,
              QString *error);

// Encodes pcm to path as kind. Returns false with a sentence in *error (an encoder missing or
// failing).
bool writeAudioFixture(const QString &path, AudioFixtureKind kind,
                       const std::vector<std::int16_t> &pcm, const PcmFormat &format,
                       QString *error);

// Runs a program with arguments (no shell); true when it exits with 0. *error gets its
// standard error otherwise.
bool runTool(const QString &program, const QStringList &arguments, QString *error);
