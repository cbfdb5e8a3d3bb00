// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "takecomparer.h"

#include <QMetaType>
#include <QObject>
#include <QThread>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

// Interleaved signed 16-bit PCM with its format.
struct PcmClip
{
    std::vector<std::int16_t> samples; // interleaved, `channels` samples a frame
    int channels = 1;
    int sampleRate = 0; // frames a second

    std::size_t frameCount() const
    {
        return channels > 0 ? samples.size() / std::size_t(channels) : 0;
    }
    double seconds() const { return sampleRate > 0 ? double(frameCount()) / sampleRate : 0; }
};

// A take compared with the original line: what was compared and what the comparison found,
// everything CompareView draws. A value type.
struct ComparedTake
{
    PcmClip original; // the line as it was played
    PcmClip take;     // the learner's recording
    // The line's word stamps, seconds from the start of `original`; comparison.takeStampSeconds
    // holds them mapped into the take, in the same order.
    std::vector<double> stampSeconds;
    TakeComparison comparison; // its echo member is the echo check
};

Q_DECLARE_METATYPE(ComparedTake)

// Compares takes with their original lines (TakeComparer, which also runs the echo check) on a
// thread of its own, so no analysis runs on the UI thread, and hands each result to the
// owner's thread.
//
// Use: start(original, take, stamps) when a take has been recorded; compared() arrives later,
// for the latest start() only. A start() while a comparison is underway replaces it: the older
// result is dropped, never signalled, however late it comes in; one that has not begun yet is
// skipped. cancel() drops the comparison underway (call it when the line or song changes).
//
// Thread: created, used and destroyed on one thread (the owner's, the UI thread), which also
// receives compared(). start(), cancel() and isRunning() never block. The destructor waits for a
// comparison underway to finish: at most one comparison (about 50 ms for a 5 s line).
class CompareJob : public QObject
{
    Q_OBJECT
public:
    explicit CompareJob(QObject *parent = nullptr);
    ~CompareJob() override;

    // Compares take with original; stampSeconds are the line's word stamps in seconds from
    // the start of original (empty when the line has none). Replaces any comparison underway.
    void start(PcmClip original, PcmClip take, std::vector<double> stampSeconds = {});
    // Drops the comparison underway, if any: nothing more is signalled for it.
    void cancel();
    // Whether a start() has not had its compared() yet and was not cancelled.
    bool isRunning() const { return m_running; }

signals:
    // The result of the latest start(); delivered on the owner's thread.
    void compared(const ComparedTake &result);

private:
    // The shared result goes from thread to thread in Qt's queued calls, under Qt's own lock,
    // which the thread sanitizer cannot see (Qt is not built for it). Each side takes this lock
    // once after its last write and before its first read, so the hand-over is one it sees.
    void handOver() const;
    mutable std::mutex m_handOverMutex;

    QThread m_thread;
    QObject *m_worker; // lives on m_thread, where each comparison runs
    // Which comparison is still wanted: written on the owner's thread, read on m_thread to skip
    // the work of one that has been replaced or cancelled before it began.
    std::atomic<quint64> m_wanted{0};
    quint64 m_generation = 0; // owner's thread only: the latest start()
    bool m_running = false;   // owner's thread only
};
