#include "endpoints/shop.h"

#include "config/log.h"
#include "db/lease.h"
#include "endpoints/request_database.h"
#include "http/api_error.h"
#include "http/request_context.h"
#include "support/json_text.h"
#include "support/json_value.h"
#include "support/text.h"

namespace vardok {

namespace {

constexpr const char* kShopSql =
    "SELECT shop.api(:method, :path, CAST(:query AS jsonb), CAST(:body AS jsonb))::text AS r";

std::string ContractPath(const RequestContext& context) {
    std::string path;
    for (std::size_t i = 1; i < context.pathSegments.size(); ++i) {
        if (i > 1) path += '/';
        path += context.pathSegments[i];
    }
    return path;
}

}  // namespace

std::string ShopQueryJson(const std::vector<QueryParameter>& params) {
    JsonObject out;
    for (const auto& param : params) {
        const std::string_view name = Trim(param.name);
        if (!name.empty() && param.hasEquals) out.Key(name).Value(param.value);
    }
    return out.Take();
}

int ShopReplyStatus(std::string_view reply) {
    JsonValue value;
    std::string error;
    if (!ParseJson(reply, value, error) || !value.IsObject()) return 500;
    const JsonValue* ok = value.Find("ok");
    if (!ok || !EqualsNoCaseAscii(JsonValueText(*ok), "false")) return 200;
    const JsonValue* status = value.Find("status");
    const int code = status ? ParseInt32(Trim(JsonValueText(*status))).value_or(400) : 400;
    return code < 400 || code > 599 ? 400 : code;
}

Awaitable<void> HandleShop(const AppContext& /*app*/, RequestContext& context, ApiResponse& response,
                           RequestDatabase& db) {
    // HEAD is served as GET everywhere; the server leaves the body off.
    const std::string method = context.method == "HEAD" ? std::string("GET") : context.method;
    if (method != "GET" && method != "POST") RaiseNotFound("контракт магазина принимает только GET и POST");
    const std::string path = ContractPath(context);
    if (path.empty()) RaiseNotFound("укажите точку контракта: /api/v1/shop/ping, /products, /sales …");
    // The contract gets the body as we parsed it (broken characters mended), never the raw
    // bytes: jsonb would refuse text that we ourselves accepted.
    const std::string body = method == "POST" ? JsonText(*context.JsonBody()) : std::string("{}");
    const std::string query = ShopQueryJson(context.queryParams);

    std::string reply;
    {
        PooledConnection& lease = db.Lease();
        // The contract's function may write even on a GET: it never goes in a read-only round
        // with the person check of a reading route, which is judged alone first.
        lease.SettleDeferredCheck();
        auto q = lease.CreateQuery(kShopSql);
        q->BindText("method", method);
        q->BindText("path", path);
        q->BindText("query", query);
        q->BindText("body", body);
        q->Open();
        if (!q->IsEmpty()) reply = q->GetString("r");
    }
    // No reply at all is the contract's failure, not a success.
    if (reply.empty()) {
        constexpr const char* kNoReply = "функция shop.api не вернула ответ";
        LogError("shop " + method + " " + path + ": " + kNoReply);
        throw EApiError(500, "internal", kNoReply);
    }
    const int status = ShopReplyStatus(reply);

    if (status >= 500)
        LogError("shop " + method + " " + path + ": " + reply);
    else if (method == "POST")
        LogInfo("shop " + method + " " + path + " → " + std::to_string(status) + ", пользователь " +
                std::to_string(context.personId));
    response.status = status;
    response.body = std::move(reply);
    co_return;
}

StatementList ShopStatements() { return {{"kShopSql", kShopSql}}; }

}  // namespace vardok
