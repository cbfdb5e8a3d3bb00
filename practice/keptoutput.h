// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "soundoutput.h"

#include <QString>

#include <memory>
#include <mutex>

// The one stream a LinePlayer plays every sequence through, kept open from one play to the
// next: a press while a line sounds interrupts the stream, drops what is queued and writes the
// new line on it, with no new connection or stream. A new stream is made only when the format
// changes or the stream failed.
// Thread: acquire(), flush() and failed() come from the worker that holds the turn (each
// worker waits for the one before it to end, so one at a time); interrupt() from any thread.
// The stream itself is called only by that worker, but for interrupt().
class KeptOutput
{
public:
    explicit KeptOutput(SoundOutputFactory makeOutput);
    ~KeptOutput();
    KeptOutput(const KeptOutput &) = delete;
    KeptOutput &operator=(const KeptOutput &) = delete;

    // The open stream for format, no longer interrupted and with nothing of an earlier
    // sequence queued; null with *error set when none can be opened ("No sound output is
    // available." when the factory gives none).
    SoundOutput *acquire(const PcmFormat &format, QString *error);
    // Drops what the holder left queued, as its last call on the stream, so the next acquire()
    // need not (a press then waits for no round trip to the server). A stream that fails here
    // is dropped (failed()). True when there is no stream.
    bool flush(QString *error);
    // The stream failed: the next acquire() makes a new one.
    void failed();
    // Wakes a write() or drain() blocked on the stream, and makes every later one return at once,
    // until the next acquire(). Thread: any.
    void interrupt();

private:
    SoundOutputFactory m_makeOutput;
    std::mutex m_mutex; // guards m_output's pointer against interrupt(), not its calls
    std::unique_ptr<SoundOutput> m_output;
    PcmFormat m_format;     // m_output's; worker side
    bool m_flushed = false; // flush() came last: nothing is queued on m_output; worker side
};
