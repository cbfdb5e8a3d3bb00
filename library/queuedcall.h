// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QMetaObject>
#include <QObject>

#include <memory>
#include <utility>

// Runs call on target's thread, after everything the calling thread did before posting it: the
// one way a worker hands data to the owner's thread (and the owner to a worker's QObject).
// Qt's event queue orders the two sides, but its locking lives in a library ThreadSanitizer
// does not see (it sees the hand-over only when the receiving thread was asleep and woken);
// under it the hand-over is told to it directly. Thread: any.
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void *address);
extern "C" void __tsan_release(void *address);
#endif

template <typename Call> void postQueued(QObject *target, Call call)
{
    auto shared = std::make_shared<Call>(std::move(call));
#if defined(__SANITIZE_THREAD__)
    __tsan_release(shared.get());
#endif
    QMetaObject::invokeMethod(
        target,
        [shared] {
#if defined(__SANITIZE_THREAD__)
            __tsan_acquire(shared.get());
#endif
            (*shared)();
        },
        Qt::QueuedConnection);
}
