// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "audiodecoder.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <stop_token>
#include <vector>

// Where the packets of one file's audio stream lie, from one demux pass (nothing decoded):
// FFmpeg's own seek (its binary search over Ogg pages or FLAC frames, or its generic seek
// over ADTS) starts from these points instead of searching or reading the whole file.
struct FfmpegSeekIndex : SeekIndex
{
    struct Point
    {
        std::int64_t positionBytes = 0; // where the packet (its Ogg page) starts in the file
        std::int64_t pts = 0;           // its presentation time, in the stream's time base
    };
    std::vector<Point> points; // in file order; at most a few thousand for an hour
    // Where the last packet (the last Ogg page) starts. After a seek onto the final Ogg page
    // FFmpeg cannot time its packets (it times a page's packets back from the next page's
    // granule), so seeks land before it.
    std::int64_t lastPositionBytes = -1;
    // Where time first jumps back by more than a second (a chained Ogg's next link, another
    // song appended): the song ends there, as the linear decode ends it. -1 = at the file's end.
    std::int64_t audioEndBytes = -1;
    // A bare ADTS stream's first damage (junk between frames, a cut frame): the pts of the last
    // packet before it; max() when there is none. A seek past it reads on from there.
    std::int64_t goodUntilPts = std::numeric_limits<std::int64_t>::max();
    int streamIndex = -1; // the audio stream they belong to
};

// Decodes AAC and ALAC (MP4, M4A, M4B, ADTS), Vorbis and Opus (Ogg), FLAC and WAV PCM with
// FFmpeg's libraries, sample-exact.
//
// Frame 0 is the first frame FFmpeg's linear decode gives after its own start trimming (an MP4
// edit list's media time or iTunSMPB priming, an Opus pre-skip); the end is where FFmpeg's
// linear decode ends (it keeps an AAC file's padding past the edit list's end). A seek keeps
// to that definition: FFmpeg seeks to a packet at or before the target less the codec's
// preroll (Opus 80 ms, AAC two frames, Vorbis two long blocks), the decoder is flushed, and
// frames are decoded and dropped up to the target, placed by their timestamps; a target too
// near the start opens the file afresh and decodes from its first packet.
//
// Output: 16-bit interleaved at the file's own rate; more than two channels are mixed down
// to two (swresample converts the sample format and layout, it never resamples). A frame
// whose channel layout changes partway through is converted to the song's; at a frame with
// another sample rate the song ends there.
//
// The file is opened read-only and read with pread() through FFmpeg's I/O callbacks: never
// mapped. A file cut or rewritten while it is read fails the read ("The song file changed
// while it was read."); an unlinked file still decodes.
// A closed decoder stays open for the next open() of the same unchanged file (one for the
// process, whichever thread opens it next): a press opens its song afresh, and an hour of MP4
// takes 12 ms to open.
// Thread: an instance belongs to one thread at a time; stop may be requested from any thread.
class FfmpegDecoder : public AudioDecoder
{
public:
    FfmpegDecoder();
    ~FfmpegDecoder() override;
    FfmpegDecoder(const FfmpegDecoder &) = delete;
    FfmpegDecoder &operator=(const FfmpegDecoder &) = delete;

    // index is used only when it is an FfmpegSeekIndex of this very file.
    bool open(const QByteArray &path, const SeekIndex *index, QString *error) override;
    PcmFormat format() const override;
    bool seek(std::int64_t frame, QString *error, std::stop_token stop = {}) override;
    std::int64_t read(std::int16_t *dst, std::int64_t maxFrames, QString *error) override;

private:
    struct Impl;
    void park();
    static std::mutex &parkedMutex();
    static std::unique_ptr<Impl> &parkedImpl();
    std::unique_ptr<Impl> d;
};

// One demux pass over the file's audio stream. cancel, when set, stops it early (then null
// is returned). Thread: any; blocking (well under a second for an hour of audio).
std::shared_ptr<const FfmpegSeekIndex>
buildFfmpegSeekIndex(const QByteArray &path, const std::atomic<bool> *cancel, QString *error);
