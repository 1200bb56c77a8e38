#include "endpoints/idempotency.h"

#include <exception>

#include "config/log.h"
#include "db/lease.h"
#include "http/api_error.h"
#include "http/request_context.h"
#include "support/text.h"

namespace vardok {

namespace {

constexpr std::size_t kMaxKeyLength = 100;
constexpr const char* kRunningRetryAfter = "2";  // seconds
constexpr std::string_view kRunningMessage = "такой запрос уже выполняется, повторите через несколько секунд";
// The first key of the two-key advisory locks this service takes on idempotency keys ("VARK"),
// beside the barcodes' and apart from whatever locks the CRM itself may take.
constexpr int kKeyLockSpace = 0x5641524B;

constexpr const char* kKeyLockSql = "SELECT pg_try_advisory_xact_lock(:space, :key) AS free";
constexpr const char* kBeginSql =
    "SELECT result, status, response"
    " FROM api_request_begin(:person, :key, :method, :path)";
constexpr const char* kFinishSql = "SELECT api_request_finish(:person, :key, :status, :response) AS done";
constexpr const char* kCleanupSql = "SELECT api_request_cleanup_stale(5) AS n";

[[noreturn]] void RaiseRunning(const RequestContext& context) {
    LogInfo("запрос по ключу " + context.idempotencyKey + " ещё выполняется");
    // The one 409 that a plain retry cures; the header tells it from a conflict in the data.
    throw EApiError(409, "conflict", std::string(kRunningMessage), kRunningRetryAfter);
}

QueryHolder KeyBeginQuery(PooledConnection& lease, const RequestContext& context) {
    auto q = lease.CreateQuery(kBeginSql);
    q->BindInt("person", context.personId);
    q->BindText("key", context.idempotencyKey);
    q->BindText("method", context.method);
    q->BindText("path", context.path);
    return q;
}

enum class KeyState { Unrecorded, New, Running, Answered };

// What api_request_begin said; for an answered key, answer holds what it stored.
KeyState JudgeBegin(const Query& begin, StoredAnswer& answer) {
    if (begin.IsEmpty()) return KeyState::Unrecorded;  // the database keeps no record: run as usual
    const std::string result = begin.GetString("result");
    if (result == "replay") {
        answer.status = begin.GetInt("status");
        answer.body = begin.GetString("response");
        return KeyState::Answered;
    }
    return result == "running" ? KeyState::Running : KeyState::New;
}

bool LockIsFree(const Query& lock) { return !lock.IsEmpty() && lock.GetBool("free"); }

}  // namespace

bool IsIdempotentMethod(std::string_view method) { return method == "POST" || method == "PATCH" || method == "DELETE"; }

bool HasIdempotencyKey(const RequestContext& context) {
    if (context.idempotencyKey.empty() || context.personId < 1 || !IsIdempotentMethod(context.method)) return false;
    if (Utf16Length(context.idempotencyKey) > kMaxKeyLength) RaiseBadRequest("Idempotency-Key длиннее 100 знаков");
    return true;
}

QueryHolder KeyLockQuery(PooledConnection& lease, const RequestContext& context) {
    // FNV-1a of the person and the key: the same lock in every instance; two keys sharing it
    // only answer each other 409 while both run.
    std::uint32_t hash = 2166136261u;
    const auto mix = [&hash](std::string_view bytes) {
        for (const char c : bytes) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
    };
    mix(std::to_string(context.personId));
    mix(std::string_view("\0", 1));
    mix(context.idempotencyKey);
    auto q = lease.CreateQuery(kKeyLockSql);
    q->BindInt("space", kKeyLockSpace);
    q->BindInt("key", static_cast<int>(hash));
    return q;
}

void RegisterKey(Query& lock, PooledConnection& lease, RequestContext& context) {
    lock.Open();
    if (!LockIsFree(lock)) {
        context.recordAnswer = nullptr;  // the other send's answer is the key's, not this 409
        RaiseRunning(context);
    }
    // Under the lock the registration never waits for another send of the key.
    lease.DeferCheck(KeyBeginQuery(lease, context), [&context](Query& begin) {
        StoredAnswer answer;
        switch (JudgeBegin(begin, answer)) {
            case KeyState::New: return;
            case KeyState::Unrecorded: context.recordAnswer = nullptr; return;
            case KeyState::Running: context.recordAnswer = nullptr; RaiseRunning(context);
            case KeyState::Answered: context.recordAnswer = nullptr; throw answer;
        }
    });
}

QueryHolder KeyFinishQuery(PooledConnection& lease, const RequestContext& context, const ApiResponse& response) {
    auto q = lease.CreateQuery(kFinishSql);
    q->BindInt("person", context.personId);
    q->BindText("key", context.idempotencyKey);
    q->BindInt("status", response.status);
    q->BindText("response", response.body);
    return q;
}

void LogReplay(const RequestContext& context, int status) {
    LogInfo("повтор запроса по ключу " + context.idempotencyKey + ": отдан сохранённый ответ " +
            std::to_string(status));
}

void StoreFailureAnswer(ConnectionPool& pool, const RequestContext& context, ApiResponse& response) {
    const auto unsaved = [&context](const std::string& why) {
        LogError("ответ по ключу " + context.idempotencyKey + " не сохранён: " + why);
    };
    try {
        PooledConnection lease(pool);
        auto lock = KeyLockQuery(lease, context);
        Transaction transaction(lease, {lock.get()});
        lock->Open();
        if (!LockIsFree(*lock)) return unsaved("запрос с этим ключом выполняется в другом месте");
        auto begin = KeyBeginQuery(lease, context);
        begin->Open();
        StoredAnswer answer;
        switch (JudgeBegin(*begin, answer)) {
            case KeyState::Unrecorded: return;
            case KeyState::Running: return unsaved("ключ занят незавершённым запросом");
            case KeyState::Answered:
                // another send of the key was answered meanwhile: that answer is the key's
                response = ApiResponse{};
                response.status = answer.status;
                response.body = std::move(answer.body);
                LogReplay(context, answer.status);
                return;
            case KeyState::New: break;
        }
        auto finish = KeyFinishQuery(lease, context, response);
        transaction.Commit({finish.get()});
    } catch (const std::exception& e) {
        unsaved(e.what());
    } catch (...) {
        unsaved("неизвестная ошибка");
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
    return {{"kKeyLockSql", kKeyLockSql},
            {"kBeginSql", kBeginSql},
            {"kFinishSql", kFinishSql},
            {"kCleanupSql", kCleanupSql}};
}

}  // namespace vardok
