// SPDX-License-Identifier: GPL-3.0-or-later
#include "pulsesoundoutput.h"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/rtclock.h>
#include <pulse/stream.h>
#include <pulse/thread-mainloop.h>
#include <pulse/timeval.h>

#include <algorithm>

// Latency budget of one stream. The target buffer is what the server keeps queued ahead of the
// speaker: long enough to ride out a busy decoder thread, short enough that a stop is heard at
// once. The server asks for more whenever a block's worth has been played.
static constexpr pa_usec_t targetBufferUs = 80'000;
static constexpr pa_usec_t requestUs = 20'000;
// write() hands the server at most this much at a time, so a long write is paced in steps.
static constexpr int blocksPerSecond = 50;
// How long the server may stay silent where it owes an answer (a reply, room in the buffer,
// the end of a drain past what is queued) before the stream is given up as hung.
static constexpr pa_usec_t answerTimeoutUs = 2'000'000;

static QString timeoutSentence()
{
    return QStringLiteral("The sound server did not answer.");
}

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
        return timeoutSentence();
    default:
        return QStringLiteral("The sound server refused to play: %1.")
            .arg(QString::fromLocal8Bit(pa_strerror(paError)));
    }
}

namespace {

// The client side of one stream: its own libpulse thread, the connection and the stream.
// Every member except the mainloop is touched only with the mainloop's lock held, by the
// owner's thread or by the callbacks on the libpulse thread.
class Connection
{
public:
    Connection() = default;
    ~Connection();
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    pa_threaded_mainloop *mainloop = nullptr;
    pa_context *context = nullptr;
    pa_stream *stream = nullptr;
    // Set by the wait's timer on the libpulse thread; read by the waiting owner.
    bool timedOut = false;
    // Set by the callback of the operation waited for (the drain).
    bool operationDone = false;
    bool operationSucceeded = false;
};

Connection::~Connection()
{
    if (!mainloop)
        return;
    pa_threaded_mainloop_lock(mainloop);
    // Neither call waits for the server, so a hung one cannot hold up the destruction.
    if (stream) {
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        pa_stream_set_write_callback(stream, nullptr, nullptr);
        pa_stream_disconnect(stream);
        pa_stream_unref(stream);
    }
    if (context) {
        pa_context_set_state_callback(context, nullptr, nullptr);
        pa_context_disconnect(context);
        pa_context_unref(context);
    }
    pa_threaded_mainloop_unlock(mainloop);
    pa_threaded_mainloop_stop(mainloop);
    pa_threaded_mainloop_free(mainloop);
}

void signalOwner(Connection *connection)
{
    pa_threaded_mainloop_signal(connection->mainloop, 0);
}

} // namespace

class PulseSoundOutput final : public SoundOutput
{
public:
    ~PulseSoundOutput() override;

    bool open(const PcmFormat &format, QString *error) override;
    bool write(const std::int16_t *samples, std::int64_t frameCount, QString *error) override;
    bool drain(QString *error) override;
    std::int64_t latencyUs() override;

private:
    class Locker;

    bool usable(QString *error) const;
    bool fail(const QString &sentence, QString *error);
    // The sentence for a connection or stream that has failed, or empty while both work.
    QString brokenSentence() const;
    enum class Wait { Done, Broken, TimedOut };
    // Waits, with the lock held, until done() holds, the connection breaks or timeoutUs passes;
    // m_failure says why unless done() held.
    template <typename Done> Wait waitFor(pa_usec_t timeoutUs, Done done);
    bool runOperation(pa_operation *operation, pa_usec_t timeoutUs);

    std::unique_ptr<Connection> m_connection;
    pa_sample_spec m_sampleSpec{};
    std::size_t m_frameBytes = 0;
    std::size_t m_blockBytes = 0;
    bool m_queued = false; // something was written since open() or the last drain()
    QString m_failure;     // set once a call failed; the stream is dead from then on
};

// The mainloop lock for one call on the owner's thread.
class PulseSoundOutput::Locker
{
public:
    explicit Locker(pa_threaded_mainloop *mainloop) : m_mainloop(mainloop)
    {
        pa_threaded_mainloop_lock(m_mainloop);
    }
    ~Locker() { pa_threaded_mainloop_unlock(m_mainloop); }
    Locker(const Locker &) = delete;
    Locker &operator=(const Locker &) = delete;

private:
    pa_threaded_mainloop *m_mainloop;
};

