#pragma once
// One statement run on a lease: its named parameters bound by name, its result read by column.
// SQL uses named parameters ":name"; "::" casts, literals, quoted identifiers and comments are
// left alone. Made by PooledConnection::CreateQuery (db/lease.h).

#include <libpq-fe.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "db/pg_connection.h"

namespace vardok {

class PooledConnection;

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
    /// PooledConnection::RunTogether it takes the result that came back then instead; a check
    /// deferred on the lease goes with it (PooledConnection::DeferCheck).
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
    // For the lease: the statement as bound (throws when a parameter has no value), and what
    // came back for it in a round of several.
    PgStatement Bound() const;
    void Deliver(PgResultPtr result);
    void SetLease(PooledConnection* lease);

    struct Impl;
    std::unique_ptr<Impl> impl_;
};

using QueryHolder = std::unique_ptr<Query>;

}  // namespace vardok
