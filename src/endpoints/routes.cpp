#include "endpoints/routes.h"

#include "auth/login.h"
#include "auth/sessions.h"
#include "db/connection_pool.h"
#include "ean/ean_client.h"
#include "endpoints/catalogue.h"
#include "endpoints/incoming.h"
#include "endpoints/products.h"
#include "endpoints/scan.h"
#include "endpoints/shop.h"
#include "endpoints/stock.h"
#include "http/api_error.h"
#include "http/idempotency.h"
#include "http/request_context.h"
#include "http/request_target.h"
#include "support/text.h"

namespace vardok {

namespace {

constexpr std::string_view kPrefix = "/api/v1";
constexpr std::string_view kHealthBody = R"({"status":"ok","service":"Vardok","version":"1"})";

void SplitSegments(std::string_view rest, std::vector<std::string>& segments) {
    while (true) {
        const auto slash = rest.find('/');
        const std::string_view piece = Trim(rest.substr(0, slash));
        if (!piece.empty()) segments.emplace_back(piece);
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
}

}  // namespace

void RouteRequest(const ApiServer& /*server*/, RequestContext& context, ApiResponse& response) {
    if (!StartsWithNoCaseAscii(context.path, kPrefix))
        RaiseNotFound("неизвестный путь; все точки начинаются с /api/v1");
    SplitSegments(std::string_view(context.path).substr(kPrefix.size()), context.pathSegments);
    const std::string s0 = LowerAscii(context.PathSegment(0));

    if (s0 == "health") {
        RespondOk(response, std::string(kHealthBody));
        return;
    }
    // HEAD is answered as GET; the server leaves the body off.
    const std::string& method = context.method == "HEAD" ? std::string("GET") : context.method;
    if (s0 == "login" && method == "POST") {
        HandleLogin(context, response);
        return;
    }

    if (context.token.empty()) RaiseUnauthorized("нужен заголовок Authorization: Bearer <токен>");
    context.personId = CheckToken(context.token, context.clientAddress);
    if (context.personId < 1) RaiseUnauthorized("токен недействителен или просрочен, войдите заново");

    if (IsIdempotentMethod(method) && !context.idempotencyKey.empty()) {
        const int result = BeginIdempotentRequest(context, response);
        if (result == kIdempotencyReplayed) return;
        if (result == kIdempotencyStarted) context.idempotencyStarted = true;
    }

    const bool get = method == "GET";
    const bool post = method == "POST";
    if (s0 == "logout") {
        if (post) return HandleLogout(context, response);
    } else if (s0 == "sessions") {
        const std::string s1 = LowerAscii(context.PathSegment(1));
        if (get && s1.empty()) return HandleSessionsList(context, response);
        if (post && s1 == "revoke") return HandleSessionsRevoke(context, response);
    } else if (s0 == "reference") {
        if (get) return HandleReference(context, response);
    } else if (s0 == "products") {
        const std::string s1 = LowerAscii(context.PathSegment(1));
        if (get && s1 == "by-bar") return HandleProductByBar(context, response);
        if (get && !s1.empty()) return HandleProductCard(context, response);
        if (post && s1 == "from-ean") return HandleProductFromEan(context, response);
        if (post && s1.empty()) return HandleProductCreate(context, response);
    } else if (s0 == "incoming") {
        const std::string s1 = LowerAscii(context.PathSegment(1));
        const std::string s2 = LowerAscii(context.PathSegment(2));
        if (s1.empty()) {
            if (get) return HandleIncomingList(context, response);
            if (post) return HandleIncomingCreate(context, response);
        } else if (s1 == "lines" && !s2.empty() && (method == "DELETE" || method == "PATCH")) {
            if (method == "DELETE") return HandleIncomingLineDelete(context, response);
            return HandleIncomingLineUpdate(context, response);
        }
        if (!s1.empty() && context.PathInt(1) >= 1) {
            if (get && s2.empty()) return HandleIncomingRead(context, response);
            if (post && s2 == "scan") return HandleIncomingScan(context, response);
            if (post && s2 == "status") return HandleIncomingStatus(context, response);
        }
    } else if (s0 == "shop") {
        return HandleShop(context, response);
    } else if (s0 == "stock") {
        if (get) return HandleStockSearch(context, response);
    } else if (s0 == "parts") {
        if (get) return HandlePartsByVehicle(context, response);
    } else if (s0 == "cars" && get) {
        const std::string s1 = LowerAscii(context.PathSegment(1));
        if (s1 == "makes") return HandleCarMakes(context, response);
        if (s1 == "models") return HandleCarModels(context, response);
        if (s1 == "modifications") return HandleCarModifications(context, response);
    }
    RaiseNotFound("нет такой точки: " + context.method + " " + context.path);
}

// Decided from the raw request the way RouteRequest decides it from the context.
bool IsSignInRequest(std::string_view method, std::string_view target) {
    if (!EqualsNoCaseAscii(method, "POST")) return false;
    std::string rawPath, rawQuery;
    SplitTarget(target, rawPath, rawQuery);
    const std::string path = DecodePath(rawPath);
    if (!StartsWithNoCaseAscii(path, kPrefix)) return false;
    std::vector<std::string> segments;
    SplitSegments(std::string_view(path).substr(kPrefix.size()), segments);
    return !segments.empty() && LowerAscii(segments[0]) == "login";
}

void CancelRunningWork() {
    ConnectionPool::Instance().CancelRunning();
    EanClient::CancelRunning();
}

}  // namespace vardok
