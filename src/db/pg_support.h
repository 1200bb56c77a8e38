#pragma once
// Owners for libpq handles and the one place where libpq failures become exceptions.

#include <libpq-fe.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace vardok {

struct PgConnFree {
    void operator()(PGconn* conn) const noexcept { PQfinish(conn); }
};
struct PgResultFree {
    void operator()(PGresult* result) const noexcept { PQclear(result); }
};

/// Owns a PGconn; PQfinish on release.
using PgConnPtr = std::unique_ptr<PGconn, PgConnFree>;
/// Owns a PGresult; PQclear on release.
using PgResultPtr = std::unique_ptr<PGresult, PgResultFree>;

/// libpq's message for a failed statement: the server's primary message when there is one,
/// otherwise the result's or the connection's message without the trailing newline.
std::string PgErrorMessage(PGconn* conn, const PGresult* result);

/// True for the SQLSTATEs of a failure that says nothing about the statement itself: the link
/// (class 08), the server going down or refusing connections for now (57P01-57P03, 57P05), a
/// deadline or a cancel (57014, 55P03), a serialization failure or deadlock (40001, 40P01), a
/// lack of resources (class 53). The same statement may well succeed when sent again.
bool IsPassingSqlState(std::string_view sqlState);

/// A failure reported by libpq or the server. what() is libpq's message (the server's
/// primary message) as the log should show it; the SQLSTATE says what kind of failure it
/// was, so that callers can tell a refused value from a broken connection.
class DatabaseError : public std::runtime_error {
public:
    /// linkLost: no server answered (no connection, the link broke, the pool had none free).
    DatabaseError(const std::string& message, std::string sqlState, std::string detail = {}, bool linkLost = false)
        : std::runtime_error(message),
          sqlState_(std::move(sqlState)),
          detail_(std::move(detail)),
          linkLost_(linkLost) {}
    /// The five-character SQLSTATE; empty when the server sent none (no connection, no result).
    const std::string& SqlState() const noexcept { return sqlState_; }
    /// The server's DETAIL line, empty when none.
    const std::string& Detail() const noexcept { return detail_; }
    /// A passing failure of the infrastructure rather than a refusal of the statement: the
    /// request it served may be sent again as it was.
    bool Passing() const noexcept { return linkLost_ || IsPassingSqlState(sqlState_); }

private:
    std::string sqlState_;
    std::string detail_;
    bool linkLost_;
};

/// A statement we had prepared no longer matched what the server holds (a schema change, a
/// pooler's other server connection) inside an open transaction, which is then aborted. The
/// connection has stopped preparing: the transaction can run again from its start.
class PlanChanged : public DatabaseError {
public:
    using DatabaseError::DatabaseError;
};

/// Throws DatabaseError with PgErrorMessage(conn, result) and the result's SQLSTATE and detail;
/// without a connection that is still up the failure counts as a lost link.
[[noreturn]] void ThrowPgError(PGconn* conn, const PGresult* result);

}  // namespace vardok
