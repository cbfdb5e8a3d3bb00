// SPDX-License-Identifier: GPL-3.0-or-later
#include "songindexjob.h"

#include <QString>

SongIndexJob::SongIndexJob(QByteArray audioPath, std::function<void()> onReady)
    : m_path(std::move(audioPath))
{
    m_job.start([this, path = m_path,
                 onReady = std::move(onReady)](const BackgroundJob::Context &context) {
        // A song whose index cannot be built still plays: each seek then reads forward
        // through the frames itself. So the reason is not kept.
        QString error;
        std::shared_ptr<const SeekIndex> index = buildSeekIndex(path, context.cancelFlag(), &error);
        context.deliver(
            [this, index = std::move(index), onReady] {
                m_index = index;
                if (m_index && onReady)
                    onReady();
            },
            true);
    });
}
