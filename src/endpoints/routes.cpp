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
#include "endpoints/database_errors.h"
#include "endpoints/idempotency.h"
#include "db/query.h"
#include "http/api_error.h"
#include "http/request_context.h"
#include "http/request_target.h"
#include "support/text.h"

namespace vardok {

namespace {

constexpr std::string_view kPrefix = "/api/v1";
constexpr std::string_view kHealthBody = R"({"status":"ok","service":"Vardok","version":"1"})";
constexpr std::string_view kNoTokenMessage = "нужен заголовок Authorization: Bearer <токен>";
constexpr std::string_view kBadTokenMessage = "токен недействителен или просрочен, войдите заново";

void HandleHealth(const AppContext& /*app*/, RequestContext& /*context*/, ApiResponse& response) {
    RespondOk(response, std::string(kHealthBody));
}

// Below /api/v1: the path's segments, empty ones dropped, each trimmed.
std::vector<std::string> Segments(std::string_view path) {
    std::vector<std::string> segments;
    std::string_view rest = path.substr(kPrefix.size());
    while (true) {
        const auto slash = rest.find('/');
        const std::string_view piece = Trim(rest.substr(0, slash));
        if (!piece.empty()) segments.emplace_back(piece);
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    return segments;
}

bool SegmentMatches(std::string_view pattern, const std::vector<std::string>& segments, std::size_t index) {
    const std::string segment = index < segments.size() ? LowerAscii(segments[index]) : std::string();
    if (pattern == "*") return true;
    if (pattern == "+") return !segment.empty();
    if (pattern == "#") return ParseInt32(segment).value_or(0) >= 1;
    return segment == pattern;  // a literal, or "" for an absent segment
}

bool Matches(const Route& route, std::string_view method, const std::vector<std::string>& segments) {
    if (route.method != "*" && route.method != method) return false;
    for (std::size_t i = 0; i < std::size(route.segments); ++i)
        if (!SegmentMatches(route.segments[i], segments, i)) return false;
    return true;
}

// The first row that matches among those with signedIn as given, or null.
const Route* Find(std::string_view method, const std::vector<std::string>& segments, bool signedIn) {
    // HEAD is answered as GET; the server leaves the body off.
    if (method == "HEAD") method = "GET";
    for (const Route& route : RouteTable())
        if (route.signedIn == signedIn && Matches(route, method, segments)) return &route;
    return nullptr;
}

// A reading route on the token check's lease: the person check goes to the server in the
// round trip of the endpoint's first reads and is judged before any of their results is used.
void ReadSignedIn(const AppContext& app, const Route& route, RequestContext& context, ApiResponse& response) {
    if (!TokenMayExist(context.token)) RaiseUnauthorized(std::string(kBadTokenMessage));
    PooledConnection lease(app.pool);
    context.personId = CheckTokenBeforeReads(lease, app.settings, context.token, context.clientAddress, [&context] {
        context.personId = 0;
        RaiseUnauthorized(std::string(kBadTokenMessage));
    });
    if (context.personId < 1) RaiseUnauthorized(std::string(kBadTokenMessage));
    try {
        route.reader(app, context, response, lease);
    } catch (...) {
        lease.SettleFirst();  // an endpoint that refused before reading: a refused person hears that first
        throw;
    }
    lease.SettleFirst();
}

}  // namespace

const std::vector<Route>& RouteTable() {
    static const std::vector<Route> table = {
        // method   segments                      signed in  endpoint                  as described               reader
        {"*",      {"health", "*", "*"},           false, HandleHealth,             "GET /health"},
        {"POST",   {"login", "*", "*"},            false, HandleLogin,              "POST /login"},
        {"POST",   {"logout", "*", "*"},           true,  HandleLogout,             "POST /logout"},
        {"GET",    {"sessions", "", "*"},          true,  nullptr,                  "GET /sessions",           HandleSessionsList},
        {"POST",   {"sessions", "revoke", "*"},    true,  HandleSessionsRevoke,     "POST /sessions/revoke"},
        {"GET",    {"reference", "*", "*"},        true,  nullptr,                  "GET /reference",          HandleReference},
        {"GET",    {"products", "by-bar", "*"},    true,  HandleProductByBar,       "GET /products/by-bar"},
        {"GET",    {"products", "+", "*"},         true,  nullptr,                  "GET /products/{id}",      HandleProductCard},
        {"POST",   {"products", "from-ean", "*"},  true,  HandleProductFromEan,     "POST /products/from-ean"},
        {"POST",   {"products", "", "*"},          true,  HandleProductCreate,      "POST /products"},
        {"GET",    {"incoming", "", "*"},          true,  nullptr,                  "GET /incoming",           HandleIncomingList},
        {"POST",   {"incoming", "", "*"},          true,  HandleIncomingCreate,     "POST /incoming"},
        {"DELETE", {"incoming", "lines", "+"},     true,  HandleIncomingLineDelete, "DELETE /incoming/lines/{lineId}"},
        {"PATCH",  {"incoming", "lines", "+"},     true,  HandleIncomingLineUpdate, "PATCH /incoming/lines/{lineId}"},
        {"GET",    {"incoming", "#", ""},          true,  nullptr,                  "GET /incoming/{id}",      HandleIncomingRead},
        {"POST",   {"incoming", "#", "scan"},      true,  HandleIncomingScan,       "POST /incoming/{id}/scan"},
        {"POST",   {"incoming", "#", "status"},    true,  HandleIncomingStatus,     "POST /incoming/{id}/status"},
        {"GET",    {"shop", "*", "*"},             true,  HandleShop,               "GET /shop/{contractPath}"},
        {"POST",   {"shop", "*", "*"},             true,  HandleShop,               "POST /shop/{contractPath}"},
        {"*",      {"shop", "*", "*"},             true,  HandleShop,               ""},  // refuses other methods
        {"GET",    {"stock", "*", "*"},            true,  nullptr,                  "GET /stock",              HandleStockSearch},
        {"GET",    {"parts", "*", "*"},            true,  nullptr,                  "GET /parts",              HandlePartsByVehicle},
        {"GET",    {"cars", "makes", "*"},         true,  nullptr,                  "GET /cars/makes",         HandleCarMakes},
        {"GET",    {"cars", "models", "*"},        true,  nullptr,                  "GET /cars/models",        HandleCarModels},
        {"GET",    {"cars", "modifications", "*"}, true,  nullptr,                  "GET /cars/modifications", HandleCarModifications},
    };
    return table;
}

void RouteRequest(const AppContext& app, RequestContext& context, ApiResponse& response) {
    if (!StartsWithNoCaseAscii(context.path, kPrefix))
        RaiseNotFound("неизвестный путь; все точки начинаются с /api/v1");
    context.pathSegments = Segments(context.path);
    if (const Route* open = Find(context.method, context.pathSegments, false)) return open->handler(app, context, response);

    if (context.token.empty()) RaiseUnauthorized(std::string(kNoTokenMessage));
    const Route* route = Find(context.method, context.pathSegments, true);
    // Reading routes are GETs, which idempotency keys leave alone.
    if (route && route->reader) return ReadSignedIn(app, *route, context, response);
    context.personId = CheckToken(app, context.token, context.clientAddress);
    if (context.personId < 1) RaiseUnauthorized(std::string(kBadTokenMessage));

    // Before the route is served: a key sent with a request that has no route gets that
    // answer kept as well.
    const std::string_view method = context.method == "HEAD" ? std::string_view("GET") : context.method;
    if (IsIdempotentMethod(method) && !context.idempotencyKey.empty()) {
        const int result = BeginIdempotentRequest(app.pool, context, response);
        if (result == kIdempotencyReplayed) return;
        if (result == kIdempotencyStarted)
            context.recordAnswer = [&pool = app.pool](const RequestContext& request, const ApiResponse& answer) {
                FinishIdempotentRequest(pool, request, answer);
            };
    }

    if (route) return route->handler(app, context, response);
    RaiseNotFound("нет такой точки: " + context.method + " " + context.path);
}

const Route* MatchRoute(std::string_view method, std::string_view path) {
    if (!StartsWithNoCaseAscii(path, kPrefix)) return nullptr;
    const std::vector<std::string> segments = Segments(path);
    const Route* open = Find(method, segments, false);
    return open ? open : Find(method, segments, true);
}

// Decided from the raw request the way RouteRequest decides it from the context.
bool IsSignInRequest(std::string_view method, std::string_view target) {
    std::string rawPath, rawQuery;
    SplitTarget(target, rawPath, rawQuery);
    const Route* route = MatchRoute(UpperAscii(method), DecodePath(rawPath));
    return route && route->handler == HandleLogin;
}

void CancelRunningWork(ConnectionPool& pool) {
    pool.CancelRunning();
    EanClient::CancelRunning();
}

void AttachApplication(ServerConfig& config, const AppContext& app, StaleKeyCleanup& keyCleanup) {
    config.route = [&app](RequestContext& context, ApiResponse& response) { RouteRequest(app, context, response); };
    config.separate = IsSignInRequest;
    config.classifyError = ClassifyDatabaseError;
    config.cancelRunning = [&pool = app.pool] { CancelRunningWork(pool); };
    // after the answer is on its way, so that no client waits for the tidying up
    config.afterAnswer = [&keyCleanup] { keyCleanup.RunIfDue(); };
}

}  // namespace vardok
