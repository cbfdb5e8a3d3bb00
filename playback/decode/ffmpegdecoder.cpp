// SPDX-License-Identifier: GPL-3.0-or-later
#include "ffmpegdecoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
#include <libswresample/swresample.h>
}

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <limits>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

// RAII for every FFmpeg handle; each deleter takes the pointer FFmpeg's own free function wants.
struct AvioFree
{
    void operator()(AVIOContext *io) const
    {
        av_freep(&io->buffer);
        avio_context_free(&io);
    }
};
struct FormatClose
{
    void operator()(AVFormatContext *format) const { avformat_close_input(&format); }
};
struct CodecFree
{
    void operator()(AVCodecContext *codec) const { avcodec_free_context(&codec); }
};
struct PacketFree
{
    void operator()(AVPacket *packet) const { av_packet_free(&packet); }
};
struct FrameFree
{
    void operator()(AVFrame *frame) const { av_frame_free(&frame); }
};
struct SwrFree
{
    void operator()(SwrContext *swr) const { swr_free(&swr); }
};
using UniqueAvio = std::unique_ptr<AVIOContext, AvioFree>;
using UniqueFormat = std::unique_ptr<AVFormatContext, FormatClose>;
using UniqueCodec = std::unique_ptr<AVCodecContext, CodecFree>;
using UniquePacket = std::unique_ptr<AVPacket, PacketFree>;
using UniqueFrame = std::unique_ptr<AVFrame, FrameFree>;
using UniqueSwr = std::unique_ptr<SwrContext, SwrFree>;

constexpr int kIoBufferBytes = 32 * 1024;
constexpr int kStreamProbeBytes = 8 * 1024;
// The longest gap in a song's timestamps that is filled with silence.
constexpr int kMaxGapSeconds = 10;
// Packets in a row the decoder may refuse before what follows is taken for something else.
constexpr int kMaxFailedFrames = 64;
// The seek index keeps at most this many points: every packet of a short song, every k-th of
// a long one (an hour of Opus has 180,000 packets in 3,600 pages).
constexpr std::size_t kMaxIndexPoints = 8192;
constexpr std::int64_t kNoDamage = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kUnscanned = std::numeric_limits<std::int64_t>::min();

QString systemReason(int errnoValue)
{
    QString reason = qt_error_string(errnoValue);
    while (reason.endsWith(QLatin1Char('.')))
        reason.chop(1);
    return reason;
}

QString ffmpegReason(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    QString reason = QString::fromUtf8(text);
    while (reason.endsWith(QLatin1Char('.')))
        reason.chop(1);
    if (!reason.isEmpty())
        reason[0] = reason[0].toLower();
    return reason;
}

QString undecodable(const QString &reason)
{
    return QStringLiteral("The audio cannot be decoded: %1.").arg(reason);
}

// The song file as FFmpeg reads it: pread() at FFmpeg's position, with the checks that make a
// cut or rewritten file, a stop or a cancel fail the read instead of giving FFmpeg junk.
// Thread: the decoder's.
class SongFile
{
public:
    ~SongFile()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }

    bool open(const QByteArray &path, QString *error)
    {
        // O_NONBLOCK so that a FIFO cannot block the open; anything not regular is refused.
        m_fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (m_fd < 0) {
            *error = QStringLiteral("Cannot open the song file: %1.").arg(systemReason(errno));
            return false;
        }
        struct stat st = {};
        if (::fstat(m_fd, &st) != 0) {
            *error = QStringLiteral("Cannot read the song file: %1.").arg(systemReason(errno));
            return false;
        }
        if (!S_ISREG(st.st_mode)) {
            *error = QStringLiteral("The song file is not a regular file.");
            return false;
        }
        m_sizeBytes = st.st_size;
        m_mtimeNs = std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
        m_device = st.st_dev;
        m_inode = st.st_ino;
        return true;
    }

    // True when path names the very file this one opened, unchanged since.
    bool isStill(const struct stat &st) const
    {
        return !failed() && S_ISREG(st.st_mode) && std::int64_t(st.st_size) == m_sizeBytes &&
               std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec == m_mtimeNs &&
               st.st_dev == m_device && st.st_ino == m_inode;
    }

    bool identifies(const SeekIndex &index) const
    {
        return index.fileSize == m_sizeBytes && index.mtimeNs == m_mtimeNs &&
               index.device == m_device && index.inode == m_inode;
    }
    void stamp(SeekIndex *index) const
    {
        index->fileSize = m_sizeBytes;
        index->mtimeNs = m_mtimeNs;
        index->device = m_device;
        index->inode = m_inode;
    }

    // True when the file holds bytes at positionBytes (a read that fails says no).
    bool holds(std::int64_t positionBytes, const std::uint8_t *bytes, int size) const
    {
        std::vector<std::uint8_t> here(std::size_t(std::max(size, 0)));
        std::size_t got = 0;
        while (got < here.size()) {
            const ssize_t n =
                ::pread(m_fd, here.data() + got, here.size() - got, off_t(positionBytes + got));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            got += std::size_t(n);
        }
        return std::memcmp(here.data(), bytes, here.size()) == 0;
    }

    // A fresh AVIOContext at byte 0 (one per demuxer; the file stays open).
    UniqueAvio makeIo()
    {
        m_positionBytes = 0;
        auto *buffer = static_cast<unsigned char *>(av_malloc(kIoBufferBytes));
        if (!buffer)
            return {};
        AVIOContext *io =
            avio_alloc_context(buffer, kIoBufferBytes, 0, this, &SongFile::readCallback, nullptr,
                               &SongFile::seekCallback);
        if (!io) {
            av_free(buffer);
            return {};
        }
        return UniqueAvio(io);
    }

    void setStop(std::stop_token stop) { m_stop = std::move(stop); }
    void setCancel(const std::atomic<bool> *cancel) { m_cancel = cancel; }
    void clearStop()
    {
        m_stop = {};
        m_stopped = false;
    }
    bool stopped() const { return m_stopped; }
    bool failed() const { return m_stopped || m_cancelled || m_changed || m_readErrno != 0; }
    // Why the last read failed, as one sentence; empty when none did.
    QString failure() const
    {
        if (m_cancelled)
            return QStringLiteral("The scan was cancelled.");
        if (m_stopped)
            return QStringLiteral("The seek was stopped.");
        if (m_changed)
            return QStringLiteral("The song file changed while it was read.");
        if (m_readErrno != 0)
            return QStringLiteral("Cannot read the song file: %1.").arg(systemReason(m_readErrno));
        return {};
    }
    // A stop or cancel that came while FFmpeg was between reads.
    bool checkInterrupt()
    {
        if (m_stop.stop_requested())
            m_stopped = true;
        if (m_cancel && m_cancel->load(std::memory_order_relaxed))
            m_cancelled = true;
        return m_stopped || m_cancelled;
    }

