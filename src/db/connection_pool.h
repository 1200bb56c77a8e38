#pragma once
// The fixed set of PostgreSQL connections opened at start and lent out one at a time.

#include <libpq-fe.h>

#include <memory>
#include <string>

#include "config/settings.h"
#include "db/pg_support.h"

namespace vardok {

/// Every lease in the program waits at most this long for a free connection.
inline constexpr int LeaseWaitMs = 15000;

/// One libpq connection with the parameters it was opened with, so it can be reopened.
class PgConnection {
public:
    explicit PgConnection(const ServiceSettings& settings);
    ~PgConnection();
    PgConnection(const PgConnection&) = delete;
    PgConnection& operator=(const PgConnection&) = delete;

    /// Connects now; throws std::runtime_error with libpq's message on failure.
    void Open();
    /// Non-blocking liveness check: consumes pending input and reports the status.
    bool Connected();
    void Close();
    PGconn* Handle() const { return conn_.get(); }

private:
    ServiceSettings settings_;
    PgConnPtr conn_;
};

class ConnectionPool {
public:
    static ConnectionPool& Instance();

    /// Opens pool-size connections; on failure returns false with the message, nothing stays open.
    bool Open(const ServiceSettings& settings, std::string& error);
    /// The first free connection in creation order, reopened when it has dropped.
    /// Throws std::runtime_error: "the connection pool is not open",
    /// "all database connections are busy", "internal connection pool error", or a reconnect error.
    PgConnection* Acquire(int waitMs);
    /// Gives a connection back; null, or after Close, does nothing.
    void Release(PgConnection* connection);
    void Close();
    bool IsOpen() const;

    ConnectionPool();
    ~ConnectionPool();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace vardok
