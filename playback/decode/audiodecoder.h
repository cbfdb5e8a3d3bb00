// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "pcmformat.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>
#include <stop_token>

// What a decoder learned by reading a whole song once, so that a later seek into it needs no
// search; with what identifies the file it was built from, so a changed file never gets a
// stale index. Each backend derives its own; a decoder given another backend's index, or one
// built from another file, ignores it.
// Thread: immutable once built; shared between threads through shared_ptr<const SeekIndex>.
struct SeekIndex
{
    virtual ~SeekIndex() = default;

    std::int64_t fileSize = 0; // bytes
    std::int64_t mtimeNs = 0;  // last modification, ns since the epoch
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

// Decodes one audio file to PCM, sample-exact.
// The contract every backend keeps (one table of tests holds each to it): after seek(frame),
// what read() returns equals frames frame, frame + 1, ... of a decode from the start, sample
// for sample; frame 0 is the first frame of the song as a gapless player plays it (encoder
// delay and padding trimmed). The file is read, never mapped; a file that changes or vanishes
// while it is read fails the read, it never crashes.
// Lifecycle: open() (again for another file), then any number of seek() and read().
// Thread: an instance belongs to one thread at a time; stop may be requested from any thread.
// Units: frames of the song's own format (one sample per channel), 16-bit interleaved.
class AudioDecoder
{
public:
    virtual ~AudioDecoder() = default;

    // index may be null, or not fit this file (then it is ignored). On failure returns false
    // with one short sentence in *error. The format is fixed here.
    virtual bool open(const QByteArray &path, const SeekIndex *index, QString *error) = 0;
    virtual PcmFormat format() const = 0;
    // Places the next read() at frame. A frame at or past the end is not an error: read() then
    // returns 0. A stop requested on stop ends the seek early: it then fails with "The seek was
    // stopped." and read() fails until the next seek.
    virtual bool seek(std::int64_t frame, QString *error, std::stop_token stop = {}) = 0;
    // Decodes up to maxFrames frames into dst (maxFrames * channels samples). Returns the
    // frames written, 0 at the end of the song, -1 on failure with *error set. Audio that
    // cannot be decoded (a damaged or cut end) ends the song: what was decoded before is kept.
    virtual std::int64_t read(std::int16_t *dst, std::int64_t maxFrames, QString *error) = 0;
};

// The decoder for path's kind of audio, chosen by its name's extension. Never null.
std::unique_ptr<AudioDecoder> makeAudioDecoder(const QByteArray &path);

// Reads a whole file once to build its seek index with the backend makeAudioDecoder() picks.
// cancel, when set, stops the scan early (then null is returned). Null with *error set when
// the file cannot be read. Thread: any; blocking.
std::shared_ptr<const SeekIndex> buildSeekIndex(const QByteArray &path,
                                                const std::atomic<bool> *cancel, QString *error);
