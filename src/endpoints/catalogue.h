#pragma once
// The vehicle catalogue (make, model, modification) and the reference bundle the phone
// loads to fill its pickers.

#include "db/app_context.h"
#include "db/statement_list.h"

namespace vardok {

class PooledConnection;
class RequestContext;
struct ApiResponse;

// Readers: each runs on the lease it is given (the token check's).

/// GET /cars/makes
void HandleCarMakes(const AppContext& app, RequestContext& context, ApiResponse& response, PooledConnection& lease);
/// GET /cars/models?idmake=
void HandleCarModels(const AppContext& app, RequestContext& context, ApiResponse& response, PooledConnection& lease);
/// GET /cars/modifications?idmodel=
void HandleCarModifications(const AppContext& app, RequestContext& context, ApiResponse& response,
                            PooledConnection& lease);
/// GET /reference: stocks, currencies, statuses, operations, conditions, partners, scan defaults.
void HandleReference(const AppContext& app, RequestContext& context, ApiResponse& response, PooledConnection& lease);

/// The SQL constants of this file by name, for the test that holds their texts.
StatementList CatalogueStatements();

}  // namespace vardok
