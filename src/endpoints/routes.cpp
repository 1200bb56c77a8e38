#include "endpoints/routes.h"

#include "auth/tokens.h"
#include "config/log.h"
#include "db/connection_pool.h"
#include "db/lease.h"
#include "ean/ean_client.h"
#include "endpoints/catalogue.h"
#include "endpoints/database_errors.h"
#include "endpoints/idempotency.h"
#include "endpoints/incoming.h"
#include "endpoints/products.h"
#include "endpoints/scan.h"
#include "endpoints/sessions.h"
#include "endpoints/shop.h"
#include "endpoints/sign_in.h"
#include "endpoints/stock.h"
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

Awaitable<void> HandleHealth(const AppContext& /*app*/, RequestContext& /*context*/, ApiResponse& response,
                             RequestDatabase& /*db*/) {
    RespondOk(response, std::string(kHealthBody));
    co_return;
}

// A signed-in request no row serves, answered after the token check like any other.
Awaitable<void> HandleNoRoute(const AppContext& /*app*/, RequestContext& context, ApiResponse& /*response*/,
                              RequestDatabase& /*db*/) {
    RaiseNotFound("нет такой точки: " + context.method + " " + context.path);
    co_return;
}

constexpr Route kNoReadingRoute{"GET", {"*", "*", "*"}, RouteKind::Read, HandleNoRoute, ""};
// A changing request without a row keeps its answer under its key like any other.
constexpr Route kNoChangingRoute{"*", {"*", "*", "*"}, RouteKind::Change, HandleNoRoute, ""};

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

bool IsSignedIn(RouteKind kind) { return kind == RouteKind::Read || kind == RouteKind::Change; }

// The first row that matches among the signed-in rows or among the others, or null.
const Route* Find(std::string_view method, const std::vector<std::string>& segments, bool signedIn) {
    // HEAD is answered as GET; the server leaves the body off.
    if (method == "HEAD") method = "GET";
    for (const Route& route : RouteTable())
        if (IsSignedIn(route.kind) == signedIn && Matches(route, method, segments)) return &route;
    return nullptr;
}

// Renews the session of the request's token and leaves the check that its person may still
// work on the request's lease, to travel with the first statements that follow.
void AcceptToken(const AppContext& app, RequestContext& context, RequestDatabase& db) {
    if (!TokenMayExist(context.token)) RaiseUnauthorized(std::string(kBadTokenMessage));
    context.personId = CheckTokenOnLease(db.Lease(), app.settings, context.token, context.clientAddress, [&context] {
        context.personId = 0;
        RaiseUnauthorized(std::string(kBadTokenMessage));
    });
    if (context.personId < 1) RaiseUnauthorized(std::string(kBadTokenMessage));
}

Awaitable<void> ServeRead(const AppContext& app, const Route& route, RequestContext& context, ApiResponse& response) {
    RequestDatabase db(app);
    AcceptToken(app, context, db);
    try {
        co_await route.endpoint(app, context, response, db);
    } catch (...) {
        db.SettleDeferredCheck();  // an endpoint that refused before reading: a refused person hears that first
        throw;
    }
    db.SettleDeferredCheck();
}

// One run of a changing request: its transaction begins with the person check and the key's
// lock, the key's registration rides with the endpoint's first statement, and the answer is
// stored under the key in the round trip of the COMMIT. Whatever fails before the COMMIT
// leaves nothing behind; a failure during it leaves either both or neither.
Awaitable<void> ChangeOnce(const AppContext& app, const Route& route, RequestContext& context, ApiResponse& response) {
    RequestDatabase db(app);
    AcceptToken(app, context, db);
    const bool keyed = HasIdempotencyKey(context);
    const auto begin = [&app, &context, keyed](RequestDatabase& request) {
        if (!keyed) return request.Begin();
        auto lock = KeyLockQuery(request.Lease(), context);
        request.Begin({lock.get()});
        // From here on a final answer belongs to the key, even one that is not committed.
        context.recordAnswer = [&pool = app.pool](const RequestContext& c, ApiResponse& answer) {
            StoreFailureAnswer(pool, c, answer);
        };
        RegisterKey(*lock, request.Lease(), context);
    };
    db.OnReturn(begin);
    try {
        begin(db);
        co_await route.endpoint(app, context, response, db);
        db.SettleDeferredCheck();               // the key's verdict comes before anything is committed
        if (response.status == 503) co_return;  // a "come back" of the CRM's own: nothing is kept
        if (keyed && context.recordAnswer) {
            auto finish = KeyFinishQuery(db.Lease(), context, response);
            db.Commit({finish.get()});
        } else {
            db.Commit();
        }
        context.recordAnswer = nullptr;  // stored with the change
    } catch (const StoredAnswer& stored) {
        response = ApiResponse{};
        response.status = stored.status;
        response.body = stored.body;
        LogReplay(context, stored.status);
    }
}

// A statement prepared on a connection may stop matching the server's plan inside the
// transaction (a schema change); nothing was committed, and that connection no longer
// prepares, so the request runs again from its start. Each connection can do that once.
Awaitable<void> ServeChange(const AppContext& app, const Route& route, RequestContext& context, ApiResponse& response) {
    for (int attempt = 0;; ++attempt) {
        try {
            co_await ChangeOnce(app, route, context, response);
            co_return;
        } catch (const PlanChanged& e) {
            if (attempt >= app.settings.pool) throw;
            LogInfo(context.method + " " + context.path +
                    ": план запроса изменился, запрос выполняется заново: " + e.what());
        }
        response = ApiResponse{};
        context.recordAnswer = nullptr;
    }
}

}  // namespace

