#pragma once
// Idempotency keys: a changing request sent again with the same Idempotency-Key gets the
// first answer instead of running twice. The bookkeeping lives in the database, and a change
// commits together with its key's answer: in one transaction, so whatever breaks, a key
// either holds the answer of a change that happened or nothing at all.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "db/connection_pool.h"
#include "db/lease.h"
#include "db/statement_list.h"

namespace vardok {

class RequestContext;
struct ApiResponse;

/// The answer a key already holds, found by the key's check: the request is answered with it
/// and runs no further. Not an error: it unwinds the endpoint to the router.
struct StoredAnswer {
    int status = 0;
    std::string body;
};

/// POST, PATCH and DELETE (exact, upper case).
bool IsIdempotentMethod(std::string_view method);

/// Whether the request's key is handled: a key, a signed-in person and a changing method.
/// Raises bad_request for a key longer than 100 characters.
bool HasIdempotencyKey(const RequestContext& context);

/// The key's lock in the transaction of the request, to ride with its BEGIN: two sends of one
/// key never run at once, and the later one is answered at once instead of waiting.
QueryHolder KeyLockQuery(PooledConnection& lease, const RequestContext& context);

/// After the lock's round trip: raises conflict (409, Retry-After) when another send of the
/// key holds it; otherwise registers the key, as a check left on the lease that rides with
/// the request's next statement. Its verdict throws StoredAnswer for a key answered before and
/// raises the same conflict for one still running elsewhere.
void RegisterKey(Query& lock, PooledConnection& lease, RequestContext& context);

/// The statement that stores the final answer under the key, to ride with the COMMIT.
QueryHolder KeyFinishQuery(PooledConnection& lease, const RequestContext& context, const ApiResponse& response);

/// Keeps a final answer of a request whose transaction did not commit (a refusal, an internal
/// fault) under its key, in a short transaction of its own. When another send of the key has
/// been answered meanwhile, the answer becomes that one. Failures are logged, never raised:
/// the key then stays free, which is safe since nothing was changed.
void StoreFailureAnswer(ConnectionPool& pool, const RequestContext& context, ApiResponse& response);

/// Logs that the request is answered with what its key holds.
void LogReplay(const RequestContext& context, int status);

/// The SQL constants of this file by name, for the test that prepares them.
StatementList IdempotencyStatements();

/// Removes keys begun and never finished (by older versions of the service, or the CRM's own
/// callers); called once before serving. Failures are logged, never raised.
void CleanupStaleIdempotencyKeys(ConnectionPool& pool, int waitMs = LeaseWaitMs);

/// The same clean-up while serving. Run from the request path, at most once per interval, by
/// one caller at a time.
class StaleKeyCleanup {
public:
    explicit StaleKeyCleanup(ConnectionPool& pool, std::chrono::milliseconds interval = std::chrono::minutes(1));
    /// Starts the interval anew (at start-up, which has just cleaned up).
    void Restart(std::chrono::milliseconds interval);
    /// Cleans up when the interval has passed; otherwise returns at once.
    void RunIfDue();

private:
    ConnectionPool& pool_;
    std::atomic<std::int64_t> interval_;
    std::atomic<std::int64_t> due_;  // steady-clock milliseconds
};

}  // namespace vardok
