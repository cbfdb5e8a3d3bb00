// SPDX-License-Identifier: GPL-3.0-or-later
#include "mp3decoder.h"

#include <mpg123.h>

#include <QtGlobal>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

// Debian's libmpg123 header turns its large-file renaming off (MPG123_NO_LARGENAME) and the
// library's unsuffixed functions take the platform's off_t; offsets stay exact only while that
// is 64 bits wide, as on every 64-bit Linux.
static_assert(sizeof(off_t) == sizeof(std::int64_t), "libmpg123 offsets must be 64 bits");

// Bytes read from the file at a time: some thousands of MPEG frames, so that libmpg123's small
// reads cost a copy, not a system call.
static constexpr off_t kReadAheadBytes = 1024 * 1024;
// libmpg123's decoder delay: what it trims at the start besides the encoder's delay.
static constexpr std::int64_t kDecoderDelayFrames = 529;

static void initMpg123Once()
{
    // Needed by libmpg123 before 1.27 and not thread-safe there; harmless later.
    static std::once_flag once;
    std::call_once(once, [] { mpg123_init(); });
}

struct Mpg123HandleDeleter
{
    void operator()(mpg123_handle *handle) const { mpg123_delete(handle); }
};

static void decodeSilence(mpg123_handle *mh);
static std::int64_t firstBrokenFrame(int fd, const off_t *offsets, size_t count, off_t endBytes,
                                     const std::function<bool()> &stopped);

