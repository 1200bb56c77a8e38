#pragma once
// One libpq connection and the way every statement travels on it.

#include <libpq-fe.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/settings.h"
#include "db/pg_support.h"

namespace vardok {

/// One statement to run: its text with $n parameters, the values' types, the values in text
/// form (null for NULL).
struct PgStatement {
    const std::string* sql;
    int count;
    const Oid* types;
    const char* const* values;
};

/// One libpq connection with the parameters it was opened with, so it can be reopened.
///
/// Each statement outside a transaction, and each explicit transaction's BEGIN, goes out in
/// one round trip together with the session settings it relies on (the statement deadline and
/// ISO dates), set for that transaction only: nothing depends on what the session holds, so
/// the same code runs directly against PostgreSQL and behind a pooler in session or
/// transaction mode, and nothing is left behind for the next client of a pooled server
/// connection. Inside a transaction statements go alone (a ROLLBACK of an aborted one too).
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

    /// Runs one statement ($n parameters, values in text form, null for NULL) and returns
    /// its result, a failed one included; null only when the connection failed. The lease
    /// holder only. Throws DatabaseError (passing) when the link is gone, PlanChanged when a
    /// prepared statement no longer matched inside an open transaction.
    PgResultPtr Execute(const std::string& sql, int count, const Oid* types, const char* const* values);

    /// Runs statements that do not depend on each other's results in one round trip: one
    /// settings step and one Sync for all, so outside a transaction they share an implicit one,
    /// read-only when readOnly is set. One result per statement, as Execute gives it; after a
    /// failure the later ones are PGRES_PIPELINE_ABORTED (the server skipped them), all are
    /// null when the connection failed. The lease holder only.
    std::vector<PgResultPtr> RunRound(const PgStatement* statements, int count, bool readOnly);

    /// Round trips to the server so far (each a Sync), for tests and benchmarks; any thread.
    std::uint64_t RoundTrips() const { return roundTrips_.load(std::memory_order_relaxed); }

    /// Whether statements are prepared here now: the dbprepare setting, until the server
    /// showed that prepared statements do not stay with this connection (then until reopened).
    bool PreparesStatements() const { return preparing_; }

    /// Asks the server to cancel the statement running now, if any; any thread.
    void CancelRunning();

private:
    struct Step;
    struct Round;
    struct Outcome;
    std::vector<PgResultPtr> Run(const PgStatement* statements, int count, bool readOnly);
    Outcome RunSteps(Round& round, bool prepare);
    void Queue(Round& round);
    void Collect(Round& round);
    Outcome Judge(Round& round);
    void StopPreparing(const PGresult* reason);
    void SetCancelHandle(PGcancel* cancel);

    ServiceSettings settings_;
    std::string deadline_;  // statement_timeout in milliseconds, as sent
    PgConnPtr conn_;
    std::mutex cancelLock_;  // guards cancel_ against a reconnect while another thread cancels
    PGcancel* cancel_ = nullptr;
    std::atomic<bool> running_{false};
    std::atomic<std::uint64_t> roundTrips_{0};
    bool preparing_ = false;
    std::unordered_map<std::string, std::string> prepared_;  // text and value types -> name
};

}  // namespace vardok
