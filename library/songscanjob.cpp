// SPDX-License-Identifier: GPL-3.0-or-later
#include "songscanjob.h"

#include "songfolderscan.h"

#include <QMetaObject>

#include <chrono>

namespace {
// A batch goes up when it is this big or this old, whichever comes first: often enough to show
// progress, rarely enough that the receiving thread is not flooded with calls.
constexpr qsizetype kBatchSongs = 256;
constexpr auto kBatchAge = std::chrono::milliseconds(40);
} // namespace

SongScanJob::SongScanJob(QObject *parent) : QObject(parent)
{
    // Registered so that both types can travel as arguments of queued signal connections.
    qRegisterMetaType<SongEntry>();
    qRegisterMetaType<QList<SongEntry>>();
}

SongScanJob::~SongScanJob() = default;

void SongScanJob::start(const QByteArray &folder)
{
    // folder is captured by value because the walk can outlast the caller's reference.
    m_job.start([this, folder](const BackgroundJob::Context &context) {
        using Clock = std::chrono::steady_clock;
        QList<SongEntry> batch;
        int songCount = 0;
        auto batchStart = Clock::now();
        int openError = 0;
        const auto deliver = [this, &context](QList<SongEntry> songs, bool last, int count,
                                              const QString &error = {}) {
            context.deliver(
                [this, songs = std::move(songs), last, count, error] {
                    // The last batch may be empty, and then only finished is emitted; otherwise
                    // its songs go out before finished.
                    if (!songs.isEmpty())
                        emit songsFound(songs);
                    if (last)
                        emit finished(count, error);
                },
                last);
        };
        const bool opened = ScanSongFolder(
            folder,
            [&](SongEntry &&song) {
                batch.append(std::move(song));
                ++songCount;
                const auto now = Clock::now();
                // Age is tested only when a song arrives and counts from the previous delivery,
                // not from the batch's first song: after a delivery at 100 ms, a song found at 150
                // ms goes up at once, alone.
                if (batch.size() >= kBatchSongs || now - batchStart >= kBatchAge) {
                    deliver(std::exchange(batch, {}), false, songCount);
                    batchStart = now;
                }
            },
            context.cancelFlag(), &openError);
        // A cancelled walk drops its remaining songs and sends no finished. Otherwise this
        // delivery is made even with no songs, since it carries the total and any open error.
        if (!context.cancelled())
            deliver(batch, true, songCount,
                    opened ? QString() : folderOpenError(folder, openError));
    });
}

void SongScanJob::cancel()
{
    m_job.cancel();
}
