// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

class SqliteConnection;

// One write transaction: BEGIN IMMEDIATE on construction (so the write lock is taken at once,
// waiting up to the connection's busy timeout, and two processes never deadlock upgrading a read
// lock), COMMIT on commit(), ROLLBACK when left without commit() (an exception, an early
// return). Throws SqliteError when it cannot begin or commit.
//
// Thread: the connection's.
class SqliteTransaction
{
public:
    explicit SqliteTransaction(SqliteConnection &connection);
    ~SqliteTransaction();
    SqliteTransaction(const SqliteTransaction &) = delete;
    SqliteTransaction &operator=(const SqliteTransaction &) = delete;

    void commit();

private:
    SqliteConnection &m_connection;
    bool m_open = true;
};