PulseSoundOutput::~PulseSoundOutput()
{
    // A stop: drop what is still queued rather than let it play out. (The server also drops a
    // disconnected stream's queue; the flush says so outright.) Nothing waits for the answer.
    if (m_connection && m_connection->stream && m_queued && m_failure.isEmpty()) {
        const Locker lock(m_connection->mainloop);
        if (pa_operation *flush = pa_stream_flush(m_connection->stream, nullptr, nullptr))
            pa_operation_unref(flush);
    }
}

bool PulseSoundOutput::open(const PcmFormat &format, QString *error)
{
    if (!m_failure.isEmpty()) {
        *error = m_failure;
        return false;
    }
    if (m_connection) {
        *error = QStringLiteral("The sound output was opened twice.");
        return false;
    }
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

    m_connection = std::make_unique<Connection>();
    Connection *connection = m_connection.get();
    connection->mainloop = pa_threaded_mainloop_new();
    if (!connection->mainloop || pa_threaded_mainloop_start(connection->mainloop) < 0)
        return fail(QStringLiteral("The sound output could not start its thread."), error);
    const Locker lock(connection->mainloop);

    // The server is the default one: PULSE_SERVER, then the client config. When a server is
    // named, libpulse does not try to start one, so an address that leads nowhere fails at once.
    connection->context =
        pa_context_new(pa_threaded_mainloop_get_api(connection->mainloop), "lineplay");
    if (!connection->context)
        return fail(sentenceFor(PA_ERR_INTERNAL), error);
    pa_context_set_state_callback(
        connection->context,
        [](pa_context *, void *userdata) { signalOwner(static_cast<Connection *>(userdata)); },
        connection);
    if (pa_context_connect(connection->context, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0)
        return fail(sentenceFor(pa_context_errno(connection->context)), error);
    if (waitFor(answerTimeoutUs, [connection] {
            return pa_context_get_state(connection->context) == PA_CONTEXT_READY;
        }) != Wait::Done) {
        *error = m_failure;
        return false;
    }

    connection->stream = pa_stream_new(connection->context, "line", &m_sampleSpec, nullptr);
    if (!connection->stream)
        return fail(sentenceFor(pa_context_errno(connection->context)), error);
    const auto wake = [](pa_stream *, void *userdata) {
        signalOwner(static_cast<Connection *>(userdata));
    };
    pa_stream_set_state_callback(connection->stream, wake, connection);
    pa_stream_set_write_callback(
        connection->stream,
        [](pa_stream *, size_t, void *userdata) {
            signalOwner(static_cast<Connection *>(userdata));
        },
        connection);

    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(targetBufferUs, &m_sampleSpec));
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(pa_usec_to_bytes(requestUs, &m_sampleSpec));
    attr.fragsize = static_cast<std::uint32_t>(-1);
    const auto flags = static_cast<pa_stream_flags_t>(
        PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE);
    if (pa_stream_connect_playback(connection->stream, nullptr, &attr, flags, nullptr, nullptr) < 0)
        return fail(sentenceFor(pa_context_errno(connection->context)), error);
    if (waitFor(answerTimeoutUs, [connection] {
            return pa_stream_get_state(connection->stream) == PA_STREAM_READY;
        }) != Wait::Done) {
        *error = m_failure;
        return false;
    }
    return true;
}

bool PulseSoundOutput::write(const std::int16_t *samples, std::int64_t frameCount, QString *error)
{
    if (!usable(error))
        return false;
    Connection *connection = m_connection.get();
    const Locker lock(connection->mainloop);
    const auto *bytes = reinterpret_cast<const std::uint8_t *>(samples);
    std::size_t left = std::size_t(std::max<std::int64_t>(frameCount, 0)) * m_frameBytes;
    while (left > 0) {
        // Room for at least a frame; the server makes room as it plays, so a server that makes
        // none for the timeout has stopped.
        std::size_t room = 0;
        if (waitFor(answerTimeoutUs, [&] {
                const std::size_t writable = pa_stream_writable_size(connection->stream);
                room = writable == std::size_t(-1) ? 0 : writable - writable % m_frameBytes;
                return room > 0;
            }) != Wait::Done) {
            *error = m_failure;
            return false;
        }
        const std::size_t now = std::min({left, room, m_blockBytes});
        m_queued = true;
        if (pa_stream_write(connection->stream, bytes, now, nullptr, 0, PA_SEEK_RELATIVE) < 0)
            return fail(sentenceFor(pa_context_errno(connection->context)), error);
        bytes += now;
        left -= now;
    }
    return true;
}

