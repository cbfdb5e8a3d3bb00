// SPDX-License-Identifier: GPL-3.0-or-later
#include "pulseconnection.h"

#include <pulse/error.h>

#include <mutex>

// Makes and tears down the client connection that streams share, and turns libpulse error codes
// into sentences for the user. A caller gets the connection from shared(), starts an operation
// with the mainloop lock held and sleeps in runOperation(), which releases the lock while it
// waits. Callbacks on the libpulse thread only set plain fields and signal; the woken waiter then
// checks the state itself. The link half keeps a stream owner's reference, so that another thread
// can wake the owner's waits while the owner may be letting go.
QString PulseConnection::timeoutSentence()
{
    return QStringLiteral("The sound server did not answer.");
}

QString PulseConnection::sentenceFor(int paError, const QString &refused)
{
    // Codes without a sentence of their own put libpulse's text into `refused`: "The sound server
    // refused to play: %1." ends with that text in place of %1.
    switch (paError) {
    case PA_ERR_CONNECTIONREFUSED:
    case PA_ERR_INVALIDSERVER:
        return QStringLiteral("No sound server is running.");
    case PA_ERR_CONNECTIONTERMINATED:
        return QStringLiteral("The sound server went away.");
    case PA_ERR_TIMEOUT:
        return timeoutSentence();
    default:
        return refused.arg(QString::fromLocal8Bit(pa_strerror(paError)));
    }
}

// The wording for a connection that fails before any stream asked for anything.
static QString connectRefused()
{
    return QStringLiteral("The sound server refused to play: %1.");
}

std::shared_ptr<PulseConnection> PulseConnection::shared(QString *error)
{
    // The connection handed out last, and the client settings it was made with (libpulse
    // reads them from the environment when a context is made): a stream opened later with the
    // same settings joins it while it is up and some stream still holds it.
    static std::mutex mutex;
    static std::weak_ptr<PulseConnection> last;
    static QByteArray lastServer;

    const std::lock_guard guard(mutex);
    // The separators keep the settings apart: a sink "x" without a source gives "\nx\n", a source
    // "x" without a sink "\n\nx".
    const QByteArray server =
        qgetenv("PULSE_SERVER") + '\n' + qgetenv("PULSE_SINK") + '\n' + qgetenv("PULSE_SOURCE");
    if (std::shared_ptr<PulseConnection> connection = last.lock();
        connection && server == lastServer) {
        // This lock ends before `connection` does. If that is the last reference to a failed
        // connection, the destructor can take the lock itself.
        const Lock lock(*connection);
        if (pa_context_get_state(connection->m_context) == PA_CONTEXT_READY)
            return connection;
    }
    std::shared_ptr<PulseConnection> connection(new PulseConnection);
    if (!connection->connect(error))
        return {};
    // Reached only after a successful connect, so a failed attempt leaves the remembered
    // connection and settings as they were.
    last = connection;
    lastServer = server;
    return connection;
}

