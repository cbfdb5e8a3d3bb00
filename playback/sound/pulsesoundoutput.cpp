// SPDX-License-Identifier: GPL-3.0-or-later
#include "pulsesoundoutput.h"

#include "pulseconnection.h"

#include <pulse/timeval.h>

#include <algorithm>
#include <atomic>
#include <mutex>

// Latency budget of one stream. The target buffer is what the server keeps queued ahead of the
// speaker: long enough to ride out a busy decoder thread, short enough that a stop is heard at
// once. The server asks for more whenever a block's worth has been played.
static constexpr pa_usec_t targetBufferUs = 80'000;
static constexpr pa_usec_t requestUs = 20'000;
// write() hands the server at most this much at a time, so a long write is paced in steps.
static constexpr int blocksPerSecond = 50;

static QString refusedToPlay()
{
    return QStringLiteral("The sound server refused to play: %1.");
}

namespace {

class PulseSoundOutput final : public SoundOutput
{
public:
    ~PulseSoundOutput() override;

    bool open(const PcmFormat &format, QString *error) override;
    bool write(const std::int16_t *samples, std::int64_t frameCount, QString *error) override;
    bool drain(QString *error) override;
    std::int64_t latencyUs() override;
    void interrupt() override;
    void clearInterrupt() override;
    bool flush(QString *error) override;

private:
    bool usable(QString *error) const;
    bool fail(const QString &sentence, QString *error);
    // What a wait that did not end in Done tells the caller: the interrupt leaves *error
    // empty and the stream usable; anything else is the stream's failure.
    bool waitFailed(PulseConnection::Wait outcome, const QString &failure, QString *error);
    // Drops the stream and lets go of the connection. Owner's thread.
    void close();

    // The connection the stream is on, and the interrupt (any thread) that wakes its waits.
    PulseStreamLink m_link;
    // The rest: owner's thread only (the stream itself with the lock held).
    pa_stream *m_stream = nullptr;
    pa_sample_spec m_sampleSpec{};
    std::size_t m_frameBytes = 0;
    std::size_t m_blockBytes = 0;
    bool m_queued = false; // something was written since open(), the last drain() or flush()
    QString m_failure;     // set once a call failed; the stream is dead from then on
};

PulseSoundOutput::~PulseSoundOutput()
{
    close();
}

void PulseSoundOutput::close()
{
    if (!m_link.connection())
        return;
    {
        const PulseConnection::Lock lock(*m_link.connection());
        if (m_stream) {
            // A stop: drop what is still queued rather than let it play out. (The server also
            // drops a disconnected stream's queue; the flush says so outright.) Nothing waits
            // for the answer, nor for the disconnection, so a hung server holds up nothing.
            if (m_queued && m_failure.isEmpty()) {
                if (pa_operation *flush = pa_stream_flush(m_stream, nullptr, nullptr))
                    pa_operation_unref(flush);
            }
            PulseStreamLink::dropStream(&m_stream);
        }
    }
    m_link.detach();
}

bool PulseSoundOutput::open(const PcmFormat &format, QString *error)
{
    if (m_stream && m_failure.isEmpty()) {
        *error = QStringLiteral("The sound output was opened twice.");
        return false;
    }
    // Again after a failure: start over with a new stream, on a connection that works.
    close();
    m_failure.clear();
    m_queued = false;

    m_sampleSpec.format = PA_SAMPLE_S16NE;
    m_sampleSpec.rate = static_cast<std::uint32_t>(std::max(format.sampleRate, 0));
    m_sampleSpec.channels = static_cast<std::uint8_t>(std::clamp(format.channels, 0, 255));
    if (format.channels > 255 || !pa_sample_spec_valid(&m_sampleSpec)) {
        return fail(QStringLiteral("The sound server cannot play %1 channels at %2 Hz.")
                        .arg(format.channels)
                        .arg(format.sampleRate),
                    error);
    }
    m_frameBytes = pa_frame_size(&m_sampleSpec);
    m_blockBytes = m_frameBytes * std::size_t(std::max(format.sampleRate / blocksPerSecond, 1));

    QString failure;
    std::shared_ptr<PulseConnection> connection = PulseConnection::shared(&failure);
    if (!connection)
        return fail(failure, error);
    m_link.attach(connection);
    const PulseConnection::Lock lock(*connection);

    m_stream = pa_stream_new(connection->context(), "line", &m_sampleSpec, nullptr);
    if (!m_stream)
        return fail(
            PulseConnection::sentenceFor(pa_context_errno(connection->context()), refusedToPlay()),
            error);
    PulseConnection *waiters = connection.get();
    pa_stream_set_state_callback(
        m_stream,
        [](pa_stream *, void *userdata) {
            static_cast<PulseConnection *>(userdata)->wakeWaiters();
        },
        waiters);
    pa_stream_set_write_callback(
        m_stream,
        [](pa_stream *, size_t, void *userdata) {
            static_cast<PulseConnection *>(userdata)->wakeWaiters();
        },
        waiters);

    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(targetBufferUs, &m_sampleSpec));
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(pa_usec_to_bytes(requestUs, &m_sampleSpec));
    attr.fragsize = static_cast<std::uint32_t>(-1);
    const auto flags = static_cast<pa_stream_flags_t>(
        PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE);
    if (pa_stream_connect_playback(m_stream, nullptr, &attr, flags, nullptr, nullptr) < 0)
        return fail(
            PulseConnection::sentenceFor(pa_context_errno(connection->context()), refusedToPlay()),
            error);
    pa_stream *stream = m_stream;
    if (connection->waitFor(
            pulseAnswerTimeoutUs, stream, nullptr,
            [stream] { return pa_stream_get_state(stream) == PA_STREAM_READY; },
            &failure) != PulseConnection::Wait::Done)
        return fail(failure, error);
    return true;
}