bool PulseSoundOutput::drain(QString *error)
{
    if (!usable(error))
        return false;
    Connection *connection = m_connection.get();
    const Locker lock(connection->mainloop);
    // The server answers once it has played what is queued: at most the buffer it holds,
    // which ADJUST_LATENCY may have set apart from the target asked for. PulseAudio and
    // PipeWire's pulse server both answer only once the last sample has gone to the sink, so
    // the stream may be dropped right after (the tests record both).
    const pa_buffer_attr *attr = pa_stream_get_buffer_attr(connection->stream);
    const pa_usec_t queuedUs =
        attr ? pa_bytes_to_usec(attr->tlength, &m_sampleSpec) : targetBufferUs;
    if (!runOperation(pa_stream_drain(
                          connection->stream,
                          [](pa_stream *, int success, void *userdata) {
                              auto *c = static_cast<Connection *>(userdata);
                              c->operationDone = true;
                              c->operationSucceeded = success != 0;
                              signalOwner(c);
                          },
                          connection),
                      queuedUs + answerTimeoutUs)) {
        *error = m_failure;
        return false;
    }
    m_queued = false;
    return true;
}

std::int64_t PulseSoundOutput::latencyUs()
{
    if (!m_connection || !m_connection->stream || !m_failure.isEmpty())
        return -1;
    const Locker lock(m_connection->mainloop);
    pa_usec_t latency = 0;
    int negative = 0;
    if (pa_stream_get_latency(m_connection->stream, &latency, &negative) < 0)
        return -1;
    return negative ? 0 : std::int64_t(latency);
}

bool PulseSoundOutput::runOperation(pa_operation *operation, pa_usec_t timeoutUs)
{
    Connection *connection = m_connection.get();
    if (!operation) {
        m_failure = sentenceFor(pa_context_errno(connection->context));
        return false;
    }
    connection->operationDone = false;
    connection->operationSucceeded = false;
    const bool done =
        waitFor(timeoutUs, [connection] { return connection->operationDone; }) == Wait::Done;
    if (!done)
        pa_operation_cancel(operation);
    pa_operation_unref(operation);
    if (done && !connection->operationSucceeded) {
        const QString broken = brokenSentence();
        m_failure = broken.isEmpty() ? sentenceFor(pa_context_errno(connection->context)) : broken;
        return false;
    }
    return done;
}

template <typename Done>
PulseSoundOutput::Wait PulseSoundOutput::waitFor(pa_usec_t timeoutUs, Done done)
{
    Connection *connection = m_connection.get();
    connection->timedOut = false;
    pa_time_event *timer = pa_context_rttime_new(
        connection->context, pa_rtclock_now() + timeoutUs,
        [](pa_mainloop_api *, pa_time_event *, const struct timeval *, void *userdata) {
            auto *c = static_cast<Connection *>(userdata);
            c->timedOut = true;
            signalOwner(c);
        },
        connection);
    Wait outcome = Wait::Done;
    for (;;) {
        if (done())
            break;
        if (const QString broken = brokenSentence(); !broken.isEmpty()) {
            m_failure = broken;
            outcome = Wait::Broken;
            break;
        }
        if (connection->timedOut) {
            m_failure = timeoutSentence();
            outcome = Wait::TimedOut;
            break;
        }
        pa_threaded_mainloop_wait(connection->mainloop);
    }
    if (timer)
        pa_threaded_mainloop_get_api(connection->mainloop)->time_free(timer);
    return outcome;
}

QString PulseSoundOutput::brokenSentence() const
{
    const Connection *connection = m_connection.get();
    const pa_context_state_t contextState = pa_context_get_state(connection->context);
    if (contextState == PA_CONTEXT_FAILED || contextState == PA_CONTEXT_TERMINATED)
        return sentenceFor(pa_context_errno(connection->context));
    if (connection->stream) {
        const pa_stream_state_t streamState = pa_stream_get_state(connection->stream);
        if (streamState == PA_STREAM_FAILED || streamState == PA_STREAM_TERMINATED)
            return sentenceFor(pa_context_errno(connection->context));
    }
    return {};
}

bool PulseSoundOutput::usable(QString *error) const
{
    if (!m_failure.isEmpty()) {
        *error = m_failure;
        return false;
    }
    if (!m_connection || !m_connection->stream) {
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

std::unique_ptr<SoundOutput> createPulseSoundOutput()
{
    return std::make_unique<PulseSoundOutput>();
}
