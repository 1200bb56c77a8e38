#include "endpoints/routes.h"

#include "auth/login.h"
#include "auth/sessions.h"
#include "endpoints/products.h"
#include "endpoints/scan.h"
#include "http/api_error.h"
#include "http/idempotency.h"
#include "http/request_context.h"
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
        // GET: reference bundle, once the catalogue endpoints exist.
    } else if (s0 == "products") {
        const std::string s1 = LowerAscii(context.PathSegment(1));
        if (get && s1 == "by-bar") return HandleProductByBar(context, response);
        if (get && !s1.empty()) return HandleProductCard(context, response);
        if (post && s1 == "from-ean") return HandleProductFromEan(context, response);
        if (post && s1.empty()) return HandleProductCreate(context, response);
    } else if (s0 == "incoming") {
        // GET/POST (no second segment); DELETE/PATCH lines/{id}; then, for a positive
        // integer second segment, GET (no third), POST scan, POST status: incoming documents plug in here.
        if (!context.PathSegment(1).empty() && context.PathInt(1) >= 1) {
            const std::string s2 = LowerAscii(context.PathSegment(2));
            if (post && s2 == "scan") return HandleIncomingScan(context, response);
        }
    } else if (s0 == "shop") {
        // Any method: the shop contract plugs in here.
    } else if (s0 == "stock") {
        // GET: stock search plugs in here.
    } else if (s0 == "parts") {
        // GET: parts by vehicle plug in here.
    } else if (s0 == "cars") {
        // GET makes, models, modifications: the vehicle catalogue plugs in here.
    }
    RaiseNotFound("нет такой точки: " + context.method + " " + context.path);
}

}  // namespace vardok
