// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "audiodecoder.h"
#include "keptoutput.h"
#include "soundoutput.h"
#include "timestretcher.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

// Called on the worker thread just before each block is handed to the sound server, with the
// block and its length in frames; null after the last block.
using BlockObserver = std::function<void(const std::int16_t *block, std::int64_t frameCount)>;

// Plays stretches of a song, and silence, into the player's one stream to the sound server
// (KeptOutput), taken at the first block; so the stretches and pauses of a practice sequence
// follow each other without a gap, and the next sequence goes on in the same stream.
// This is the one place where decoded audio is handed to the output.
// At a speed other than 1.0 every play goes through a time stretcher of its own: primed with
// the audio just before the stretch (what that produces is dropped), fed every sample of the
// stretch and nothing after it, flushed at its end; so what is heard is the stretch, and only
// it, about its length / speed long. At 1.0 the decoded samples are handed over untouched.
// Lifecycle: openSong(), then any number of prepare() + play() and writeSilence(); openSong()
// again for the next line (a file that vanished or changed since then fails there, as a press
// would); drain() to hear the end, or flush() to drop what is still queued.
// Thread: one thread (the playback worker); every call blocks at most for what it plays.
// Units: frames of the song's own format.
class StretchSession
{
public:
    enum class Outcome {
        Done,    // played (or ready to play) as asked
        Stopped, // stop was requested (or the stream interrupted); nothing more is written
        PastEnd, // prepare(): the song has no audio at that frame
        Failed,  // *error says why; the session is dead
    };

    explicit StretchSession(KeptOutput &output);
    ~StretchSession();
    StretchSession(const StretchSession &) = delete;
    StretchSession &operator=(const StretchSession &) = delete;

    // Opens the song file afresh. After the first song, a file whose format differs from the
    // open stream's, or that is not the file the first open found (cut, rewritten or replaced
    // since: its size, time or inode differ), fails with "The song file changed while it was
    // read."
    bool openSong(const QByteArray &path, const SeekIndex *index, QString *error);
    PcmFormat format() const { return m_format; }
    // The playback rate of the stretches prepared from now on (0.5..1.5; 1.0 = untouched).
    void setSpeed(double speed) { m_speed = speed; }

    // Places the decoder at startFrame and decodes the stretch's first block, so that a line
    // past the end of the song is known before anything of it (or a pause before it) is
    // written. endFrame is exclusive; INT64_MAX = to the song's end.
    Outcome prepare(std::int64_t startFrame, std::int64_t endFrame, std::stop_token stop,
                    QString *error);
    // Plays the prepared stretch. Opens the stream at its first block. *playedFrames: the
    // frames handed to the server (stretched ones at a speed other than 1.0).
    Outcome play(std::stop_token stop, const BlockObserver &observeBlock,
                 std::int64_t *playedFrames, QString *error);
    // Writes frameCount frames of silence to the open stream, block by block.
    Outcome writeSilence(std::int64_t frameCount, std::stop_token stop,
                         const BlockObserver &observeBlock, QString *error);
    // Writes interleaved PCM of the song's format (a take made so) to the open stream, block by
    // block, as writeSilence() writes silence.
    Outcome writePcm(std::span<const std::int16_t> interleaved, std::stop_token stop,
                     const BlockObserver &observeBlock, QString *error);
    // When the last frame written so far is heard, in microseconds on the steady clock
    // (SoundOutput::lastHeardAtUs()); -1 without a stream or when it cannot tell.
    std::int64_t lastHeardAtUs() const { return m_output ? m_output->lastHeardAtUs() : -1; }
    // Takes the stream now, if it is not taken yet (else the first block takes it).
    bool openOutput(QString *error);
    // Waits until everything written has been played. True when nothing was ever written, or
    // the stream failed (and was dropped) earlier. False with *error empty when interrupted.
    bool drain(QString *error);
    // Drops what is queued and not heard yet; the stream stays for the next sequence, which
    // then finds it flushed. The session's last call on the stream.
    void flush();
    bool hasOutput() const { return m_output != nullptr; }
    // Frames handed to the open stream since it was opened (0 without one).
    std::int64_t writtenFrames() const { return m_writtenFrames; }
    // How many of those have been heard by now, as the output's latency tells; all of them
    // when it cannot tell.
    std::int64_t heardFrames() const;

private:
    // What tells one state of a file from another, as stat() gives it.
    struct FileStamp
    {
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        std::int64_t sizeBytes = 0;
        std::int64_t modifiedSeconds = 0;
        std::int64_t modifiedNanoseconds = 0;
        bool operator==(const FileStamp &) const = default;
    };
    static std::optional<FileStamp> fileStampOf(const QByteArray &path);

    Outcome write(const std::int16_t *samples, std::int64_t frameCount,
                  const BlockObserver &observeBlock, QString *error);
    // Hands the stretcher's output to the server in blocks of at most m_blockFrames, so that
    // a stop between them is heard at once.
    Outcome writeStretched(std::span<const std::int16_t> samples, std::stop_token stop,
                           const BlockObserver &observeBlock, std::int64_t *playedFrames,
                           QString *error);

    KeptOutput &m_kept;
    std::unique_ptr<AudioDecoder> m_decoder;
    SoundOutput *m_output = nullptr; // m_kept's stream, once taken
    PcmFormat m_format;
    PcmFormat m_outputFormat;       // the format the stream was opened with
    std::int64_t m_blockFrames = 0; // about 20 ms
    std::vector<std::int16_t> m_block;
    std::int64_t m_position = 0;       // song frame of the next decoded frame
    std::int64_t m_endFrame = 0;       // of the prepared stretch
    std::int64_t m_preparedFrames = 0; // decoded into m_block by prepare(), not yet played
    double m_speed = 1.0;
    std::unique_ptr<TimeStretcher> m_stretcher; // the prepared stretch's; null at 1.0
    std::int64_t m_writtenFrames = 0;           // into m_output, in its format
    std::optional<FileStamp> m_songStamp;       // the song file as the first openSong() found it
};

// The sentence for a line whose time lies past the song's audio.
QString pastEndOfSongText();
