/*
 * Gives endpoints typed access to the query, path and body of one request, and fills in successful
 * answers. The number and flag readers build on the text readers and fall back to a default or 0,
 * whereas a malformed body raises an error.
 */
#include "http/request_context.h"

#include "http/api_error.h"
#include "support/text.h"

namespace vardok {

std::string RequestContext::QueryParam(std::string_view name, std::string_view defaultValue) const {
    for (const auto& param : queryParams)
        if (EqualsNoCaseAscii(param.name, name)) return param.value;
    return std::string(defaultValue);
}

int RequestContext::QueryInt(std::string_view name, int defaultValue) const {
    const std::string text = QueryParam(name, std::to_string(defaultValue));
    return ParseInt32(Trim(text)).value_or(defaultValue);
}

bool RequestContext::QueryBool(std::string_view name, bool defaultValue) const {
    // The empty default makes an absent parameter and a blank one take the same branch below.
    const std::string raw = QueryParam(name, "");
    const std::string_view text = Trim(raw);
    if (text.empty()) return defaultValue;
    return EqualsNoCaseAscii(text, "true") || EqualsNoCaseAscii(text, "yes") || text == "1";
}

std::string RequestContext::PathSegment(std::size_t index) const {
    return index < pathSegments.size() ? pathSegments[index] : std::string();
}

// Unlike QueryInt, the segment is not trimmed first.
int RequestContext::PathInt(std::size_t index) const { return ParseInt32(PathSegment(index)).value_or(0); }

const JsonValue* RequestContext::JsonBody() {
    if (jsonBody_) return &*jsonBody_;
    JsonValue value;
    if (Trim(body).empty()) {
        value.kind = JsonValue::Kind::Object;
    } else {
        std::string error;
        if (!ParseJson(body, value, error)) RaiseBadRequest("тело запроса не разбирается как JSON");
        if (!value.IsObject()) RaiseBadRequest("ожидался объект JSON");
    }
    // Stored after both checks, so a refused body is never cached; later calls return the same
    // object.
    jsonBody_ = std::move(value);
    return &*jsonBody_;
}

void RespondOk(ApiResponse& response, std::string body) {
    response.status = 200;
    response.body = std::move(body);
}

void RespondCreated(ApiResponse& response, std::string body) {
    response.status = 201;
    response.body = std::move(body);
}

}  // namespace vardok
