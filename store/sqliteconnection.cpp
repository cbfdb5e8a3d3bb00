// SPDX-License-Identifier: GPL-3.0-or-later
#include "sqliteconnection.h"

#include <sqlite3.h>

SqliteConnection::SqliteConnection(const QString &path, bool mustExist) : m_path(path)
{
    const int flags = SQLITE_OPEN_READWRITE | (mustExist ? 0 : SQLITE_OPEN_CREATE) |
                      SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
    const int rc = sqlite3_open_v2(path.toUtf8().constData(), &m_db, flags, nullptr);
    if (rc != SQLITE_OK) {
        // A handle comes back even when opening fails (unless memory ran out); its message
        // says why, and it still has to be closed.
        const QString reason =
            m_db ? QString::fromUtf8(sqlite3_errmsg(m_db)) : QString::fromUtf8(sqlite3_errstr(rc));
        sqlite3_close(m_db);
        m_db = nullptr;
        throw SqliteError(QStringLiteral("Cannot open \"%1\": %2.").arg(path, reason), rc & 0xff);
    }
}

SqliteConnection::~SqliteConnection()
{
    // Every statement is finalised by its own owner first, so this close never stays pending.
    sqlite3_close(m_db);
}

void SqliteConnection::exec(const char *sql)
{
    const int rc = sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK)
        fail(rc);
}

qint64 SqliteConnection::queryInt(const char *sql)
{
    sqlite3_stmt *statement = nullptr;
    int rc = sqlite3_prepare_v2(m_db, sql, -1, &statement, nullptr);
    if (rc != SQLITE_OK)
        fail(rc);
    rc = sqlite3_step(statement);
    const qint64 value = rc == SQLITE_ROW ? sqlite3_column_int64(statement, 0) : 0;
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
        sqlite3_finalize(statement);
        fail(rc);
    }
    sqlite3_finalize(statement);
    return value;
}

qint64 SqliteConnection::lastInsertRowId() const
{
    return sqlite3_last_insert_rowid(m_db);
}

bool SqliteConnection::isReadOnly() const
{
    return sqlite3_db_readonly(m_db, "main") == 1;
}

void SqliteConnection::setBusyTimeoutMs(int timeoutMs)
{
    sqlite3_busy_timeout(m_db, timeoutMs);
}

void SqliteConnection::fail(int rc) const
{
    // The connection's message belongs to its latest call; a result code alone (after a step
    // whose message was already replaced) still reads as a sentence.
    QString reason = QString::fromUtf8(sqlite3_errmsg(m_db));
    if (reason.isEmpty() || reason == QLatin1String("not an error"))
        reason = QString::fromUtf8(sqlite3_errstr(rc));
    throw SqliteError(QStringLiteral("Cannot use \"%1\": %2.").arg(m_path, reason), rc & 0xff);
}
