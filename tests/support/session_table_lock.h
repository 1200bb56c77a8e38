#pragma once
// Holds an exclusive lock on the sessions table from a connection of its own, as an
// administrator's psql in an open transaction would; every token check waits on it.

#include "config/settings.h"
#include "db/pg_connection.h"

namespace vardok::test {

class SessionTableLock {
public:
    explicit SessionTableLock(const ServiceSettings& settings) : connection_(settings) {
        connection_.Open();
        Exec("BEGIN");
        Exec("LOCK TABLE tbl_api_session IN ACCESS EXCLUSIVE MODE");
    }
    ~SessionTableLock() { Exec("ROLLBACK"); }
    SessionTableLock(const SessionTableLock&) = delete;
    SessionTableLock& operator=(const SessionTableLock&) = delete;

private:
    void Exec(const char* sql) { PgResultPtr(PQexec(connection_.Handle(), sql)); }
    PgConnection connection_;
};

}  // namespace vardok::test
