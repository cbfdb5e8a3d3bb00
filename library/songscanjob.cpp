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
    qRegisterMetaType<SongEntry>();
    qRegisterMetaType<QList<SongEntry>>();
}

SongScanJob::~SongScanJob()
{
    cancel();
}

void SongScanJob::start(const QByteArray &folder)
{
    cancel();
    const quint64 generation = ++m_generation;
    m_running = true;
    m_thread = std::thread([this, folder, generation] {
        using Clock = std::chrono::steady_clock;
        QList<SongEntry> batch;
        int songCount = 0;
        auto batchStart = Clock::now();
        int openError = 0;
        const bool opened = ScanSongFolder(
            folder,
            [&](SongEntry &&song) {
                batch.append(std::move(song));
                ++songCount;
                const auto now = Clock::now();
                if (batch.size() >= kBatchSongs || now - batchStart >= kBatchAge) {
                    deliver(generation, std::exchange(batch, {}), false, songCount);
                    batchStart = now;
                }
            },
            &m_cancel, &openError);
        if (!m_cancel.load())
            deliver(generation, batch, true, songCount,
                    opened ? QString() : folderOpenError(folder, openError));
    });
}

void SongScanJob::cancel()
{
    if (m_thread.joinable()) {
        m_cancel.store(true);
        m_thread.join();
        m_cancel.store(false);
    }
    ++m_generation;
    m_running = false;
}

// Called on the walk's thread; the lambda runs on the owner's thread, where a batch of a walk
// that has since been cancelled or replaced is dropped.
void SongScanJob::deliver(quint64 generation, const QList<SongEntry> &batch, bool last,
                          int songCount, const QString &error)
{
    QMetaObject::invokeMethod(
        this,
        [this, generation, batch, last, songCount, error] {
            if (generation != m_generation)
                return;
            if (!batch.isEmpty())
                emit songsFound(batch);
            if (last) {
                m_running = false;
                emit finished(songCount, error);
            }
        },
        Qt::QueuedConnection);
}
