#pragma once
// Stock search and the parts that fit a vehicle modification.

#include "db/statement_list.h"
#include "endpoints/app_context.h"

namespace vardok {

class PooledConnection;
class RequestContext;
class RequestDatabase;
struct ApiResponse;

/// Row limit of both searches: 0 or less becomes 100, above 500 becomes 500.
int ClampLimit(int requested);

/// GET /stock: stock rows by text, in one stock or all.
Awaitable<void> HandleStockSearch(const AppContext& app, RequestContext& context, ApiResponse& response,
                                  RequestDatabase& db);
/// GET /parts: parts fitting a modification, with their total.
Awaitable<void> HandlePartsByVehicle(const AppContext& app, RequestContext& context, ApiResponse& response,
                                     RequestDatabase& db);

/// The SQL constants of this file by name, for the test that prepares them.
StatementList StockStatements();

}  // namespace vardok
