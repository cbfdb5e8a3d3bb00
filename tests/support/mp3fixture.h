// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "pcmformat.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <vector>

// What one MP3 test file is made of. The audio is generated (seeded, so the same description
// always gives the same bytes) and encoded by libmp3lame at the file's own rate: 32/44.1/48 kHz
// give MPEG-1, 16/22.05/24 kHz MPEG-2 and 8/11.025/12 kHz MPEG-2.5 layer III.
struct Mp3FixtureOptions
{
    enum Mode { Cbr, Vbr, Abr };
    enum Signal {
        Noise, // white noise: hard to code, fills frames and the bit reservoir
        Tones, // a few sine tones that change every half second
    };

    int sampleRate = 44100; // frames a second
    int channels = 2;       // 1 or 2
    Mode mode = Cbr;
    int bitrateKbps = 128; // the rate for Cbr, the mean for Abr; Vbr ignores it
    int vbrQuality = 4;    // 0 (best) .. 9, Vbr only
    // The Xing/Info frame with the LAME tag that tells a decoder the encoder delay, padding and
    // length (what makes gapless decoding trim the stream).
    bool xingHeader = true;
    // Samples added to the encoder delay the LAME tag states (its CRC made to match): the
    // gapless stream then starts that much later, past the first frame from 624 on.
    int extraLameDelayFrames = 0;
    // A Fraunhofer VBRI header frame (a frame of silence) before the audio, naming this
    // encoder delay; needs xingHeader off.
    bool vbriHeader = false;
    int vbriDelayFrames = 0;
    // 0 = no ID3v2 tag; else an ID3v2.3 tag holding a title and an APIC picture of about this
    // many random bytes, before the audio.
    int id3v2Bytes = 0;
    bool apeTag = false; // an APEv2 tag (with header and footer) after the audio
    bool id3v1 = false;  // the 128-byte ID3v1 "TAG" block at the very end
    // Bytes of junk after the audio (and before any APE or ID3v1 tag) that hold no frame
    // sync: a damaged end, on which libmpg123 gives up with an error.
    int junkTailBytes = 0;
    // Copies of a 21-byte block after the audio (after any junk): a 0xFF 0xFF 0x00 0x00 run
    // and zeros, as a damaged end of sync bytes can hold. libmpg123 takes each for a silent
    // free-format layer I frame, so the damage parses as more frames of another layer.
    int syncRunTailBlocks = 0;
    bool crc = false; // every frame protected by a CRC-16 after its header
    double seconds = 5.0;
    Signal signal = Noise;
    unsigned seed = 1;
};

// Writes the file described by recipe to path, replacing it. Returns false with a sentence in
// *error when lame refuses the settings or the file cannot be written.
bool writeMp3Fixture(const QString &path, const Mp3FixtureOptions &recipe, QString *error);

// Encodes the given interleaved PCM as a CBR MP3 at its own rate and channel count (1 or 2),
// with the LAME tag that makes a gapless decode give exactly these frames back (as a lossy
// copy). Returns false with a sentence in *error.
bool writeMp3FromPcm(const QString &path, const std::vector<std::int16_t> &pcm,
                     const PcmFormat &format, int bitrateKbps, QString *error);

// Writes the parts one after another as one file, each encoded as writeMp3Fixture would
// (their tags too), with between in front of every part but the first: a song whose channel
// count or rate changes partway through, or whose end is followed by junk and another song.
bool writeMp3Sequence(const QString &path, const std::vector<Mp3FixtureOptions> &parts,
                      const QByteArray &between, QString *error);

// Makes the file bytes longer with zero bytes at its end, without writing them (a sparse
// file: a tail of gigabytes costs nothing), as a preallocated or partly downloaded file has.
bool appendZeroTail(const QString &path, qint64 bytes, QString *error);

// Frames (samples per channel) in one MPEG layer III frame at sampleRate: 1152 for MPEG-1,
// 576 for MPEG-2 and 2.5.
int mp3SamplesPerFrame(int sampleRate);

// Decodes a whole file with the player's decoder from its first sample: the reference every
// played stretch must equal sample for sample. Returns false with a sentence in *error.
// backend: libmpg123's decoder back-end to use (empty: its own choice); blockFrames: frames
// asked for a read.
bool decodeWholeMp3(const QByteArray &path, std::vector<std::int16_t> *samples, PcmFormat *format,
                    QString *error, const QByteArray &backend = {},
                    std::int64_t blockFrames = 16384);
