// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

// A thread started before its work is known, so that handing it the work is a wake-up rather
// than a thread start. A thread just started waits for a free core for as long as the thread
// that started it keeps its own (milliseconds, measured: bench_practice), while a thread
// that waits is woken at once.
// Lifecycle: the constructor starts the thread (throws std::system_error when none can be
// started); start() hands it its one piece of work and gives the thread away; an instance
// never started ends its thread when destroyed (it only waits, so that is immediate).
// Thread: construct, start() and destroy on one thread; work runs on the new one.
class ReadyThread
{
public:
    ReadyThread();
    ~ReadyThread();
    ReadyThread(const ReadyThread &) = delete;
    ReadyThread &operator=(const ReadyThread &) = delete;

    // Wakes the thread to run work(its stop token) and returns it; call once.
    std::jthread start(std::function<void(std::stop_token)> work);

private:
    // What the two threads share: the work, handed over under mutex.
    struct Handover
    {
        std::mutex mutex;
        std::condition_variable_any given;
        std::function<void(std::stop_token)> work; // empty until start()
    };
    std::shared_ptr<Handover> m_handover = std::make_shared<Handover>();
    std::jthread m_thread;
};