private:
    static int readCallback(void *self, std::uint8_t *buffer, int bytes)
    {
        return static_cast<SongFile *>(self)->readAt(buffer, bytes);
    }
    static std::int64_t seekCallback(void *self, std::int64_t offset, int whence)
    {
        auto *file = static_cast<SongFile *>(self);
        if (whence & AVSEEK_SIZE)
            return file->m_sizeBytes;
        std::int64_t base = 0;
        switch (whence & ~AVSEEK_FORCE) {
        case SEEK_SET:
            break;
        case SEEK_CUR:
            base = file->m_positionBytes;
            break;
        case SEEK_END:
            base = file->m_sizeBytes;
            break;
        default:
            return AVERROR(EINVAL);
        }
        if (offset < -base)
            return AVERROR(EINVAL);
        file->m_positionBytes = base + offset;
        return file->m_positionBytes;
    }

    int readAt(std::uint8_t *buffer, int bytes)
    {
        if (checkInterrupt() || failed())
            return AVERROR_EXIT;
        // The file as it was opened: a cut, a rewrite or a growth makes every later byte
        // suspect, so the read fails rather than decode another file's bytes.
        struct stat st = {};
        if (::fstat(m_fd, &st) != 0) {
            m_readErrno = errno;
            return AVERROR(EIO);
        }
        const std::int64_t mtimeNs =
            std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
        if (st.st_size != m_sizeBytes || mtimeNs != m_mtimeNs) {
            m_changed = true;
            return AVERROR(EIO);
        }
        if (m_positionBytes >= m_sizeBytes)
            return AVERROR_EOF;
        const std::size_t wanted =
            std::size_t(std::min<std::int64_t>(bytes, m_sizeBytes - m_positionBytes));
        std::size_t got = 0;
        while (got < wanted) {
            const ssize_t n = ::pread(m_fd, buffer + got, wanted - got,
                                      off_t(m_positionBytes + std::int64_t(got)));
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                m_readErrno = errno;
                return AVERROR(EIO);
            }
            if (n == 0) { // shorter than it was a moment ago
                m_changed = true;
                return AVERROR(EIO);
            }
            got += std::size_t(n);
        }
        m_positionBytes += std::int64_t(got);
        return int(got);
    }

    int m_fd = -1;
    std::int64_t m_sizeBytes = 0;
    std::int64_t m_mtimeNs = 0;
    std::uint64_t m_device = 0;
    std::uint64_t m_inode = 0;
    std::int64_t m_positionBytes = 0;
    std::stop_token m_stop;                      // the running seek's; empty otherwise
    const std::atomic<bool> *m_cancel = nullptr; // the index scan's
    bool m_stopped = false;                      // cleared by the next seek
    bool m_cancelled = false;
    bool m_changed = false; // for good: the file is not the one opened
    int m_readErrno = 0;
};

// Follows a bare ADTS stream's packets in file order for the first sign of damage: a packet
// that does not begin where the one before it ended (junk between frames), or whose bytes are
// not the file's bytes at its position (a frame cut short or junk that parsed as a frame,
// after which FFmpeg's parser gives the frames it splits off the position of what it read).
// goodUntilPts: the pts of the last packet before it.
struct DamageTracker
{
    std::int64_t goodUntilPts = kNoDamage;
    std::int64_t endBytes = -1;
    std::int64_t lastPts = AV_NOPTS_VALUE;

    bool damagedAt(const AVPacket &p, const SongFile &file)
    {
        if (goodUntilPts != kNoDamage)
            return true;
        if (p.pos < 0 || p.pts == AV_NOPTS_VALUE || (endBytes >= 0 && p.pos != endBytes) ||
            !file.holds(p.pos, p.data, p.size)) {
            goodUntilPts =
                lastPts == AV_NOPTS_VALUE ? std::numeric_limits<std::int64_t>::min() + 1 : lastPts;
            return true;
        }
        endBytes = p.pos + p.size;
        lastPts = p.pts;
        return false;
    }
};

// Demuxers whose own seek is exact and needs no index: MP4's sample tables, WAV's arithmetic.
bool seeksWithoutIndex(const AVInputFormat *format)
{
    const char *name = format->name;
    return std::strstr(name, "mov") != nullptr || std::strcmp(name, "wav") == 0 ||
           std::strcmp(name, "w64") == 0;
}

// One demuxer over the file, positioned at its start, with the audio stream chosen.
struct Demuxer
{
    UniqueAvio io;
    UniqueFormat format;
    int stream = -1;