bool PulseSoundOutput::write(const std::int16_t *samples, std::int64_t frameCount, QString *error)
{
    if (!usable(error))
        return false;
    PulseConnection &connection = *m_link.connection();
    const PulseConnection::Lock lock(connection);
    const auto *bytes = reinterpret_cast<const std::uint8_t *>(samples);
    std::size_t left = std::size_t(std::max<std::int64_t>(frameCount, 0)) * m_frameBytes;
    if (left == 0 && m_link.interrupted())
        return waitFailed(PulseConnection::Wait::Interrupted, {}, error);
    while (left > 0) {
        // Room for at least a frame; the server makes room as it plays, so a server that makes
        // none for the timeout has stopped.
        std::size_t room = 0;
        QString failure;
        const PulseConnection::Wait outcome = connection.waitFor(
            pulseAnswerTimeoutUs, m_stream, m_link.interruptFlag(),
            [&] {
                const std::size_t writable = pa_stream_writable_size(m_stream);
                room = writable == std::size_t(-1) ? 0 : writable - writable % m_frameBytes;
                return room > 0;
            },
            &failure);
        if (outcome != PulseConnection::Wait::Done)
            return waitFailed(outcome, failure, error);
        const std::size_t now = std::min({left, room, m_blockBytes});
        m_queued = true;
        if (pa_stream_write(m_stream, bytes, now, nullptr, 0, PA_SEEK_RELATIVE) < 0)
            return fail(PulseConnection::sentenceFor(pa_context_errno(connection.context()),
                                                     refusedToPlay()),
                        error);
        bytes += now;
        left -= now;
    }
    return true;
}

bool PulseSoundOutput::drain(QString *error)
{
    if (!usable(error))
        return false;
    PulseConnection &connection = *m_link.connection();
    const PulseConnection::Lock lock(connection);
    if (m_link.interrupted())
        return waitFailed(PulseConnection::Wait::Interrupted, {}, error);
    // The server answers once it has played what is queued: at most the buffer it holds,
    // which ADJUST_LATENCY may have set apart from the target asked for. PulseAudio and
    // PipeWire's pulse server both answer only once the last sample has gone to the sink, so
    // the stream may be dropped right after (the tests record both).
    const pa_buffer_attr *attr = pa_stream_get_buffer_attr(m_stream);
    const pa_usec_t queuedUs =
        attr ? pa_bytes_to_usec(attr->tlength, &m_sampleSpec) : targetBufferUs;
    PulseConnection::Operation drained{&connection};
    QString failure;
    const PulseConnection::Wait outcome = connection.runOperation(
        pa_stream_drain(m_stream, &PulseConnection::Operation::streamSuccess, &drained), &drained,
        queuedUs + pulseAnswerTimeoutUs, m_stream, m_link.interruptFlag(), &failure,
        refusedToPlay());
    if (outcome != PulseConnection::Wait::Done)
        return waitFailed(outcome, failure, error);
    m_queued = false;
    return true;
}

bool PulseSoundOutput::flush(QString *error)
{
    if (!usable(error))
        return false;
    PulseConnection &connection = *m_link.connection();
    const PulseConnection::Lock lock(connection);
    if (const QString broken = connection.brokenSentence(m_stream); !broken.isEmpty())
        return fail(broken, error);
    // Not waited for: the server carries out the request before anything written after it on
    // this connection, so the next play's writes may follow at once. Waiting for the answer put
    // a round trip (and, on a busy machine, the server's and this thread's turns on a core)
    // between a stop and the next line's first block. A server that stopped answering shows
    // on the next write() or drain(), which wait for it.
    pa_operation *flushed = pa_stream_flush(m_stream, nullptr, nullptr);
    if (!flushed)
        return fail(
            PulseConnection::sentenceFor(pa_context_errno(connection.context()), refusedToPlay()),
            error);
    pa_operation_unref(flushed);
    m_queued = false;
    return true;
}

void PulseSoundOutput::interrupt()
{
    m_link.interrupt();
}

void PulseSoundOutput::clearInterrupt()
{
    m_link.clearInterrupt();
}

std::int64_t PulseSoundOutput::latencyUs()
{
    if (!m_stream || !m_failure.isEmpty())
        return -1;
    const PulseConnection::Lock lock(*m_link.connection());
    pa_usec_t latency = 0;
    int negative = 0;
    if (pa_stream_get_latency(m_stream, &latency, &negative) < 0)
        return -1;
    return negative ? 0 : std::int64_t(latency);
}

bool PulseSoundOutput::waitFailed(PulseConnection::Wait outcome, const QString &failure,
                                  QString *error)
{
    if (outcome == PulseConnection::Wait::Interrupted) {
        error->clear();
        return false;
    }
    return fail(failure, error);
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

bool PulseSoundOutput::fail(const QString &sentence, QString *error)
{
    m_failure = sentence;
    *error = m_failure;
    return false;
}

} // namespace

std::unique_ptr<SoundOutput> createPulseSoundOutput()
{
    return std::make_unique<PulseSoundOutput>();
}