const std::vector<Route>& RouteTable() {
    // clang-format off
    static const std::vector<Route> table = {
        // method   segments                      kind               endpoint                  as described
        {"*",      {"health", "*", "*"},           RouteKind::Open,   HandleHealth,             "GET /health"},
        {"POST",   {"login", "*", "*"},            RouteKind::SignIn, HandleLogin,              "POST /login"},
        {"POST",   {"logout", "*", "*"},           RouteKind::Change, HandleLogout,             "POST /logout"},
        {"GET",    {"sessions", "", "*"},          RouteKind::Read,   HandleSessionsList,       "GET /sessions"},
        {"POST",   {"sessions", "revoke", "*"},    RouteKind::Change, HandleSessionsRevoke,     "POST /sessions/revoke"},
        {"GET",    {"reference", "*", "*"},        RouteKind::Read,   HandleReference,          "GET /reference"},
        {"GET",    {"products", "by-bar", "*"},    RouteKind::Read,   HandleProductByBar,       "GET /products/by-bar"},
        {"GET",    {"products", "+", "*"},         RouteKind::Read,   HandleProductCard,        "GET /products/{id}"},
        {"POST",   {"products", "from-ean", "*"},  RouteKind::Change, HandleProductFromEan,     "POST /products/from-ean"},
        {"POST",   {"products", "", "*"},          RouteKind::Change, HandleProductCreate,      "POST /products"},
        {"GET",    {"incoming", "", "*"},          RouteKind::Read,   HandleIncomingList,       "GET /incoming"},
        {"POST",   {"incoming", "", "*"},          RouteKind::Change, HandleIncomingCreate,     "POST /incoming"},
        {"DELETE", {"incoming", "lines", "+"},     RouteKind::Change, HandleIncomingLineDelete, "DELETE /incoming/lines/{lineId}"},
        {"PATCH",  {"incoming", "lines", "+"},     RouteKind::Change, HandleIncomingLineUpdate, "PATCH /incoming/lines/{lineId}"},
        {"GET",    {"incoming", "#", ""},          RouteKind::Read,   HandleIncomingRead,       "GET /incoming/{id}"},
        {"POST",   {"incoming", "#", "scan"},      RouteKind::Change, HandleIncomingScan,       "POST /incoming/{id}/scan"},
        {"POST",   {"incoming", "#", "status"},    RouteKind::Change, HandleIncomingStatus,     "POST /incoming/{id}/status"},
        {"GET",    {"shop", "*", "*"},             RouteKind::Read,   HandleShop,               "GET /shop/{contractPath}"},
        {"POST",   {"shop", "*", "*"},             RouteKind::Change, HandleShop,               "POST /shop/{contractPath}"},
        {"*",      {"shop", "*", "*"},             RouteKind::Change, HandleShop,               ""},  // refuses other methods
        {"GET",    {"stock", "*", "*"},            RouteKind::Read,   HandleStockSearch,        "GET /stock"},
        {"GET",    {"parts", "*", "*"},            RouteKind::Read,   HandlePartsByVehicle,     "GET /parts"},
        {"GET",    {"cars", "makes", "*"},         RouteKind::Read,   HandleCarMakes,           "GET /cars/makes"},
        {"GET",    {"cars", "models", "*"},        RouteKind::Read,   HandleCarModels,          "GET /cars/models"},
        {"GET",    {"cars", "modifications", "*"}, RouteKind::Read,   HandleCarModifications,   "GET /cars/modifications"},
    };
    // clang-format on
    return table;
}

Awaitable<void> RouteRequest(const AppContext& app, RequestContext& context, ApiResponse& response) {
    if (!StartsWithNoCaseAscii(context.path, kPrefix))
        RaiseNotFound("неизвестный путь; все точки начинаются с /api/v1");
    context.pathSegments = Segments(context.path);
    if (const Route* open = Find(context.method, context.pathSegments, /*signedIn=*/false)) {
        RequestDatabase db(app);
        co_await open->endpoint(app, context, response, db);
        co_return;
    }

    if (context.token.empty()) RaiseUnauthorized(std::string(kNoTokenMessage));
    const Route* route = Find(context.method, context.pathSegments, /*signedIn=*/true);
    if (!route) route = context.method == "GET" || context.method == "HEAD" ? &kNoReadingRoute : &kNoChangingRoute;
    if (route->kind == RouteKind::Read)
        co_await ServeRead(app, *route, context, response);
    else
        co_await ServeChange(app, *route, context, response);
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
    return route && route->kind == RouteKind::SignIn;
}

void CancelRunningWork(ConnectionPool& pool) {
    pool.CancelRunning();
    EanClient::CancelRunning();
}

void AttachApplication(ServerConfig& config, const AppContext& app, StaleKeyCleanup& keyCleanup) {
    config.route = [&app](RequestContext& context, ApiResponse& response) {
        return RouteRequest(app, context, response);
    };
    config.separate = IsSignInRequest;
    config.classifyError = ClassifyDatabaseError;
    config.cancelRunning = [&pool = app.pool] { CancelRunningWork(pool); };
    // after the answer is on its way, so that no client waits for the tidying up
    config.afterAnswer = [&keyCleanup] { keyCleanup.RunIfDue(); };
}

}  // namespace vardok
