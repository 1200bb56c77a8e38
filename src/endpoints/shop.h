#pragma once
// The shop contract: everything under /shop is passed whole to the database function
// shop.api, and its JSON reply goes back unchanged with a status read from it.

#include <string>
#include <string_view>
#include <vector>

#include "db/statement_list.h"
#include "endpoints/app_context.h"
#include "http/request_target.h"

namespace vardok {

class RequestContext;
class RequestDatabase;
struct ApiResponse;

/// The query parameters as a JSON object of strings, in query-string order; pieces
/// without a name (or without '=') are left out, repeated names kept.
std::string ShopQueryJson(const std::vector<QueryParameter>& params);
/// 500 for a reply that is not a JSON object; for "ok" false (also the string, any case)
/// the reply's "status" when it is 400..599, else 400; 200 otherwise.
int ShopReplyStatus(std::string_view reply);

/// Any method on /shop/...: GET and POST reach shop.api, others are refused.
Awaitable<void> HandleShop(const AppContext& app, RequestContext& context, ApiResponse& response, RequestDatabase& db);

/// The SQL constants of this file by name, for the test that prepares them.
StatementList ShopStatements();

}  // namespace vardok