    bool open(SongFile &file, const QByteArray &path, QString *error)
    {
        io = file.makeIo();
        AVFormatContext *raw = avformat_alloc_context();
        if (!io || !raw) {
            avformat_free_context(raw);
            *error = undecodable(ffmpegReason(AVERROR(ENOMEM)));
            return false;
        }
        raw->pb = io.get();
        raw->flags |= AVFMT_FLAG_CUSTOM_IO;
        // What FFmpeg reads to learn a stream's codec beyond its header: WAV's PCM is probed for
        // compressed audio hidden in it, 10 ms a press at the default 5 MB. The container
        // itself is still recognised with the default format_probesize.
        raw->probesize = kStreamProbeBytes;
        // The name is passed for the extension FFmpeg probes with; FFmpeg opens nothing itself.
        int ret = avformat_open_input(&raw, path.constData(), nullptr, nullptr);
        if (ret < 0) { // raw is freed by a failed open
            *error = file.failed() ? file.failure() : undecodable(ffmpegReason(ret));
            return false;
        }
        format.reset(raw);
        if (!format->nb_streams || !hasAudioParameters()) {
            ret = avformat_find_stream_info(format.get(), nullptr);
            if (ret < 0 && file.failed()) {
                *error = file.failure();
                return false;
            }
        }
        stream = av_find_best_stream(format.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
        if (stream < 0) {
            *error = file.failed() ? file.failure()
                                   : undecodable(QStringLiteral("the file holds no audio stream"));
            return false;
        }
        for (unsigned i = 0; i < format->nb_streams; ++i)
            if (int(i) != stream)
                format->streams[i]->discard = AVDISCARD_ALL;
        return true;
    }

    bool hasAudioParameters() const
    {
        for (unsigned i = 0; i < format->nb_streams; ++i) {
            const AVCodecParameters *p = format->streams[i]->codecpar;
            if (p->codec_type == AVMEDIA_TYPE_AUDIO && p->sample_rate > 0 &&
                p->ch_layout.nb_channels > 0)
                return true;
        }
        return false;
    }

    AVStream *audio() const { return format->streams[stream]; }
};

// Frames of preroll the codec needs after a flush before its output equals (or, for noise a
// decoder makes up, matches in level) a decode from the start: an Opus decoder's state
// converges within 80 ms; AAC's MDCT overlaps one frame (four are decoded, for margin); Vorbis
// overlaps one block (two of its longest, 8192). Lossless and PCM frames stand alone.
std::int64_t prerollFrames(const AVCodecParameters &codec)
{
    std::int64_t frames = 0;
    switch (codec.codec_id) {
    case AV_CODEC_ID_OPUS:
        frames = 3840; // 80 ms at Opus's 48 kHz
        break;
    case AV_CODEC_ID_AAC:
        frames = 4096;
        break;
    case AV_CODEC_ID_VORBIS:
        frames = 2 * 8192;
        break;
    case AV_CODEC_ID_MP3:
    case AV_CODEC_ID_MP2:
        frames = 4 * 1152; // the bit reservoir reaches back into earlier frames
        break;
    default:
        break;
    }
    return std::max<std::int64_t>(frames, codec.seek_preroll);
}

// Codecs whose decoder, flushed and given the preroll, still does not give what a decode from
// the start gives: AAC (its noise substitution draws from a generator that runs through the
// whole song), Opus (its predictors converge, they are not reset), MPEG audio (the bit
// reservoir). Vorbis, FLAC, ALAC and PCM frames decode alike however they are reached.
bool keepsStateAcrossFrames(AVCodecID codec)
{
    switch (codec) {
    case AV_CODEC_ID_VORBIS:
    case AV_CODEC_ID_FLAC:
    case AV_CODEC_ID_ALAC:
        return false;
    default:
        return avcodec_descriptor_get(codec) &&
               !(avcodec_descriptor_get(codec)->props & AV_CODEC_PROP_LOSSLESS);
    }
}

// True when p is a header packet of another Ogg link. Two links (two songs one after the
// other) that share a serial number read as one stream: the next link's header packets come
// as audio packets, timed as if they continued the first link, and FFmpeg's Vorbis decoder
// takes such a header as a new stream format that no flush undoes (it then refuses every
// packet of the first link). The song ends there, in the linear decode and the seek index
// alike; links with their own serial numbers end where their time starts again.
bool startsAnotherLink(const AVFormatContext &format, AVCodecID codec, const AVPacket &p)
{
    if (std::strcmp(format.iformat->name, "ogg") != 0)
        return false;
    // (An Opus link's OpusHead, read so, is one packet FFmpeg's decoder refuses and forgets.)
    return codec == AV_CODEC_ID_VORBIS && p.size >= 7 && (p.data[0] & 1) != 0 &&
           std::memcmp(p.data + 1, "vorbis", 6) == 0;
}

} // namespace

struct FfmpegDecoder::Impl
{
    QByteArray path;
    SongFile file;
    Demuxer demuxer;
    UniqueCodec codec;
    UniqueFrame frame;
    UniqueSwr swr;
    AVSampleFormat swrInputFormat = AV_SAMPLE_FMT_NONE;
    AVChannelLayout swrInputLayout = {};
    void takeIndex(const FfmpegSeekIndex *own)
    {
        if (!own || !file.identifies(*own) || !indexPoints.empty())
            return;
        indexPoints = own->points;
        indexStream = own->streamIndex;
        indexLastPosition = own->lastPositionBytes;
        indexAudioEnd = own->audioEndBytes;
        goodUntilPts = own->goodUntilPts;
        if (demuxer.format && indexStream == demuxer.stream &&
            !seeksWithoutIndex(demuxer.format->iformat))
            for (const FfmpegSeekIndex::Point &point : indexPoints)
                av_add_index_entry(demuxer.audio(), point.positionBytes, point.pts, 0, 0,
                                   AVINDEX_KEYFRAME);
    }

    // The seek index's points, copied at open() (every fresh demuxer gets them again); empty
    // without a fitting index.
    std::vector<FfmpegSeekIndex::Point> indexPoints;
    int indexStream = -1;
    std::int64_t indexLastPosition = -1;
    std::int64_t indexAudioEnd = -1;
    // A bare ADTS stream with junk between frames or a cut frame: after a seek past such damage
    // FFmpeg's frame parser and its timestamps need not follow the linear read. Packets up to
    // this pts time alike either way; a later seek target is reached by reading on from here.
    // kNoDamage: none; kUnscanned: not known yet (no index; the first seek scans).
    std::int64_t goodUntilPts = kUnscanned;

