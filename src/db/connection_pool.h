#pragma once
// The fixed set of PostgreSQL connections opened at start and lent out one at a time.

#include <cstdint>
#include <memory>
#include <string>

#include "config/settings.h"
#include "db/pg_connection.h"

namespace vardok {

/// Every lease in the program waits at most this long for a free connection.
inline constexpr int LeaseWaitMs = 15000;

/// Made once by the application and handed to whatever needs a connection (never a global).
class ConnectionPool {
public:
    /// Opens pool-size connections; on failure returns false with the message, nothing stays open.
    bool Open(const ServiceSettings& settings, std::string& error);
    /// The first free connection in creation order, reopened when it has dropped.
    /// Throws DatabaseError, a passing one: "the connection pool is not open", "all database
    /// connections are busy", or a reconnect error; std::runtime_error "internal connection pool error".
    PgConnection* Acquire(int waitMs);
    /// Gives a connection back; null, or after Close, does nothing.
    void Release(PgConnection* connection);
    /// Cancels every statement running on a leased connection (a stop cannot wait for a
    /// statement stuck behind a lock). The statements fail with the server's message.
    void CancelRunning();
    void Close();
    bool IsOpen() const;
    /// Round trips to the server on all the connections so far (PgConnection::RoundTrips).
    std::uint64_t RoundTrips() const;

    ConnectionPool();
    ~ConnectionPool();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace vardok