// One opened song file as libmpg123 reads it: the descriptor, our own read position (pread
// never moves the descriptor's), what went wrong below libmpg123 (which only hears "-1"), and
// the exact seeking built on libmpg123's.
// The instance's address is libmpg123's I/O handle, so it never moves.
// Thread: the thread that drives it; m_cancel may be set from any thread.
class Mp3SongStream
{
public:
    Mp3SongStream() = default;
    ~Mp3SongStream()
    {
        m_handle.reset(); // closes the stream before the descriptor it reads
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Mp3SongStream(const Mp3SongStream &) = delete;
    Mp3SongStream &operator=(const Mp3SongStream &) = delete;

    // Opens path, sets libmpg123 up for gapless decoding and reads as far as the first frame's
    // format. cancel may be null; backend may be empty.
    bool open(const QByteArray &path, const std::atomic<bool> *cancel, const QByteArray &backend,
              QString *error);
    // Takes over a frame index of this file (offsets of every step-th MPEG frame), where its
    // audio ends (0 = unknown) and how many of its first frames show no damage (-1 =
    // unknown; see undamagedThrough()).
    void useIndex(std::vector<off_t> offsets, off_t step, off_t audioEndBytes,
                  off_t undamagedFrames);

    mpg123_handle *handle() const { return m_handle.get(); }
    int fd() const { return m_fd; }
    int layer() const { return m_layer; } // the first frame's
    PcmFormat format() const { return m_format; }
    bool matches(const Mp3FrameIndex &index) const
    {
        return index.fileSize == m_sizeBytes && index.mtimeNs == m_mtimeNs &&
               index.device == m_device && index.inode == m_inode;
    }
    void stampIdentity(Mp3FrameIndex *index) const
    {
        index->fileSize = m_sizeBytes;
        index->mtimeNs = m_mtimeNs;
        index->device = m_device;
        index->inode = m_inode;
    }

    bool seek(std::int64_t frame, std::stop_token stop, QString *error);
    std::int64_t read(std::int16_t *dst, std::int64_t maxFrames, QString *error);

    // The sentence for a failed call: a fault of the file below libmpg123 first, else
    // decoderReason.
    QString failure(const QString &decoderReason) const;
    bool readFailed() const { return m_cancelled || m_stopped || m_changed || m_readErrno != 0; }
    // "what: libmpg123's reason."
    QString decoderReason(const char *what) const;

private:
    static mpg123_ssize_t readCallback(void *self, void *buffer, size_t bytes);
    static off_t seekCallback(void *self, off_t offset, int whence);
    mpg123_ssize_t readAt(void *buffer, size_t bytes);
    bool fillReadAhead(off_t at);
    void applyIndex();
    bool setUpDecoder(const QByteArray &backend, QString *error);
    bool startStream(QString *error);
    void primeDecoder();
    void findHeaderFrame();
    bool restart(long prerollFrames, QString *error);
    bool discard(std::int64_t frames, QString *error);
    bool seekRaw(std::int64_t rawFrame, QString *error);
    long planPrerollSilence(off_t firstFrame, long prerollFrames);
    void silencePrerollFrames(unsigned char *bytes, off_t at, size_t count) const;
    bool sameLayerThrough(off_t frame);
    bool undamagedThrough(off_t frame);
    // read() without the check that the last seek succeeded.
    std::int64_t decode(std::int16_t *dst, std::int64_t maxFrames, QString *error);

    int m_fd = -1;
    off_t m_positionBytes = 0;
    off_t m_sizeBytes = 0; // at open; the stream ends there even if the file grows
    // Where the audio ends at the latest (the index's bound, else m_sizeBytes): libmpg123
    // reads nothing past it.
    off_t m_endBytes = 0;
    std::int64_t m_mtimeNs = 0;
    std::uint64_t m_device = 0;
    std::uint64_t m_inode = 0;
    const std::atomic<bool> *m_cancel = nullptr;
    std::stop_token m_stop; // the running seek's; empty otherwise
    // Read-ahead: libmpg123 asks for a frame header and then a frame body, a few hundred bytes
    // each, so without it a scan of an hour-long file costs hundreds of thousands of syscalls.
    std::vector<char> m_readAhead;
    off_t m_readAheadStart = 0; // file offset of m_readAhead[0]
    // Once the first frame is found, a read-ahead block of nothing but zero bytes ends the
    // audio: MPEG frames never hold a run that long, and what a preallocated or partly
    // downloaded file leaves there would otherwise be searched byte by byte for a frame.
    bool m_zeroBlockEndsAudio = false;
    bool m_cancelled = false;
    bool m_stopped = false; // the running seek was stopped; cleared by the next seek
    bool m_changed = false; // the file ended before the size it had at open
    int m_readErrno = 0;

    std::unique_ptr<mpg123_handle, Mpg123HandleDeleter> m_handle;
    PcmFormat m_format;
    long m_defaultPrerollFrames = 0; // libmpg123's MPG123_PREFRAMES before we touch it
    // Seeks go through libmpg123 only where a matched preroll makes them exact (see seek());
    // everything else is decoded from the start.
    bool m_seekable = false;
    long m_ringPeriodFrames = 4;   // MPEG frames after which the synthesis ring is back in place
    off_t m_firstDecodedFrame = 0; // the first MPEG frame a decode from the start decodes
    // Frames of libmpg123's decode before our frame 0: a Fraunhofer VBRI header frame (which
    // libmpg123 decodes as silence) and the encoder delay it names.
    std::int64_t m_skipFrames = 0;
    // libmpg123 reported audio it cannot decode, or a frame of another rate or layer: the song
    // ends here. Cleared by a restart.
    bool m_ended = false;
    // The first frame's layer (1, 2 or 3). A frame of another layer ends the song: libmpg123
    // counts a seek's frames by the first frame's samples per frame, so past such a frame no
    // seek could land where a decode from the start has that sample.
    int m_layer = 0;
    // What libmpg123 decoded of its current frame and read() has not handed out yet: points into
    // libmpg123's buffer, valid until its next call. Emptied by a restart and a seek.
    const unsigned char *m_pendingAudio = nullptr;
    size_t m_pendingBytes = 0;
    // Frames from the start of libmpg123's frame index known to be of m_layer: all of an index
    // given at open (buildMp3FrameIndex() ends it at a change of layer), else those checked.
    off_t m_sameLayerFrames = 0;
    // Frames from the start of libmpg123's frame index checked to show no damage, and whether
    // the check met one that does (see undamagedThrough()).
    off_t m_undamagedFrames = 0;
    bool m_damageFound = false;
    // libmpg123's frame index lists every frame (given at open, or scanned for a seek): the
    // damage check then sees the frames after a seek's target too.
    bool m_indexComplete = false;
    // A seek was stopped or failed: nothing is read until a seek succeeds.
    bool m_positionLost = false;
    // Side info of the first preroll frames, as libmpg123 is to read it (see seek()).
    struct SilencedSideInfo
    {
        off_t offset; // file offset of the side info
        int bytes;    // its length
        int keptBits; // leading bits kept: main_data_begin and the private bits
    };
    std::vector<SilencedSideInfo> m_silenced; // emptied by a restart
    // libmpg123's frame index, kept across restarts (a restart empties libmpg123's own).
    std::vector<off_t> m_indexOffsets;
    off_t m_indexStep = 1;
    // Frames of libmpg123's gapless decode handed out (or dropped) since the last restart, when
    // that restart decoded from the start; -1 after a seek through libmpg123.
    std::int64_t m_framesFromStart = 0;
};

static QString systemReason(int errnoValue)
{
    QString reason = qt_error_string(errnoValue);
    while (reason.endsWith(QLatin1Char('.')))
        reason.chop(1);
    return reason;
}

bool Mp3SongStream::open(const QByteArray &path, const std::atomic<bool> *cancel,
                         const QByteArray &backend, QString *error)
{
    m_cancel = cancel;
    // O_NONBLOCK so that a FIFO in the song folder cannot block the open until some writer
    // turns up; regular files ignore it, and anything else is refused below.
    m_fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (m_fd < 0) {
        *error = QStringLiteral("Cannot open the song file: %1.").arg(systemReason(errno));
        return false;
    }
    struct stat status = {};
    if (::fstat(m_fd, &status) != 0) {
        *error = QStringLiteral("Cannot read the song file: %1.").arg(systemReason(errno));
        return false;
    }
    if (!S_ISREG(status.st_mode)) {
        *error = QStringLiteral("The song file is not a regular file.");
        return false;
    }
    m_sizeBytes = status.st_size;
    m_endBytes = m_sizeBytes;
    m_mtimeNs = std::int64_t(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
    m_device = status.st_dev;
    m_inode = status.st_ino;
    return setUpDecoder(backend, error);
}

bool Mp3SongStream::setUpDecoder(const QByteArray &backend, QString *error)
{
    initMpg123Once();
    int result = MPG123_OK;
    m_handle.reset(mpg123_new(backend.isEmpty() ? nullptr : backend.constData(), &result));
    if (!m_handle) {
        *error = QStringLiteral("The MP3 decoder cannot start: %1.")
                     .arg(QString::fromUtf8(mpg123_plain_strerror(result)));
        return false;
    }
    mpg123_handle *mh = m_handle.get();
    double unusedFloat = 0;
    // Gapless: positions count the samples of the trimmed stream. No FUZZY: seeks go through
    // libmpg123's frame index. No AUTO_RESAMPLE: the native rate or an error. The index grows
    // (negative size) instead of thinning out, so it keeps every frame of a long song. ID3v2
    // tags are skipped unparsed, so a big cover picture costs nothing.
    const bool configured =
        mpg123_param(mh, MPG123_ADD_FLAGS, MPG123_GAPLESS | MPG123_QUIET | MPG123_SKIP_ID3V2, 0) ==
            MPG123_OK &&
        mpg123_param(mh, MPG123_REMOVE_FLAGS, MPG123_FUZZY | MPG123_AUTO_RESAMPLE, 0) ==
            MPG123_OK &&
        mpg123_param(mh, MPG123_INDEX_SIZE, -1024, 0) == MPG123_OK &&
        mpg123_getparam(mh, MPG123_PREFRAMES, &m_defaultPrerollFrames, &unusedFloat) == MPG123_OK &&
        // Signed 16-bit only, at any native rate and channel count: libmpg123 then keeps the
        // file's own rate and channels, since it prefers those when they are allowed.
        mpg123_format_none(mh) == MPG123_OK &&
        mpg123_format2(mh, 0, MPG123_MONO | MPG123_STEREO, MPG123_ENC_SIGNED_16) == MPG123_OK &&
        mpg123_replace_reader_handle(mh, &Mp3SongStream::readCallback, &Mp3SongStream::seekCallback,
                                     nullptr) == MPG123_OK;
    if (!configured) {
        *error = QStringLiteral("The MP3 decoder cannot start: %1.")
                     .arg(QString::fromUtf8(mpg123_strerror(mh)));
        return false;
    }
    if (!startStream(error))
        return false;
    mpg123_frameinfo2 info = {};
    if (mpg123_info2(mh, &info) != MPG123_OK) {
        *error = failure(QStringLiteral("The song file holds no MP3 audio."));
        return false;
    }
    // mpg123_tellframe() on a fresh stream names the frame where the gapless stream starts; a
    // decode from the start begins there.
    m_firstDecodedFrame = mpg123_tellframe(mh);
    findHeaderFrame();
    // See seek(): MPEG-1 frames move the synthesis ring 36 slots of 16, MPEG-2/2.5 frames 18.
    m_ringPeriodFrames = info.version == MPG123_1_0 ? 4 : 8;
    m_seekable = info.layer == 3 && m_firstDecodedFrame >= 0;
    m_layer = info.layer;
    return m_skipFrames == 0 || discard(m_skipFrames, error);
}

// A Fraunhofer encoder puts a VBRI header (frame count, table of contents, its encoder delay)
// into a first frame of silence, 32 bytes after the frame header. libmpg123 takes that frame
// for audio, so it is skipped here, with the delay when it names one (trimmed together with
// libmpg123's decoder delay, as for a LAME tag).
void Mp3SongStream::findHeaderFrame()
{
    m_skipFrames = 0;
    unsigned long header = 0;
    unsigned char *body = nullptr;
    size_t bodyBytes = 0;
    if (mpg123_framedata(m_handle.get(), &header, &body, &bodyBytes) != MPG123_OK || !body ||
        bodyBytes < 32 + 8 || std::memcmp(body + 32, "VBRI", 4) != 0)
        return;
    const std::int64_t delayFrames = (std::int64_t(body[32 + 6]) << 8) | body[32 + 7];
    mpg123_frameinfo2 info = {};
    mpg123_info2(m_handle.get(), &info);
    const std::int64_t frameSamples = info.version == MPG123_1_0 ? 1152 : 576;
    m_skipFrames = frameSamples + (delayFrames > 0 ? delayFrames + kDecoderDelayFrames : 0);
}

// Decodes a few silent frames through the handle before a stream is opened on it. libmpg123
// allocates its layer III work buffers without clearing them, and an open does not clear
// them either; a valid frame writes them before it reads them, but a damaged one (a side info
// that libmpg123 decodes in part) reads some first, so its sound came from heap memory
// never written (after mpg123_new) or from whatever the handle decoded before: another
// sound in each decode, from the start or after a seek alike. Decoded silence leaves them in
// one state for every open. Sound of undamaged frames does not change: what they read, they
// wrote first (or the open resets).
void Mp3SongStream::primeDecoder()
{
    mpg123_handle *mh = m_handle.get();
    decodeSilence(mh);
    if (m_format.sampleRate != 0) {
        mpg123_format_none(mh);
        mpg123_format(mh, m_format.sampleRate, m_format.channels == 1 ? MPG123_MONO : MPG123_STEREO,
                      MPG123_ENC_SIGNED_16);
    }
}

// primeDecoder()'s silence, on any handle: afterwards it allows any format of signed 16-bit.
static void decodeSilence(mpg123_handle *mh)
{
    // Four MPEG-1 layer III frames, 128 kbit/s at 44.1 kHz, joint stereo (417 bytes), with
    // zero side info: no audio data, every granule silent.
    static const std::vector<unsigned char> silence = [] {
        std::vector<unsigned char> frames;
        for (int i = 0; i < 4; ++i) {
            const unsigned char header[] = {0xff, 0xfb, 0x90, 0x64};
            frames.insert(frames.end(), std::begin(header), std::end(header));
            frames.insert(frames.end(), 417 - sizeof header, 0);
        }
        return frames;
    }();
    // Any rate and channel count for the silence.
    mpg123_format_none(mh);
    mpg123_format2(mh, 0, MPG123_MONO | MPG123_STEREO, MPG123_ENC_SIGNED_16);
    if (mpg123_open_feed(mh) == MPG123_OK &&
        mpg123_feed(mh, silence.data(), silence.size()) == MPG123_OK) {
        off_t frameNumber = 0;
        unsigned char *audio = nullptr;
        size_t audioBytes = 0;
        int result = MPG123_OK;
        do
            result = mpg123_decode_frame(mh, &frameNumber, &audio, &audioBytes);
        while (result == MPG123_OK || result == MPG123_NEW_FORMAT);
    }
    mpg123_close(mh);
}

// (Re)opens the stream on libmpg123's side: afterwards the decoder is in the state of a fresh
// open, and the first read gives frame 0 of the gapless stream.
bool Mp3SongStream::startStream(QString *error)
{
    mpg123_handle *mh = m_handle.get();
    primeDecoder();
    m_zeroBlockEndsAudio = false; // an ID3v2 tag's padding comes before the first frame
    m_ended = false;
    m_silenced.clear();
    m_pendingBytes = 0;
    if (mpg123_open_handle(mh, this) != MPG123_OK) {
        *error = failure(QStringLiteral("The song file holds no MP3 audio."));
        return false;
    }
    long rate = 0;
    int channels = 0;
    int encoding = 0;
    if (mpg123_getformat(mh, &rate, &channels, &encoding) != MPG123_OK || rate <= 0) {
        *error = failure(QStringLiteral("The song file holds no MP3 audio."));
        return false;
    }
    mpg123_frameinfo2 info = {};
    const bool native = mpg123_info2(mh, &info) == MPG123_OK && info.rate == rate &&
                        (info.mode == MPG123_M_MONO) == (channels == 1);
    if (encoding != MPG123_ENC_SIGNED_16 || (channels != 1 && channels != 2) || !native) {
        *error = QStringLiteral("The MP3 decoder cannot give this song's sound unchanged.");
        return false;
    }
    const PcmFormat format{int(rate), channels};
    if (m_format.sampleRate != 0 && format != m_format) {
        *error = QStringLiteral("The song file changed while it was read.");
        return false;
    }
    if (m_format.sampleRate == 0) {
        // From here on libmpg123 may give this one format only: a frame with the other
        // channel count is mixed down or spread to it, one with another rate cannot be given
        // (read() ends the song there). Taking effect at the next frame, this leaves the
        // first frame's format as it is.
        if (mpg123_format_none(mh) != MPG123_OK ||
            mpg123_format(mh, rate, channels == 1 ? MPG123_MONO : MPG123_STEREO,
                          MPG123_ENC_SIGNED_16) != MPG123_OK) {
            *error = decoderReason("The MP3 decoder cannot start");
            return false;
        }
    }
    m_format = format;
    m_framesFromStart = 0;
    m_zeroBlockEndsAudio = true;
    // Set once the first frame is parsed, so that nothing in opening the stream resets it.
    applyIndex();
    return true;
}

void Mp3SongStream::useIndex(std::vector<off_t> offsets, off_t step, off_t audioEndBytes,
                             off_t undamagedFrames)
{
    m_indexOffsets = std::move(offsets);
    m_indexStep = step;
    if (step == 1) {
        m_sameLayerFrames = off_t(m_indexOffsets.size());
        m_indexComplete = audioEndBytes > 0;
        if (undamagedFrames >= 0) {
            m_undamagedFrames = std::min(undamagedFrames, m_sameLayerFrames);
            m_damageFound = m_undamagedFrames < m_sameLayerFrames;
        }
    }
    if (audioEndBytes > 0)
        m_endBytes = std::min(m_sizeBytes, audioEndBytes);
    applyIndex();
}

// Should libmpg123 refuse the index, seeking still works, only by reading forward.
void Mp3SongStream::applyIndex()
{
    if (!m_indexOffsets.empty())
        mpg123_set_index(m_handle.get(), m_indexOffsets.data(), m_indexStep, m_indexOffsets.size());
}

bool Mp3SongStream::restart(long prerollFrames, QString *error)
{
    mpg123_handle *mh = m_handle.get();
    // Keep what libmpg123 learnt about frame positions since the last restart.
    off_t *offsets = nullptr;
    off_t step = 0;
    size_t fill = 0;
    if (mpg123_index(mh, &offsets, &step, &fill) == MPG123_OK && step >= 1 &&
        fill * size_t(step) > m_indexOffsets.size() * size_t(m_indexStep)) {
        m_indexOffsets.assign(offsets, offsets + fill);
        m_indexStep = step;
    }
    // The preroll also decides which early frames a fresh open decodes; set it first.
    if (mpg123_param(mh, MPG123_PREFRAMES, prerollFrames, 0) != MPG123_OK) {
        *error = decoderReason("Cannot seek in the MP3 audio");
        return false;
    }
    return startStream(error);
}

// Decodes and drops frames from the current position.
bool Mp3SongStream::discard(std::int64_t frames, QString *error)
{
    std::int16_t block[4096];
    const std::int64_t blockFrames = std::int64_t(std::size(block)) / m_format.channels;
    while (frames > 0) {
        if (m_stop.stop_requested()) {
            m_stopped = true;
            *error = failure(QString());
            return false;
        }
        const std::int64_t n = decode(block, std::min(frames, blockFrames), error);
        if (n < 0)
            return false;
        if (n == 0)
            return true; // past the end: the next read() gives 0
        frames -= n;
    }
    return true;
}

// Why a seek is more than mpg123_seek(): libmpg123's seek lands on the right sample, but the
// samples after it equal those of a decode from the start only if the decoder state matches.
// Two parts of that state are not restored by a seek:
// - The bit reservoir: a frame's audio data may start up to 511 bytes back. The frames
//   decoded before the target (the preroll, MPG123_PREFRAMES, default 4) must hold them; at
//   32 kbps that takes about 9 frames, and the default left 4 of 10 seeks wrong by whole
//   waveforms. So the preroll here is at least kMinPrerollFrames.
// - The position of the synthesis filter's 16-slot ring buffer (it moves one slot per 32
//   output samples and a seek leaves it where it was). It sets the order of the filter's
//   floating-point sums, so another position rounds a few samples a step differently. An
//   MPEG-1 frame moves it 36 slots, so its position repeats every 4 frames; an MPEG-2/2.5
//   frame (one granule) moves it 18, every 8 frames. After a fresh open it is where a decode
//   from the start has it when the preroll frames number the same, modulo that period, as
//   the frames before the target.
//   A decode from the start begins at the frame where the gapless stream starts (past frame
//   0 when an encoder delay, with libmpg123's, outlasts a frame: any LAME tag at 576 samples
//   a frame), so the frames counted are those from there to the target.
// Each seek therefore restarts the stream and picks such a preroll. A third part is the start
// of that preroll: see planPrerollSilence() and kSettleFrames. A frame libmpg123 cannot
// decode moves the ring less than a whole frame: a seek in a song the frame index found one in
// decodes from the start (see firstBrokenFrame()). With these, every seek is exact on every
// back-end of libmpg123 in tests (MPEG-1, 2 and 2.5, mono and stereo, CBR and VBR).
static constexpr long kMinPrerollFrames = 12;
// Frames of a preroll decoded in full after those planPrerollSilence() silences. The first of
// them lacks the overlap of the frame before and fills the synthesis filter's window with
// that: only from the second on is the sound the decode from the start's; one more to spare.
// At low bit rates the silenced frames alone outnumber kMinPrerollFrames (MPEG-2 at 8 kbit/s
// and 24 kHz holds 11 bytes of audio data a frame, its 255-byte reservoir 24 frames), so the
// preroll grows by whole ring periods until these fit.
static constexpr long kSettleFrames = 3;
// The most frames a preroll grows to: the longest reservoir of the smallest frames, settled.
static constexpr long kMaxPrerollFrames = 48;

bool Mp3SongStream::seek(std::int64_t frame, std::stop_token stop, QString *error)
{
    frame = std::max<std::int64_t>(frame, 0);
    m_stopped = false;
    if (readFailed()) {
        *error = failure(QString());
        return false;
    }
    m_stop = std::move(stop);
    m_positionLost = true;
    const bool done = seekRaw(frame + m_skipFrames, error);
    m_stop = {};
    if (!done) {
        // A stopped or failed seek leaves libmpg123 anywhere: the next one starts afresh.
        m_framesFromStart = -1;
        return false;
    }
    m_positionLost = false;
    return true;
}

bool Mp3SongStream::seekRaw(std::int64_t rawFrame, QString *error)
{
    if (m_seekable) {
        // First a seek only to learn which MPEG frame holds the target, on a stream in the
        // state of a fresh open: where an earlier read left libmpg123 at the end of damaged
        // audio, its seek back can keep the frame it stopped at, and the preroll planned from
        // that frame would not match a decode from the start.
        mpg123_handle *mh = m_handle.get();
        if (!restart(m_defaultPrerollFrames, error))
            return false;
        if (!m_indexComplete) {
            // Damage after the target also makes a seek inexact (see undamagedThrough()), so
            // every frame is listed once: a scan of the headers, kept across restarts.
            if (mpg123_scan(mh) != MPG123_OK) {
                if (readFailed()) {
                    *error = failure(QString());
                    return false;
                }
                m_damageFound = true; // audio libmpg123 cannot scan
            }
            // Frames libmpg123 fails on (see firstBrokenFrame()) show only in a decode of the
            // song, which costs a second and more for an hour: that is left to the frame index,
            // built in the background at selection. Until it is given, such a frame is taken
            // for sound, so a seek in a song that holds one can be a few samples off.
            m_indexComplete = true;
            if (!restart(m_defaultPrerollFrames, error))
                return false;
        }
        if (mpg123_seek(mh, off_t(rawFrame), SEEK_SET) >= 0 && !readFailed() &&
            sameLayerThrough(mpg123_tellframe(mh)) && undamagedThrough(mpg123_tellframe(mh))) {
            const off_t targetFrame = mpg123_tellframe(mh); // the MPEG frame holding the sample
            const long period = m_ringPeriodFrames;
            long preroll =
                kMinPrerollFrames +
                long(((targetFrame - m_firstDecodedFrame - kMinPrerollFrames) % period + period) %
                     period);
            long silenced =
                targetFrame > preroll ? planPrerollSilence(targetFrame - preroll, preroll) : -1;
            while (silenced >= 0 && preroll - silenced < kSettleFrames &&
                   preroll + period <= kMaxPrerollFrames && targetFrame > preroll + period) {
                preroll += period;
                silenced = planPrerollSilence(targetFrame - preroll, preroll);
            }
            // A target within the first frames: the preroll would start at frame 0 anyway.
            if (targetFrame > preroll) {
                if (silenced < 0 || preroll - silenced < kSettleFrames) {
                    // Frames that cannot be made safe (a side info under a checksum) or too
                    // few left to settle: decoded from the start instead, as a fresh open does.
                    return restart(m_defaultPrerollFrames, error) && discard(rawFrame, error);
                }
                if (!restart(preroll, error))
                    return false;
                planPrerollSilence(targetFrame - preroll, preroll); // a restart forgets the plan
                if (mpg123_seek(mh, off_t(rawFrame), SEEK_SET) >= 0 && !readFailed()) {
                    m_pendingBytes = 0;
                    m_framesFromStart = -1;
                    return true;
                }
            }
        }
        if (readFailed()) {
            *error = failure(QString());
            return false;
        }
        // Also decoded from the start: a seek libmpg123 cannot make, as past a frame of
        // another rate, one past a frame of another layer (the song ends at either), or one
        // past damaged frames.
        m_framesFromStart = -1;
    }
    if (m_framesFromStart < 0 || rawFrame < m_framesFromStart || m_ended) {
        if (!restart(m_defaultPrerollFrames, error))
            return false;
    }
    return discard(rawFrame - m_framesFromStart, error);
}

// The first of the frames at offsets[from, count) whose header does not name layer (1, 2 or 3),
// count if none: the layer bits of each header, read in blocks. A header that cannot be read
// (the file was cut) counts as another layer: nothing from there on is known audio.
static size_t firstFrameOfAnotherLayer(int fd, const off_t *offsets, size_t from, size_t count,
                                       int layer)
{
    std::vector<unsigned char> block(64 * 1024);
    off_t blockStart = 0;
    off_t blockEnd = 0; // what the block holds: [blockStart, blockEnd)
    for (size_t i = from; i < count; ++i) {
        const off_t at = offsets[i] + 1; // the header's second byte holds the layer
        if (at < blockStart || at >= blockEnd) {
            const ssize_t n = ::pread(fd, block.data(), block.size(), at);
            if (n <= 0)
                return i;
            blockStart = at;
            blockEnd = at + off_t(n);
        }
        if (4 - ((block[size_t(at - blockStart)] >> 1) & 3) != layer)
            return i;
    }
    return count;
}

// True when the frames from the first through frame have the first frame's layer, as far as
// libmpg123's frame index lists them (the headers not checked before are read). A seek lists
// the frames it passes only up to a few before its target, the preroll it decodes next: up to
// kUnlistedSeekFrames of those are taken on trust; the decode after the seek still ends the
// song at a frame of another layer.
static constexpr off_t kUnlistedSeekFrames = 16;

bool Mp3SongStream::sameLayerThrough(off_t frame)
{
    off_t *offsets = nullptr;
    off_t step = 0;
    size_t fill = 0;
    if (frame < 0 || mpg123_index(m_handle.get(), &offsets, &step, &fill) != MPG123_OK ||
        step != 1 || fill == 0 || off_t(fill) + kUnlistedSeekFrames <= frame)
        return false;
    const off_t listed = std::min(frame, off_t(fill) - 1); // the last frame to check
    if (m_sameLayerFrames <= listed)
        m_sameLayerFrames = off_t(firstFrameOfAnotherLayer(m_fd, offsets, size_t(m_sameLayerFrames),
                                                           size_t(listed) + 1, m_layer));
    return m_sameLayerFrames > listed;
}

// The length in bytes of the layer III frame whose header's bytes 1 and 2 are given, 0 if
// they name none (another layer, a free-format or reserved bit rate, a reserved rate).
static off_t layer3FrameBytes(unsigned char byte1, unsigned char byte2)
{
    static constexpr int kMpeg1Kbps[16] = {0,   32,  40,  48,  56,  64,  80,  96,
                                           112, 128, 160, 192, 224, 256, 320, 0};
    static constexpr int kMpeg2Kbps[16] = {0,  8,  16, 24,  32,  40,  48,  56,
                                           64, 80, 96, 112, 128, 144, 160, 0};
    static constexpr int kMpeg1Rates[4] = {44100, 48000, 32000, 0};
    const int version = (byte1 >> 3) & 3; // 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5, 1 reserved
    const int rateIndex = (byte2 >> 2) & 3;
    if (((byte1 >> 1) & 3) != 1 || version == 1 || rateIndex == 3)
        return 0;
    const int kbps = version == 3 ? kMpeg1Kbps[byte2 >> 4] : kMpeg2Kbps[byte2 >> 4];
    const int rate = kMpeg1Rates[rateIndex] >> (version == 3 ? 0 : version == 2 ? 1 : 2);
    const int padding = (byte2 >> 1) & 1;
    return kbps == 0 ? 0 : off_t((version == 3 ? 144000 : 72000) * kbps / rate + padding);
}

// What a layer III frame's first bytes tell of it: where it ends and where its audio data
// begins.
struct Layer3FrameStart
{
    off_t frameBytes = 0;   // 0 when the header names no length
    int dataBegin = 0;      // main_data_begin: bytes back into the frames before it
    off_t ownDataBytes = 0; // audio data bytes in the frame itself
};

static Layer3FrameStart layer3FrameStart(const unsigned char *bytes)
{
    Layer3FrameStart start;
    start.frameBytes = layer3FrameBytes(bytes[1], bytes[2]);
    const bool mpeg1 = ((bytes[1] >> 3) & 3) == 3;
    const bool mono = (bytes[3] >> 6) == 3;
    const int crcBytes = (bytes[1] & 1) == 0 ? 2 : 0;
    const unsigned char *sideInfo = bytes + 4 + crcBytes;
    start.dataBegin = mpeg1 ? (sideInfo[0] << 1) | (sideInfo[1] >> 7) : sideInfo[0];
    const int sideInfoBytes = mpeg1 ? (mono ? 17 : 32) : (mono ? 9 : 17);
    start.ownDataBytes = start.frameBytes - 4 - crcBytes - sideInfoBytes;
    return start;
}

// The first of the layer III frames at offsets[from, count) that shows damage, count if none:
// junk between it and the frame before (it does not start where that one ends), or audio
// data that begins further back than the frame before reaches (more than that frame's own
// data and the reservoir it had; for the first frame, any), so that libmpg123 reads whatever
// its buffer held before.
// The first bytes of each frame are read in blocks; one that cannot be read, or a header that
// names no length, counts as damage.
static size_t firstDamagedFrame(int fd, const off_t *offsets, size_t from, size_t count)
{
    std::vector<unsigned char> block(64 * 1024);
    off_t blockStart = 0;
    off_t blockEnd = 0; // what the block holds: [blockStart, blockEnd)
    // The frame header, a checksum and the first side info bytes.
    constexpr off_t kStartBytes = 4 + 2 + 2;
    const auto startAt = [&](off_t at, Layer3FrameStart *start) {
        if (at < blockStart || at + kStartBytes > blockEnd) {
            const ssize_t n = ::pread(fd, block.data(), block.size(), at);
            if (n < kStartBytes)
                return false;
            blockStart = at;
            blockEnd = at + off_t(n);
        }
        *start = layer3FrameStart(block.data() + (at - blockStart));
        return true;
    };
    Layer3FrameStart previous;
    // The first frame has no frames before it: audio data that begins before it is not there.
    if (from == 0 && count > 0 && (!startAt(offsets[0], &previous) || previous.dataBegin > 0))
        return 0;
    for (size_t i = std::max<size_t>(from, 1); i < count; ++i) {
        Layer3FrameStart current;
        if ((i == std::max<size_t>(from, 1) && !startAt(offsets[i - 1], &previous)) ||
            !startAt(offsets[i], &current))
            return i;
        if (previous.frameBytes == 0 || offsets[i - 1] + previous.frameBytes != offsets[i] ||
            current.dataBegin > previous.dataBegin + previous.ownDataBytes)
            return i;
        previous = current;
    }
    return count;
}

// Whether granule (0 or 1) of the layer III frame whose first bytes are given is silent by
// its side info alone, in every channel: no audio data, no scale factors, no Huffman pairs,
// a long block. libmpg123 cannot fail on such a granule (it reads no bit of it), and its
// sound is silence once the frames before have faded.
static int sideInfoBytes(const unsigned char *header)
{
    const bool mpeg1 = ((header[1] >> 3) & 3) == 3;
    const bool mono = (header[3] >> 6) == 3;
    return mpeg1 ? (mono ? 17 : 32) : (mono ? 9 : 17);
}

static bool silentBySideInfo(const unsigned char *bytes, int granule)
{
    const bool mpeg1 = ((bytes[1] >> 3) & 3) == 3;
    const int channels = (bytes[3] >> 6) == 3 ? 1 : 2;
    const unsigned char *sideInfo = bytes + 4 + ((bytes[1] & 1) == 0 ? 2 : 0);
    const auto field = [sideInfo](int firstBit, int bits) {
        int value = 0;
        for (int bit = firstBit; bit < firstBit + bits; ++bit)
            value = (value << 1) | ((sideInfo[bit / 8] >> (7 - bit % 8)) & 1);
        return value;
    };
    // main_data_begin, the private bits and (MPEG-1) each channel's scfsi come first; then per
    // granule and channel part2_3_length (12 bits), big_values (9), global_gain (8),
    // scalefac_compress (4, MPEG-2/2.5: 9), the window switching flag, 22 bits of table and
    // region choices, and 3 (MPEG-2/2.5: 2) more flags.
    const int scalefacBits = mpeg1 ? 4 : 9;
    const int channelBits = 12 + 9 + 8 + scalefacBits + 1 + 22 + (mpeg1 ? 3 : 2);
    int bit = (mpeg1 ? 9 + (channels == 1 ? 5 : 3) + 4 * channels : 8 + channels) +
              granule * channels * channelBits;
    for (int channel = 0; channel < channels; ++channel, bit += channelBits) {
        if (field(bit, 12) != 0 || field(bit + 12, 9) != 0 || field(bit + 29, scalefacBits) != 0 ||
            field(bit + 29 + scalefacBits, 1) != 0)
            return false;
    }
    return true;
}

// The first of the layer III frames at offsets[0, count) (every frame of fd up to endBytes)
// that libmpg123 may fail to decode, count if none; -1 when stopped() said so. libmpg123 gives
// silence for a granule it cannot decode (a side info it refuses, Huffman data that runs past
// the granule's length) and skips its synthesis filter for it, which puts the filter's ring
// (see seek()) 18 slots behind where a preroll, which counts every frame, puts it: after such
// a frame no seek sounds as the decode from the start does, to the rounding of some samples.
// Its header and side info cannot tell: the frames are decoded here to float samples (so that
// no quiet granule rounds to silence) without the gapless trim, and a granule that comes out
// silent is taken for one libmpg123 failed on unless its side info holds nothing to decode.
// Thread: any; blocking (a decode of the whole song).
static std::int64_t firstBrokenFrame(int fd, const off_t *offsets, size_t count, off_t endBytes,
                                     const std::function<bool()> &stopped)
{
    if (count == 0)
        return 0;
    std::unique_ptr<mpg123_handle, Mpg123HandleDeleter> handle(mpg123_new(nullptr, nullptr));
    mpg123_handle *mh = handle.get();
    if (!mh)
        return 0; // nothing known: as damage from the first frame
    // In one state for every decode, as the player's own handle (see primeDecoder()).
    decodeSilence(mh);
    if (mpg123_param(mh, MPG123_ADD_FLAGS, MPG123_QUIET, 0) != MPG123_OK ||
        mpg123_param(mh, MPG123_REMOVE_FLAGS, MPG123_GAPLESS | MPG123_FUZZY | MPG123_AUTO_RESAMPLE,
                     0) != MPG123_OK ||
        mpg123_format_none(mh) != MPG123_OK ||
        mpg123_format2(mh, 0, MPG123_MONO | MPG123_STEREO, MPG123_ENC_FLOAT_32) != MPG123_OK ||
        mpg123_open_feed(mh) != MPG123_OK)
        return 0;
    std::vector<unsigned char> block(64 * 1024);
    const off_t start = offsets[0];
    off_t fed = start; // the next byte to feed
    long rate = 0;
    int channels = 0;
    for (;;) {
        if (stopped && stopped())
            return -1;
        off_t frameNumber = 0;
        unsigned char *audio = nullptr;
        size_t audioBytes = 0;
        const int result = mpg123_decode_frame(mh, &frameNumber, &audio, &audioBytes);
        if (result == MPG123_NEED_MORE) {
            const ssize_t n =
                fed < endBytes
                    ? ::pread(fd, block.data(),
                              size_t(std::min<off_t>(off_t(block.size()), endBytes - fed)), fed)
                    : 0;
            if (n <= 0 || mpg123_feed(mh, block.data(), size_t(n)) != MPG123_OK)
                return off_t(count); // the end of the audio, or of what can be read of it
            fed += n;
            continue;
        }
        if (result == MPG123_NEW_FORMAT) {
            long newRate = 0;
            int encoding = 0;
            mpg123_getformat(mh, &newRate, &channels, &encoding);
            if (rate != 0 && newRate != rate)
                return off_t(count); // the song ends at a change of rate
            rate = newRate;
            continue;
        }
        mpg123_frameinfo2 info = {};
        if (result != MPG123_OK || mpg123_info2(mh, &info) != MPG123_OK || info.layer != 3 ||
            channels < 1)
            return off_t(count); // the song ends here: what follows is never heard
        const off_t at = start + mpg123_framepos(mh);
        const size_t frame = size_t(std::lower_bound(offsets, offsets + count, at) - offsets);
        if (frame >= count || offsets[frame] != at)
            return frame >= count ? off_t(count) : off_t(frame); // not a frame of the index
        const int granules = info.version == MPG123_1_0 ? 2 : 1;
        const size_t granuleBytes = size_t(576 * channels) * sizeof(float);
        if (!audio || audioBytes != granuleBytes * size_t(granules))
            return off_t(frame);
        for (int granule = 0; granule < granules; ++granule) {
            const auto *samples = reinterpret_cast<const float *>(audio + granuleBytes * granule);
            if (std::any_of(samples, samples + 576 * channels, [](float v) { return v != 0; }))
                continue;
            // The header, a checksum and the longest side info; a last frame may be shorter.
            unsigned char head[4 + 2 + 32] = {};
            const ssize_t n = ::pread(fd, head, sizeof head, at);
            if (n < 4 || n < 4 + ((head[1] & 1) == 0 ? 2 : 0) + sideInfoBytes(head) ||
                !silentBySideInfo(head, granule))
                return off_t(frame);
        }
    }
}

// True when the frames libmpg123's frame index lists show no damage (see
// firstDamagedFrame()), those after frame too. What a decode from the start gives past damage
// depends on all it decoded before: a frame whose data begins before the reservoir reads
// bytes left in libmpg123's buffer by earlier frames (so after any seek, even one to an
// earlier frame, it gives other sound), and a broken frame (which junk between frames often
// comes with) may fail to decode in part, which skips the synthesis filter for it and moves
// the filter's ring (see seek()) away from where a preroll puts it; a preroll frame silenced
// by planPrerollSilence() would run the filter where that decode did not. A broken frame
// without junk around it shows only in a decode: firstBrokenFrame() finds it (as the index is
// built; a seek before the index is given takes it for sound), and it counts as damage here. So a
// seek in a file with damage decodes from the start.
bool Mp3SongStream::undamagedThrough(off_t frame)
{
    off_t *offsets = nullptr;
    off_t step = 0;
    size_t fill = 0;
    if (frame < 0 || mpg123_index(m_handle.get(), &offsets, &step, &fill) != MPG123_OK ||
        step != 1 || fill == 0)
        return false;
    if (m_undamagedFrames < off_t(fill) && !m_damageFound) {
        const size_t end = firstDamagedFrame(m_fd, offsets, size_t(m_undamagedFrames), fill);
        m_damageFound = end < fill;
        m_undamagedFrames = off_t(end);
    }
    return !m_damageFound && frame < off_t(fill) + kUnlistedSeekFrames;
}

// Frames at the start of a preroll whose audio data would start before the preroll (in the
// bit reservoir of frames not read) are decoded from whatever libmpg123's buffer held before:
// now and then such a frame fails to decode and skips the synthesis filter, which puts the
// filter's ring a frame off for good. So their side info is read as that of a silent frame
// that takes no audio data (only where its data starts is kept, for the reservoir). The frame
// index says where the frames lie. Returns how many frames are silenced (prerollFrames when
// even the last still reaches before the preroll); -1 when the index does not list every
// frame, or a frame that needs it cannot be changed (its side info is under a checksum).
long Mp3SongStream::planPrerollSilence(off_t firstFrame, long prerollFrames)
{
    m_silenced.clear();
    if (m_indexStep != 1)
        return -1;
    std::int64_t reservoirBytes = 0; // audio data of the preroll frames read so far
    for (off_t frame = firstFrame; frame < firstFrame + prerollFrames; ++frame) {
        if (frame >= off_t(m_indexOffsets.size()))
            return long(m_silenced.size()); // past the last frame: nothing more is decoded
        const off_t offset = m_indexOffsets[size_t(frame)];
        // The last frame's length does not matter: nothing after it reads its reservoir.
        const off_t frameBytes = frame + 1 < off_t(m_indexOffsets.size())
                                     ? m_indexOffsets[size_t(frame) + 1] - offset
                                     : 0;
        // The frame header, its checksum if it has one, and the first side info bytes.
        unsigned char head[8];
        if (::pread(m_fd, head, sizeof head, offset) != ssize_t(sizeof head) || head[0] != 0xff ||
            (head[1] & 0xe0) != 0xe0 || ((head[1] >> 1) & 3) != 1)
            return -1; // not a layer III frame header
        const bool mpeg1 = ((head[1] >> 3) & 3) == 3;
        const bool mono = (head[3] >> 6) == 3;
        const bool crc = (head[1] & 1) == 0;
        const int sideInfoBytes = mpeg1 ? (mono ? 17 : 32) : (mono ? 9 : 17);
        const int keptBits = mpeg1 ? (mono ? 14 : 12) : (mono ? 9 : 10);
        const off_t sideInfo = offset + 4 + (crc ? 2 : 0);
        const unsigned char *first = head + (sideInfo - offset);
        const int dataBegin = mpeg1 ? (first[0] << 1) | (first[1] >> 7) : first[0];
        if (dataBegin <= reservoirBytes)
            return long(m_silenced.size()); // this frame and all after it find their data
        if (crc)
            return -1; // a changed side info would fail its check
        m_silenced.push_back({sideInfo, sideInfoBytes, keptBits});
        reservoirBytes += frameBytes - (sideInfo - offset) - sideInfoBytes;
    }
    return prerollFrames;
}

void Mp3SongStream::silencePrerollFrames(unsigned char *bytes, off_t at, size_t count) const
{
    for (const SilencedSideInfo &side : m_silenced) {
        const off_t from = std::max(at, side.offset);
        const off_t to = std::min(at + off_t(count), side.offset + side.bytes);
        for (off_t position = from; position < to; ++position) {
            const int bit = int(position - side.offset) * 8; // first bit of this byte
            const int kept = std::clamp(side.keptBits - bit, 0, 8);
            bytes[position - at] &= static_cast<unsigned char>(0xff00 >> kept);
        }
    }
}

std::int64_t Mp3SongStream::read(std::int16_t *dst, std::int64_t maxFrames, QString *error)
{
    if (m_positionLost && !readFailed()) {
        *error = QStringLiteral("The seek was stopped.");
        return -1;
    }
    return decode(dst, maxFrames, error);
}

std::int64_t Mp3SongStream::decode(std::int16_t *dst, std::int64_t maxFrames, QString *error)
{
    if (readFailed()) {
        *error = failure(QString());
        return -1;
    }
    if (maxFrames <= 0 || m_ended)
        return 0;
    mpg123_handle *mh = m_handle.get();
    const size_t frameBytes = size_t(m_format.channels) * sizeof(std::int16_t);
    const size_t wantedBytes = size_t(maxFrames) * frameBytes;
    auto *out = reinterpret_cast<unsigned char *>(dst);
    size_t doneBytes = 0;
    // Frame by frame, so that each frame's layer is seen before its sound is handed out.
    while (doneBytes < wantedBytes) {
        if (m_pendingBytes > 0) {
            const size_t n = std::min(m_pendingBytes, wantedBytes - doneBytes);
            std::memcpy(out + doneBytes, m_pendingAudio, n);
            m_pendingAudio += n;
            m_pendingBytes -= n;
            doneBytes += n;
            continue;
        }
        off_t frameNumber = 0;
        unsigned char *audio = nullptr;
        size_t audioBytes = 0;
        const int result = mpg123_decode_frame(mh, &frameNumber, &audio, &audioBytes);
        if (readFailed()) {
            *error = failure(QString());
            return -1;
        }
        if (result == MPG123_DONE)
            break;
        if (result == MPG123_NEW_FORMAT) {
            long rate = 0;
            int channels = 0;
            int encoding = 0;
            mpg123_getformat(mh, &rate, &channels, &encoding);
            if (PcmFormat{int(rate), channels} != m_format || encoding != MPG123_ENC_SIGNED_16) {
                m_ended = true; // only another rate gets here: the song's audio ends
                break;
            }
            continue;
        }
        mpg123_frameinfo2 info = {};
        if (result != MPG123_OK || mpg123_info2(mh, &info) != MPG123_OK || info.layer != m_layer) {
            // A damaged or cut end, junk that parses as a frame of another rate, or a frame of
            // another layer: the song ends with what was decoded before it, whatever the block
            // size.
            m_ended = true;
            break;
        }
        m_pendingAudio = audio;
        m_pendingBytes = audio ? audioBytes - audioBytes % frameBytes : 0;
    }
    const std::int64_t frames = std::int64_t(doneBytes / frameBytes);
    if (m_framesFromStart >= 0)
        m_framesFromStart += frames;
    return frames;
}

QString Mp3SongStream::decoderReason(const char *what) const
{
    return QStringLiteral("%1: %2.").arg(QLatin1String(what),
                                         QString::fromUtf8(mpg123_strerror(m_handle.get())));
}

QString Mp3SongStream::failure(const QString &decoderReason) const
{
    if (m_cancelled)
        return QStringLiteral("The scan was cancelled.");
    if (m_stopped)
        return QStringLiteral("The seek was stopped.");
    if (m_changed)
        return QStringLiteral("The song file changed while it was read.");
    if (m_readErrno != 0)
        return QStringLiteral("Cannot read the song file: %1.").arg(systemReason(m_readErrno));
    return decoderReason;
}

mpg123_ssize_t Mp3SongStream::readCallback(void *self, void *buffer, size_t bytes)
{
    return static_cast<Mp3SongStream *>(self)->readAt(buffer, bytes);
}

off_t Mp3SongStream::seekCallback(void *self, off_t offset, int whence)
{
    auto *stream = static_cast<Mp3SongStream *>(self);
    off_t base = 0;
    switch (whence) {
    case SEEK_SET:
        break;
    case SEEK_CUR:
        base = stream->m_positionBytes;
        break;
    case SEEK_END:
        base = stream->m_endBytes; // libmpg123 sees no file past the audio
        break;
    default:
        errno = EINVAL;
        return -1;
    }
    if (offset < -base) {
        errno = EINVAL;
        return -1;
    }
    stream->m_positionBytes = base + offset;
    return stream->m_positionBytes;
}

mpg123_ssize_t Mp3SongStream::readAt(void *buffer, size_t bytes)
{
    if (m_cancel && m_cancel->load(std::memory_order_relaxed))
        m_cancelled = true;
    if (m_stop.stop_requested())
        m_stopped = true;
    if (readFailed())
        return -1;
    if (m_positionBytes >= m_endBytes) {
        // The end of the file as it was opened. Read-ahead may have served the last bytes
        // from before a cut, so the file itself says whether it is still whole.
        struct stat st;
        if (::fstat(m_fd, &st) == 0 && st.st_size < m_sizeBytes) {
            m_changed = true;
            return -1;
        }
        return 0;
    }
    const size_t wanted = size_t(std::min<off_t>(off_t(bytes), m_endBytes - m_positionBytes));
    size_t got = 0;
    while (got < wanted) {
        const off_t at = m_positionBytes + off_t(got);
        const off_t buffered = m_readAheadStart + off_t(m_readAhead.size());
        if (at >= m_readAheadStart && at < buffered) {
            const size_t n = std::min(wanted - got, size_t(buffered - at));
            std::memcpy(static_cast<char *>(buffer) + got,
                        m_readAhead.data() + (at - m_readAheadStart), n);
            silencePrerollFrames(static_cast<unsigned char *>(buffer) + got, at, n);
            got += n;
            continue;
        }
        if (!fillReadAhead(at))
            return -1;
        if (m_readAhead.empty()) {
            m_endBytes = at; // a block of zeros: the audio has ended
            break;
        }
    }
    m_positionBytes += off_t(got);
    return mpg123_ssize_t(got);
}

bool Mp3SongStream::fillReadAhead(off_t at)
{
    const size_t length = size_t(std::min<off_t>(kReadAheadBytes, m_sizeBytes - at));
    m_readAhead.resize(length);
    m_readAheadStart = at;
    size_t got = 0;
    while (got < length) {
        const ssize_t n = ::pread(m_fd, m_readAhead.data() + got, length - got, at + off_t(got));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            m_readErrno = errno;
            m_readAhead.clear();
            return false;
        }
        if (n == 0) {
            // The file is shorter than when it was opened. What it still holds is served; a
            // read past it fails, since what libmpg123 would take for the end of the song is
            // a cut.
            m_readAhead.resize(got);
            if (got == 0)
                m_changed = true;
            return got > 0;
        }
        got += size_t(n);
    }
    if (m_zeroBlockEndsAudio && length == size_t(kReadAheadBytes) &&
        std::all_of(m_readAhead.begin(), m_readAhead.end(), [](char c) { return c == 0; }))
        m_readAhead.clear();
    return true;
}

// An index is only a shortcut: one that does not look like libmpg123's own for this file is
// dropped, never trusted.
static bool plausibleIndex(const Mp3FrameIndex &index)
{
    if (index.step < 1 || index.frameOffsets.empty())
        return false;
    std::int64_t previous = -1;
    for (const std::int64_t offset : index.frameOffsets) {
        if (offset <= previous || offset >= index.fileSize)
            return false;
        previous = offset;
    }
    return index.audioEndBytes == 0 || index.audioEndBytes > previous;
}

// The longest MPEG audio frame (layer II at 384 kbps and 32 kHz, padded) with room to spare.
static constexpr std::int64_t kMaxFrameBytes = 8192;

struct Mp3Decoder::Impl
{
    std::unique_ptr<Mp3SongStream> stream;
    QByteArray backend;
};

Mp3Decoder::Mp3Decoder() : d(std::make_unique<Impl>()) {}

Mp3Decoder::~Mp3Decoder() = default;

bool Mp3Decoder::open(const QByteArray &path, const SeekIndex *seekIndex, QString *error)
{
    const auto *index = dynamic_cast<const Mp3FrameIndex *>(seekIndex);
    d->stream.reset();
    auto stream = std::make_unique<Mp3SongStream>();
    if (!stream->open(path, nullptr, d->backend, error))
        return false;
    if (index && stream->matches(*index) && plausibleIndex(*index))
        stream->useIndex(std::vector<off_t>(index->frameOffsets.begin(), index->frameOffsets.end()),
                         off_t(index->step), off_t(index->audioEndBytes),
                         off_t(index->undamagedFrames));
    d->stream = std::move(stream);
    return true;
}

PcmFormat Mp3Decoder::format() const
{
    return d->stream ? d->stream->format() : PcmFormat{};
}

bool Mp3Decoder::seek(std::int64_t frame, QString *error, std::stop_token stop)
{
    if (!d->stream) {
        *error = QStringLiteral("No song file is open.");
        return false;
    }
    return d->stream->seek(frame, std::move(stop), error);
}

void Mp3Decoder::setBackend(const QByteArray &name)
{
    d->backend = name;
}

std::vector<QByteArray> mp3DecoderBackends()
{
    initMpg123Once();
    std::vector<QByteArray> names;
    for (const char **name = mpg123_supported_decoders(); name && *name; ++name)
        names.emplace_back(*name);
    return names;
}

std::int64_t Mp3Decoder::read(std::int16_t *dst, std::int64_t maxFrames, QString *error)
{
    if (!d->stream) {
        *error = QStringLiteral("No song file is open.");
        return -1;
    }
    return d->stream->read(dst, maxFrames, error);
}

std::shared_ptr<const Mp3FrameIndex>
buildMp3FrameIndex(const QByteArray &path, const std::atomic<bool> *cancel, QString *error)
{
    Mp3SongStream stream;
    if (!stream.open(path, cancel, QByteArray(), error))
        return nullptr;
    mpg123_handle *mh = stream.handle();
    const int result = mpg123_scan(mh);
    if (stream.readFailed() || result != MPG123_OK) {
        *error = stream.failure(stream.decoderReason("The MP3 audio cannot be scanned"));
        return nullptr;
    }
    off_t *offsets = nullptr;
    off_t step = 0;
    size_t fill = 0;
    if (mpg123_index(mh, &offsets, &step, &fill) != MPG123_OK) {
        *error = stream.decoderReason("The MP3 audio cannot be scanned");
        return nullptr;
    }
    auto index = std::make_shared<Mp3FrameIndex>();
    index->frameOffsets.assign(offsets, offsets + fill);
    index->step = step;
    // With every frame listed, the last entry is the last frame libmpg123 found, unless a
    // frame of another layer comes first: the audio ends where that frame starts.
    if (step == 1 && fill > 0) {
        const size_t layerEnd =
            firstFrameOfAnotherLayer(stream.fd(), offsets, 0, fill, stream.layer());
        if (layerEnd < fill) {
            index->audioEndBytes = offsets[layerEnd];
            index->frameOffsets.resize(layerEnd);
        } else {
            index->audioEndBytes = offsets[fill - 1] + kMaxFrameBytes;
        }
        index->undamagedFrames =
            std::int64_t(firstDamagedFrame(stream.fd(), offsets, 0, index->frameOffsets.size()));
        if (stream.layer() == 3) {
            const std::int64_t broken = firstBrokenFrame(
                stream.fd(), offsets, index->frameOffsets.size(), off_t(index->audioEndBytes),
                [cancel] { return cancel && cancel->load(std::memory_order_relaxed); });
            if (broken < 0) {
                *error = QStringLiteral("The scan was cancelled.");
                return nullptr;
            }
            index->unbrokenFrames = broken;
            index->undamagedFrames = std::min(index->undamagedFrames, broken);
        }
    }
    stream.stampIdentity(index.get());
    return index;
}
