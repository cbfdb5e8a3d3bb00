// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "backgroundjob.h"
#include "songentry.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

// Runs ScanSongFolder aside (a BackgroundJob) and hands the songs to the owner's thread in
// batches, in walk order, so a large tree fills the list as it goes without stalling the
// event loop.
// Thread: created, started, cancelled and destroyed on one thread (the UI thread), which also
// receives the signals.
class SongScanJob : public QObject
{
    Q_OBJECT
public:
    explicit SongScanJob(QObject *parent = nullptr);
    ~SongScanJob() override;

    // Cancels a walk in progress, then walks folder (ending with "/"), a path in the file
    // system's bytes (resolveChosenFolder() finds it for a path the file dialog gave).
    void start(const QByteArray &folder);
    // Stops a walk in progress (at its next entry); nothing more is signalled from it.
    void cancel();
    bool isRunning() const { return m_job.isRunning(); }

signals:
    void songsFound(const QList<SongEntry> &batch);
    // The walk is complete. error is empty, or says why the chosen folder itself could not be
    // opened ("Cannot open the folder "<folder>": Permission denied."); songCount is then 0.
    void finished(int songCount, const QString &error);

private:
    BackgroundJob m_job;
};
