/*
 * Handles requests about goods receipts: it lists, creates and reads documents, changes their
 * status and corrects or removes their lines. Each handler takes its input from the path, query or
 * JSON body, runs statements on the request's lease and writes a JSON answer. Reads select from
 * the tables and skip rows with a deldate, while changes go through the database's api_incoming_*
 * functions. The handlers that touch an existing document end in WriteDocumentState, so their
 * answer shows the document as it stands after the change. A refusal is raised from wherever it is
 * found and ends the handler there.
 */
#include "endpoints/incoming.h"

#include <cmath>
#include <cstdio>

#include "config/log.h"
#include "db/json_rows.h"
#include "db/lease.h"
#include "db/pg_support.h"
#include "endpoints/request_database.h"
#include "http/api_error.h"
#include "http/request_context.h"
#include "support/json_text.h"
#include "support/json_value.h"
#include "support/text.h"

namespace vardok {

namespace {

// The left join keeps a document whose status has no row in the reference list. RequireDocument
// looks only at whether a row came back, so such a document still counts as present.
constexpr const char* kDocumentCheckSql =
    "SELECT t.codevalue"
    " FROM tbl_incomingmain m"
    "  LEFT JOIN tbl_typelist t ON t.idtypelist = m.status"
    " WHERE m.idincomingmain = :id AND m.deldate IS NULL";
constexpr const char* kTypeListIdSql =
    "SELECT idtypelist"
    " FROM tbl_typelist"
    " WHERE typelistcode = :list AND codevalue = :code AND deldate IS NULL"
    " LIMIT 1";
// tbl_typelist is joined twice, once for the status and once for the operation type. With left
// joins, a missing stock, partner or person leaves its name null instead of hiding the document.
constexpr const char* kDocumentSql =
    "SELECT m.idincomingmain, m.name, m.dnumber, m.description, m.status,"
    "       ts.codevalue AS statuscode, ts.name AS statusname,"
    "       m.idstock, s.name AS stockname,"
    "       m.idkontragent, k.org_s AS partnername,"
    "       m.dateincoming, m.dateregistration, m.amount, m.idcurrency,"
    "       m.tl_type, top.codevalue AS operationcode,"
    "       m.createidperson, p.fio AS createperson"
    "  FROM tbl_incomingmain m"
    "  LEFT JOIN tbl_typelist ts  ON ts.idtypelist  = m.status"
    "  LEFT JOIN tbl_typelist top ON top.idtypelist = m.tl_type"
    "  LEFT JOIN tbl_stock s      ON s.idstock      = m.idstock"
    "  LEFT JOIN tbl_kontragent k ON k.kontragentid = m.idkontragent"
    "  LEFT JOIN tbl_person p     ON p.idperson     = m.createidperson"
    " WHERE m.idincomingmain = :id AND m.deldate IS NULL";
// This statement does not ask whether the document itself is deleted; DocumentJson settles that
// for the answer. A null mass or price makes linesum null as well.
constexpr const char* kLinesSql =
    "SELECT i.idincoming, i.idproduct, p.productname, p.marka, p.shifr,"
    "       i.bar, i.mass, i.pricein, i.taxpercent, i.place, i.condition,"
    "       tc.name AS conditionname, i.dateexpiration, i.status,"
    "       i.idpricein, (i.mass * i.pricein) AS linesum"
    "  FROM tbl_incoming i"
    "  LEFT JOIN tbl_product  p  ON p.idproduct  = i.idproduct"
    "  LEFT JOIN tbl_typelist tc ON tc.idtypelist = i.condition"
    " WHERE i.idincomingmain = :id AND i.deldate IS NULL"
    " ORDER BY i.idincoming";
// The days parameter is joined to text before the cast, 30 giving the interval '30 days', so it
// has to be bound as text. The id as second sort key fixes the order of documents with equal
// dates, and with it which ones the limit cuts off. A document without dateincoming fails the
// comparison and is not listed.
constexpr const char* kListSql =
    "SELECT m.idincomingmain, m.name, m.dnumber, m.dateincoming, m.amount,"
    "       m.status, t.codevalue AS statuscode, t.name AS statusname,"
    "       m.idstock, s.name AS stockname, k.org_s AS partnername,"
    "       (SELECT count(*) FROM tbl_incoming i"
    "         WHERE i.idincomingmain = m.idincomingmain AND i.deldate IS NULL) AS lines"
    "  FROM tbl_incomingmain m"
    "  LEFT JOIN tbl_typelist t   ON t.idtypelist   = m.status"
    "  LEFT JOIN tbl_stock s      ON s.idstock      = m.idstock"
    "  LEFT JOIN tbl_kontragent k ON k.kontragentid = m.idkontragent"
    " WHERE m.deldate IS NULL"
    "   AND m.dateincoming >= localtimestamp - (:days || ' days')::interval"
    " ORDER BY m.dateincoming DESC, m.idincomingmain DESC"
    " LIMIT :limit";
constexpr const char* kDefaultCurrencySql =
    "SELECT idcurrency"
    " FROM api_scan_defaults()";
// The cast gives the date parameter a type even when it is NULL, and COALESCE then puts the
// current time in its place. A text that PostgreSQL cannot read as a timestamp makes the whole
// statement fail.
constexpr const char* kCreateSql =
    "SELECT api_incoming_create(:name, :descr, :dnumber, :status, 0,"
    "                           :idstock, :idkontragent, localtimestamp,"
    "                           COALESCE(:dateincoming::timestamp, localtimestamp),"
    "                           0, 16777215, :idcurrency, current_date,"
    "                           :tltype, 0, :person) AS id";
constexpr const char* kSetStatusSql = "SELECT api_incoming_set_status(:id, :status, :person) AS oldstatus";
constexpr const char* kLineDocumentSql =
    "SELECT idincomingmain"
    " FROM tbl_incoming"
    " WHERE idincoming = :id AND deldate IS NULL";
// The function reports the line it ended up with and whether that line is deleted. The handler
// answers with these values, not with the ones it sent.
constexpr const char* kUpdateLineSql =
    "SELECT idincoming, mass, deleted"
    "  FROM api_incoming_update_line(:id, :mass, :pricein, :place, :condition,"
    "                                :dateexp, :tax, :person)";
constexpr const char* kDeleteLineSql = "SELECT api_incoming_del_line(:id, :person) AS done";

// Statuses and operations share one reference table and are told apart by these list codes, so a
// value is always looked up by the pair of list and code.
constexpr const char* kStatusList = "TL_STATUS_GOODS";
constexpr const char* kOperationList = "TL_STOCK_OPERATION";
constexpr int kListDays = 30;
constexpr int kListLimit = 50;
constexpr int kListLimitMax = 200;

// Path parts count from 0: in /incoming/lines/{lineId} the id is part 2, whereas in /incoming/{id}
// it is part 1. Both callers run this before taking the lease, so a bad number is refused without
// any statement.
int LineIdFromPath(const RequestContext& context) {
    const int lineId = context.PathInt(2);
    if (lineId < 1) RaiseBadRequest("нужен номер строки");
    return lineId;
}

// Has to run before the line is changed: once a line carries a deldate this query no longer finds
// it, and the answer could not be tied to its document. It also refuses a missing or deleted line
// with 404 before the database function is called.
int LineDocument(PooledConnection& lease, int lineId) {
    auto q = lease.CreateQuery(kLineDocumentSql);
    q->BindInt("id", lineId);
    q->Open();
    if (q->IsEmpty()) RaiseNotFound("строка не найдена или уже удалена");
    return q->GetInt("idincomingmain");
}

}  // namespace

// Infinity and NaN would print as words that JSON does not allow. Fifteen digits hide binary
// rounding, so 0.1 + 0.2 gives 0.3, and the general form drops trailing zeros. Very large values
// get an exponent, 1e15 becoming 1e+15, which is still a JSON number. The longest result, a
// negative number with a three-digit exponent, takes 22 characters and fits the buffer.
std::string QuantityJson(double value) {
    if (!std::isfinite(value)) return "0";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.15g", value);
    return buf;
}

// Keeps a value sent as 0 apart from one not sent at all: mass 0 reaches the database as 0, a
// missing mass as NULL.
void BindFloatOrNull(Query& q, std::string_view param, const JsonValue* body, std::string_view key, double fallback) {
    if (JsonHas(body, key))
        q.BindFloat(param, JsonGetFloat(body, key, fallback));
    else
        q.BindNull(param);
}

// The fallback is fixed at 0 here, so a value that is present but unreadable is bound as 0, not as
// NULL.
void BindIntOrNull(Query& q, std::string_view param, const JsonValue* body, std::string_view key) {
    if (JsonHas(body, key))
        q.BindInt(param, JsonGetInt(body, key, 0));
    else
        q.BindNull(param);
}

// An empty string counts as present and is bound as text; only a missing or null key gives NULL.
void BindTextOrNull(Query& q, std::string_view param, const JsonValue* body, std::string_view key) {
    if (JsonHas(body, key))
        q.BindText(param, JsonGetString(body, key, ""));
    else
        q.BindNull(param);
}

void RequireDocument(PooledConnection& lease, int documentId) {
    auto q = lease.CreateQuery(kDocumentCheckSql);
    q->BindInt("id", documentId);
    q->Open();
    if (q->IsEmpty()) RaiseNotFound("документ прихода не найден");
}

// Lets the code work with stable value codes while the tables store numeric ids. The code may come
// straight from the request, as with operationcode or a new status, so the conflict message names
// both the list and the value that was not found.
int FindTypeListId(PooledConnection& lease, std::string_view listCode, std::string_view valueCode) {
    auto q = lease.CreateQuery(kTypeListIdSql);
    q->BindText("list", listCode);
    q->BindText("code", valueCode);
    q->Open();
    if (q->IsEmpty())
        RaiseConflict("в справочнике " + std::string(listCode) + " нет значения " + std::string(valueCode));
    return q->GetInt("idtypelist");
}

namespace {

// Returns the query bound but not yet run, so the caller can open it alone or send it together
// with others.
QueryHolder DocumentQuery(PooledConnection& lease, int documentId) {
    auto q = lease.CreateQuery(kDocumentSql);
    q->BindInt("id", documentId);
    return q;
}

std::string DocumentJson(Query& q) {
    q.Open();
    if (q.IsEmpty()) RaiseNotFound("документ прихода не найден");
    return JsonRowObject(q);
}

}  // namespace

// The temporary query holder lives to the end of the full expression, so the reference handed to
// DocumentJson stays valid for the whole call.
std::string IncomingDocumentJson(PooledConnection& lease, int documentId) {
    return DocumentJson(*DocumentQuery(lease, documentId));
}

void WriteDocumentState(JsonObject& answer, PooledConnection& lease, int documentId) {
    auto document = DocumentQuery(lease, documentId);
    auto lines = lease.CreateQuery(kLinesSql);
    lines->BindInt("id", documentId);
    // The lines are requested before it is known that the document exists. That saves a round
    // trip; for a missing document their result is simply dropped.
    lease.RunTogether({document.get(), lines.get()});
    // DocumentJson may raise after the key has been written. The handlers here build the answer in
    // a local object, so the unfinished text disappears with the unwinding.
    answer.Key("document").Raw(DocumentJson(*document));
    lines->Open();
    answer.Key("lines").Raw(JsonRowsArray(*lines));
}

Awaitable<void> HandleIncomingList(const AppContext& /*app*/, RequestContext& context, ApiResponse& response,
                                   RequestDatabase& db) {
    PooledConnection& lease = db.Lease();
    const int days = context.QueryInt("days", kListDays);
    int limit = context.QueryInt("limit", kListLimit);
    // A limit out of range falls back to the default and is not clamped to the nearest bound: 500
    // gives 50, not 200.
    if (limit < 1 || limit > kListLimitMax) limit = kListLimit;

    auto q = lease.CreateQuery(kListSql);
    q->BindText("days", std::to_string(days));
    q->BindInt("limit", limit);
    q->Open();
    JsonObject out;
    out.Key("items").Raw(JsonRowsArray(*q));
    RespondOk(response, out.Take());
    co_return;
}

Awaitable<void> HandleIncomingCreate(const AppContext& /*app*/, RequestContext& context, ApiResponse& response,
                                     RequestDatabase& db) {
    const JsonValue* body = context.JsonBody();
    const int idstock = JsonGetInt(body, "idstock", 0);
    if (idstock < 1) RaiseBadRequest("нужен склад (idstock)");
    const std::string operationCode = JsonGetString(body, "operationcode", "TC_INCOMING");
    const std::string name = JsonGetString(body, "name", "Приход с телефона");
    const std::string description = JsonGetString(body, "description", "");
    const std::string dnumber = JsonGetString(body, "dnumber", "");
    const int idkontragent = JsonGetInt(body, "idkontragent", 0);
    const std::string dateIncoming = JsonGetString(body, "dateincoming", "");

    PooledConnection& lease = db.Lease();
    // Both codes are resolved before the document is created, so an unknown operation code ends in
    // a conflict with nothing written. The status is not taken from the body: a new document
    // always starts as TC_NOT_HELD.
    const int status = FindTypeListId(lease, kStatusList, "TC_NOT_HELD");
    const int operation = FindTypeListId(lease, kOperationList, operationCode);
    int idcurrency = 0;
    {
        auto defaults = lease.CreateQuery(kDefaultCurrencySql);
        defaults->Open();
        if (!defaults->IsEmpty()) idcurrency = defaults->GetInt("idcurrency");
    }
    // The body's currency wins, then the database default read above, then 0 when neither gives
    // one.
    idcurrency = JsonGetInt(body, "idcurrency", idcurrency);

    auto q = lease.CreateQuery(kCreateSql);
    q->BindText("name", name);
    q->BindText("descr", description);
    q->BindText("dnumber", dnumber);
    q->BindInt("status", status);
    q->BindInt("idstock", idstock);
    q->BindInt("idkontragent", idkontragent);
    // An empty string would fail the cast to timestamp, so a date that was not sent is bound as
    // NULL and becomes the current time.
    if (dateIncoming.empty())
        q->BindNull("dateincoming");
    else
        q->BindText("dateincoming", dateIncoming);
    q->BindInt("idcurrency", idcurrency);
    q->BindInt("tltype", operation);
    q->BindInt("person", context.personId);
    q->Open();
    const int id = q->GetInt("id");

    LogInfo("создан приход " + std::to_string(id) + ", склад " + std::to_string(idstock) + ", пользователь " +
            std::to_string(context.personId));
    // a new document has no lines yet: no need to ask
    JsonObject out;
    // The document is read back instead of being built from the input, so the answer also carries
    // the joined names and the values the database filled in.
    out.Key("document").Raw(IncomingDocumentJson(lease, id)).Key("lines").Raw("[]");
    RespondCreated(response, out.Take());
    co_return;
}

Awaitable<void> HandleIncomingRead(const AppContext& /*app*/, RequestContext& context, ApiResponse& response,
                                   RequestDatabase& db) {
    PooledConnection& lease = db.Lease();
    const int id = context.PathInt(1);
    JsonObject out;
    // The id is not checked beforehand: one that matches no live document ends in the 404 that
    // DocumentJson raises.
    WriteDocumentState(out, lease, id);
    RespondOk(response, out.Take());
    co_return;
}

Awaitable<void> HandleIncomingStatus(const AppContext& /*app*/, RequestContext& context, ApiResponse& response,
                                     RequestDatabase& db) {
    const int id = context.PathInt(1);
    // Copying into a std::string within this expression makes the code own its text, independent
    // of the temporary that JsonGetString returns.
    const std::string code(Trim(JsonGetString(context.JsonBody(), "code", "")));
    if (code.empty()) RaiseBadRequest("нужен код статуса (code), например TC_HELD");

    PooledConnection& lease = db.Lease();
    // the CRM's function would fail on a document that is not there: that is the client's mistake
    RequireDocument(lease, id);
    // Resolved before the change, so an unknown code is a conflict and the document keeps its
    // status.
    const int status = FindTypeListId(lease, kStatusList, code);
    auto q = lease.CreateQuery(kSetStatusSql);
    q->BindInt("id", id);
    q->BindInt("status", status);
    q->BindInt("person", context.personId);
    q->Open();
    LogInfo("приход " + std::to_string(id) + ": статус -> " + code + ", пользователь " +
            std::to_string(context.personId));
    JsonObject out;
    out.Key("result").Value("ok");
    WriteDocumentState(out, lease, id);
    RespondOk(response, out.Take());
    co_return;
}

Awaitable<void> HandleIncomingLineUpdate(const AppContext& /*app*/, RequestContext& context, ApiResponse& response,
                                         RequestDatabase& db) {
    const int lineId = LineIdFromPath(context);
    const JsonValue* body = context.JsonBody();

    PooledConnection& lease = db.Lease();
    const int documentId = LineDocument(lease, lineId);
    auto q = lease.CreateQuery(kUpdateLineSql);
    q->BindInt("id", lineId);
    // Fields missing from the body go in as NULL. Two names differ between body and statement:
    // dateexpiration feeds dateexp, and taxpercent feeds tax.
    BindFloatOrNull(*q, "mass", body, "mass", 0);
    BindFloatOrNull(*q, "pricein", body, "pricein", 0);
    BindTextOrNull(*q, "place", body, "place");
    BindIntOrNull(*q, "condition", body, "condition");
    BindTextOrNull(*q, "dateexp", body, "dateexpiration");
    BindFloatOrNull(*q, "tax", body, "taxpercent", 0);
    q->BindInt("person", context.personId);
    q->Open();
    // The function may name another line id than the one it was given, which is why the log shows
    // both and the answer returns this one.
    const int idincoming = q->GetInt("idincoming");
    // Formatted once for both the log and the answer, where it is inserted raw and so must already
    // be a valid JSON number.
    const std::string mass = QuantityJson(q->GetFloat("mass"));
    const bool deleted = q->GetBool("deleted");

    LogInfo("правка строки " + std::to_string(lineId) + " -> " + std::to_string(idincoming) + ", количество " + mass +
            ", приход " + std::to_string(documentId) + ", пользователь " + std::to_string(context.personId));
    JsonObject out;
    // clang-format off
    out.Key("result").Value("ok")
        .Key("idincoming").Value(idincoming)
        .Key("mass").Raw(mass)
        .Key("deleted").Value(deleted);
    // clang-format on
    WriteDocumentState(out, lease, documentId);
    RespondOk(response, out.Take());
    co_return;
}

Awaitable<void> HandleIncomingLineDelete(const AppContext& /*app*/, RequestContext& context, ApiResponse& response,
                                         RequestDatabase& db) {
    const int lineId = LineIdFromPath(context);

    PooledConnection& lease = db.Lease();
    const int documentId = LineDocument(lease, lineId);
    auto q = lease.CreateQuery(kDeleteLineSql);
    q->BindInt("id", lineId);
    q->BindInt("person", context.personId);
    q->Open();
    JsonObject out;
    out.Key("result").Value("ok");
    // Relies on the document id found before the removal, since the line can no longer lead to it.
    WriteDocumentState(out, lease, documentId);
    RespondOk(response, out.Take());
    co_return;
}

// The list is kept by hand: a statement added above but not here escapes the test that prepares
// them.
StatementList IncomingStatements() {
    return {{"kDocumentCheckSql", kDocumentCheckSql},
            {"kTypeListIdSql", kTypeListIdSql},
            {"kDocumentSql", kDocumentSql},
            {"kLinesSql", kLinesSql},
            {"kListSql", kListSql},
            {"kDefaultCurrencySql", kDefaultCurrencySql},
            {"kCreateSql", kCreateSql},
            {"kSetStatusSql", kSetStatusSql},
            {"kLineDocumentSql", kLineDocumentSql},
            {"kUpdateLineSql", kUpdateLineSql},
            {"kDeleteLineSql", kDeleteLineSql}};
}

}  // namespace vardok
