// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QString>

#include <stdexcept>

struct sqlite3;

// What every call of the SQLite layer throws when SQLite refuses: one failure path for the
// connection, its statements and transactions. what() / message() is a short sentence, such as
// "Cannot write the review store: database or disk is full." code() is SQLite's primary result
// code (SQLITE_FULL, SQLITE_CORRUPT, ...), for callers that tell damage from a full disk.
class SqliteError : public std::runtime_error
{
public:
    SqliteError(const QString &message, int code)
        : std::runtime_error(message.toStdString()), m_message(message), m_code(code)
    {}
    QString message() const { return m_message; }
    int code() const { return m_code; }

private:
    QString m_message;
    int m_code;
};

// One open SQLite database file (or an in-memory database for ":memory:"), closed on every way
// out of the scope that owns it.
//
// Thread: used by one thread at a time (SQLite is built serialised, but the store keeps each
// connection on one thread). The constructor opens or creates the file; it throws SqliteError
// when it cannot.
class SqliteConnection
{
public:
    // Opens path (file system path, UTF-8 as SQLite takes it) for reading and writing, creating
    // it when missing unless mustExist.
    explicit SqliteConnection(const QString &path, bool mustExist = false);
    ~SqliteConnection();
    SqliteConnection(const SqliteConnection &) = delete;
    SqliteConnection &operator=(const SqliteConnection &) = delete;

    // Runs one or more statements that take no parameters and return no rows worth reading.
    void exec(const char *sql);
    // Runs a statement that returns one integer (a PRAGMA's value, a count).
    qint64 queryInt(const char *sql);
    qint64 lastInsertRowId() const;
    // Whether SQLite opened the file read-only (its mode or its folder forbids writing).
    bool isReadOnly() const;
    // How long a statement waits for another process's lock before it fails with SQLITE_BUSY.
    void setBusyTimeoutMs(int timeoutMs);

    sqlite3 *handle() const { return m_db; }
    // Throws SqliteError for result code rc with the connection's latest message.
    [[noreturn]] void fail(int rc) const;

private:
    QString m_path; // as given, for messages
    sqlite3 *m_db = nullptr;
};
