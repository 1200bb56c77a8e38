#include "http/pipeline.h"

#include <chrono>
#include <exception>

#include "config/log.h"
#include "db/pg_support.h"
#include "http/api_error.h"
#include "http/api_server.h"
#include "http/idempotency.h"
#include "http/json_writer.h"
#include "support/text.h"

namespace vardok {

namespace {

constexpr std::string_view kInternalMessage = "внутренняя ошибка службы";

// The server's whole account for the log: message, detail and SQLSTATE.
std::string DatabaseErrorText(const DatabaseError& error) {
    std::string text = error.what();
    if (!error.Detail().empty()) text += " (" + error.Detail() + ")";
    if (!error.SqlState().empty()) text += " [" + error.SqlState() + "]";
    return text;
}

}  // namespace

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

void HandleRequest(const ApiServer& server, const HttpRequestData& request, ApiResponse& response) {
    const auto started = std::chrono::steady_clock::now();
    const ServiceSettings& settings = server.Settings();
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
    if (settings.trustproxy && server.Proxies().Contains(request.peerAddress)) {
        const std::string forwardedFor = JoinedHeader(request, "X-Forwarded-For");
        if (!forwardedFor.empty())
            context.clientAddress = ForwardedClientAddress(server.Proxies(), request.peerAddress, forwardedFor);
        const std::string proto = JoinedHeader(request, "X-Forwarded-Proto");
        const auto comma = proto.rfind(',');
        tls = EqualsNoCaseAscii(Trim(std::string_view(proto).substr(comma == std::string::npos ? 0 : comma + 1)),
                                "https");
    }

    if (settings.requiretls && !tls) {
        response.status = 403;
        response.body = JsonErrorBody("tls_required", "требуется HTTPS: запрос пришёл не через защищённое соединение");
        LogError("запрос без TLS отклонён: " + context.method + " " + context.path + " с " + context.clientAddress);
    }

    const std::string_view authorization = header("Authorization");
    if (StartsWithNoCaseAscii(authorization, "Bearer "))
        context.token = std::string(Trim(authorization.substr(7)));

    if (request.bodyTooLarge || static_cast<long long>(request.body.size()) > static_cast<long long>(settings.maxbody)) {
        response.status = 413;
        response.body = JsonErrorBody("too_large", "тело запроса слишком велико");
    } else {
        context.body = RepairUtf8(request.body);
    }

    if (response.status == 200) {
        try {
            server.Route()(server, context, response);
        } catch (const EApiError& e) {
            response.status = e.Status();
            response.body = JsonErrorBody(e.Code(), e.what());
        } catch (const DatabaseError& e) {
            // A value the database refused is the client's mistake: a 4xx it can act on, and a
            // warning rather than an error in our log. Anything else is still ours.
            const std::string line = context.method + " " + context.path + ": " + DatabaseErrorText(e);
            if (const ClientRefusal* refusal = ClientRefusalFor(e.SqlState())) {
                LogWarning(line);
                response.status = refusal->status;
                response.body = JsonErrorBody(refusal->code, refusal->message);
            } else {
                LogError(line);
                response.status = 500;
                response.body = JsonErrorBody("internal", kInternalMessage);
            }
        } catch (const std::exception& e) {
            LogError(context.method + " " + context.path + ": " + e.what());
            response.status = 500;
            response.body = JsonErrorBody("internal", kInternalMessage);
        } catch (...) {
            LogError(context.method + " " + context.path + ": неизвестная ошибка");
            response.status = 500;
            response.body = JsonErrorBody("internal", kInternalMessage);
        }
    }

    if (context.idempotencyStarted) FinishIdempotentRequest(context, response);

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
    return headers;
}

}  // namespace vardok
