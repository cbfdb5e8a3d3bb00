// SPDX-License-Identifier: GPL-3.0-or-later
#include "readythread.h"

// Keeps a thread asleep on the shared handover until start() stores the work and signals, then
// runs that work with the mutex released, so it may take any time without holding the lock.
ReadyThread::ReadyThread()
    : m_thread([handover = m_handover](std::stop_token stop) {
          std::function<void(std::stop_token)> work;
          {
              std::unique_lock lock(handover->mutex);
              // A stop before any work (the instance destroyed unused) ends the thread.
              if (!handover->given.wait(lock, stop, [&] { return bool(handover->work); }))
                  return;
              work = std::move(handover->work);
          }
          work(stop);
      })
{}

ReadyThread::~ReadyThread() = default;

std::jthread ReadyThread::start(std::function<void(std::stop_token)> work)
{
    {
        const std::lock_guard lock(m_handover->mutex);
        m_handover->work = std::move(work);
    }
    m_handover->given.notify_one();
    // Leaves m_thread empty, so the destructor neither stops nor joins the running work; the
    // caller's std::jthread does that.
    return std::move(m_thread);
}
