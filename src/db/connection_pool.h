#pragma once
// The fixed set of PostgreSQL connections opened at start and lent out one at a time.

#include <libpq-fe.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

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

    /// Whether statements are prepared once per connection (the dbprepare setting).
    bool PreparesStatements() const { return settings_.dbprepare; }
    /// The server-side name of the statement prepared here for the key (text and value
    /// types), or null. The lease holder only; reopening forgets them all.
    const std::string* PreparedName(const std::string& key) const;
    /// A fresh name for a statement about to be prepared, or empty when this connection
    /// holds as many as it may (the statement then runs unprepared).
    std::string NextPreparedName();
    void RememberPrepared(const std::string& key, std::string name);
    void ForgetPrepared(const std::string& key);

    /// Marks a statement as running on this connection (the owning thread only).
    void StatementStarted() { running_ = true; }
    void StatementEnded() { running_ = false; }
    /// Asks the server to cancel the statement running now, if any; any thread.
    void CancelRunning();

private:
    void SetCancelHandle(PGcancel* cancel);

    ServiceSettings settings_;
    PgConnPtr conn_;
    std::mutex cancelLock_;  // guards cancel_ against a reconnect while another thread cancels
    PGcancel* cancel_ = nullptr;
    std::atomic<bool> running_{false};
    std::unordered_map<std::string, std::string> prepared_;
    unsigned long preparedCount_ = 0;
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
    /// Cancels every statement running on a leased connection (a stop cannot wait for a
    /// statement stuck behind a lock). The statements fail with the server's message.
    void CancelRunning();
    void Close();
    bool IsOpen() const;

    ConnectionPool();
    ~ConnectionPool();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace vardok
