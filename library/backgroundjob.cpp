// SPDX-License-Identifier: GPL-3.0-or-later
#include "backgroundjob.h"

#include "queuedcall.h"

// Owner's thread only, but for receiver, which the job's thread posts to.
struct BackgroundJob::Context::Shared
{
    QPointer<QObject> receiver; // lives on the owner's thread; deleted with the job
    quint64 generation = 0;     // the latest start() or cancel()
    bool running = false;
};

void BackgroundJob::Context::deliver(std::function<void()> onOwner, bool last) const
{
    postQueued(m_shared->receiver.data(),
               [shared = m_shared, generation = m_generation, onOwner = std::move(onOwner), last] {
                   if (generation != shared->generation)
                       return;
                   if (last)
                       shared->running = false;
                   onOwner();
               });
}

BackgroundJob::BackgroundJob() : m_shared(std::make_shared<Context::Shared>())
{
    m_shared->receiver = new QObject;
}

BackgroundJob::~BackgroundJob()
{
    cancel();
    if (m_thread.joinable())
        m_thread.join();
    delete m_shared->receiver.data(); // with it go the deliveries still queued
}

void BackgroundJob::start(Work work)
{
    cancel();
    Task task;
    task.context.m_shared = m_shared;
    task.context.m_cancel = std::make_shared<std::atomic<bool>>(false);
    task.context.m_generation = m_shared->generation;
    task.work = std::move(work);
    m_shared->running = true;
    bool threadEnded = false;
    {
        const std::lock_guard lock(m_mutex);
        m_tasks.push_back(std::move(task));
        threadEnded = !m_threadRunning;
        m_threadRunning = true;
    }
    if (threadEnded) {
        // The thread found nothing more to do and is returning (or has returned).
        if (m_thread.joinable())
            m_thread.join();
        m_thread = std::thread([this] { run(); });
    }
}

void BackgroundJob::cancel()
{
    ++m_shared->generation;
    m_shared->running = false;
    const std::lock_guard lock(m_mutex);
    m_tasks.clear();
    if (m_current)
        m_current->store(true);
}

bool BackgroundJob::isRunning() const
{
    return m_shared->running;
}

// The job's thread: runs the pieces queued, then ends; the next start() starts another.
void BackgroundJob::run()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        if (m_tasks.empty()) {
            m_threadRunning = false;
            return;
        }
        Task task = std::move(m_tasks.front());
        m_tasks.pop_front();
        m_current = task.context.m_cancel;
        lock.unlock();
        task.work(task.context);
        task = {}; // its captures go on this thread, before the next piece starts
        lock.lock();
        m_current.reset();
    }
}
