// SPDX-License-Identifier: GPL-3.0-or-later
// The thread a press's worker runs on, started before the press: the work runs on it with the
// returned thread's stop token, and an instance never started ends its thread.
#include "readythread.h"

#include <QtTest>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

class TstReadyThread : public QObject
{
    Q_OBJECT
private slots:
    void runsTheWorkOnItsOwnThread();
    void aStopOfTheReturnedThreadReachesTheWork();
    void anUnusedOneEndsItsThreadWhenDestroyed();
};

void TstReadyThread::runsTheWorkOnItsOwnThread()
{
    ReadyThread ready;
    // By now the thread waits for its work, as it does between two presses.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::promise<std::thread::id> ranOn;
    std::future<std::thread::id> ran = ranOn.get_future();
    std::jthread thread =
        ready.start([&ranOn](std::stop_token) { ranOn.set_value(std::this_thread::get_id()); });
    QVERIFY(thread.joinable());
    QCOMPARE(ran.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    const std::thread::id id = ran.get();
    QVERIFY(id != std::this_thread::get_id());
    QVERIFY(id == thread.get_id());
    thread.join();
}

void TstReadyThread::aStopOfTheReturnedThreadReachesTheWork()
{
    ReadyThread ready;
    std::atomic<bool> running{false};
    std::atomic<bool> sawStop{false};
    std::jthread thread = ready.start([&](std::stop_token stop) {
        running = true;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!stop.stop_requested() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        sawStop = stop.stop_requested();
    });
    QTRY_VERIFY_WITH_TIMEOUT(running, 5000);
    thread.request_stop();
    thread.join();
    QVERIFY(sawStop);
}

void TstReadyThread::anUnusedOneEndsItsThreadWhenDestroyed()
{
    // Destroyed on a thread of its own, so a thread that never ends fails the test rather
    // than hanging it.
    auto destroyed = std::make_shared<std::promise<void>>();
    std::future<void> done = destroyed->get_future();
    std::thread([destroyed] {
        {
            ReadyThread unused;
        }
        destroyed->set_value();
    }).detach();
    QCOMPARE(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

QTEST_GUILESS_MAIN(TstReadyThread)
#include "tst_readythread.moc"