    PcmFormat pcm;
    AVRational timeBase = {0, 1};
    std::int64_t preroll = 0;      // frames
    std::int64_t startPts = 0;     // pts of frame 0, in frames of the song's rate
    std::int64_t ptsTolerance = 0; // frames a timestamp may be off by rounding

    std::vector<std::int16_t> pending; // decoded, not read yet: frames from pendingFrame on
    std::size_t pendingOffset = 0;     // frames of pending already read
    std::int64_t pendingFrame = 0;     // song frame of pending[0]
    std::int64_t nextFrame = 0;        // song frame the next read() gives
    bool draining = false;             // the demuxer has ended; the decoder is being drained
    bool ended = false;                // nothing more to decode
    bool broken = false;               // a seek failed or stopped: reads fail until the next one
    bool rewind = false;               // taken over from a parked decoder: read() starts at 0
    QString failure;                   // why the song ended early by failure (a read error)
    std::deque<UniquePacket> queued;   // read during a seek's landing check, not decoded yet
    std::int64_t clockPts = AV_NOPTS_VALUE; // pts the next packet has, by the last one's duration
    // Where the last decoded frame ended (song frames); min() right after a seek or restart.
    std::int64_t expectedFrame = std::numeric_limits<std::int64_t>::min();
    // Lossy codecs whose decoder keeps state across frames beyond the preroll's reach (AAC's
    // noise generator, Opus's slowly converging predictors) are decoded in segments of this
    // many frames, each by a fresh decoder from the segment's start less the preroll, in the
    // linear decode as after a seek: so both give the same samples. 0 = one decoder throughout.
    std::int64_t segmentFrames = 0;
    std::int64_t segment = 0; // the segment the current decoder serves
    // The packets given to the current decoder since the last one at or before the next
    // segment's restart point: reading on, the next segment's decoder starts from them, as a
    // seek there would, without a seek (whose timestamps a damaged file can make differ).
    std::deque<UniquePacket> history;
    int failedFrames = 0; // packets or frames in a row the decoder refused

    ~Impl() { av_channel_layout_uninit(&swrInputLayout); }

    std::int64_t ptsToFrames(std::int64_t pts) const
    {
        return av_rescale_q_rnd(pts, timeBase, AVRational{1, pcm.sampleRate},
                                AVRounding(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));
    }
    std::int64_t framesToPts(std::int64_t frames) const
    {
        return av_rescale_q_rnd(frames, AVRational{1, pcm.sampleRate}, timeBase,
                                AVRounding(AV_ROUND_DOWN | AV_ROUND_PASS_MINMAX));
    }

    // Opens the demuxer and a fresh decoder at the file's start (the file stays open).
    bool start(QString *error)
    {
        queued.clear();
        codec.reset();
        demuxer.format.reset(); // before the I/O context it reads from
        demuxer = Demuxer();
        if (!demuxer.open(file, path, error))
            return false;
        AVStream *st = demuxer.audio();
        timeBase = st->time_base;
        if (!openCodec(error))
            return false;
        if (indexStream == demuxer.stream && !seeksWithoutIndex(demuxer.format->iformat))
            for (const FfmpegSeekIndex::Point &point : indexPoints)
                av_add_index_entry(st, point.positionBytes, point.pts, 0, 0, AVINDEX_KEYFRAME);
        segment = 0;
        history.clear();
        clockPts = AV_NOPTS_VALUE;
        resetDecodeState();
        return true;
    }

    // A decoder in its initial state: what a restart needs (a flush keeps state, such as the
    // AAC decoder's noise generator, that a decode from the start would not have).
    bool openCodec(QString *error)
    {
        AVStream *st = demuxer.audio();
        const AVCodec *decoder = avcodec_find_decoder(st->codecpar->codec_id);
        if (!decoder) {
            *error = undecodable(QStringLiteral("FFmpeg has no decoder for %1")
                                     .arg(QLatin1String(avcodec_get_name(st->codecpar->codec_id))));
            return false;
        }
        codec.reset(avcodec_alloc_context3(decoder));
        if (!codec) {
            *error = undecodable(ffmpegReason(AVERROR(ENOMEM)));
            return false;
        }
        int ret = avcodec_parameters_to_context(codec.get(), st->codecpar);
        if (ret >= 0) {
            codec->pkt_timebase = st->time_base;
            ret = avcodec_open2(codec.get(), decoder, nullptr);
        }
        if (ret < 0) {
            *error = undecodable(ffmpegReason(ret));
            return false;
        }
        return true;
    }

    void resetDecodeState()
    {
        pending.clear();
        pendingOffset = 0;
        draining = false;
        ended = false;
        failure.clear();
        expectedFrame = std::numeric_limits<std::int64_t>::min();
    }

    // Reads the next packet of the audio stream (queued ones first), its pts filled in from
    // the last one's pts and duration where the demuxer gives none. 1: got one; 0: the end
    // (or data the demuxer cannot read past); -1: the file failed.
    int nextPacket(UniquePacket *out)
    {
        if (!queued.empty()) {
            *out = std::move(queued.front());
            queued.pop_front();
            return 1;
        }
        UniquePacket p(av_packet_alloc());
        if (!p)
            return -1;
        for (;;) {
            const int ret = av_read_frame(demuxer.format.get(), p.get());
            if (ret < 0)
                return file.failed() ? -1 : 0;
            if (p->stream_index == demuxer.stream)
                break;
            av_packet_unref(p.get());
        }
        if (indexAudioEnd >= 0 && p->pos >= indexAudioEnd)
            return 0; // past the song's end: a seek that lands there lands again, earlier
        if (startsAnotherLink(*demuxer.format, demuxer.audio()->codecpar->codec_id, *p))
            return 0;
        if (p->pts == AV_NOPTS_VALUE && clockPts != AV_NOPTS_VALUE)
            p->pts = clockPts;
        if (p->pts != AV_NOPTS_VALUE)
            clockPts = p->duration > 0 ? p->pts + p->duration : AV_NOPTS_VALUE;
        *out = std::move(p);
        return 1;
    }

