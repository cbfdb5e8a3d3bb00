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

// The one stand-in for the sound server in tests and benchmarks: an output that keeps what it
// is given and can be made to hold, fail, pace or stick, or pass everything on to a real output
// (a tap on the sound server's stream) and note when each stream's first block came.

// Everything the fake outputs of one test were given, shared with the playback worker, and
// how they behave. Thread: any; everything under mutex.
struct FakeSink
{
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::int16_t> written; // every stream's samples, one after the other
    std::int64_t frames = 0;           // every stream's frames, kept or not
    // When the first block of the first stream since then was written; zero: none yet.
    std::chrono::steady_clock::time_point firstWriteAt;
    int opens = 0;
    int drains = 0;
    // At each drain, when the last sample written before it is heard (SoundOutput::
    // lastHeardAtUs(); -1 where the output cannot tell): with forwardTo, the real server's clock.
    std::vector<std::int64_t> heardAtDrainUs;
    int flushes = 0;
    int destroyed = 0;
    int writes = 0;
    PcmFormat format;

    bool noOutput = false;   // the factory has no output to give
    bool keepSamples = true; // false: only frames counts them (an hour-long play in a benchmark)
    // Not empty: each output hands every call on to one made by this (the real sound server),
    // after the sink has taken the block, and reports the inner output's latency.
    SoundOutputFactory forwardTo;
    QString failOpen; // not empty: open() fails with this
    // Each output fails its write number failWriteAt (from 0) and every later one with
    // failWrite; -1: none fails.
    int failWriteAt = -1;
    QString failWrite;
    QString failFlush; // not empty: flush() fails with this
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
    std::int64_t writtenFrames() const { return frames; }
    // Zero when no block was written since the sink was made.
    std::chrono::steady_clock::time_point firstWrite()
    {
        const std::lock_guard lock(mutex);
        return firstWriteAt;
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

// Gives every call to the sink (and on to the inner output when the sink forwards). Thread: the
// playback worker, one at a time, but for interrupt(); the sink is shared.
class FakeOutput : public SoundOutput
{
public:
    explicit FakeOutput(std::shared_ptr<FakeSink> sink)
        : m_sink(std::move(sink)), m_inner(m_sink->forwardTo ? m_sink->forwardTo() : nullptr)
    {}
    ~FakeOutput() override
    {
        const std::lock_guard lock(m_sink->mutex);
        ++m_sink->destroyed;
        m_sink->changed.notify_all();
    }
    bool open(const PcmFormat &format, QString *error) override
    {
        {
            const std::lock_guard lock(m_sink->mutex);
            ++m_sink->opens;
            if (!m_sink->failOpen.isEmpty()) {
                *error = m_sink->failOpen;
                return false;
            }
            m_sink->format = format;
            m_format = format;
        }
        return !m_inner || m_inner->open(format, error);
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
        if (m_sink->failWriteAt >= 0 && m_writes >= m_sink->failWriteAt) {
            *error = m_sink->failWrite;
            return false;
        }
        if (m_sink->firstWriteAt == std::chrono::steady_clock::time_point())
            m_sink->firstWriteAt = std::chrono::steady_clock::now();
        if (m_sink->keepSamples)
            m_sink->written.insert(m_sink->written.end(), samples,
                                   samples + frameCount * m_format.channels);
        m_sink->frames += frameCount;
        m_writtenFrames += frameCount;
        ++m_writes;
        ++m_sink->writes;
        m_sink->changed.notify_all();
        const bool paced = m_sink->paced;
        lock.unlock();
        if (paced)
            std::this_thread::sleep_for(
                std::chrono::microseconds(frameCount * 1'000'000 / m_format.sampleRate));
        return !m_inner || m_inner->write(samples, frameCount, error);
    }
    bool drain(QString *error) override
    {
        // When the last sample written is heard, as the output says before the drain (it takes
        // the lock itself).
        const std::int64_t heardAtUs = lastHeardAtUs();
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
        m_sink->heardAtDrainUs.push_back(heardAtUs);
        lock.unlock();
        return !m_inner || m_inner->drain(error);
    }
    // Any thread: wakes a write or drain held at the gate or stuck (or blocked in the inner
    // output).
    void interrupt() override
    {
        {
            const std::lock_guard lock(m_sink->mutex);
            m_interrupted = true;
            m_sink->changed.notify_all();
        }
        if (m_inner)
            m_inner->interrupt();
    }
    void clearInterrupt() override
    {
        {
            const std::lock_guard lock(m_sink->mutex);
            m_interrupted = false;
        }
        if (m_inner)
            m_inner->clearInterrupt();
    }
    // Nothing is queued in the fake: what was written counts as heard (the inner output drops
    // what it holds).
    bool flush(QString *error) override
    {
        {
            const std::lock_guard lock(m_sink->mutex);
            ++m_sink->flushes;
            m_sink->changed.notify_all();
            if (!m_sink->failFlush.isEmpty()) {
                *error = m_sink->failFlush;
                return false;
            }
        }
        return !m_inner || m_inner->flush(error);
    }

    std::int64_t latencyUs() override
    {
        if (m_inner)
            return m_inner->latencyUs();
        const std::lock_guard lock(m_sink->mutex);
        if (m_sink->latencyFrames < 0)
            return -1;
        return std::min(m_sink->latencyFrames, m_writtenFrames) * 1'000'000 / m_format.sampleRate;
    }

private:
    std::shared_ptr<FakeSink> m_sink;
    std::unique_ptr<SoundOutput> m_inner; // the real output the sink forwards to, or none
    PcmFormat m_format;
    std::int64_t m_writtenFrames = 0;
    int m_writes = 0;           // this output's writes that took their block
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
