// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

#include <pulse/context.h>
#include <pulse/operation.h>
#include <pulse/rtclock.h>
#include <pulse/stream.h>
#include <pulse/thread-mainloop.h>

#include <atomic>
#include <memory>
#include <mutex>

// How long the server may stay silent where it owes an answer (a reply, room in the buffer,
// audio to record, the end of a drain past what is queued) before a call gives it up as hung.
inline constexpr pa_usec_t pulseAnswerTimeoutUs = 2'000'000;

// One client connection to the sound server on libpulse's threaded mainloop, which the streams
// of this process (the output, the record stream) share: one libpulse thread, one context.
// Lifecycle: shared() hands out the connection that is up (or connects a new one); each stream
// keeps its shared_ptr for as long as it lives and must be destroyed before it lets go of it.
// A connection never reconnects: once it has failed, shared() makes a new one for the next
// stream, and the old one lives on only until its last stream is gone.
// Thread: shared() and destruction from any thread but the libpulse one. Everything else
// (mainloop(), context(), waitFor(), wakeWaiters(), brokenSentence()) only with the lock held
// (Lock), by a stream's owner thread or by the libpulse callbacks, which run with it held.
// Server: the default one (PULSE_SERVER, then the client config); with a server named there,
// libpulse never starts one of its own, so an address that leads nowhere fails at once.
class PulseConnection
{
public:
    // The mainloop lock for the length of one call on a stream's owner thread.
    class Lock
    {
    public:
        explicit Lock(const PulseConnection &connection) : m_mainloop(connection.m_mainloop)
        {
            pa_threaded_mainloop_lock(m_mainloop);
        }
        ~Lock() { pa_threaded_mainloop_unlock(m_mainloop); }
        Lock(const Lock &) = delete;
        Lock &operator=(const Lock &) = delete;

    private:
        pa_threaded_mainloop *m_mainloop;
    };

    enum class Wait { Done, Interrupted, Broken, TimedOut };

    // The connection to the server PULSE_SERVER names now (PULSE_SINK and PULSE_SOURCE as set
    // now) that is up and still working, or a new one: connecting waits at most
    // pulseAnswerTimeoutUs for the server's answer. Null with *error set to the sentence for
    // the status label when there is none. Calls from several threads are serialised (one may
    // wait for another's connecting).
    static std::shared_ptr<PulseConnection> shared(QString *error);

    ~PulseConnection(); // never waits for the server
    PulseConnection(const PulseConnection &) = delete;
    PulseConnection &operator=(const PulseConnection &) = delete;

    pa_threaded_mainloop *mainloop() const { return m_mainloop; }
    pa_context *context() const { return m_context; }

    // Wakes every call waiting in waitFor() on this connection, whatever stream it waits on;
    // each looks at its own condition again. Lock held (the libpulse callbacks hold it).
    void wakeWaiters() { pa_threaded_mainloop_signal(m_mainloop, 0); }
    // The same from a thread that does not hold the lock (takes it for the signal).
    void wakeWaitersUnlocked();

    // Waits, lock held, until done() holds, *interrupted (when given) is set, the connection or
    // the stream (when given) breaks, or timeoutUs passes. Unless done() held or the wait was
    // interrupted, *failure says why. An interrupt wins over done(), so an interrupted call
    // never goes on; a failure or timeout seen at the same wake-up wins over the interrupt.
    template <typename Done>
    Wait waitFor(pa_usec_t timeoutUs, pa_stream *stream, const std::atomic<bool> *interrupted,
                 Done done, QString *failure);
    // What an operation on a stream reports: pass streamSuccess as its callback and the
    // Operation as its userdata.
    struct Operation
    {
        PulseConnection *connection = nullptr;
        bool done = false;
        bool succeeded = false;
        static void streamSuccess(pa_stream *, int success, void *userdata);
    };
    // Waits, lock held, as waitFor() does, for the answer to `operation` (null: libpulse
    // refused to start it); the operation is cancelled unless it was answered. Done only when
    // the server answered with success; else, unless interrupted, *failure says why.
    Wait runOperation(pa_operation *operation, Operation *state, pa_usec_t timeoutUs,
                      pa_stream *stream, const std::atomic<bool> *interrupted, QString *failure,
                      const QString &refused);

    // The sentence for a connection or stream (when given) that has failed, or empty while both
    // work. Lock held.
    QString brokenSentence(pa_stream *stream) const;
    // The sentence for the status label for a libpulse error code; the server's own wording
    // only where it names what it objected to, in `refused` (with %1 for it).
    static QString sentenceFor(int paError, const QString &refused);
    static QString timeoutSentence();

private:
    PulseConnection() = default;
    bool connect(QString *error);

    pa_threaded_mainloop *m_mainloop = nullptr;
    pa_context *m_context = nullptr;
};

// What a stream's owner (an output, an input) keeps of the connection its stream is on, and
// the interrupt that wakes the owner's waits on it from any thread.
// Thread: attach() and detach() on the owner's thread, which alone reads connection() and
// passes interruptFlag() to its waits; interrupt() on any thread.
class PulseStreamLink
{
public:
    void attach(std::shared_ptr<PulseConnection> connection);
    void detach();
    PulseConnection *connection() const { return m_connection.get(); }

    // Makes the owner's waits that pass interruptFlag() return Interrupted, now and until
    // clearInterrupt(): sets the flag, then wakes the waiters under the mainloop lock, so a
    // wait that has just looked at the flag is asleep by the time the signal comes.
    void interrupt();
    void clearInterrupt() { m_interrupted.store(false); }
    bool interrupted() const { return m_interrupted.load(); }
    const std::atomic<bool> *interruptFlag() const { return &m_interrupted; }

    // Lock held: takes the callbacks off *stream, disconnects it and lets it go; null after.
    static void dropStream(pa_stream **stream);

private:
    // Written by the owner's thread under m_mutex, so interrupt() can take a reference.
    std::shared_ptr<PulseConnection> m_connection;
    std::mutex m_mutex;
    std::atomic<bool> m_interrupted{false};
};

template <typename Done>
PulseConnection::Wait PulseConnection::waitFor(pa_usec_t timeoutUs, pa_stream *stream,
                                               const std::atomic<bool> *interrupted, Done done,
                                               QString *failure)
{
    // The timer of this one wait: its flag lives here, so waits on several streams each have
    // their own.
    struct Timer
    {
        PulseConnection *connection;
        bool expired = false;
    } timer{this};
    pa_time_event *event = pa_context_rttime_new(
        m_context, pa_rtclock_now() + timeoutUs,
        [](pa_mainloop_api *, pa_time_event *, const struct timeval *, void *userdata) {
            auto *t = static_cast<Timer *>(userdata);
            t->expired = true;
            t->connection->wakeWaiters();
        },
        &timer);
    Wait outcome = Wait::Done;
    for (;;) {
        const bool stop = interrupted && interrupted->load();
        if (!stop && done())
            break;
        if (const QString broken = brokenSentence(stream); !broken.isEmpty()) {
            *failure = broken;
            outcome = Wait::Broken;
            break;
        }
        if (timer.expired) {
            *failure = timeoutSentence();
            outcome = Wait::TimedOut;
            break;
        }
        if (stop) {
            outcome = Wait::Interrupted;
            break;
        }
        pa_threaded_mainloop_wait(m_mainloop);
    }
    if (event)
        pa_threaded_mainloop_get_api(m_mainloop)->time_free(event);
    return outcome;
}