    // Decodes the next frame into frame. 1: got one; 0: the end; -1: the file failed (or the
    // seek was stopped).
    int decodeFrame()
    {
        for (;;) {
            if (file.checkInterrupt())
                return -1;
            const int got = avcodec_receive_frame(codec.get(), frame.get());
            if (got >= 0)
                return 1;
            if (got == AVERROR_EOF)
                return 0;
            if (got != AVERROR(EAGAIN)) {
                // A frame the decoder cannot give is passed over, as a damaged packet is; a
                // run of them is not audio any more, and the song ends there.
                if (++failedFrames > kMaxFailedFrames)
                    return 0;
                continue;
            }
            if (draining)
                return 0;
            UniquePacket p;
            const int read = nextPacket(&p);
            if (read < 0)
                return -1;
            if (read == 0) {
                draining = true;
                avcodec_send_packet(codec.get(), nullptr);
                continue;
            }
            if (segmentFrames > 0)
                remember(*p);
            // A damaged packet is passed over; the frames around it are kept, and the next
            // frame's timestamp places it.
            if (avcodec_send_packet(codec.get(), p.get()) < 0) {
                if (++failedFrames > kMaxFailedFrames)
                    return 0;
            } else {
                failedFrames = 0;
            }
        }
    }

    // Converts frame to the song's format. False when the frame cannot join the song (another
    // rate): the song ends before it.
    bool convert(std::vector<std::int16_t> *out)
    {
        if (frame->sample_rate != pcm.sampleRate || frame->ch_layout.nb_channels <= 0)
            return false;
        const auto format = AVSampleFormat(frame->format);
        if (!swr || format != swrInputFormat ||
            av_channel_layout_compare(&frame->ch_layout, &swrInputLayout) != 0) {
            AVChannelLayout input = {};
            if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
                av_channel_layout_default(&input, frame->ch_layout.nb_channels);
            else if (av_channel_layout_copy(&input, &frame->ch_layout) < 0)
                return false;
            AVChannelLayout output = {};
            av_channel_layout_default(&output, pcm.channels);
            SwrContext *raw = nullptr;
            int ret = swr_alloc_set_opts2(&raw, &output, AV_SAMPLE_FMT_S16, pcm.sampleRate, &input,
                                          format, pcm.sampleRate, 0, nullptr);
            UniqueSwr made(raw);
            if (ret >= 0)
                ret = swr_init(made.get());
            av_channel_layout_uninit(&input);
            av_channel_layout_uninit(&output);
            if (ret < 0)
                return false;
            swr = std::move(made);
            swrInputFormat = format;
            av_channel_layout_uninit(&swrInputLayout);
            av_channel_layout_copy(&swrInputLayout, &frame->ch_layout);
        }
        out->resize(std::size_t(frame->nb_samples) * std::size_t(pcm.channels));
        auto *dst = reinterpret_cast<std::uint8_t *>(out->data());
        const int converted =
            swr_convert(swr.get(), &dst, frame->nb_samples,
                        const_cast<const std::uint8_t **>(frame->extended_data), frame->nb_samples);
        if (converted < 0)
            return false;
        out->resize(std::size_t(converted) * std::size_t(pcm.channels));
        return true;
    }

    std::int64_t segmentEnd() const
    {
        return segmentFrames > 0 ? (segment + 1) * segmentFrames
                                 : std::numeric_limits<std::int64_t>::max();
    }

    // Decodes until pending holds frames at nextFrame. Each decoded frame is placed by its
    // timestamp: a gap of up to kMaxGapSeconds is silence, an overlap is dropped, a larger jump
    // (or one back by more than a second) ends the song. A segmented codec's decoder serves one
    // segment: at its end the decoder restarts as a seek to the next would. 1: pending has frames;
    // 0: the end; -1: failure (failure says why).
    int fill()
    {
        if (pendingOffset * std::size_t(pcm.channels) < pending.size())
            return 1;
        std::vector<std::int16_t> samples;
        while (!ended) {
            if (nextFrame >= segmentEnd()) {
                QString error;
                if (nextFrame / segmentFrames == segment + 1 && !history.empty()) {
                    if (!restartFromHistory(&error)) {
                        failure = error;
                        return -1;
                    }
                    continue;
                }
                const int restarted = restart(nextFrame / segmentFrames, &error);
                if (restarted < 0) {
                    failure = error;
                    return -1;
                }
                if (restarted == 0) {
                    ended = true;
                    break;
                }
            }
            const int got = decodeFrame();
            if (got < 0) {
                failure = file.failure();
                return -1;
            }
            if (got == 0 || !convert(&samples)) {
                ended = true;
                break;
            }
            std::int64_t count = std::int64_t(samples.size()) / pcm.channels;
            std::int64_t at = expectedFrame == std::numeric_limits<std::int64_t>::min()
                                  ? nextFrame
                                  : expectedFrame;
            if (frame->pts != AV_NOPTS_VALUE) {
                const std::int64_t placed = ptsToFrames(frame->pts) - startPts;
                if (std::llabs(placed - at) > ptsTolerance)
                    at = placed;
            }
            av_frame_unref(frame.get());
            // A lost Ogg page or a damaged run of frames leaves a gap of a few seconds at most;
            // time that jumps further ahead, or back, is another song or junk.
            const std::int64_t reach = std::int64_t(pcm.sampleRate) * kMaxGapSeconds;
            if (expectedFrame != std::numeric_limits<std::int64_t>::min() &&
                (at > expectedFrame + reach || at < expectedFrame - pcm.sampleRate)) {
                ended = true; // a jump in time: another song, or junk
                break;
            }
            expectedFrame = at + count;
            if (at > nextFrame && at - nextFrame <= reach) { // a gap: silence up to the frame
                samples.insert(samples.begin(), std::size_t(at - nextFrame) * pcm.channels, 0);
                count += at - nextFrame;
                at = nextFrame;
            }
            // What this decoder gives past its segment belongs to the next decoder.
            count = std::min(count, segmentEnd() - at);
            const std::int64_t skip = nextFrame - at;
            if (at > nextFrame || count <= skip)
                continue; // wholly before the wanted frame (or past the segment)
            pending.assign(samples.begin() + std::ptrdiff_t(skip * pcm.channels),
                           samples.begin() + std::ptrdiff_t(count * pcm.channels));
            pendingOffset = 0;
            pendingFrame = nextFrame;
            return 1;
        }
        return 0;
    }

