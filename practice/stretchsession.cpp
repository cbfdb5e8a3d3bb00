// SPDX-License-Identifier: GPL-3.0-or-later
#include "stretchsession.h"

#include <algorithm>
#include <climits>
#include <sys/stat.h>

namespace {
// About 20 ms of audio a block: small enough that the first sound comes at once and a stop is
// heard at once, large enough that the sound server is not called too often.
constexpr int kBlocksPerSecond = 50;
} // namespace

// Plays stretches of a song file, silence and ready-made samples through an output stream obtained
// from KeptOutput. openSong() comes first, then prepare() seeks and decodes one block, and play()
// writes that block and decodes on to the end frame. Every sample goes out through write(), which
// acquires the stream when there is none and counts the frames that heardFrames() starts from.
// Stop requests are checked between blocks, and an output call that fails with an empty error text
// counts as interrupted, not failed.
std::optional<StretchSession::FileStamp> StretchSession::fileStampOf(const QByteArray &path)
{
    struct stat info
    {
    };
    if (::stat(path.constData(), &info) != 0)
        return std::nullopt;
    return FileStamp{std::uint64_t(info.st_dev), std::uint64_t(info.st_ino),
                     std::int64_t(info.st_size), std::int64_t(info.st_mtim.tv_sec),
                     std::int64_t(info.st_mtim.tv_nsec)};
}

QString pastEndOfSongText()
{
    return QStringLiteral("This line starts after the end of the song.");
}

StretchSession::StretchSession(KeptOutput &output) : m_kept(output) {}

StretchSession::~StretchSession() = default;

bool StretchSession::openSong(const QByteArray &path, const SeekIndex *index, QString *error)
{
    m_decoder.reset(); // its file is closed before the next one is opened
    // The stretcher and the prepared block belong to the previous open, so they go before anything
    // here can fail.
    m_stretcher.reset();
    m_preparedFrames = 0;
    std::unique_ptr<AudioDecoder> decoder = makeAudioDecoder(path);
    if (!decoder->open(path, index, error))
        return false;
    const PcmFormat format = decoder->format();
    // A later line of the sequence opens the file again: one cut, rewritten or replaced since
    // the first line's open is not the song the sequence plays, and a line past its new end
    // is not "after the end of the song".
    const std::optional<FileStamp> stamp = fileStampOf(path);
    // The first open has no stamp to compare with and cannot count as changed; on a later one, a
    // file that can no longer be examined does.
    const bool changed = m_songStamp && (!stamp || *stamp != *m_songStamp);
    if ((m_output && format != m_outputFormat) || changed) {
        *error = QStringLiteral("The song file changed while it was read.");
        return false;
    }
    if (!m_songStamp)
        m_songStamp = stamp;
    // Set only after every check has passed: after a failed open m_decoder stays null and
    // prepare() reports that no song is open.
    m_decoder = std::move(decoder);
    m_format = format;
    // At 44100 Hz a block is 882 frames, or 1764 samples in stereo. The lower bound of 1 keeps the
    // write loops advancing at rates below 50.
    m_blockFrames = std::max(1, m_format.sampleRate / kBlocksPerSecond);
    m_block.assign(std::size_t(m_blockFrames * m_format.channels), 0);
    return true;
}

