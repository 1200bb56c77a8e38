#pragma once
// What an endpoint receives about its request and what it fills in for the answer.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/request_target.h"
#include "support/json_value.h"

namespace vardok {

struct ApiResponse;

/// One request as the router and the endpoints see it; lives for the request only.
class RequestContext {
public:
    std::string method;                     // upper-case ASCII
    std::string path;                       // percent-decoded, without the query
    std::string body;                       // UTF-8 text; empty when none was sent
    std::string clientAddress;              // the peer, or the client named by a trusted proxy
    std::vector<std::string> pathSegments;  // filled by the router
    int personId = 0;                       // 0 while unauthenticated
    std::string token;                      // bearer token, empty when none
    std::string idempotencyKey;             // trimmed Idempotency-Key, empty when absent
    /// Set by the application when the final answer must be kept (an idempotency key): the
    /// pipeline calls it once the answer, refusals included, is made, before it is sent, unless
    /// the answer is 503 (a passing failure, which the same request may not meet again). It may
    /// replace the answer with the one kept already.
    std::function<void(const RequestContext&, ApiResponse&)> recordAnswer;
    std::vector<QueryParameter> queryParams;

    /// The first query parameter whose name matches without regard to ASCII case.
    std::string QueryParam(std::string_view name, std::string_view defaultValue) const;
    /// The parameter, trimmed, as a decimal int32; the default when absent or not a number.
    int QueryInt(std::string_view name, int defaultValue) const;
    /// Absent or blank: the default; "true", "yes" (any case) or "1": true; anything else: false.
    bool QueryBool(std::string_view name, bool defaultValue) const;
    /// The segment at the zero-based index, or the empty text.
    std::string PathSegment(std::size_t index) const;
    /// The segment as a decimal int32; 0 when absent or not a number.
    int PathInt(std::size_t index) const;
    /// The body as a JSON object, parsed on first use; a blank body is an empty object.
    /// Raises bad_request when the body is not JSON or not an object.
    const JsonValue* JsonBody();

private:
    std::optional<JsonValue> jsonBody_;
};

/// The answer an endpoint builds; the pipeline adds the headers.
struct ApiResponse {
    int status = 200;
    std::string body;
    std::string retryAfter;  // sent as Retry-After when not empty
    // The WWW-Authenticate challenge of a 401 (the pipeline sets it); "Bearer" when left empty.
    std::string challenge;
};

/// Status 200 with the JSON text.
void RespondOk(ApiResponse& response, std::string body);
/// Status 201 with the JSON text.
void RespondCreated(ApiResponse& response, std::string body);

}  // namespace vardok
