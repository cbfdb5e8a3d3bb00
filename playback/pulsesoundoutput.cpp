#include "pulsesoundoutput.h"

#include <pulse/error.h>
#include <pulse/simple.h>

#include <algorithm>

// Latency budget of one stream. The target buffer is what the server keeps queued ahead of the
// speaker: long enough to ride out a busy decoder thread, short enough that a stop is heard at
// once. The server asks for more whenever a block's worth has been played.
static constexpr pa_usec_t targetBufferUs = 80'000;
static constexpr pa_usec_t requestUs = 20'000;
// write() hands the server at most this much at a time, so a long write is paced in steps.
static constexpr int blocksPerSecond = 50;

struct PaSimpleFree
{
    void operator()(pa_simple *stream) const { pa_simple_free(stream); }
};

// The sentence for the status label. The libpulse wording is kept only where it names what the
// server objected to; a missing or vanished server gets a plain sentence of its own.
static QString sentenceFor(int paError)
{
    switch (paError) {
    case PA_ERR_CONNECTIONREFUSED:
    case PA_ERR_INVALIDSERVER:
        return QStringLiteral("No sound server is running.");
    case PA_ERR_CONNECTIONTERMINATED:
        return QStringLiteral("The sound server went away.");
    case PA_ERR_TIMEOUT:
        return QStringLiteral("The sound server did not answer.");
    default:
        return QStringLiteral("The sound server refused to play: %1.")
            .arg(QString::fromLocal8Bit(pa_strerror(paError)));
    }
}

class PulseSoundOutput final : public SoundOutput
{
public:
    ~PulseSoundOutput() override;

    bool open(const PcmFormat &format, QString *error) override;
    bool write(const std::int16_t *samples, std::int64_t frameCount, QString *error) override;
    bool drain(QString *error) override;

private:
    bool usable(QString *error) const;
    bool fail(int paError, QString *error);

    std::unique_ptr<pa_simple, PaSimpleFree> m_stream;
    int m_channels = 0;
    std::int64_t m_blockFrames = 0;
    bool m_queued = false; // something was written since open() or the last drain()
    QString m_failure;     // set once a call failed; the stream is dead from then on
};

PulseSoundOutput::~PulseSoundOutput()
{
    // A stop: drop what is still queued rather than let it play out. (The server also drops a
    // disconnected stream's queue; the flush says so outright, for one round trip of well under
    // a millisecond.) Skipped after a failure, when there is no server left to ask.
    if (m_stream && m_queued && m_failure.isEmpty())
        pa_simple_flush(m_stream.get(), nullptr);
}

bool PulseSoundOutput::open(const PcmFormat &format, QString *error)
{
    if (!m_failure.isEmpty()) {
        *error = m_failure;
        return false;
    }
    if (m_stream) {
        *error = QStringLiteral("The sound output was opened twice.");
        return false;
    }
    pa_sample_spec sampleFormat{};
    sampleFormat.format = PA_SAMPLE_S16NE;
    sampleFormat.rate = static_cast<std::uint32_t>(std::max(format.sampleRate, 0));
    sampleFormat.channels = static_cast<std::uint8_t>(std::clamp(format.channels, 0, 255));
    if (format.channels > 255 || !pa_sample_spec_valid(&sampleFormat)) {
        m_failure = QStringLiteral("The sound server cannot play %1 channels at %2 Hz.")
                        .arg(format.channels)
                        .arg(format.sampleRate);
        *error = m_failure;
        return false;
    }

    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(targetBufferUs, &sampleFormat));
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(pa_usec_to_bytes(requestUs, &sampleFormat));
    attr.fragsize = static_cast<std::uint32_t>(-1);

    // The server is the default one: PULSE_SERVER, then the client config. When a server is
    // named, libpulse does not try to start one, so an address that leads nowhere fails at once.
    int paError = 0;
    m_stream.reset(pa_simple_new(nullptr, "lineplay", PA_STREAM_PLAYBACK, nullptr, "line",
                                 &sampleFormat, nullptr, &attr, &paError));
    if (!m_stream)
        return fail(paError, error);
    m_channels = format.channels;
    m_blockFrames = std::max(format.sampleRate / blocksPerSecond, 1);
    return true;
}

bool PulseSoundOutput::write(const std::int16_t *samples, std::int64_t frameCount, QString *error)
{
    if (!usable(error))
        return false;
    while (frameCount > 0) {
        const std::int64_t frames = std::min(frameCount, m_blockFrames);
        const auto bytes = static_cast<size_t>(frames * m_channels) * sizeof(std::int16_t);
        int paError = 0;
        m_queued = true;
        if (pa_simple_write(m_stream.get(), samples, bytes, &paError) < 0)
            return fail(paError, error);
        samples += frames * m_channels;
        frameCount -= frames;
    }
    return true;
}

bool PulseSoundOutput::drain(QString *error)
{
    if (!usable(error))
        return false;
    int paError = 0;
    if (pa_simple_drain(m_stream.get(), &paError) < 0)
        return fail(paError, error);
    m_queued = false;
    return true;
}

bool PulseSoundOutput::usable(QString *error) const
{
    if (!m_failure.isEmpty()) {
        *error = m_failure;
        return false;
    }
    if (!m_stream) {
        *error = QStringLiteral("The sound output is not open.");
        return false;
    }
    return true;
}

bool PulseSoundOutput::fail(int paError, QString *error)
{
    m_failure = sentenceFor(paError);
    *error = m_failure;
    return false;
}

std::unique_ptr<SoundOutput> createPulseSoundOutput()
{
    return std::make_unique<PulseSoundOutput>();
}