// Positions are song frames and endFrame is exclusive. Decoding the first block here, before any
// output is acquired, lets a start past the end be reported without touching the sound.
StretchSession::Outcome StretchSession::prepare(std::int64_t startFrame, std::int64_t endFrame,
                                                std::stop_token stop, QString *error)
{
    m_preparedFrames = 0;
    m_stretcher.reset();
    if (stop.stop_requested())
        return Outcome::Stopped;
    if (!m_decoder) {
        *error = QStringLiteral("No song file is open.");
        return Outcome::Failed;
    }
    std::int64_t primeFrames = 0;
    if (TimeStretcher::needed(m_speed) && startFrame < endFrame) {
        m_stretcher = std::make_unique<TimeStretcher>(m_format, m_speed);
        // Priming cannot reach back before the song: with a prime count of 1000 and a start at
        // frame 300, only 300 frames are used and the seek goes to 0.
        primeFrames = std::clamp<std::int64_t>(m_stretcher->primeFrameCount(), 0, startFrame);
    }
    // A stop can also make the seek return false, so the token decides between Stopped and Failed.
    if (!m_decoder->seek(startFrame - primeFrames, error, stop))
        return stop.stop_requested() ? Outcome::Stopped : Outcome::Failed;
    if (m_stretcher) {
        // The audio that ends where the stretch starts; the decoder then stands at startFrame.
        std::vector<std::int16_t> prime(std::size_t(primeFrames * m_format.channels));
        std::int64_t got = 0;
        while (got < primeFrames) {
            const std::int64_t frames =
                m_decoder->read(prime.data() + got * m_format.channels, primeFrames - got, error);
            if (frames < 0)
                return Outcome::Failed;
            if (frames == 0)
                return Outcome::PastEnd; // the song ends before the stretch starts
            got += frames;
        }
        m_stretcher->prime(prime.data(), got);
    }
    m_position = startFrame;
    m_endFrame = endFrame;
    if (startFrame >= endFrame)
        return Outcome::PastEnd; // an empty stretch has nothing to hear either
    // The limit keeps audio after the stretch out of the block: a 500-frame stretch reads 500, not
    // 882.
    const std::int64_t frames =
        m_decoder->read(m_block.data(), std::min(m_blockFrames, endFrame - startFrame), error);
    if (frames < 0)
        return Outcome::Failed;
    if (frames == 0)
        return Outcome::PastEnd;
    // Earlier returns leave this at 0, so play() then skips its loop.
    m_preparedFrames = frames;
    return stop.stop_requested() ? Outcome::Stopped : Outcome::Done;
}

bool StretchSession::openOutput(QString *error)
{
    if (m_output)
        return true;
    m_output = m_kept.acquire(m_format, error);
    if (!m_output)
        return false;
    m_outputFormat = m_format;
    m_writtenFrames = 0;
    return true;
}

// Song time is not meant here but frames of the output: with 96000 written at 48000 Hz and a
// latency of 50000 us, 2400 are still queued and 93600 heard. A negative latency counts everything
// written as heard, and a latency longer than what was written gives 0.
std::int64_t StretchSession::heardFrames() const
{
    if (!m_output)
        return 0;
    const std::int64_t latencyUs = m_output->latencyUs();
    if (latencyUs < 0)
        return m_writtenFrames;
    const std::int64_t queuedFrames = latencyUs * m_outputFormat.sampleRate / 1'000'000;
    return std::max<std::int64_t>(0, m_writtenFrames - queuedFrames);
}

StretchSession::Outcome StretchSession::write(const std::int16_t *samples, std::int64_t frameCount,
                                              const BlockObserver &observeBlock, QString *error)
{
    if (!openOutput(error))
        return Outcome::Failed;
    // The observer sees a block before it is written, so it also gets one whose write then fails
    // or is interrupted.
    if (observeBlock)
        observeBlock(samples, frameCount);
    // Text left from an earlier call would make an interrupted write look like a failure below.
    error->clear();
    if (m_output->write(samples, frameCount, error)) {
        m_writtenFrames += frameCount;
        return Outcome::Done;
    }
    if (error->isEmpty())
        return Outcome::Stopped; // interrupted: a stop or a newer press
    m_kept.failed();             // a failed stream is dead: nothing is left to drain
    // With the pointer cleared, the next write() acquires a stream again.
    m_output = nullptr;
    return Outcome::Failed;
}

