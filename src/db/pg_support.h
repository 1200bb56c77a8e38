#pragma once
// Owners for libpq handles and the one place where libpq failures become exceptions.

#include <libpq-fe.h>

#include <memory>
#include <stdexcept>
#include <string>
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

/// A failure reported by libpq or the server. what() is libpq's message (the server's
/// primary message) as the log should show it; the SQLSTATE says what kind of failure it
/// was, so that callers can tell a refused value from a broken connection.
class DatabaseError : public std::runtime_error {
public:
    DatabaseError(const std::string& message, std::string sqlState, std::string detail = {})
        : std::runtime_error(message), sqlState_(std::move(sqlState)), detail_(std::move(detail)) {}
    /// The five-character SQLSTATE; empty when the server sent none (no connection, no result).
    const std::string& SqlState() const noexcept { return sqlState_; }
    /// The server's DETAIL line, empty when none.
    const std::string& Detail() const noexcept { return detail_; }

private:
    std::string sqlState_;
    std::string detail_;
};

/// Throws DatabaseError with PgErrorMessage(conn, result) and the result's SQLSTATE and detail.
[[noreturn]] void ThrowPgError(PGconn* conn, const PGresult* result);

}  // namespace vardok
