/*
 * Each function throws an EApiError that pairs a fixed HTTP status with its code string; callers
 * supply only the message, control never returns to them, and RetryAfter stays empty.
 */
#include "http/api_error.h"

namespace vardok {

void RaiseBadRequest(const std::string& message) { throw EApiError(400, "bad_request", message); }
void RaiseUnauthorized(const std::string& message) { throw EApiError(401, "unauthorized", message); }
void RaiseForbidden(const std::string& message) { throw EApiError(403, "forbidden", message); }
void RaiseNotFound(const std::string& message) { throw EApiError(404, "not_found", message); }
void RaiseConflict(const std::string& message) { throw EApiError(409, "conflict", message); }

}  // namespace vardok
