// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "audiodecoder.h"

#include <QByteArray>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

// Builds a song's frame index on a thread of its own as soon as the song is selected, so that
// a press on a late line seeks without a scan.
// Lifecycle: the constructor starts the scan; the destructor cancels it and waits (a cancelled
// scan stops within one read).
// Thread: index() may be called from any thread; the result is written once by the job's
// thread under m_mutex.
class SongIndexJob
{
public:
    explicit SongIndexJob(QByteArray audioPath);
    ~SongIndexJob();
    SongIndexJob(const SongIndexJob &) = delete;
    SongIndexJob &operator=(const SongIndexJob &) = delete;

    QByteArray path() const { return m_path; }
    // The index once the scan has finished, else null; never blocks.
    std::shared_ptr<const SeekIndex> index() const;

private:
    const QByteArray m_path;
    std::atomic<bool> m_cancel{false};
    mutable std::mutex m_mutex;
    std::shared_ptr<const SeekIndex> m_index; // written by m_thread
    std::thread m_thread;
};
