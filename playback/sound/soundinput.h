// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "pcmformat.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

// One record stream from the sound server's default source (the microphone), kept open for a
// whole practice sequence so that no take loses its first syllable: from open() on it records
// all the time and keeps the last couple of seconds, and record() takes a stretch of it that
// starts at a moment on the steady clock (the clock SoundOutput::lastHeardAtUs() reads), even
// one just past.
// Lifecycle: open(); then any number of record() calls; destroy the object to close it. open()
// again is allowed only after a call failed (it starts over); on a stream that works it fails.
// Thread: all calls from one thread, the owner's, except interrupt() and level(), which any
// thread may call at any time.
// Units: frames (one sample per channel) at the format's rate; times in microseconds on
// std::chrono::steady_clock (CLOCK_MONOTONIC).
// Errors: a call that fails returns false and sets *error to one short sentence for the status
// label; after a failure the stream is dead and only open() again or destruction is left. An
// interrupted record() returns false with *error empty: that is no failure.
class SoundInput
{
public:
    // Of the last block the source delivered (about 5 ms), as a fraction of full scale.
    struct Level
    {
        float peak = 0; // largest absolute sample, 0..1
        float rms = 0;  // root mean square, 0..1
    };

    virtual ~SoundInput() = default;

    // Connects a record stream of 16-bit samples in `format` to the default source. A source
    // that is the monitor of a sink (what PulseAudio falls back to without a microphone, which
    // would record the speakers) is refused: "No microphone was found."
    virtual bool open(const PcmFormat &format, QString *error) = 0;
    // Fills *take with frameCount frames, the first of them the sound that reached the source
    // at fromUs (the capture latency the server reports taken off), and returns once the last
    // one is recorded: blocks until about fromUs + the take's length. fromUs may lie up to
    // about 2 s in the past, not before open(). Interrupted, *take holds what was recorded of
    // it so far.
    virtual bool record(std::int64_t fromUs, std::int64_t frameCount,
                        std::vector<std::int16_t> *take, QString *error) = 0;
    // Thread: any. Makes a record() that is blocked now, or called later, return false at once
    // with *error empty, until clearInterrupt(). The stream goes on recording.
    virtual void interrupt() = 0;
    // Thread: the owner's. Ends the interrupted state.
    virtual void clearInterrupt() = 0;
    // Thread: any (for the window's level meter, while record() blocks). Zero until the first
    // block after open().
    virtual Level level() const = 0;
};

using SoundInputFactory = std::function<std::unique_ptr<SoundInput>()>;
