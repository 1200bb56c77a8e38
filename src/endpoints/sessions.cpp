/*
 * Ends, lists and revokes sessions kept as rows of tbl_api_session. A session is closed by setting
 * its deldate, not by deleting the row, so the statements here that touch the table pick open rows
 * with deldate IS NULL. The request's token goes through SessionTokenDigest before it is bound,
 * and rows are matched on that digest. CloseSession takes a lease and a ready digest, so sign-in
 * can use it as well as logout.
 */
#include "endpoints/sessions.h"

#include "auth/tokens.h"
#include "config/log.h"
#include "db/json_rows.h"
#include "db/lease.h"
#include "endpoints/request_database.h"
#include "http/request_context.h"
#include "support/json_text.h"
#include "support/json_value.h"

namespace vardok {

namespace {

// The deldate test keeps a repeated close from overwriting the first closing time. The row's own
// idperson is entered as the one who closed it.
constexpr const char* kCloseSessionSql =
    "UPDATE tbl_api_session"
    "   SET deldate = localtimestamp, delidperson = idperson"
    " WHERE token = :token AND deldate IS NULL";
// A session is listed only while both limits lie ahead; a NULL absolutedate means there is no
// final limit. The current column marks the row whose token made this request.
constexpr const char* kSessionsSql =
    "SELECT idapisession, device, appversion, lastaddress,"
    "       createdate, lastdate, expiredate, absolutedate,"
    "       (token = :token) AS current"
    "  FROM tbl_api_session"
    " WHERE idperson = :idperson AND deldate IS NULL"
    "   AND expiredate > localtimestamp"
    "   AND (absolutedate IS NULL OR absolutedate > localtimestamp)"
    " ORDER BY lastdate DESC";
constexpr const char* kRevokeSql = "SELECT api_sessions_revoke(:idperson, :keep) AS revoked";

}  // namespace

void CloseSession(PooledConnection& lease, std::string_view tokenDigest) {
    auto q = lease.CreateQuery(kCloseSessionSql);
    q->BindText("token", tokenDigest);
    q->ExecSQL();
}

Awaitable<void> HandleLogout(const AppContext& /*app*/, RequestContext& context, ApiResponse& response,
                             RequestDatabase& db) {
    PooledConnection& lease = db.Lease();
    CloseSession(lease, SessionTokenDigest(context.token));
    RespondOk(response, R"({"result":"ok"})");
    co_return;
}

Awaitable<void> HandleSessionsList(const AppContext& /*app*/, RequestContext& context, ApiResponse& response,
                                   RequestDatabase& db) {
    PooledConnection& lease = db.Lease();
    auto q = lease.CreateQuery(kSessionsSql);
    q->BindText("token", SessionTokenDigest(context.token));
    q->BindInt("idperson", context.personId);
    q->Open();
    JsonObject out;
    out.Key("items").Raw(JsonRowsArray(*q));
    RespondOk(response, out.Take());
    co_return;
}

Awaitable<void> HandleSessionsRevoke(const AppContext& /*app*/, RequestContext& context, ApiResponse& response,
                                     RequestDatabase& db) {
    const bool all = JsonGetBool(context.JsonBody(), "all", false);
    int revoked = 0;
    {
        auto q = db.Lease().CreateQuery(kRevokeSql);
        q->BindInt("idperson", context.personId);
        // A NULL keep spares no session, the calling one included; otherwise the caller's digest
        // names the one that stays open.
        if (all)
            q->BindNull("keep");
        else
            q->BindText("keep", SessionTokenDigest(context.token));
        q->Open();
        // With no row returned the answer reports 0 revoked.
        if (!q->IsEmpty()) revoked = q->GetInt("revoked");
    }
    LogInfo("отозвано сеансов: " + std::to_string(revoked) + ", пользователь " + std::to_string(context.personId) +
            (all ? " (включая текущий)" : ""));
    JsonObject out;
    out.Key("result").Value("ok").Key("revoked").Value(revoked).Key("currentRevoked").Value(all);
    RespondOk(response, out.Take());
    co_return;
}

StatementList SessionStatements() {
    return {{"kCloseSessionSql", kCloseSessionSql}, {"kSessionsSql", kSessionsSql}, {"kRevokeSql", kRevokeSql}};
}

}  // namespace vardok
