// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QList>
#include <QMetaType>
#include <qnamespace.h>
#include <QString>

// One entry of the song list: the bare song name as shown, and where its two files lie.
// Paths are in the file system's own bytes, so names that are not valid UTF-8 still open.
struct SongEntry
{
    QString name;         // file name up to its first "." (leading dots of a hidden file kept)
    QByteArray audioPath; // full path of the audio file
    QByteArray lrcPath; // full path of its lyrics file: beside the audio, else in the chosen folder
};

Q_DECLARE_METATYPE(SongEntry)

// The item data role under which the song list keeps each row's SongEntry.
inline constexpr int kSongEntryRole = Qt::UserRole;
