// SPDX-License-Identifier: GPL-3.0-or-later
#include "sqlitetransaction.h"

#include "sqliteconnection.h"

#include <sqlite3.h>

SqliteTransaction::SqliteTransaction(SqliteConnection &connection) : m_connection(connection)
{
    connection.exec("BEGIN IMMEDIATE");
}

SqliteTransaction::~SqliteTransaction()
{
    // A failed statement may have ended the transaction already (SQLITE_FULL can roll it back
    // by itself); ROLLBACK then only reports "no transaction is active", which is no news.
    if (m_open && !sqlite3_get_autocommit(m_connection.handle()))
        sqlite3_exec(m_connection.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void SqliteTransaction::commit()
{
    m_connection.exec("COMMIT");
    m_open = false;
}