    // True when the packet's pts after a seek may not be the one the linear demux gives: it
    // lies on the final Ogg page, or it is an index point with another pts.
    bool untimed(const AVPacket &p) const
    {
        if (indexLastPosition >= 0 && p.pos >= indexLastPosition &&
            std::strcmp(demuxer.format->iformat->name, "ogg") == 0)
            return true;
        const auto point = std::lower_bound(indexPoints.begin(), indexPoints.end(), p.pos,
                                            [](const FfmpegSeekIndex::Point &a, std::int64_t pos) {
                                                return a.positionBytes < pos;
                                            });
        return point != indexPoints.end() && point->positionBytes == p.pos && point->pts != p.pts;
    }

    // Positions FFmpeg at a packet whose pts is at most wantedPts, with nothing decoded: the
    // first timed packet after the landing is queued. False when it cannot (the caller then
    // starts from the file's start).
    bool land(std::int64_t wantedPts)
    {
        if (!demuxer.format) // a start that failed (was stopped) left none
            return false;
        std::int64_t back = 0;
        const std::int64_t step = framesToPts(pcm.sampleRate);
        for (int attempt = 0; attempt < 6; ++attempt, back = back * 2 + step) {
            const std::int64_t seekPts = wantedPts - back;
            if (seekPts <= framesToPts(startPts))
                return false;
            queued.clear();
            clockPts = AV_NOPTS_VALUE;
            int ret =
                av_seek_frame(demuxer.format.get(), demuxer.stream, seekPts, AVSEEK_FLAG_BACKWARD);
            if (ret < 0 && file.failed())
                return false;
            if (ret < 0) {
                // Past the last packet MP4 refuses the seek: the stream's last second will do.
                const AVStream *st = demuxer.audio();
                if (st->duration <= 0 || attempt > 0)
                    return false;
                const std::int64_t last =
                    (st->start_time == AV_NOPTS_VALUE ? 0 : st->start_time) + st->duration - step;
                if (last >= seekPts || av_seek_frame(demuxer.format.get(), demuxer.stream, last,
                                                     AVSEEK_FLAG_BACKWARD) < 0)
                    return false;
            }
            // The first timed packet says where the demuxer landed; packets before it have no
            // place and are dropped.
            UniquePacket p;
            bool landed = false;
            for (int n = 0; n < 256; ++n) {
                const int read = nextPacket(&p);
                if (read <= 0)
                    break;
                if (p->pts == AV_NOPTS_VALUE)
                    continue;
                landed = p->pts <= wantedPts && !untimed(*p);
                if (landed)
                    queued.push_back(std::move(p));
                break;
            }
            if (file.failed())
                return false;
            if (landed)
                return true;
        }
        return false;
    }

    std::int64_t restartPts(std::int64_t k) const
    {
        return framesToPts(startPts + k * segmentFrames - preroll);
    }

    void remember(const AVPacket &p)
    {
        if (p.pts != AV_NOPTS_VALUE && p.pts <= restartPts(segment + 1))
            history.clear();
        if (AVPacket *copy = av_packet_clone(&p))
            history.emplace_back(copy);
        else
            history.clear(); // the next segment then starts by a seek
    }

    // The decoder for the next segment, reading on: fed from the packets the current one was
    // given since the last at or before the segment's start less the preroll.
    bool restartFromHistory(QString *error)
    {
        while (!history.empty()) {
            queued.push_front(std::move(history.back()));
            history.pop_back();
        }
        std::size_t size = 0;
        std::uint8_t *skip =
            av_packet_get_side_data(queued.front().get(), AV_PKT_DATA_SKIP_SAMPLES, &size);
        if (skip && size >= 4)
            std::memset(skip, 0, 4);
        if (!openCodec(error))
            return false;
        ++segment;
        draining = false;
        ended = false;
        expectedFrame = std::numeric_limits<std::int64_t>::min();
        return true;
    }

    // Reads a bare ADTS stream's packets once (from its start) for where it is first damaged
    // (see DamageTracker). Leaves the demuxer to be
    // started afresh. False with *error set when the file failed.
    bool scanForDamage(QString *error)
    {
        if (!demuxer.format && !start(error))
            return false;
        if (std::strcmp(demuxer.format->iformat->name, "aac") != 0) {
            goodUntilPts = kNoDamage;
            return true;
        }
        if (!start(error))
            return false;
        UniquePacket p(av_packet_alloc());
        if (!p) {
            *error = undecodable(ffmpegReason(AVERROR(ENOMEM)));
            return false;
        }
        DamageTracker tracker;
        while (av_read_frame(demuxer.format.get(), p.get()) >= 0) {
            const bool damaged = p->stream_index == demuxer.stream && tracker.damagedAt(*p, file);
            av_packet_unref(p.get());
            if (damaged)
                break;
        }
        if (file.failed()) {
            *error = file.failure();
            return false;
        }
        goodUntilPts = tracker.goodUntilPts;
        return true;
    }

