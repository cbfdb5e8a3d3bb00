// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "audiodecoder.h"
#include "backgroundjob.h"

#include <QByteArray>

#include <functional>
#include <memory>

// Builds a song's frame index aside (a BackgroundJob) as soon as the song is selected, so that
// a press on a late line seeks without a scan.
// Lifecycle: the constructor starts the scan; the destructor cancels it and waits (a cancelled
// scan stops within one read).
// Thread: created, used and destroyed on one thread (the owner's, which runs an event loop);
// the index arrives there.
class SongIndexJob
{
public:
    // onReady, if given, runs on the owner's thread once index() has the index (not for a song
    // whose index cannot be built: it still plays, each seek reading forward by itself).
    explicit SongIndexJob(QByteArray audioPath, std::function<void()> onReady = {});
    SongIndexJob(const SongIndexJob &) = delete;
    SongIndexJob &operator=(const SongIndexJob &) = delete;

    QByteArray path() const { return m_path; }
    // The index once the scan has finished and its result reached the owner's thread, else
    // null.
    std::shared_ptr<const SeekIndex> index() const { return m_index; }

private:
    const QByteArray m_path;
    std::shared_ptr<const SeekIndex> m_index; // owner's thread
    BackgroundJob m_job;                      // last: gone (and its thread joined) first
};
