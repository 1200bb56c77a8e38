#include "endpoints/idempotency.h"

#include <exception>

#include "config/log.h"
#include "db/query.h"
#include "http/api_error.h"
#include "http/request_context.h"
#include "support/text.h"

namespace vardok {

namespace {

constexpr std::size_t kMaxKeyLength = 100;
constexpr const char* kRunningRetryAfter = "2";  // seconds

constexpr const char* kBeginSql =
    "SELECT result, status, response"
    " FROM api_request_begin(:person, :key, :method, :path)";
constexpr const char* kFinishSql = "SELECT api_request_finish(:person, :key, :status, :response) AS done";
constexpr const char* kCleanupSql = "SELECT api_request_cleanup_stale(5) AS n";

}  // namespace

bool IsIdempotentMethod(std::string_view method) {
    return method == "POST" || method == "PATCH" || method == "DELETE";
}

int BeginIdempotentRequest(ConnectionPool& pool, RequestContext& context, ApiResponse& response) {
    if (context.idempotencyKey.empty() || context.personId < 1 || !IsIdempotentMethod(context.method))
        return kIdempotencyNotRecorded;
    if (Utf16Length(context.idempotencyKey) > kMaxKeyLength) RaiseBadRequest("Idempotency-Key длиннее 100 знаков");

    std::string result;
    int status = 0;
    std::string stored;
    {
        PooledConnection lease(pool);
        auto q = lease.CreateQuery(kBeginSql);
        q->BindInt("person", context.personId);
        q->BindText("key", context.idempotencyKey);
        q->BindText("method", context.method);
        q->BindText("path", context.path);
        q->Open();
        if (q->IsEmpty()) return kIdempotencyNotRecorded;
        result = q->GetString("result");
        if (result == "replay") {
            status = q->GetInt("status");
            stored = q->GetString("response");
        }
    }
    if (result == "replay") {
        response.status = status;
        response.body = std::move(stored);
        LogInfo("повтор запроса по ключу " + context.idempotencyKey + ": отдан сохранённый ответ " +
                std::to_string(status));
        return kIdempotencyReplayed;
    }
    if (result == "running") {
        LogInfo("запрос по ключу " + context.idempotencyKey + " ещё выполняется");
        // The one 409 that a plain retry cures; the header tells it from a conflict in the data.
        throw EApiError(409, "conflict", "такой запрос уже выполняется, повторите через несколько секунд",
                        kRunningRetryAfter);
    }
    return kIdempotencyStarted;
}

void FinishIdempotentRequest(ConnectionPool& pool, const RequestContext& context, const ApiResponse& response) {
    if (context.idempotencyKey.empty() || context.personId <= 0) return;
    try {
        PooledConnection lease(pool);
        auto q = lease.CreateQuery(kFinishSql);
        q->BindInt("person", context.personId);
        q->BindText("key", context.idempotencyKey);
        q->BindInt("status", response.status);
        q->BindText("response", response.body);
        q->Open();
    } catch (const std::exception& e) {
        LogError("ответ по ключу " + context.idempotencyKey + " не сохранён: " + e.what());
    } catch (...) {
        LogError("ответ по ключу " + context.idempotencyKey + " не сохранён: неизвестная ошибка");
    }
}

void CleanupStaleIdempotencyKeys(ConnectionPool& pool, int waitMs) {
    try {
        PooledConnection lease(pool, waitMs);
        auto q = lease.CreateQuery(kCleanupSql);
        q->Open();
        const int removed = q->IsEmpty() ? 0 : q->GetInt("n");
        if (removed > 0) LogInfo("убрано незавершённых ключей запросов: " + std::to_string(removed));
    } catch (const std::exception& e) {
        LogError(std::string("чистка ключей запросов: ") + e.what());
    } catch (...) {
        LogError("чистка ключей запросов: неизвестная ошибка");
    }
}

namespace {

// A request should not wait long for the pool only to tidy up; the next interval tries again.
constexpr int kRunningCleanupWaitMs = 1000;

std::int64_t SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

StaleKeyCleanup::StaleKeyCleanup(ConnectionPool& pool, std::chrono::milliseconds interval)
    : pool_(pool), interval_(0), due_(0) {
    Restart(interval);
}

void StaleKeyCleanup::Restart(std::chrono::milliseconds interval) {
    interval_ = interval.count();
    due_ = SteadyMs() + interval.count();
}

void StaleKeyCleanup::RunIfDue() {
    if (!pool_.IsOpen()) return;
    const std::int64_t now = SteadyMs();
    std::int64_t due = due_.load();
    if (now < due) return;
    // Only the caller that moves the mark runs it; the others go on with their requests.
    if (!due_.compare_exchange_strong(due, now + interval_.load())) return;
    CleanupStaleIdempotencyKeys(pool_, kRunningCleanupWaitMs);
}

StatementList IdempotencyStatements() {
    return {{"kBeginSql", kBeginSql}, {"kFinishSql", kFinishSql}, {"kCleanupSql", kCleanupSql}};
}

}  // namespace vardok
