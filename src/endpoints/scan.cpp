/*
 * Runs a barcode scan against a goods receipt and, when no product carries the barcode, falls back
 * on the EAN service. The handler first tries the scan on the request's lease; a hit or an
 * ambiguous barcode is answered at once. A miss leads to the outside call, which rolls the
 * transaction back, so nothing may be changed before it. Afterwards the request either reports
 * what the service knows or, with autocreate, finds or creates the product under the barcode's
 * lock and scans again. The router commits.
 */
#include "endpoints/scan.h"

#include "config/log.h"
#include "db/json_rows.h"
#include "db/lease.h"
#include "ean/ean_client.h"
#include "ean/part_card.h"
#include "endpoints/incoming.h"
#include "endpoints/products.h"
#include "endpoints/request_database.h"
#include "http/api_error.h"
#include "http/request_context.h"
#include "support/json_text.h"
#include "support/json_value.h"
#include "support/text.h"

namespace vardok {

namespace {

constexpr const char* kScanSql =
    "SELECT result, idincoming, idproduct, linemass, idpricein, pricein, deleted"
    "  FROM api_incoming_scan(:iddoc, :bar, :idproduct, :mass, :pricein,"
    "                         :place, :condition, :dateexp, :tax, :cur, :person)";
// Products with a deldate are left out, and the order by id keeps the list the same from one scan
// to the next.
constexpr const char* kCandidatesSql =
    "SELECT idproduct, productname, marka, shifr"
    " FROM tbl_product"
    " WHERE bar = :bar AND deldate IS NULL"
    " ORDER BY idproduct";

constexpr std::string_view kAmbiguousMessage = "Штрих-код принадлежит нескольким товарам, выберите нужный";

QueryHolder RunScan(PooledConnection& lease, const JsonValue* body, int documentId, const std::string& bar,
                    int productId, int personId) {
    auto q = lease.CreateQuery(kScanSql);
    q->BindInt("iddoc", documentId);
    q->BindText("bar", bar);
    // An id below 1 means no product was chosen and goes as NULL, leaving the barcode to decide; a
    // body without idproduct arrives here as 0.
    if (productId >= 1)
        q->BindInt("idproduct", productId);
    else
        q->BindNull("idproduct");
    // Both attempts of a request bind these from the same body, so the scan repeated after a
    // creation carries the same quantity, price and place.
    BindFloatOrNull(*q, "mass", body, "mass", 1);
    BindFloatOrNull(*q, "pricein", body, "pricein", 0);
    BindTextOrNull(*q, "place", body, "place");
    BindIntOrNull(*q, "condition", body, "condition");
    BindTextOrNull(*q, "dateexp", body, "dateexpiration");
    BindFloatOrNull(*q, "tax", body, "taxpercent", 0);
    BindIntOrNull(*q, "cur", body, "idcurrency");
    q->BindInt("person", personId);
    q->Open();
    return q;
}

// What the phone needs to offer creating the product from the service's answer.
std::string NotFoundJson(const EanAnswer& answer, const std::string& bar) {
    const EanLookupResult& result = answer.result;
    // An answer that was found but has no matches gives false here and gets neither the ean block
    // nor a lookupError.
    const bool canCreate = answer.found && !result.matches.empty();
    JsonObject out;
    out.Key("result").Value("product_not_found").Key("bar").Value(bar).Key("canCreateFromEan").Value(canCreate);
    if (canCreate) {
        // Only the first match is spelled out, the one autocreate would use; matchCount tells the
        // phone whether there were others.
        const EanMatch& first = result.matches.front();
        // clang-format off
        out.Key("ean").BeginObject()
            .Key("source").Value(result.source)
            .Key("matchCount").Value(result.matches.size())
            .Key("needsReview").Value(result.NeedsReview())
            .Key("first").BeginObject()
                .Key("title").Value(first.title)
                .Key("caption").Value(MatchCaption(first))
                .Key("brand").Value(first.brand)
                .Key("article").Value(first.articleNumber)
                .EndObject()
            .EndObject();
        // clang-format on
    } else if (!answer.found) {
        out.Key("lookupError").Value(answer.error);
    }
    return out.Take();
}

// One scan attempt and, when it found the product, the whole answer. False: no product has
// the barcode (or the given id).
bool ScanOnce(PooledConnection& lease, RequestContext& context, const JsonValue* body, int documentId,
              const std::string& bar, int productId, const std::string* createdFrom, ApiResponse& response) {
    auto scan = RunScan(lease, body, documentId, bar, productId, context.personId);
    const std::string result = scan->GetString("result");
    if (result == "ok") {
        const int line = scan->GetInt("idincoming");
        const double mass = scan->GetFloat("linemass");
        const bool deleted = scan->GetBool("deleted");
        LogInfo("скан " + bar + " в приход " + std::to_string(documentId) + ": строка " + std::to_string(line) +
                ", количество " + QuantityJson(mass) + (deleted ? ", строка снята" : ""));
        JsonObject out;
        // clang-format off
        out.Key("result").Value("ok")
            .Key("idincoming").Value(line)
            .Key("idproduct").Value(scan->GetInt("idproduct"))
            .Key("mass").Raw(QuantityJson(mass))
            .Key("deleted").Value(deleted);
        // clang-format on
        if (createdFrom) out.Key("productCreated").Value(true).Key("createdFrom").Value(*createdFrom);
        // Comes after the scan on the same lease, so the state is read within the transaction that
        // holds the scan's change.
        WriteDocumentState(out, lease, documentId);
        RespondOk(response, out.Take());
        return true;
    }
    // This counts as answered: true keeps the handler from asking the service, and the phone can
    // scan again with the idproduct of one of the items.
    if (result == "ambiguous_bar") {
        auto candidates = lease.CreateQuery(kCandidatesSql);
        candidates->BindText("bar", bar);
        candidates->Open();
        JsonObject out;
        // clang-format off
        out.Key("result").Value("ambiguous_bar")
            .Key("bar").Value(bar)
            .Key("items").Raw(JsonRowsArray(*candidates))
            .Key("message").Value(kAmbiguousMessage);
        // clang-format on
        RespondOk(response, out.Take());
        return true;
    }
    // Whatever result is neither ok nor ambiguous_bar counts as a miss, and the response is still
    // untouched.
    return false;
}

// Under the barcode's lock (held to the end of the request's transaction): the product another
// phone created with this barcode meanwhile (0 then: the scan finds it by the barcode), or the
// one made now from the service's match.
int CreateOrFindUnderLock(PooledConnection& lease, const std::string& bar, const EanProductValues& values, int personId,
                          bool& created) {
    // The lock must come before the look-up; the other way round, two requests could both see the
    // barcode free.
    LockBarcode(lease, bar);
    auto used = FindProductsByBar(lease, bar);
    created = used->IsEmpty();
    const int id = created ? CreateProductFromEan(lease, values, bar, personId) : 0;
    if (!created)
        LogInfo("скан " + bar + ": товар " + std::to_string(used->GetInt("idproduct")) +
                " уже заведён другим запросом, сканирую в него");
    return id;
}

}  // namespace

Awaitable<void> HandleIncomingScan(const AppContext& /*app*/, RequestContext& context, ApiResponse& response,
                                   RequestDatabase& db) {
    // Segment 1 is the id in incoming/{id}/scan; the route's "#" pattern lets through only whole
    // numbers from 1 up.
    const int documentId = context.PathInt(1);
    const JsonValue* body = context.JsonBody();
    // Trimmed once here, so a barcode of spaces alone is refused and every later step uses the
    // same text.
    const std::string bar(Trim(JsonGetString(body, "bar", "")));
    if (bar.empty()) RaiseBadRequest("нужен штрих-код (bar)");
    const bool autocreate = JsonGetBool(body, "autocreate", false);

    // Declared outside the block because the service is asked after the lease is gone; the
    // coroutine keeps it alive during the wait.
    EanSettings ean;
    {
        // The block ends this reference before Outside gives the lease back; neither it nor a
        // query made on it may be used later.
        PooledConnection& lease = db.Lease();
        RequireDocument(lease, documentId);
        if (ScanOnce(lease, context, body, documentId, bar, JsonGetInt(body, "idproduct", 0), nullptr, response))
            co_return;
        ean = EanClient::ReadSettings(lease);
    }
    // No product has the barcode, and nothing has changed yet: the service is asked with no
    // connection held.
    const EanAnswer answer = co_await db.Outside([&] { return EanClient::Ask(bar, ean); });
    if (autocreate) {
        const EanLookupResult& result = answer.result;
        if (!answer.found || result.matches.empty())
            RaiseNotFound("товар не заведён, и сервис его не знает: " + answer.error);
        // The name falls back from the title to the caption, so a blank one means the service sent
        // neither.
        const EanProductValues values = ProductValuesFromMatch(result.matches.front());
        if (Trim(values.name).empty()) RaiseConflict("сервис не прислал наименования — заведите товар вручную");

        // This is a new lease, with a transaction begun by the router's step on return. Creation
        // and second scan share it, so an error in the scan undoes the product too.
        PooledConnection& lease = db.Lease();
        bool created = false;
        const int productId = CreateOrFindUnderLock(lease, bar, values, context.personId, created);
        if (created)
            LogInfo("скан " + bar + ": товара не было, заведён " + std::to_string(productId) + " по ответу " +
                    result.source);
        // If the creation returned 57, the scan runs with 57 and the answer names the source. If
        // another request was first, productId is 0, the barcode decides, and productCreated is
        // left out.
        if (ScanOnce(lease, context, body, documentId, bar, productId, created ? &result.source : nullptr, response))
            co_return;
    }
    RespondOk(response, NotFoundJson(answer, bar));
}

// A new SQL constant of this file has to be added here as well to be listed by name.
StatementList ScanStatements() { return {{"kScanSql", kScanSql}, {"kCandidatesSql", kCandidatesSql}}; }

}  // namespace vardok
