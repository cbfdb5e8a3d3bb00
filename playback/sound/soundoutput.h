// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "pcmformat.h"

#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

// One stream of PCM to the sound server, kept open for one play after another.
// Lifecycle: open(); then any number of plays, each write() any number of times and then
// drain() to hear its end, or interrupt() + flush() + clearInterrupt() to stop it; destroy the
// object to discard whatever is still queued. open() again is allowed only after a call failed
// (it starts over with a new stream); on a stream that works it fails ("opened twice").
// Thread: all calls come from one thread, the owner's (the playback worker), except
// interrupt(), which any thread may call at any time; an instance is not shared otherwise.
// Units: frameCount counts frames (one sample per channel).
// Errors: a call that fails returns false and sets *error to one short sentence for the status
// label; after a failure the stream is dead and only open() again or destruction is left. An
// interrupted write() or drain() returns false with *error empty: that is no failure.
class SoundOutput
{
public:
    virtual ~SoundOutput() = default;

    virtual bool open(const PcmFormat &format, QString *error) = 0;
    // Blocks while the server's buffer is full, so the caller is paced by playback.
    virtual bool write(const std::int16_t *samples, std::int64_t frameCount, QString *error) = 0;
    // Blocks until the last written sample has been played.
    virtual bool drain(QString *error) = 0;
    // How long from now until the last sample written so far is heard, in microseconds, as the
    // server last reported it; -1 when the output cannot tell (not open, failed, no report).
    virtual std::int64_t latencyUs() { return -1; }
    // When the last sample written so far is heard, in microseconds on std::chrono::steady_clock
    // (the clock SoundInput::record() takes its start on); -1 when the output cannot tell.
    std::int64_t lastHeardAtUs()
    {
        const std::int64_t latency = latencyUs();
        if (latency < 0)
            return -1;
        return std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
                   .count() +
               latency;
    }
    // Thread: any, also while another thread is blocked in write() or drain(). Makes a write()
    // or drain() that is blocked now, or called later, return false at once with *error empty,
    // until clearInterrupt(); queued audio is not touched (flush() drops it).
    virtual void interrupt() = 0;
    // Thread: the owner's. Ends the interrupted state.
    virtual void clearInterrupt() = 0;
    // Thread: the owner's. Drops everything written that has not been heard yet
    // (pa_stream_flush); the stream stays open for the next write(). Returns without waiting
    // for the server: it drops the queue before it takes anything written after the call.
    // False with *error set when the stream has failed. Works while interrupted too (a stop
    // interrupts, then flushes).
    virtual bool flush(QString *error) = 0;
};

using SoundOutputFactory = std::function<std::unique_ptr<SoundOutput>()>;
