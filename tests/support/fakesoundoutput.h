// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "soundoutput.h"

#include <QString>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

// The one stand-in for the sound server in tests and benchmarks that need no real one: an
// output that keeps what it is given and can be made to hold, fail, pace or stick.

// Everything the fake outputs of one test were given, shared with the playback worker, and
// how they behave. Thread: any; everything under mutex.
struct FakeSink
{
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::int16_t> written; // every stream's samples, one after the other
    int opens = 0;
    int drains = 0;
    int flushes = 0;
    int destroyed = 0;
    int writes = 0;
    PcmFormat format;

    bool noOutput = false; // the factory has no output to give
    // A write waits, before it takes its block, while this many frames have been written: the
    // worker is then held inside a line or a pause, as a full server buffer holds it.
    std::int64_t gateFrames = INT64_MAX;
    // Not empty: the next write held at the gate then fails with this, once (a later stream's
    // writes, however soon they come, are not failed by the same fault).
    QString failAfterGate;
    bool paced = false; // writes take as long as their audio lasts, as the server's do
    bool stuck = false; // a write or drain returns only when interrupted, as a hung server's
    bool stuckInDrain = false;
    bool deaf = false; // with stuck: not even an interrupt wakes it (a fault of the output)
    // The last this many frames written to a stream are still queued, not yet heard; -1: the
    // output cannot tell.
    std::int64_t latencyFrames = -1;

    int destroyedCount()
    {
        const std::lock_guard lock(mutex);
        return destroyed;
    }
    int flushCount()
    {
        const std::lock_guard lock(mutex);
        return flushes;
    }
    std::int64_t writtenFrames() const
    {
        return format.channels ? std::int64_t(written.size()) / format.channels : 0;
    }
    void openGate()
    {
        const std::lock_guard lock(mutex);
        gateFrames = INT64_MAX;
        changed.notify_all();
    }
    // Waits (bounded) until a write is held at the gate.
    bool waitAtGate(int timeoutMs)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                [this] { return heldAtGate; });
    }
    bool heldAtGate = false;
};

// Gives every call to the sink. Thread: the playback worker, one at a time, but for
// interrupt(); the sink is shared.
class FakeOutput : public SoundOutput
{
public:
    explicit FakeOutput(std::shared_ptr<FakeSink> sink) : m_sink(std::move(sink)) {}
    ~FakeOutput() override
    {
        const std::lock_guard lock(m_sink->mutex);
        ++m_sink->destroyed;
        m_sink->changed.notify_all();
    }
    bool open(const PcmFormat &format, QString *) override
    {
        const std::lock_guard lock(m_sink->mutex);
        ++m_sink->opens;
        m_sink->format = format;
        m_format = format;
        return true;
    }
    bool write(const std::int16_t *samples, std::int64_t frameCount, QString *error) override
    {
        std::unique_lock lock(m_sink->mutex);
        if (m_sink->stuck && !m_sink->stuckInDrain) {
            m_sink->heldAtGate = true;
            m_sink->changed.notify_all();
            m_sink->changed.wait(lock, [this] { return m_interrupted && !m_sink->deaf; });
        }
        if (m_sink->writtenFrames() >= m_sink->gateFrames && !m_interrupted) {
            m_sink->heldAtGate = true;
            m_sink->changed.notify_all();
            m_sink->changed.wait(lock, [this] {
                return m_interrupted || m_sink->writtenFrames() < m_sink->gateFrames;
            });
            m_sink->heldAtGate = false;
            if (!m_sink->failAfterGate.isEmpty()) {
                *error = std::exchange(m_sink->failAfterGate, QString());
                return false;
            }
        }
        if (m_interrupted) {
            error->clear();
            return false;
        }
        m_sink->written.insert(m_sink->written.end(), samples,
                               samples + frameCount * m_format.channels);
        m_writtenFrames += frameCount;
        ++m_sink->writes;
        m_sink->changed.notify_all();
        const bool paced = m_sink->paced;
        lock.unlock();
        if (paced)
            std::this_thread::sleep_for(
                std::chrono::microseconds(frameCount * 1'000'000 / m_format.sampleRate));
        return true;
    }
    bool drain(QString *error) override
    {
        std::unique_lock lock(m_sink->mutex);
        ++m_sink->drains;
        if (m_sink->stuck && m_sink->stuckInDrain) {
            m_sink->heldAtGate = true;
            m_sink->changed.notify_all();
            m_sink->changed.wait(lock, [this] { return m_interrupted && !m_sink->deaf; });
        }
        if (m_interrupted) {
            error->clear();
            return false;
        }
        return true;
    }
    // Any thread: wakes a write or drain held at the gate or stuck.
    void interrupt() override
    {
        const std::lock_guard lock(m_sink->mutex);
        m_interrupted = true;
        m_sink->changed.notify_all();
    }
    void clearInterrupt() override
    {
        const std::lock_guard lock(m_sink->mutex);
        m_interrupted = false;
    }
    // Nothing is queued in the fake: what was written counts as heard.
    bool flush(QString *) override
    {
        const std::lock_guard lock(m_sink->mutex);
        ++m_sink->flushes;
        m_sink->changed.notify_all();
        return true;
    }

    std::int64_t latencyUs() override
    {
        const std::lock_guard lock(m_sink->mutex);
        if (m_sink->latencyFrames < 0)
            return -1;
        return std::min(m_sink->latencyFrames, m_writtenFrames) * 1'000'000 / m_format.sampleRate;
    }

private:
    std::shared_ptr<FakeSink> m_sink;
    PcmFormat m_format;
    std::int64_t m_writtenFrames = 0;
    bool m_interrupted = false; // under m_sink->mutex
};

// Outputs on sink; none when sink->noOutput.
inline SoundOutputFactory fakeFactory(const std::shared_ptr<FakeSink> &sink)
{
    return [sink]() -> std::unique_ptr<SoundOutput> {
        if (sink->noOutput)
            return nullptr;
        return std::make_unique<FakeOutput>(sink);
    };
}
