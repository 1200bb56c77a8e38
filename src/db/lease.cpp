#include "db/lease.h"

#include <vector>

namespace vardok {

PooledConnection::PooledConnection(ConnectionPool& pool, int waitMs) : pool_(pool), connection_(pool.Acquire(waitMs)) {}

PooledConnection::~PooledConnection() { pool_.Release(connection_); }

QueryHolder PooledConnection::CreateQuery(std::string sql) {
    auto query = std::make_unique<Query>(*connection_, std::move(sql));
    query->SetLease(this);
    return query;
}

void PooledConnection::RunTogether(std::span<Query* const> queries) { Send(queries, /*readOnly=*/true); }

void PooledConnection::Send(std::span<Query* const> queries, bool readOnly) {
    std::vector<Query*> round;
    round.reserve(queries.size() + 1);
    if (deferred_) round.push_back(deferred_.get());
    round.insert(round.end(), queries.begin(), queries.end());
    std::vector<PgStatement> statements;
    statements.reserve(round.size());
    for (const Query* query : round) statements.push_back(query->Bound());
    // From here the check counts as sent, whatever happens to the round trip.
    const QueryHolder check = std::move(deferred_);
    const auto verdict = std::move(verdict_);
    std::vector<PgResultPtr> results =
        connection_->RunRound(statements.data(), static_cast<int>(statements.size()), readOnly && round.size() > 1);
    for (std::size_t i = 0; i < round.size(); ++i) round[i]->Deliver(std::move(results[i]));
    if (!check) return;
    check->Open();
    verdict(*check);
}

void PooledConnection::DeferCheck(QueryHolder check, std::function<void(Query&)> verdict) {
    SettleDeferredCheck();
    deferred_ = std::move(check);
    verdict_ = std::move(verdict);
}

void PooledConnection::SettleDeferredCheck() {
    if (!deferred_) return;
    const QueryHolder check = std::move(deferred_);
    const auto verdict = std::move(verdict_);
    check->Open();
    verdict(*check);
}

void PooledConnection::DropDeferredCheck() {
    deferred_.reset();
    verdict_ = nullptr;
}

namespace {

// After a failed ROLLBACK or COMMIT the session may still be inside the transaction (or the
// link is gone): such a connection is closed rather than lent to the next request.
void CloseUnlessIdle(PgConnection& connection) {
    PGconn* conn = connection.Handle();
    if (!conn || PQtransactionStatus(conn) != PQTRANS_IDLE) connection.Close();
}

}  // namespace

Transaction::Transaction(PooledConnection& lease, std::initializer_list<Query*> with) : lease_(lease) {
    const QueryHolder begin = lease_.CreateQuery("BEGIN");
    std::vector<Query*> group{begin.get()};
    group.insert(group.end(), with.begin(), with.end());
    try {
        // A check left on the lease rides in front and may refuse after the BEGIN has run.
        lease_.Send(group, /*readOnly=*/false);
        begin->ExecSQL();
    } catch (...) {
        PGconn* conn = lease_.Connection().Handle();
        if (conn && PQtransactionStatus(conn) != PQTRANS_IDLE) {
            try {
                lease_.CreateQuery("ROLLBACK")->ExecSQL();
            } catch (...) {
                CloseUnlessIdle(lease_.Connection());
            }
        }
        throw;
    }
}

Transaction::~Transaction() {
    if (!open_) return;
    lease_.DropDeferredCheck();  // rolled back unjudged: it must not ride with the ROLLBACK
    try {
        lease_.CreateQuery("ROLLBACK")->ExecSQL();
    } catch (...) {
        CloseUnlessIdle(lease_.Connection());
    }
}

void Transaction::Commit(std::initializer_list<Query*> with) {
    const QueryHolder commit = lease_.CreateQuery("COMMIT");
    if (with.size() > 0) {
        std::vector<Query*> group(with.begin(), with.end());
        group.push_back(commit.get());
        lease_.Send(group, /*readOnly=*/false);
        // A failure here left the transaction aborted, its COMMIT skipped: rolled back at the end.
        for (Query* query : with) query->Open();
    }
    open_ = false;
    try {
        commit->ExecSQL();
    } catch (...) {
        CloseUnlessIdle(lease_.Connection());
        throw;
    }
}

}  // namespace vardok
