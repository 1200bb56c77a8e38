#pragma once
// The vehicle catalogue (make, model, modification) and the reference bundle the phone
// loads to fill its pickers.

#include "db/statement_list.h"
#include "endpoints/app_context.h"

namespace vardok {

class PooledConnection;
class RequestContext;
class RequestDatabase;
struct ApiResponse;

/// GET /cars/makes
Awaitable<void> HandleCarMakes(const AppContext& app, RequestContext& context, ApiResponse& response,
                               RequestDatabase& db);
/// GET /cars/models?idmake=
Awaitable<void> HandleCarModels(const AppContext& app, RequestContext& context, ApiResponse& response,
                                RequestDatabase& db);
/// GET /cars/modifications?idmodel=
Awaitable<void> HandleCarModifications(const AppContext& app, RequestContext& context, ApiResponse& response,
                                       RequestDatabase& db);
/// GET /reference: stocks, currencies, statuses, operations, conditions, partners, scan defaults.
Awaitable<void> HandleReference(const AppContext& app, RequestContext& context, ApiResponse& response,
                                RequestDatabase& db);

/// The SQL constants of this file by name, for the test that prepares them.
StatementList CatalogueStatements();

}  // namespace vardok
