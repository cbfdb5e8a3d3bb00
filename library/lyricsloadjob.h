// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "backgroundjob.h"
#include "lyricsreader.h"

#include <QByteArray>
#include <QMetaType>
#include <QObject>
#include <QString>

// What loading one lyrics file gave.
struct LoadedLyrics
{
    QByteArray path; // as given to LyricsLoadJob::start()
    // Set when the file could not be read ("Cannot open file "<path>". <reason>", no final full
    // stop, as readLyricsFile() gives it); lyrics is then empty.
    QString openError;
    // The lines, the skipped count and lyrics.error (no readable stamp at all, or too long to
    // show), as readLyrics() gives them.
    Lyrics lyrics;
};

Q_DECLARE_METATYPE(LoadedLyrics)

// Reads and decodes lyrics files aside (a BackgroundJob), so that no file read or decoding runs
// on the UI thread, and hands each result to the owner's thread.
//
// Use: start(path) when a song is selected; loaded() arrives later, for the latest start() only.
// A start() while a load is underway replaces it: the older result is dropped, never signalled,
// however late it comes in. cancel() drops the load underway (call it when the selection is
// emptied or the list is refilled).
//
// The result comes whole. The pane should be filled from it in steps, each a turn of the event
// loop, of at most 2,000 lines and 256 Ki characters: a step then takes under 25 ms here (a
// single QTextDocument::setPlainText() of 100,000 lines takes 0.3 s). Files over 16 MiB and
// lyrics over 100,000 lines or 16,000,000 characters are refused with their reason, so that
// emptying the pane again stays one short step.
//
// Thread: created, used and destroyed on one thread (the owner's, the UI thread), which also
// receives loaded(). start(), cancel() and isRunning() never block. The destructor waits for a
// load underway to finish: at most one file's read and decode (~0.2 s at 16 MiB, well under
// 1 ms for a usual lyrics file).
class LyricsLoadJob : public QObject
{
    Q_OBJECT
public:
    explicit LyricsLoadJob(QObject *parent = nullptr);
    ~LyricsLoadJob() override;

    // Loads the lyrics file at path (file system bytes), replacing any load underway.
    void start(const QByteArray &path);
    // Drops the load underway, if any: nothing more is signalled for it.
    void cancel();
    // Whether a start() has not had its loaded() yet and was not cancelled.
    bool isRunning() const { return m_job.isRunning(); }

signals:
    // The result of the latest start(); delivered on the owner's thread.
    void loaded(const LoadedLyrics &result);

private:
    BackgroundJob m_job;
};
