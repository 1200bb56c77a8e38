#pragma once
// Idempotency keys: a changing request sent again with the same Idempotency-Key gets the
// first answer instead of running twice. The bookkeeping lives in the database.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string_view>

#include "db/connection_pool.h"
#include "db/statement_list.h"

namespace vardok {

class RequestContext;
struct ApiResponse;

/// What BeginIdempotentRequest did with the request.
enum IdempotencyResult : int {
    kIdempotencyNotRecorded = 0,  // no key handling: run as usual
    kIdempotencyStarted = 1,      // new key: run, then FinishIdempotentRequest
    kIdempotencyReplayed = 2,     // the stored answer is in the response: do not run
};

/// POST, PATCH and DELETE (exact, upper case).
bool IsIdempotentMethod(std::string_view method);

/// Registers the request's key for its person. Raises bad_request for a key longer than
/// 100 characters and conflict while the same key is still running.
int BeginIdempotentRequest(ConnectionPool& pool, RequestContext& context, ApiResponse& response);

/// Stores the final status and body under the key; failures are logged, never raised.
void FinishIdempotentRequest(ConnectionPool& pool, const RequestContext& context, const ApiResponse& response);

/// The SQL constants of this file by name, for the test that holds their texts.
StatementList IdempotencyStatements();

/// Removes keys begun by a run that never finished them; called once before serving.
/// Failures are logged, never raised.
void CleanupStaleIdempotencyKeys(ConnectionPool& pool, int waitMs = LeaseWaitMs);

/// The same clean-up while serving: a key whose answer could not be stored (the database
/// went away between the change and the finish) would otherwise answer 409 until the next
/// start. Run from the request path, at most once per interval, by one caller at a time.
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
