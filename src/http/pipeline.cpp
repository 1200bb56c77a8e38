#include "http/pipeline.h"

#include <chrono>
#include <exception>
#include <optional>

#include "config/log.h"
#include "http/api_error.h"
#include "support/json_text.h"
#include "support/text.h"

namespace vardok {

namespace {

constexpr std::string_view kInternalMessage = "внутренняя ошибка службы";

}  // namespace

std::string JsonErrorBody(std::string_view code, std::string_view message) {
    JsonObject body;
    body.Key("error").BeginObject().Key("code").Value(code).Key("message").Value(message).EndObject();
    return body.Take();
}

const std::string* FindHeader(const HttpRequestData& request, std::string_view name) {
    for (const auto& [key, value] : request.headers)
        if (EqualsNoCaseAscii(key, name)) return &value;
    return nullptr;
}

std::string JoinedHeader(const HttpRequestData& request, std::string_view name) {
    std::string joined;
    for (const auto& [key, value] : request.headers) {
        if (!EqualsNoCaseAscii(key, name)) continue;
        const std::string_view trimmed = Trim(value);
        if (trimmed.empty()) continue;
        if (!joined.empty()) joined += ", ";
        joined.append(trimmed);
    }
    return joined;
}

Awaitable<void> HandleRequest(const ServerConfig& config, const HttpRequestData& request, ApiResponse& response) {
    const auto started = std::chrono::steady_clock::now();
    const auto header = [&request](std::string_view name) -> std::string_view {
        const std::string* value = FindHeader(request, name);
        return value ? Trim(*value) : std::string_view();
    };

    RequestContext context;
    response = ApiResponse{};
    context.method = UpperAscii(request.method);
    std::string rawPath, rawQuery;
    SplitTarget(request.target, rawPath, rawQuery);
    context.path = DecodePath(rawPath);
    context.queryParams = ParseQuery(rawQuery);
    context.clientAddress = request.peerAddress;
    context.idempotencyKey = std::string(header("Idempotency-Key"));

    // Forwarded headers are only believed from the proxies we were told about; anyone
    // else could claim any address and HTTPS. A proxy may add its own line below one the
    // client forged, so every line counts, in order, and the protocol is the nearest hop's.
    bool tls = false;
    if (config.trustProxy && config.proxies.Contains(request.peerAddress)) {
        const std::string forwardedFor = JoinedHeader(request, "X-Forwarded-For");
        if (!forwardedFor.empty())
            context.clientAddress = ForwardedClientAddress(config.proxies, request.peerAddress, forwardedFor);
        const std::string proto = JoinedHeader(request, "X-Forwarded-Proto");
        const auto comma = proto.rfind(',');
        tls = EqualsNoCaseAscii(Trim(std::string_view(proto).substr(comma == std::string::npos ? 0 : comma + 1)),
                                "https");
    }

    // Refusals of the transport come first; the size refusal wins over the TLS one.
    std::optional<EApiError> refusal;
    if (config.requireTls && !tls) {
        refusal.emplace(403, "tls_required", "требуется HTTPS: запрос пришёл не через защищённое соединение");
        LogError("запрос без TLS отклонён: " + context.method + " " + context.path + " с " + context.clientAddress);
    }

    const std::string_view authorization = header("Authorization");
    if (StartsWithNoCaseAscii(authorization, "Bearer ")) context.token = std::string(Trim(authorization.substr(7)));

    if (request.bodyTooLarge || static_cast<long long>(request.body.size()) > static_cast<long long>(config.maxBody))
        refusal.emplace(413, "too_large", "тело запроса слишком велико");
    else
        context.body = RepairUtf8(request.body);

    const auto internal = [&](const std::string& logText) {
        LogError(context.method + " " + context.path + ": " + logText);
        response = ApiResponse{};
        response.status = 500;
        response.body = JsonErrorBody("internal", kInternalMessage);
    };
    if (!refusal) {
        try {
            co_await config.route(context, response);
        } catch (const EApiError& e) {
            refusal = e;
        } catch (const std::exception& e) {
            std::optional<ClassifiedError> classified;
            if (config.classifyError) classified = config.classifyError(e);
            if (!classified) {
                internal(e.what());
            } else if (classified->refusal) {
                // the client's mistake is a warning; a passing failure (503) an error
                const std::string line = context.method + " " + context.path + ": " + classified->logText;
                if (classified->clientsMistake)
                    LogWarning(line);
                else
                    LogError(line);
                refusal = std::move(classified->refusal);
            } else {
                internal(classified->logText);
            }
        } catch (...) {
            internal("неизвестная ошибка");
        }
    }
    if (refusal) {
        response = ApiResponse{};
        response.status = refusal->Status();
        response.body = JsonErrorBody(refusal->Code(), refusal->what());
        response.retryAfter = refusal->RetryAfter();
    }

    // Only a final answer is kept: after a 503 the same request may well succeed.
    if (context.recordAnswer && response.status != 503) context.recordAnswer(context, response);

    // Every 401 names the scheme it wants (RFC 9110 11.6.1); a token that was sent and is
    // refused is said to be the reason (RFC 6750 3.1), so a client signs in again rather
    // than retry with it.
    if (response.status == 401)
        response.challenge = context.token.empty() ? "Bearer" : "Bearer error=\"invalid_token\"";

    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    LogRequest(context.method, context.path, response.status, static_cast<int>(elapsed), context.personId,
               "с " + context.clientAddress);
}

std::vector<std::pair<std::string, std::string>> ResponseHeaders(const ApiResponse& response) {
    std::vector<std::pair<std::string, std::string>> headers = {
        {"Content-Type", "application/json; charset=utf-8"},
        {"Cache-Control", "no-store"},
        {"X-Content-Type-Options", "nosniff"},
    };
    if (!response.retryAfter.empty()) headers.emplace_back("Retry-After", response.retryAfter);
    if (response.status == 401)
        headers.emplace_back("WWW-Authenticate", response.challenge.empty() ? "Bearer" : response.challenge);
    return headers;
}

}  // namespace vardok
