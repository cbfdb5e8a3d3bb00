// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QObject>
#include <QPointer>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

// The one shape of the work done aside (the folder scan, a lyrics load, a song's frame index,
// its lines snapped to its pauses): a thread of the job's own (there only while there is work)
// runs one piece of work at a time;
// a newer start() or cancel() makes the piece underway stop at its next check and drops what it
// has not delivered yet; what it delivers runs on the owner's thread, in order.
//
// Use: start(work); work(context) runs on the job's thread, checks context.cancelled() (or
// hands context.cancelFlag() on) between steps, and hands results over with
// context.deliver(...), the last one with last = true. Each delivered function runs on the
// owner's thread only while its piece of work is still the latest one not cancelled.
//
// Thread: created, started, cancelled and destroyed on one thread, the owner's (which runs an
// event loop); start(), cancel() and isRunning() never block. The destructor cancels and waits
// for the piece underway to return: as long as it takes to reach its next check.
class BackgroundJob
{
public:
    // What one piece of work sees on the job's thread.
    class Context
    {
    public:
        bool cancelled() const { return m_cancel->load(std::memory_order_relaxed); }
        // Set once the piece has been cancelled or replaced; for functions that take a flag.
        const std::atomic<bool> *cancelFlag() const { return m_cancel.get(); }
        // Runs onOwner on the owner's thread unless the piece has been cancelled or replaced by
        // then. last: the piece is done (isRunning() is false when onOwner runs).
        void deliver(std::function<void()> onOwner, bool last = false) const;

    private:
        friend class BackgroundJob;
        struct Shared;
        std::shared_ptr<Shared> m_shared;
        std::shared_ptr<std::atomic<bool>> m_cancel;
        quint64 m_generation = 0;
    };
    using Work = std::function<void(const Context &context)>;

    BackgroundJob();
    ~BackgroundJob();
    BackgroundJob(const BackgroundJob &) = delete;
    BackgroundJob &operator=(const BackgroundJob &) = delete;

    // Cancels the piece underway (or waiting) and runs work next.
    void start(Work work);
    // Cancels the piece underway: it stops at its next check and nothing more of it is
    // delivered.
    void cancel();
    // Whether the latest start() has neither delivered its last result nor been cancelled.
    bool isRunning() const;

private:
    struct Task
    {
        Context context;
        Work work;
    };
    void run();

    std::shared_ptr<Context::Shared> m_shared;
    std::thread m_thread; // runs while pieces are queued; joined by the next start()
    std::mutex m_mutex;   // guards what follows, shared with m_thread
    std::deque<Task> m_tasks;
    std::shared_ptr<std::atomic<bool>> m_current; // the cancel flag of the piece underway
    bool m_threadRunning = false; // m_thread takes queued pieces; false once it is ending
};
