// SPDX-License-Identifier: GPL-3.0-or-later
#include "songindexjob.h"

#include <QString>

SongIndexJob::SongIndexJob(QByteArray audioPath)
    : m_path(std::move(audioPath)), m_thread([this] {
          // A song whose index cannot be built still plays: each seek then reads forward
          // through the frames itself. So the reason is not kept.
          QString error;
          std::shared_ptr<const SeekIndex> index = buildSeekIndex(m_path, &m_cancel, &error);
          const std::lock_guard lock(m_mutex);
          m_index = std::move(index);
      })
{}

SongIndexJob::~SongIndexJob()
{
    m_cancel.store(true);
    m_thread.join();
}

std::shared_ptr<const SeekIndex> SongIndexJob::index() const
{
    const std::lock_guard lock(m_mutex);
    return m_index;
}
