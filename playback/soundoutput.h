// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "pcmformat.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

// One stream of PCM to the sound server, for one stretch.
// Lifecycle: open() once; write() any number of times; then drain() to hear the end, or
// destroy the object to discard whatever is still queued.
// Thread: all calls come from one thread (the playback worker); an instance is not shared.
// Units: frameCount counts frames (one sample per channel).
// Errors: a call that fails returns false and sets *error to one short sentence for the status
// label; after a failure the stream is dead and only destruction is left.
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
};

using SoundOutputFactory = std::function<std::unique_ptr<SoundOutput>()>;
