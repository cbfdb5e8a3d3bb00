// SPDX-License-Identifier: GPL-3.0-or-later
#include "storefixture.h"

#include "sqliteconnection.h"
#include "sqlitestatement.h"

#include <QFile>
#include <QRandomGenerator>

// Makes, writes and reads the small files the store tests work on, and lets them look into a store
// file without going through the code under test. The seeded generator gives the same bytes for a
// seed on every run.
bool writeFakeAudio(const QString &path, quint32 seed, qint64 size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator random(seed);
    for (qint64 i = 0; i < size; ++i)
        bytes[i] = char(random.bounded(256));
    return writeBytes(path, bytes);
}

// Replaces what the file held; a short write counts as failure.
bool writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Empty both for an empty file and for one that cannot be opened.
QByteArray readBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QString queryText(const QString &path, const char *sql)
{
    // Errors come back as text so that a caller's QCOMPARE fails showing SQLite's own message.
    try {
        SqliteConnection db(path, true);
        SqliteStatement statement(db, sql);
        return statement.step() ? statement.columnText(0) : QString();
    } catch (const SqliteError &error) {
        return QStringLiteral("error: ") + error.message();
    }
}
