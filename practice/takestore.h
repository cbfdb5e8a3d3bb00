// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "comparejob.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <mutex>

// The learner's takes kept on disk, as FLAC files (libsndfile, 16-bit), the last
// keptPerLine of each line of each song: in folder()/<song>/line-NNNN-<time>.flac, where <song>
// is the song file's name (only letters, digits, '.', '-' and '_' kept) and a hash of its whole
// path, so takes of two songs of one name never meet and a later review can list them by song
// and line. A take is written to a hidden temporary file beside its final name and renamed to
// it once whole, so a take file is never half-written: a full disk or a server that died
// leaves no take, and nothing else changes.
// Thread: any; the calls are serialised by a lock (the playback worker keeps takes, the UI
// thread lists and forgets them).
class TakeStore
{
public:
    static constexpr int keptPerLine = 3;

    // folder: where the takes go; created when the first take is kept.
    explicit TakeStore(QString folder = defaultFolder());
    // $XDG_DATA_HOME/lineplay/takes (~/.local/share/lineplay/takes when that is not set).
    static QString defaultFolder();
    QString folder() const { return m_folder; }

    // Writes take (interleaved, any rate and channel count FLAC takes) as the newest take of
    // songPath's line (0-based), then deletes that line's takes beyond the last keptPerLine.
    // Returns the path written, or an empty string when it could not be kept: *notice then
    // says why ("The takes cannot be kept in FOLDER: REASON."), the first time only; again only
    // after a take has been kept since.
    QString keep(const QByteArray &songPath, int line, const PcmClip &take, QString *notice);
    // The takes kept of songPath's line, oldest first (full paths).
    QStringList takesOf(const QByteArray &songPath, int line) const;
    // Reads a take file back. False with *error set when it cannot be read.
    static bool read(const QString &path, PcmClip *take, QString *error);
    // Deletes every take kept (the whole takes folder). False with *error set when some could
    // not be deleted.
    bool forget(QString *error);

private:
    QString songFolder(const QByteArray &songPath) const;
    bool write(const QString &path, const PcmClip &take, QString *error) const;

    const QString m_folder;
    mutable std::mutex m_mutex;
    std::int64_t m_lastStampMs = 0; // the newest take's time, so names always grow
    bool m_failureSaid = false;     // the last keep() failed and its notice was given
};
