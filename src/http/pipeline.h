#pragma once
// One request from the wire to the answer: transport rules, size limit, routing, the one
// mapping of errors to answers, and the request log line.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/request_context.h"
#include "http/server_config.h"

namespace vardok {

/// A request as the HTTP server read it.
struct HttpRequestData {
    std::string method;                                        // as sent
    std::string target;                                        // the request line's target, undecoded
    std::vector<std::pair<std::string, std::string>> headers;  // in order received
    std::string body;                                          // raw bytes; empty when too large
    bool bodyTooLarge = false;                                 // the body passed maxbody and was not read
    std::string peerAddress;                                   // IPv4-mapped addresses already written as IPv4
};

/// Runs one request through the pipeline and fills the answer. Every error of the router
/// and the endpoints becomes a status and an error body here and nowhere else.
Awaitable<void> HandleRequest(const ServerConfig& config, const HttpRequestData& request, ApiResponse& response);

/// {"error":{"code":...,"message":...}}: the body of every refusal.
std::string JsonErrorBody(std::string_view code, std::string_view message);

/// The headers every answer carries, Retry-After included when set, WWW-Authenticate on a 401.
std::vector<std::pair<std::string, std::string>> ResponseHeaders(const ApiResponse& response);

/// The value of the first header with that name (ASCII case ignored), or nullptr.
const std::string* FindHeader(const HttpRequestData& request, std::string_view name);

/// Every non-blank line of a list header, trimmed, in order, joined with ", ".
std::string JoinedHeader(const HttpRequestData& request, std::string_view name);

}  // namespace vardok
