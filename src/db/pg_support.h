#pragma once
// Owners for libpq handles and the one place where libpq failures become exceptions.

#include <libpq-fe.h>

#include <memory>
#include <string>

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

/// Throws std::runtime_error with PgErrorMessage(conn, result).
[[noreturn]] void ThrowPgError(PGconn* conn, const PGresult* result);

}  // namespace vardok
