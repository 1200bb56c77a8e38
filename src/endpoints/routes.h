#pragma once
// The route table: picks the endpoint for a request by a fixed chain of comparisons on
// the path segments under /api/v1 and the method, with the token check and idempotency
// in front. The application hands it to the server, which knows no routes itself.

#include <string_view>

namespace vardok {

class ApiServer;
class RequestContext;
struct ApiResponse;

/// Fills the path segments, authenticates, and calls exactly one endpoint; raises
/// EApiError (or an endpoint's error) when it cannot.
void RouteRequest(const ApiServer& server, RequestContext& context, ApiResponse& response);

/// True for the requests the server serves in its separate lane: sign-ins (POST /login),
/// so that a flood of them cannot take every worker from other requests.
bool IsSignInRequest(std::string_view method, std::string_view target);

/// Ends what running requests wait on, for a stop: their database statements and their
/// look-ups at the EAN service. Handed to the server with the route table.
void CancelRunningWork();

}  // namespace vardok
