// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QString>

// How the store knows a song whatever its path: SHA-256 over the first 64 KiB of its audio bytes
// followed by the audio byte count (8 bytes, little endian). The audio bytes are the file less
// a leading ID3v2 tag and a trailing ID3v1 tag ("TAG", 128 bytes), so a song keeps its history
// when it is moved, renamed, or its tags are edited; re-encoding it makes it a new song.
//
// Reads at most the tag header and 64 KiB: call it off the UI thread. Returns the 32-byte key,
// or an empty one with *error set ("Cannot read "<path>": <reason>.").
QByteArray songAudioKey(const QString &path, QString *error);
