/*
 * Answers two searches, stock rows by text and parts by vehicle modification, as JSON built
 * straight from the query rows. Each handler checks its parameters, bounds the row count with
 * ClampLimit and binds everything by name. The stock search returns just its rows and the limit
 * used, while the parts search also runs a count, so the client can tell whether the page was cut
 * short.
 */
#include "endpoints/stock.h"

#include "db/json_rows.h"
#include "db/lease.h"
#include "endpoints/request_database.h"
#include "http/api_error.h"
#include "http/request_context.h"
#include "support/json_text.h"
#include "support/json_value.h"
#include "support/text.h"

namespace vardok {

namespace {

// Zero for idstock and an empty search each switch their own filter off, so a request with neither
// lists all stocks up to the limit. The search text itself is bound only for that emptiness test;
// matching uses the like pattern. Sorting comes before the limit, so a cut list keeps the first
// names.
constexpr const char* kStockSql =
    "SELECT idproduct, productname, bar, marka, shifr, idstock, stockname,"
    "       place, condition, qty, priceinmin, priceinmax, idcurrency"
    "  FROM vw_api_stock"
    " WHERE (:idstock = 0 OR idstock = :idstock)"
    "   AND (:search = '' OR productname ILIKE :like OR bar ILIKE :like"
    "        OR COALESCE(shifr,'') ILIKE :like OR COALESCE(marka,'') ILIKE :like)"
    " ORDER BY productname, stockname, place"
    " LIMIT :limit";
constexpr const char* kPartsPageSql =
    "SELECT *"
    " FROM api_parts_by_vehicle(:idmod, :analogs, :year)"
    " LIMIT :limit";
// Takes the same three arguments as the page query but no limit; the two must stay in step, or the
// total would describe a different set of parts.
constexpr const char* kPartsCountSql =
    "SELECT count(*) AS total"
    " FROM api_parts_by_vehicle(:idmod, :analogs, :year)";

constexpr int kDefaultLimit = 100;
constexpr int kMaxLimit = 500;
constexpr std::size_t kMaxSearchLength = 200;

}  // namespace

// For example, 0 gives 100, 250 stays 250 and 700 gives 500, so the SQL limit is always between 1
// and 500.
int ClampLimit(int requested) {
    if (requested <= 0) return kDefaultLimit;
    if (requested > kMaxLimit) return kMaxLimit;
    return requested;
}

Awaitable<void> HandleStockSearch(const AppContext& /*app*/, RequestContext& context, ApiResponse& response,
                                  RequestDatabase& db) {
    PooledConnection& lease = db.Lease();
    const std::string search(Trim(context.QueryParam("search", "")));
    // ILIKE's work grows with the pattern: a name or a part number is far shorter than this
    if (Utf16Length(search) > kMaxSearchLength)
        RaiseBadRequest("строка поиска (search) длиннее " + std::to_string(kMaxSearchLength) + " символов");
    const int idstock = context.QueryInt("idstock", 0);
    const int limit = ClampLimit(context.QueryInt("limit", kDefaultLimit));

    auto q = lease.CreateQuery(kStockSql);
    q->BindInt("idstock", idstock);
    q->BindText("search", search);
    // Typed % and _ stay wildcards: the phone uses them on purpose.
    q->BindText("like", "%" + search + "%");
    q->BindInt("limit", limit);
    q->Open();
    JsonObject out;
    out.Key("items").Raw(JsonRowsArray(*q)).Key("limit").Value(limit);
    RespondOk(response, out.Take());
    co_return;
}

Awaitable<void> HandlePartsByVehicle(const AppContext& /*app*/, RequestContext& context, ApiResponse& response,
                                     RequestDatabase& db) {
    PooledConnection& lease = db.Lease();
    const int idmod = context.QueryInt("idmodification", 0);
    // A missing parameter reads as 0 and is refused here together with negative ids, before a
    // query is created.
    if (idmod < 1) RaiseBadRequest("нужен idmodification — модификация машины");
    const bool analogs = context.QueryBool("analogs", true);
    const int year = context.QueryInt("year", 0);
    const int limit = ClampLimit(context.QueryInt("limit", kDefaultLimit));

    auto page = lease.CreateQuery(kPartsPageSql);
    page->BindInt("idmod", idmod);
    page->BindBool("analogs", analogs);
    page->BindInt("year", year);
    page->BindInt("limit", limit);
    auto count = lease.CreateQuery(kPartsCountSql);
    count->BindInt("idmod", idmod);
    count->BindBool("analogs", analogs);
    count->BindInt("year", year);
    // Both queries have all their parameters bound before they are handed over together. The list
    // holds plain pointers, so page and count must stay alive until their rows have been read.
    lease.RunTogether({page.get(), count.get()});
    page->Open();
    const std::string items = JsonRowsArray(*page);
    count->Open();
    // An aggregate without grouping yields one row even when no part fits, so there is no check
    // for an empty result.
    const int total = count->GetInt("total");

    // With a limit of 100, a total of 120 sets truncated, while a total of exactly 100 does not.
    JsonObject out;
    // clang-format off
    out.Key("items").Raw(items)
        .Key("total").Value(total)
        .Key("limit").Value(limit)
        .Key("truncated").Value(total > limit);
    // clang-format on
    RespondOk(response, out.Take());
    co_return;
}

StatementList StockStatements() {
    return {{"kStockSql", kStockSql}, {"kPartsPageSql", kPartsPageSql}, {"kPartsCountSql", kPartsCountSql}};
}

}  // namespace vardok
