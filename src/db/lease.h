#pragma once
// A lease of one pooled connection and the statements run on it, and the explicit transaction.
//
// Pattern: PooledConnection lease(pool); auto q = lease.CreateQuery(kSql); q->BindText("name", v);
// q->Open(); if (!q->IsEmpty()) id = q->GetInt("id");

#include <functional>
#include <initializer_list>
#include <span>
#include <string>

#include "db/connection_pool.h"
#include "db/query.h"

namespace vardok {

/// A lease of one pooled connection; gives it back on every path.
///
/// What goes to the server in which round trip is decided here. A statement opened alone goes
/// alone, with whatever this lease must send first (its deferred check). Statements that do
/// not depend on each other go together (RunTogether). Outside a transaction such a round is a
/// read-only transaction of its own, so a statement in it that would change data fails loudly
/// (25006) instead of being rolled back with the round after reporting success; inside the
/// request's transaction anything may go together, since a failure fails the whole transaction.
class PooledConnection {
public:
    explicit PooledConnection(ConnectionPool& pool, int waitMs = LeaseWaitMs);
    ~PooledConnection();
    PooledConnection(const PooledConnection&) = delete;
    PooledConnection& operator=(const PooledConnection&) = delete;

    QueryHolder CreateQuery(std::string sql);
    PgConnection& Connection() { return *connection_; }

    /// Sends statements that do not depend on each other's results, bound and not yet opened,
    /// in one round trip; each one's Open then gives what it would have given alone, its error
    /// included (one the server skipped after an earlier failure runs alone when opened,
    /// outside a transaction).
    void RunTogether(std::span<Query* const> queries);
    void RunTogether(std::initializer_list<Query*> queries) { RunTogether({queries.begin(), queries.size()}); }

    /// A statement whose verdict must come before anything else on this lease is used: it goes
    /// with the next round trip (at its head), or at SettleDeferredCheck, and `verdict` gets it
    /// opened and may throw, which ends the request before a result of the statements that came
    /// back with it is read. Only one at a time: an earlier one is settled first.
    void DeferCheck(QueryHolder check, std::function<void(Query&)> verdict);
    /// Runs the deferred check alone and its verdict, unless that has happened.
    void SettleDeferredCheck();
    bool HasDeferredCheck() const { return deferred_ != nullptr; }
    /// Forgets the deferred check, unjudged (its transaction is being rolled back).
    void DropDeferredCheck();

private:
    friend class Transaction;  // its BEGIN and COMMIT carry statements in a round that may write
    void Send(std::span<Query* const> queries, bool readOnly);

    ConnectionPool& pool_;
    PgConnection* connection_;
    QueryHolder deferred_;
    std::function<void(Query&)> verdict_;
};

/// An explicit transaction on a lease: BEGIN now, ROLLBACK when it ends without Commit. A
/// rollback that fails closes the connection (the pool opens it again), so no connection goes
/// back to the pool mid-transaction.
///
/// Statements that do not depend on each other may ride with the BEGIN or the COMMIT, in the
/// same round trip; they may change data, since a failure of any of them fails the whole
/// transaction. Those given to the constructor are opened by their owner (the first failure
/// among them must be the one read); those given to Commit are opened there.
class Transaction {
public:
    explicit Transaction(PooledConnection& lease, std::initializer_list<Query*> with = {});
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    /// Runs the statements given, then COMMIT, in one round trip. Throws the first failure;
    /// after one among the statements the transaction is rolled back when it ends.
    void Commit(std::initializer_list<Query*> with = {});

private:
    PooledConnection& lease_;
    bool open_ = true;
};

}  // namespace vardok