StretchSession::Outcome StretchSession::play(std::stop_token stop,
                                             const BlockObserver &observeBlock,
                                             std::int64_t *playedFrames, QString *error)
{
    *playedFrames = 0;
    std::int64_t frames = m_preparedFrames;
    // The prepared block is used up once; another play() needs another prepare().
    m_preparedFrames = 0;
    while (frames > 0) {
        if (stop.stop_requested())
            return Outcome::Stopped;
        if (m_stretcher) {
            const Outcome outcome = writeStretched(m_stretcher->process(m_block.data(), frames),
                                                   stop, observeBlock, playedFrames, error);
            if (outcome != Outcome::Done)
                return outcome;
        } else {
            if (const Outcome outcome = write(m_block.data(), frames, observeBlock, error);
                outcome != Outcome::Done)
                return outcome;
            *playedFrames += frames;
        }
        // m_position advances in song frames, while playedFrames counts frames written. At speed
        // 0.5 the second grows about twice as fast.
        m_position += frames;
        if (m_position >= m_endFrame || stop.stop_requested())
            break;
        // A read of 0 means the song ended before m_endFrame; the loop ends and the stretch still
        // counts as Done.
        frames = m_decoder->read(m_block.data(), std::min(m_blockFrames, m_endFrame - m_position),
                                 error);
        if (frames < 0)
            return Outcome::Failed;
    }
    if (m_stretcher && !stop.stop_requested()) {
        // The tail the engine still holds: without it the stretch's last word is cut.
        const Outcome outcome =
            writeStretched(m_stretcher->finish(), stop, observeBlock, playedFrames, error);
        // Dropped before the outcome is looked at, so a finished engine is not fed again even when
        // its tail could not be written.
        m_stretcher.reset();
        if (outcome != Outcome::Done)
            return outcome;
    }
    return stop.stop_requested() ? Outcome::Stopped : Outcome::Done;
}

StretchSession::Outcome StretchSession::writeStretched(std::span<const std::int16_t> samples,
                                                       std::stop_token stop,
                                                       const BlockObserver &observeBlock,
                                                       std::int64_t *playedFrames, QString *error)
{
    const int channels = m_format.channels;
    const auto totalFrames = std::int64_t(samples.size()) / channels;
    for (std::int64_t done = 0; done < totalFrames;) {
        if (stop.stop_requested())
            return Outcome::Stopped;
        // Slowed audio outgrows a block: 882 frames at speed 0.5 become about 1764. Cutting it up
        // keeps the stop check at block intervals.
        const std::int64_t frames = std::min(m_blockFrames, totalFrames - done);
        if (const Outcome outcome =
                write(samples.data() + done * channels, frames, observeBlock, error);
            outcome != Outcome::Done)
            return outcome;
        done += frames;
        *playedFrames += frames;
    }
    return Outcome::Done;
}

StretchSession::Outcome StretchSession::writeSilence(std::int64_t frameCount, std::stop_token stop,
                                                     const BlockObserver &observeBlock,
                                                     QString *error)
{
    if (frameCount <= 0)
        return Outcome::Done;
    // One block of zeros, sized by openSong(), serves a pause of any length: 2000 frames go out as
    // 882, 882 and 236.
    const std::vector<std::int16_t> silence(m_block.size(), 0);
    for (std::int64_t left = frameCount; left > 0;) {
        if (stop.stop_requested())
            return Outcome::Stopped;
        const std::int64_t frames = std::min(m_blockFrames, left);
        if (const Outcome outcome = write(silence.data(), frames, observeBlock, error);
            outcome != Outcome::Done)
            return outcome;
        left -= frames;
    }
    return stop.stop_requested() ? Outcome::Stopped : Outcome::Done;
}

StretchSession::Outcome StretchSession::writePcm(std::span<const std::int16_t> interleaved,
                                                 std::stop_token stop,
                                                 const BlockObserver &observeBlock, QString *error)
{
    // The samples must have the song's channel count. The division drops an incomplete last frame,
    // so 7 stereo samples give 3 frames.
    const std::int64_t channels = std::max(m_format.channels, 1);
    for (std::int64_t at = 0, total = std::int64_t(interleaved.size()) / channels; at < total;) {
        if (stop.stop_requested())
            return Outcome::Stopped;
        const std::int64_t frames = std::min(m_blockFrames, total - at);
        if (const Outcome outcome =
                write(interleaved.data() + at * channels, frames, observeBlock, error);
            outcome != Outcome::Done)
            return outcome;
        at += frames;
    }
    return stop.stop_requested() ? Outcome::Stopped : Outcome::Done;
}

bool StretchSession::drain(QString *error)
{
    if (!m_output)
        return true;
    error->clear();
    if (m_output->drain(error))
        return true;
    // An empty error means the wait was interrupted; the stream is then kept for further use.
    if (!error->isEmpty()) {
        m_kept.failed();
        m_output = nullptr;
    }
    return false;
}

void StretchSession::flush()
{
    QString error;
    // The error text is dropped on purpose: a failed flush only costs the stream, and the next
    // write() acquires one.
    if (m_output && !m_kept.flush(&error))
        m_output = nullptr;
}
