#pragma once
// Sign-out, the list of a person's sessions, and revoking them.

#include <string_view>

#include "db/statement_list.h"
#include "endpoints/app_context.h"

namespace vardok {

class PooledConnection;
class RequestContext;
class RequestDatabase;
struct ApiResponse;

/// Closes the session of the token with this digest (no session: nothing happens).
void CloseSession(PooledConnection& lease, std::string_view tokenDigest);

/// POST /logout: closes the calling session.
Awaitable<void> HandleLogout(const AppContext& app, RequestContext& context, ApiResponse& response,
                             RequestDatabase& db);
/// GET /sessions: the person's open sessions, newest use first.
Awaitable<void> HandleSessionsList(const AppContext& app, RequestContext& context, ApiResponse& response,
                                   RequestDatabase& db);
/// POST /sessions/revoke: closes the person's other sessions, or all with "all": true.
Awaitable<void> HandleSessionsRevoke(const AppContext& app, RequestContext& context, ApiResponse& response,
                                     RequestDatabase& db);

/// The SQL constants of this file by name, for the test that prepares them.
StatementList SessionStatements();

}  // namespace vardok
