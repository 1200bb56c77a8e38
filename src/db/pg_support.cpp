/*
 * Turns a libpq failure into one exception. The message comes from the first source that has one,
 * the result before the connection, and the SQLSTATE, the detail and the state of the link are
 * added to it. A separate check on the SQLSTATE tells passing failures from refusals.
 */
#include "db/pg_support.h"

#include <string_view>

namespace vardok {

namespace {

std::string WithoutTrailingBlanks(const char* text) {
    std::string_view view = text ? text : "";
    while (!view.empty() && (view.back() == '\n' || view.back() == '\r' || view.back() == ' ')) view.remove_suffix(1);
    return std::string(view);
}

}  // namespace

std::string PgErrorMessage(PGconn* conn, const PGresult* result) {
    if (result) {
        if (const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY); primary && *primary)
            return primary;
        if (std::string text = WithoutTrailingBlanks(PQresultErrorMessage(result)); !text.empty()) return text;
    }
    if (conn) {
        if (std::string text = WithoutTrailingBlanks(PQerrorMessage(conn)); !text.empty()) return text;
    }
    return "unknown database error";
}

bool IsPassingSqlState(std::string_view state) {
    if (state.size() != 5) return false;
    // Classes match by their first two characters, the codes below by all five: 53200 passes as
    // class 53, while 57000 does not.
    if (state.starts_with("08") || state.starts_with("53")) return true;
    for (const std::string_view passing : {"57P01", "57P02", "57P03", "57P05", "57014", "55P03", "40001", "40P01"})
        if (state == passing) return true;
    return false;
}

void ThrowPgError(PGconn* conn, const PGresult* result) {
    // Copies the field, because libpq's text belongs to the result and the exception outlives it.
    const auto field = [result](int code) {
        const char* value = result ? PQresultErrorField(result, code) : nullptr;
        return std::string(value ? value : "");
    };
    const bool linkLost = !conn || PQstatus(conn) != CONNECTION_OK;
    throw DatabaseError(PgErrorMessage(conn, result), field(PG_DIAG_SQLSTATE), field(PG_DIAG_MESSAGE_DETAIL), linkLost);
}

}  // namespace vardok
