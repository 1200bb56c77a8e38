#pragma once
// Scanning a barcode into a goods receipt: the line is recorded by the database; an
// ambiguous barcode returns its candidates; an unknown one is looked up with the EAN
// service and, when the phone asks for it, created from the first match and scanned again.

#include "db/statement_list.h"
#include "endpoints/app_context.h"

namespace vardok {

class RequestContext;
class RequestDatabase;
struct ApiResponse;

/// POST /incoming/{id}/scan
Awaitable<void> HandleIncomingScan(const AppContext& app, RequestContext& context, ApiResponse& response,
                                   RequestDatabase& db);

/// The SQL constants of this file by name, for the test that prepares them.
StatementList ScanStatements();

}  // namespace vardok
