#pragma once
// Stock search and the parts that fit a vehicle modification.

#include "db/app_context.h"
#include "db/statement_list.h"

namespace vardok {

class PooledConnection;
class RequestContext;
struct ApiResponse;

/// Row limit of both searches: 0 or less becomes 100, above 500 becomes 500.
int ClampLimit(int requested);

/// GET /stock: stock rows by text, in one stock or all (a reader, on the lease given).
void HandleStockSearch(const AppContext& app, RequestContext& context, ApiResponse& response, PooledConnection& lease);
/// GET /parts: parts fitting a modification, with their total (a reader, on the lease given).
void HandlePartsByVehicle(const AppContext& app, RequestContext& context, ApiResponse& response,
                          PooledConnection& lease);

/// The SQL constants of this file by name, for the test that holds their texts.
StatementList StockStatements();

}  // namespace vardok
