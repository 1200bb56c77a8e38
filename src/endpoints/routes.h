#pragma once
// The route table: which endpoint serves which method and path under /api/v1, walked in
// order, with the token check and idempotency in front of every signed-in route. The
// application hands it to the server, which knows no routes itself.

#include <string_view>
#include <vector>

#include "db/app_context.h"
#include "http/server_config.h"

namespace vardok {

class PooledConnection;
class RequestContext;
struct ApiResponse;
class StaleKeyCleanup;

/// An endpoint that takes its own database leases.
using Handler = void (*)(const AppContext&, RequestContext&, ApiResponse&);
/// An endpoint that only reads the database, and only on the lease it is given.
using Reader = void (*)(const AppContext&, RequestContext&, ApiResponse&, PooledConnection&);

/// One row of the route table.
struct Route {
    std::string_view method;  // upper case; "*" any (HEAD is matched as GET)
    // The path segments after /api/v1, compared in lower case: a literal, "" (absent), "*"
    // (anything or nothing), "+" (present), "#" (a whole number of at least 1). Further
    // segments are not looked at.
    std::string_view segments[3];
    bool signedIn;  // needs a valid bearer token; idempotency keys apply
    Handler handler;
    std::string_view described;  // "METHOD /path" as in docs/openapi.yaml; empty for a catch-all refusal
    // Instead of the handler, for a signed-in GET that only reads and asks nothing outside the
    // database: it runs on the token check's lease, and the check that the person may still
    // work goes to the server with its first reads, their results dropped when it refuses.
    Reader reader = nullptr;
};

/// The table, in the order it is walked.
const std::vector<Route>& RouteTable();

/// The row that serves the method (upper case) and the decoded path: among the rows open
/// without a token first, then among the signed-in ones; null when none does.
const Route* MatchRoute(std::string_view method, std::string_view path);

/// Fills the path segments, authenticates, and calls exactly one endpoint; raises
/// EApiError (or an endpoint's error) when it cannot.
void RouteRequest(const AppContext& app, RequestContext& context, ApiResponse& response);

/// True for the requests the server serves in its separate lane: sign-ins (POST /login),
/// so that a flood of them cannot take every worker from other requests.
bool IsSignInRequest(std::string_view method, std::string_view target);

/// Ends what running requests wait on, for a stop: their database statements and their
/// look-ups at the EAN service.
void CancelRunningWork(ConnectionPool& pool);

/// The application's part of the server: this route table on the application's context, the
/// sign-in lane, the answers to database errors, the stop, and the stale-key clean-up after
/// answers (app and keyCleanup must outlive the server).
void AttachApplication(ServerConfig& config, const AppContext& app, StaleKeyCleanup& keyCleanup);

}  // namespace vardok
