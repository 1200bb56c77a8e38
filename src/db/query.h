#pragma once
// A lease of one pooled connection and the statements run on it.
//
// Pattern: PooledConnection lease(pool); auto q = lease.CreateQuery(kSql); q->BindText("name", v);
// q->Open(); if (!q->IsEmpty()) id = q->GetInt("id");
// SQL uses named parameters ":name"; "::" casts, literals, quoted identifiers and comments are left alone.

#include <libpq-fe.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection_pool.h"

namespace vardok {

/// How a result column is written as JSON.
enum class FieldCategory { Integer, Number, Boolean, Date, DateTime, Text };

class Query {
public:
    Query(PgConnection& connection, std::string sql);
    ~Query();
    Query(const Query&) = delete;
    Query& operator=(const Query&) = delete;

    // Binding by name; a name that occurs twice in the SQL is bound once.
    // Unknown names throw std::runtime_error.
    void BindText(std::string_view name, std::string_view value);  // text
    void BindInt(std::string_view name, int value);                // int4
    void BindBool(std::string_view name, bool value);              // bool
    void BindFloat(std::string_view name, double value);           // float8, full precision
    void BindNull(std::string_view name);                          // untyped NULL

    /// Runs a statement that returns rows (positions on the first row). After
    /// PooledConnection::ReadTogether it takes the result that came back then instead.
    void Open();
    /// Runs a statement without rows.
    void ExecSQL();
    /// Rows changed by the last ExecSQL/Open (0 when the command does not report it).
    int RowsAffected() const;

    bool IsEmpty() const;
    bool Eof() const;
    void Next();
    int RowCount() const;

    // Current row, by column name (unknown names throw std::runtime_error). NULL reads as
    // the empty text, 0, false or 0.0.
    bool IsNull(std::string_view column) const;
    std::string GetString(std::string_view column) const;
    int GetInt(std::string_view column) const;
    std::int64_t GetInt64(std::string_view column) const;
    bool GetBool(std::string_view column) const;
    double GetFloat(std::string_view column) const;

    int FieldCount() const;
    std::string FieldName(int index) const;
    FieldCategory Category(int index) const;
    bool IsNull(int index) const;
    /// The value in PostgreSQL's text form.
    std::string_view RawValue(int index) const;

    /// The positional form sent to the server and the parameter names in $n order (for tests).
    const std::string& PositionalSql() const;
    const std::vector<std::string>& ParameterNames() const;

private:
    friend class PooledConnection;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

using QueryHolder = std::unique_ptr<Query>;

/// A lease of one pooled connection; gives it back on every path.
class PooledConnection {
public:
    explicit PooledConnection(ConnectionPool& pool, int waitMs = LeaseWaitMs);
    ~PooledConnection();
    PooledConnection(const PooledConnection&) = delete;
    PooledConnection& operator=(const PooledConnection&) = delete;

    QueryHolder CreateQuery(std::string sql);
    PgConnection& Connection() { return *connection_; }

    /// Sends statements that do not depend on each other's results, bound and not yet
    /// opened, in one round trip; each one's Open then gives what it would have given alone,
    /// its error included (one skipped because an earlier one failed runs alone when opened).
    /// Only for statements that change no data: they share one implicit transaction.
    void ReadTogether(std::span<Query* const> queries);
    void ReadTogether(std::initializer_list<Query*> queries) { ReadTogether({queries.begin(), queries.size()}); }

    /// A statement whose verdict must come before anything else on this lease: it travels at
    /// the head of the next ReadTogether (or, inside a transaction, of the next statement), or
    /// runs alone before any other statement on the lease or at SettleFirst. `verdict` gets it opened and may throw, which ends the
    /// request before a result of the statements that came back with it is read.
    void CheckFirst(QueryHolder check, std::function<void(Query&)> verdict);
    /// Runs the check left by CheckFirst and its verdict, unless that has happened.
    void SettleFirst();
    /// Inside a transaction a check left by CheckFirst travels with the next statement opened
    /// alone too (a refusal rolls that statement back with the transaction); outside one it
    /// runs alone first, since a statement's implicit transaction would already be committed.
    bool CheckRidesAlong() const;
    /// Forgets the check left by CheckFirst, unjudged (its transaction is being rolled back).
    void DropCheck();

private:
    ConnectionPool& pool_;
    PgConnection* connection_;
    QueryHolder first_;
    std::function<void(Query&)> firstVerdict_;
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
