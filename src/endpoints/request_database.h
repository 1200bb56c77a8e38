#pragma once
// The database as one signed-in request sees it: one lease at a time, the request's
// transaction on a changing route, and the way out for a call to something outside the
// database, during which the request holds neither a connection nor a serving thread.

#include <functional>
#include <initializer_list>
#include <optional>
#include <type_traits>
#include <utility>

#include "db/lease.h"
#include "endpoints/app_context.h"
#include "support/outside_lane.h"

namespace vardok {

class RequestDatabase {
public:
    explicit RequestDatabase(const AppContext& app) : app_(app) {}
    /// Rolls back a transaction left open and gives the lease back.
    ~RequestDatabase();
    RequestDatabase(const RequestDatabase&) = delete;
    RequestDatabase& operator=(const RequestDatabase&) = delete;

    /// The lease, taken now when none is held (waits at most the context's leaseWaitMs).
    PooledConnection& Lease();

    /// Opens the request's transaction, the statements given riding with its BEGIN
    /// (Transaction); the router's business.
    void Begin(std::initializer_list<Query*> with = {});
    /// Commits it, the statements given riding with the COMMIT.
    void Commit(std::initializer_list<Query*> with = {});
    /// Judges a check left on the lease (PooledConnection::DeferCheck) now, if one is.
    void SettleDeferredCheck();
    /// What the router does each time the request comes back from outside (begin its
    /// transaction and check its key again).
    void OnReturn(std::function<void(RequestDatabase&)> again) { again_ = std::move(again); }

    /// Runs call on the outside lane, holding no lease meanwhile: a check left on the lease is
    /// judged first, the transaction rolled back (so only before the request's first change),
    /// the lease given back; afterwards a lease is taken again and OnReturn's step runs. Queries
    /// made before must not be used after. Throws LaneFull when too many calls wait already.
    template <typename Call>
    Awaitable<std::invoke_result_t<Call&>> Outside(Call call) {
        Leave();
        auto result = co_await app_.outside.Run(std::move(call));
        Return();
        co_return result;
    }

private:
    void Leave();
    void Return();

    const AppContext& app_;
    std::optional<PooledConnection> lease_;
    std::optional<Transaction> transaction_;  // after lease_: it ends first
    std::function<void(RequestDatabase&)> again_;
};

}  // namespace vardok