bool PulseConnection::connect(QString *error)
{
    // An early return cleans up nothing here: the destructor copes with a missing mainloop or
    // context.
    m_mainloop = pa_threaded_mainloop_new();
    if (!m_mainloop || pa_threaded_mainloop_start(m_mainloop) < 0) {
        *error = QStringLiteral("The sound output could not start its thread.");
        return false;
    }
    const Lock lock(*this);
    m_context = pa_context_new(pa_threaded_mainloop_get_api(m_mainloop), "lineplay");
    // Without a context there is no pa_context_errno() to ask, hence the fixed code.
    if (!m_context) {
        *error = sentenceFor(PA_ERR_INTERNAL, connectRefused());
        return false;
    }
    pa_context_set_state_callback(
        m_context,
        [](pa_context *, void *userdata) {
            static_cast<PulseConnection *>(userdata)->wakeWaiters();
        },
        this);
    if (pa_context_connect(m_context, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0) {
        *error = sentenceFor(pa_context_errno(m_context), connectRefused());
        return false;
    }
    return waitFor(
               pulseAnswerTimeoutUs, nullptr, nullptr,
               [this] { return pa_context_get_state(m_context) == PA_CONTEXT_READY; },
               error) == Wait::Done;
}

PulseConnection::~PulseConnection()
{
    if (!m_mainloop)
        return;
    pa_threaded_mainloop_lock(m_mainloop);
    // Neither call waits for the server, so a hung one cannot hold up the destruction.
    if (m_context) {
        // Disconnecting changes the state, which would call back into this half-destroyed object.
        pa_context_set_state_callback(m_context, nullptr, nullptr);
        pa_context_disconnect(m_context);
        pa_context_unref(m_context);
    }
    // Stopping joins the libpulse thread, which needs the lock to finish; holding it here would
    // deadlock.
    pa_threaded_mainloop_unlock(m_mainloop);
    pa_threaded_mainloop_stop(m_mainloop);
    pa_threaded_mainloop_free(m_mainloop);
}

void PulseConnection::wakeWaitersUnlocked()
{
    const Lock lock(*this);
    wakeWaiters();
}

void PulseStreamLink::attach(std::shared_ptr<PulseConnection> connection)
{
    const std::lock_guard guard(m_mutex);
    m_connection = std::move(connection);
}

void PulseStreamLink::detach()
{
    const std::lock_guard guard(m_mutex);
    m_connection.reset();
}

void PulseStreamLink::interrupt()
{
    // Set even with no connection attached, so a later wait that passes the flag still ends.
    m_interrupted.store(true);
    std::shared_ptr<PulseConnection> connection;
    {
        // The copy keeps the connection alive through the wake-up even if detach() runs meanwhile,
        // and m_mutex is free again before the mainloop lock is taken.
        const std::lock_guard guard(m_mutex);
        connection = m_connection;
    }
    if (connection)
        connection->wakeWaitersUnlocked();
}

void PulseStreamLink::dropStream(pa_stream **stream)
{
    if (!*stream)
        return;
    // The callbacks go first, because disconnecting would otherwise report a state change to the
    // owner.
    pa_stream_set_state_callback(*stream, nullptr, nullptr);
    pa_stream_set_write_callback(*stream, nullptr, nullptr);
    pa_stream_set_read_callback(*stream, nullptr, nullptr);
    pa_stream_disconnect(*stream);
    pa_stream_unref(*stream);
    *stream = nullptr;
}

void PulseConnection::Operation::streamSuccess(pa_stream *, int success, void *userdata)
{
    auto *operation = static_cast<Operation *>(userdata);
    operation->done = true;
    operation->succeeded = success != 0;
    operation->connection->wakeWaiters();
}

PulseConnection::Wait PulseConnection::runOperation(pa_operation *operation, Operation *state,
                                                    pa_usec_t timeoutUs, pa_stream *stream,
                                                    const std::atomic<bool> *interrupted,
                                                    QString *failure, const QString &refused)
{
    if (!operation) {
        *failure = sentenceFor(pa_context_errno(m_context), refused);
        return Wait::Broken;
    }
    Wait outcome = waitFor(
        timeoutUs, stream, interrupted, [state] { return state->done; }, failure);
    // `state` belongs to the caller, often on its stack; a late answer must not write to it after
    // the return.
    if (outcome != Wait::Done)
        pa_operation_cancel(operation);
    pa_operation_unref(operation);
    if (outcome == Wait::Done && !state->succeeded) {
        // A failed answer may only reflect a dead connection or stream, so that sentence goes
        // before the refusal.
        const QString broken = brokenSentence(stream);
        *failure = broken.isEmpty() ? sentenceFor(pa_context_errno(m_context), refused) : broken;
        outcome = Wait::Broken;
    }
    return outcome;
}

QString PulseConnection::brokenSentence(pa_stream *stream) const
{
    const pa_context_state_t contextState = pa_context_get_state(m_context);
    if (contextState == PA_CONTEXT_FAILED || contextState == PA_CONTEXT_TERMINATED)
        return sentenceFor(pa_context_errno(m_context), connectRefused());
    if (stream) {
        const pa_stream_state_t streamState = pa_stream_get_state(stream);
        if (streamState == PA_STREAM_FAILED || streamState == PA_STREAM_TERMINATED)
            return sentenceFor(pa_context_errno(m_context), connectRefused());
    }
    return {};
}