    // A fresh decoder for segment k (k >= 1), fed from the last packet at or before the
    // segment's start less the preroll: exactly what the linear decode does at that point.
    // 1: ready; 0: the song has no audio there; -1: failure with *error set.
    int restart(std::int64_t k, QString *error)
    {
        history.clear();
        if (goodUntilPts == kUnscanned && !scanForDamage(error))
            return -1;
        const std::int64_t restartPts = this->restartPts(k);
        // Past damage the seek lands at the last point before it and reads on.
        const std::int64_t landingPts = std::min(restartPts, goodUntilPts);
        if (!land(landingPts)) {
            if (file.failed()) {
                *error = file.failure();
                return -1;
            }
            if (!start(error))
                return -1;
        }
        UniquePacket kept;
        for (;;) {
            UniquePacket p;
            const int read = nextPacket(&p);
            if (read < 0) {
                *error = file.failure();
                return -1;
            }
            if (read == 0)
                break;
            if (p->pts != AV_NOPTS_VALUE && p->pts > restartPts) {
                queued.push_front(std::move(p));
                break;
            }
            kept = std::move(p);
        }
        if (!kept && queued.empty())
            return 0;
        if (kept) {
            // Only the song's first packet trims its start; the end trim stays.
            std::size_t size = 0;
            std::uint8_t *skip =
                av_packet_get_side_data(kept.get(), AV_PKT_DATA_SKIP_SAMPLES, &size);
            if (skip && size >= 4)
                std::memset(skip, 0, 4);
            queued.push_front(std::move(kept));
        }
        if (!openCodec(error))
            return -1;
        segment = k;
        draining = false;
        ended = false;
        expectedFrame = std::numeric_limits<std::int64_t>::min();
        return 1;
    }

    bool seek(std::int64_t target, QString *error)
    {
        broken = true;
        const std::int64_t frame = std::max<std::int64_t>(target, 0);
        const std::int64_t k = segmentFrames > 0 ? frame / segmentFrames : 0;
        if (k > 0) {
            if (restart(k, error) < 0)
                return false;
        } else {
            avcodec_flush_buffers(codec.get());
            if (segmentFrames > 0 || !land(framesToPts(startPts + frame - preroll))) {
                if (file.failed()) {
                    *error = file.failure();
                    return false;
                }
                if (!start(error))
                    return false;
            } else {
                resetDecodeState();
            }
        }
        resetDecodeState();
        nextFrame = frame;
        pendingFrame = frame;
        if (fill() < 0) {
            *error = failure;
            return false;
        }
        broken = false;
        return true;
    }
};

FfmpegDecoder::FfmpegDecoder()
{
    // FFmpeg's own log lines go to stderr; what matters reaches the user as a status sentence.
    static std::once_flag quiet;
    std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });
}
// The decoder last closed, kept open: a press opens the song afresh, and an hour of MP4 costs
// 12 ms to open (its sample tables), so the next open() of the very same, unchanged file takes
// it over. One for the whole process; guarded by parkedMutex().
std::mutex &FfmpegDecoder::parkedMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::unique_ptr<FfmpegDecoder::Impl> &FfmpegDecoder::parkedImpl()
{
    static std::unique_ptr<Impl> parked;
    return parked;
}

FfmpegDecoder::~FfmpegDecoder()
{
    park();
}

void FfmpegDecoder::park()
{
    if (!d || d->file.failed())
        return;
    d->file.setStop({});
    std::unique_ptr<Impl> dropped;
    {
        const std::lock_guard lock(parkedMutex());
        dropped = std::exchange(parkedImpl(), std::move(d));
    }
}

bool FfmpegDecoder::open(const QByteArray &path, const SeekIndex *index, QString *error)
{
    park();
    const auto *own = dynamic_cast<const FfmpegSeekIndex *>(index);
    struct stat st = {};
    if (::stat(path.constData(), &st) == 0) {
        std::unique_ptr<Impl> taken;
        {
            const std::lock_guard lock(parkedMutex());
            std::unique_ptr<Impl> &parked = parkedImpl();
            if (parked && parked->path == path && parked->file.isStill(st))
                taken = std::move(parked);
        }
        if (taken) {
            d = std::move(taken);
            d->takeIndex(own);
            d->rewind = true;
            d->broken = false;
            return true;
        }
    }
    d = std::make_unique<Impl>();
    d->path = path;
    d->frame.reset(av_frame_alloc());
    if (!d->frame || !d->file.open(path, error)) {
        if (!d->frame)
            *error = undecodable(ffmpegReason(AVERROR(ENOMEM)));
        d.reset();
        return false;
    }
    if (own && d->file.identifies(*own)) {
        d->indexPoints = own->points;
        d->indexStream = own->streamIndex;
        d->indexLastPosition = own->lastPositionBytes;
        d->indexAudioEnd = own->audioEndBytes;
        d->goodUntilPts = own->goodUntilPts;
    }
    if (!d->start(error)) {
        d.reset();
        return false;
    }
    // The first frame fixes the format and frame 0: its timestamp is where the song starts.
    const int got = d->decodeFrame();
    if (got <= 0) {
        *error = got < 0 ? d->file.failure()
                         : undecodable(QStringLiteral("the file holds no frame FFmpeg can decode"));
        d.reset();
        return false;
    }
    d->pcm.sampleRate = d->frame->sample_rate;
    d->pcm.channels = std::min(d->frame->ch_layout.nb_channels, 2);
    if (d->pcm.sampleRate <= 0 || d->pcm.channels <= 0) {
        *error = undecodable(QStringLiteral("the audio has no sample rate or channels"));
        d.reset();
        return false;
    }
    const AVRational tb = d->timeBase;
    // A time base coarser than a frame rounds a timestamp by up to half a tick.
    d->ptsTolerance = av_rescale_q(1, tb, AVRational{1, d->pcm.sampleRate}) / 2;
    d->preroll = prerollFrames(*d->demuxer.audio()->codecpar);
    if (keepsStateAcrossFrames(d->demuxer.audio()->codecpar->codec_id))
        d->segmentFrames = std::max<std::int64_t>(d->pcm.sampleRate / 2, 4 * d->preroll);
    d->startPts = d->frame->pts == AV_NOPTS_VALUE ? 0 : d->ptsToFrames(d->frame->pts);
    std::vector<std::int16_t> samples;
    if (!d->convert(&samples)) {
        *error = undecodable(QStringLiteral("its sample format cannot be converted"));
        d.reset();
        return false;
    }
    av_frame_unref(d->frame.get());
    d->expectedFrame = std::int64_t(samples.size()) / d->pcm.channels;
    d->pending = std::move(samples);
    d->pendingOffset = 0;
    d->pendingFrame = 0;
    d->nextFrame = 0;
    return true;
}

