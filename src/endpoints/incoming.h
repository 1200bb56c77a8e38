#pragma once
// Goods receipts (incoming documents): list, create, read, status change, line correction
// and removal, and the readers the scan shares, which run on the caller's lease.

#include <string>
#include <string_view>

#include "db/statement_list.h"
#include "endpoints/app_context.h"

namespace vardok {

class JsonObject;
class JsonValue;
class PooledConnection;
class Query;
class RequestContext;
class RequestDatabase;
struct ApiResponse;

/// not_found (404) unless the document is there and not deleted.
void RequireDocument(PooledConnection& lease, int documentId);
/// The id of a live value of a coded reference list; conflict (409) when there is none.
int FindTypeListId(PooledConnection& lease, std::string_view listCode, std::string_view valueCode);
/// The live document as a JSON object; not_found (404) when missing or deleted.
std::string IncomingDocumentJson(PooledConnection& lease, int documentId);
/// The members "document" and "lines" that end every answer about a document's state: the
/// document (404 as above) and its live lines in id order, read in one round trip.
void WriteDocumentState(JsonObject& answer, PooledConnection& lease, int documentId);

/// A quantity as a JSON number in the general form with up to 15 significant digits ("2.5");
/// 0 for a value that is not finite, so the answer stays valid JSON.
std::string QuantityJson(double value);
/// Binds the body's key when it is present and not null (an unreadable value gives the
/// fallback), else NULL: what the phone did not send is left to the database function.
void BindFloatOrNull(Query& q, std::string_view param, const JsonValue* body, std::string_view key, double fallback);
void BindIntOrNull(Query& q, std::string_view param, const JsonValue* body, std::string_view key);
void BindTextOrNull(Query& q, std::string_view param, const JsonValue* body, std::string_view key);

/// GET /incoming: recent documents, newest first.
Awaitable<void> HandleIncomingList(const AppContext& app, RequestContext& context, ApiResponse& response,
                                   RequestDatabase& db);
/// POST /incoming: opens a document (201).
Awaitable<void> HandleIncomingCreate(const AppContext& app, RequestContext& context, ApiResponse& response,
                                     RequestDatabase& db);
/// GET /incoming/{id}: the document with its lines.
Awaitable<void> HandleIncomingRead(const AppContext& app, RequestContext& context, ApiResponse& response,
                                   RequestDatabase& db);
/// POST /incoming/{id}/status: moves the document to another status.
Awaitable<void> HandleIncomingStatus(const AppContext& app, RequestContext& context, ApiResponse& response,
                                     RequestDatabase& db);
/// PATCH /incoming/lines/{lineId}: corrects a line.
Awaitable<void> HandleIncomingLineUpdate(const AppContext& app, RequestContext& context, ApiResponse& response,
                                         RequestDatabase& db);
/// DELETE /incoming/lines/{lineId}: removes a line.
Awaitable<void> HandleIncomingLineDelete(const AppContext& app, RequestContext& context, ApiResponse& response,
                                         RequestDatabase& db);

/// The SQL constants of this file by name, for the test that prepares them.
StatementList IncomingStatements();

}  // namespace vardok
