#pragma once

#include "songentry.h"

#include <QByteArray>
#include <QList>
#include <QObject>

#include <atomic>
#include <thread>

// Runs ScanSongFolder on a thread of its own and hands the songs to the owner's thread in
// batches, in walk order, so a large tree fills the list as it goes without stalling the
// event loop.
// Thread: created, started, cancelled and destroyed on one thread (the UI thread), which also
// receives the signals. Only m_cancel crosses to the walk's thread; results come back as
// queued calls.
class SongScanJob : public QObject
{
    Q_OBJECT
public:
    explicit SongScanJob(QObject *parent = nullptr);
    ~SongScanJob() override;

    // Cancels a walk in progress, then walks folder (ending with "/").
    void start(const QByteArray &folder);
    // Stops a walk in progress and waits for its thread; nothing more is signalled from it.
    void cancel();
    bool isRunning() const { return m_running; }

signals:
    void songsFound(const QList<SongEntry> &batch);
    void finished(int songCount);

private:
    void deliver(quint64 generation, const QList<SongEntry> &batch, bool last, int songCount);

    std::thread m_thread;
    std::atomic<bool> m_cancel{false};
    quint64 m_generation = 0; // owner's thread only: which walk's batches are still wanted
    bool m_running = false;   // owner's thread only
};
