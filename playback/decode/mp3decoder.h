// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "audiodecoder.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <vector>

// libmpg123's table of MPEG frame positions for one file.
struct Mp3FrameIndex : SeekIndex
{
    // Byte offset of every step-th frame. With step 1 every frame listed has the first frame's
    // layer: the audio ends at a frame of another layer.
    std::vector<std::int64_t> frameOffsets;
    std::int64_t step = 1; // frames between two entries
    // Where the MPEG audio ends at the latest: a little past the start of the last frame.
    // What follows (tags, zeros a download left, junk) is never searched for audio.
    // 0 = unknown.
    std::int64_t audioEndBytes = 0;
    // With step 1, how many of the first frames listed show no damage (junk between frames,
    // audio data that begins before the reservoir, audio data libmpg123 cannot decode); a
    // seek past them decodes from the start.
    // -1 = unknown.
    std::int64_t undamagedFrames = -1;
    // With step 1, how many of the first frames listed hold no audio data libmpg123 cannot
    // decode (only a decode of the song tells; a seek made before the index is given takes
    // such a frame for sound). -1 = unknown.
    std::int64_t unbrokenFrames = -1;
};

// Decodes one MP3 file to PCM with libmpg123 in gapless mode, sample-exact.
// The file is opened read-only and read with pread() through libmpg123's reader callbacks:
// never mapped (a file that shrinks cannot raise SIGBUS), never copied whole.
// Thread: an instance belongs to one thread at a time.
class Mp3Decoder : public AudioDecoder
{
public:
    Mp3Decoder();
    ~Mp3Decoder() override;
    Mp3Decoder(const Mp3Decoder &) = delete;
    Mp3Decoder &operator=(const Mp3Decoder &) = delete;

    // index may be null, or built from another file (then it is ignored). On failure returns
    // false with one short sentence in *error.
    // The format is fixed here: the first frame's rate and channels. Later frames with the
    // other channel count are mixed or spread to it; at a frame with another rate or another
    // layer the song ends (what follows is junk that happens to parse, or another song).
    // index is used only when it is an Mp3FrameIndex of this very file.
    bool open(const QByteArray &path, const SeekIndex *index, QString *error) override;
    PcmFormat format() const override;

    // Places the next read() at frame (0 = the first frame of the gapless decode). A frame at
    // or past the end is not an error here: read() then returns 0. Exact: what follows equals
    // a decode from the start, sample for sample. Layer III songs seek through the frame
    // index; others are decoded from the start up to frame (unless frame lies ahead of the last
    // read), see mp3decoder.cpp. A stop requested on stop ends the seek early: it then fails with
    // "The seek was stopped." and read() fails until the next seek.
    bool seek(std::int64_t frame, QString *error, std::stop_token stop = {}) override;
    // Decodes up to maxFrames frames into dst (maxFrames * channels samples). Returns the
    // frames written, 0 at the end of the song, -1 on failure with *error set (a file that
    // changed or vanished while it was read is a failure). Audio that cannot be decoded
    // (a damaged or cut end) ends the song: what was decoded before it is returned.
    std::int64_t read(std::int16_t *dst, std::int64_t maxFrames, QString *error) override;

    // For tests and benchmarks: libmpg123's decoder back-end (one of mp3DecoderBackends()) for
    // the next open(); empty = libmpg123's choice. Back-ends round differently, so decodes
    // compared sample for sample must use the same one.
    void setBackend(const QByteArray &name);

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

// The decoder back-ends this libmpg123 build can run on this machine.
std::vector<QByteArray> mp3DecoderBackends();

// Scans a whole file to build its frame index; a layer III song is also decoded once, as
// only a decode shows the frames libmpg123 cannot decode. cancel, when set, stops the scan
// early (then null is returned). Thread: any; blocking.
std::shared_ptr<const Mp3FrameIndex>
buildMp3FrameIndex(const QByteArray &path, const std::atomic<bool> *cancel, QString *error);
