#pragma once
// The route table: which endpoint serves which method and path under /api/v1, walked in
// order, with the token check, the request's transaction and idempotency in front of every
// signed-in route. The application hands it to the server, which knows no routes itself.

#include <string_view>
#include <vector>

#include "endpoints/app_context.h"
#include "endpoints/request_database.h"
#include "http/server_config.h"

namespace vardok {

class RequestContext;
struct ApiResponse;
class StaleKeyCleanup;

/// How the router serves a row.
enum class RouteKind {
    Open,    // no token
    SignIn,  // no token, served in the server's separate lane (password derivation)
    // Signed in, reading: on the token check's lease, the check that the person may still work
    // travelling with the endpoint's first reads and judged before any of their results is used.
    Read,
    // Signed in, changing: one transaction for the whole request, committed together with the
    // answer kept under its Idempotency-Key; a re-send of the key gets that answer.
    Change,
};

/// An endpoint: fills the answer or raises. Its statements go through `db`.
using Endpoint = Awaitable<void> (*)(const AppContext& app, RequestContext& context, ApiResponse& response,
                                     RequestDatabase& db);

/// One row of the route table.
struct Route {
    std::string_view method;  // upper case; "*" any (HEAD is matched as GET)
    // The path segments after /api/v1, compared in lower case: a literal, "" (absent), "*"
    // (anything or nothing), "+" (present), "#" (a whole number of at least 1). Further
    // segments are not looked at.
    std::string_view segments[3];
    RouteKind kind;
    Endpoint endpoint;
    std::string_view described;  // "METHOD /path" as in docs/openapi.yaml; empty for a catch-all refusal
};

/// The table, in the order it is walked.
const std::vector<Route>& RouteTable();

/// The row that serves the method (upper case) and the decoded path: among the rows open
/// without a token first, then among the signed-in ones; null when none does.
const Route* MatchRoute(std::string_view method, std::string_view path);

/// Fills the path segments, authenticates, and runs exactly one endpoint; raises EApiError
/// (or an endpoint's error) when it cannot.
Awaitable<void> RouteRequest(const AppContext& app, RequestContext& context, ApiResponse& response);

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
