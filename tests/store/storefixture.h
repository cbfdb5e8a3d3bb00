// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QString>

// Small files and raw looks into a store file for the store's tests.

// Writes size bytes that stand for a song's audio (the store only hashes them), the same for
// the same seed. False when the file could not be written.
bool writeFakeAudio(const QString &path, quint32 seed, qint64 size);
bool writeBytes(const QString &path, const QByteArray &bytes);
QByteArray readBytes(const QString &path);

// Runs sql on the file at path with a connection of its own and returns the first column of
// its first row as text ("" for none, "error: <message>" when SQLite refused).
QString queryText(const QString &path, const char *sql);
