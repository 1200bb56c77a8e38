#pragma once
// Holds an exclusive lock on a table from a connection of its own, as an administrator's psql
// in an open transaction would; every statement that touches the table waits on it.

#include <string>

#include "config/settings.h"
#include "db/pg_connection.h"

namespace vardok::test {

class TableLock {
public:
    /// table: a fixed name of the test's own choosing.
    TableLock(const ServiceSettings& settings, const std::string& table) : connection_(settings) {
        connection_.Open();
        Exec("BEGIN");
        Exec("LOCK TABLE " + table + " IN ACCESS EXCLUSIVE MODE");
    }
    ~TableLock() { Exec("ROLLBACK"); }
    TableLock(const TableLock&) = delete;
    TableLock& operator=(const TableLock&) = delete;

private:
    void Exec(const std::string& sql) { PgResultPtr(PQexec(connection_.Handle(), sql.c_str())); }
    PgConnection connection_;
};

/// The sessions table locked: every token check waits on it.
class SessionTableLock : public TableLock {
public:
    explicit SessionTableLock(const ServiceSettings& settings) : TableLock(settings, "tbl_api_session") {}
};

}  // namespace vardok::test