PcmFormat FfmpegDecoder::format() const
{
    return d ? d->pcm : PcmFormat{};
}

bool FfmpegDecoder::seek(std::int64_t frame, QString *error, std::stop_token stop)
{
    if (!d) {
        *error = QStringLiteral("No song file is open.");
        return false;
    }
    d->rewind = false;
    d->file.clearStop();
    d->file.setStop(std::move(stop));
    const bool ok = d->seek(frame, error);
    const bool stopped = d->file.stopped();
    d->file.setStop({});
    if (stopped) {
        *error = QStringLiteral("The seek was stopped.");
        return false;
    }
    return ok;
}

std::int64_t FfmpegDecoder::read(std::int16_t *dst, std::int64_t maxFrames, QString *error)
{
    if (!d) {
        *error = QStringLiteral("No song file is open.");
        return -1;
    }
    if (d->rewind && !seek(0, error))
        return -1;
    if (d->broken) {
        *error = d->file.stopped() ? QStringLiteral("The seek was stopped.")
                                   : QStringLiteral("The last seek failed.");
        return -1;
    }
    std::int64_t written = 0;
    const int channels = d->pcm.channels;
    while (written < maxFrames) {
        const int got = d->fill();
        if (got < 0) {
            if (written > 0)
                return written; // the failure is reported by the next read
            *error = d->failure;
            return -1;
        }
        if (got == 0)
            break;
        const std::int64_t available =
            std::int64_t(d->pending.size()) / channels - std::int64_t(d->pendingOffset);
        const std::int64_t n = std::min(available, maxFrames - written);
        std::memcpy(dst + written * channels, d->pending.data() + d->pendingOffset * channels,
                    std::size_t(n * channels) * sizeof(std::int16_t));
        d->pendingOffset += std::size_t(n);
        d->nextFrame += n;
        written += n;
    }
    return written;
}

std::shared_ptr<const FfmpegSeekIndex>
buildFfmpegSeekIndex(const QByteArray &path, const std::atomic<bool> *cancel, QString *error)
{
    FfmpegDecoder quiet; // FFmpeg's log set quiet
    SongFile file;
    if (!file.open(path, error))
        return nullptr;
    file.setCancel(cancel);
    Demuxer demuxer;
    if (!demuxer.open(file, path, error))
        return nullptr;
    auto index = std::make_shared<FfmpegSeekIndex>();
    file.stamp(index.get());
    index->streamIndex = demuxer.stream;
    if (seeksWithoutIndex(demuxer.format->iformat))
        return index;
    // Every step-th timed packet that starts a new position (an Ogg page holds many packets);
    // when the table fills, every second point goes and the step doubles.
    UniquePacket p(av_packet_alloc());
    if (!p) {
        *error = undecodable(ffmpegReason(AVERROR(ENOMEM)));
        return nullptr;
    }
    std::int64_t step = 1;
    std::int64_t seen = 0;
    std::int64_t lastPosition = -1;
    std::int64_t latestPts = AV_NOPTS_VALUE;
    DamageTracker damage;
    const bool adts = std::strcmp(demuxer.format->iformat->name, "aac") == 0;
    const std::int64_t secondPts = av_rescale_q(1, AVRational{1, 1}, demuxer.audio()->time_base);
    for (;;) {
        const int ret = av_read_frame(demuxer.format.get(), p.get());
        if (ret < 0)
            break;
        if (p->stream_index == demuxer.stream && p->pos >= 0 &&
            startsAnotherLink(*demuxer.format, demuxer.audio()->codecpar->codec_id, *p)) {
            index->audioEndBytes = p->pos;
            av_packet_unref(p.get());
            break;
        }
        if (adts && p->stream_index == demuxer.stream)
            damage.damagedAt(*p, file);
        if (p->stream_index == demuxer.stream && p->pts != AV_NOPTS_VALUE) {
            if (latestPts != AV_NOPTS_VALUE && p->pts < latestPts - secondPts && p->pos >= 0) {
                index->audioEndBytes = p->pos;
                av_packet_unref(p.get());
                break;
            }
            latestPts = std::max(latestPts == AV_NOPTS_VALUE ? p->pts : latestPts, p->pts);
        }
        if (p->stream_index == demuxer.stream && p->pts != AV_NOPTS_VALUE && p->pos >= 0 &&
            p->pos != lastPosition) {
            lastPosition = p->pos;
            index->lastPositionBytes = p->pos;
            if (seen++ % step == 0) {
                index->points.push_back({p->pos, p->pts});
                if (index->points.size() >= kMaxIndexPoints) {
                    std::size_t kept = 0;
                    for (std::size_t i = 0; i < index->points.size(); i += 2)
                        index->points[kept++] = index->points[i];
                    index->points.resize(kept);
                    step *= 2;
                }
            }
        }
        av_packet_unref(p.get());
    }
    if (file.failed()) {
        *error = file.failure();
        return nullptr;
    }
    index->goodUntilPts = damage.goodUntilPts;
    return index;
}
