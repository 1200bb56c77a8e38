/*
 * Answers the phone's list requests with JSON made directly from query rows. Each handler takes
 * the request's connection from RequestDatabase, runs fixed SQL on it and passes the finished text
 * to RespondOk. The vehicle handlers share ItemsOf and form a chain, where an id from one answer
 * selects the rows of the next. HandleReference instead prepares all its queries, sends them
 * together and only then reads them into one object. CatalogueStatements lists the same SQL
 * constants, so what is tested is what the handlers run.
 */
#include "endpoints/catalogue.h"

#include <array>
#include <iterator>

#include "db/json_rows.h"
#include "db/lease.h"
#include "endpoints/request_database.h"
#include "http/api_error.h"
#include "http/request_context.h"
#include "support/json_text.h"
#include "support/json_value.h"

namespace vardok {

namespace {

// The name settles the order among makes with an equal sortorder.
constexpr const char* kMakesSql =
    "SELECT idvehiclemake, name"
    "  FROM tbl_vehicle_make"
    " WHERE deldate IS NULL"
    " ORDER BY sortorder, name";
constexpr const char* kModelsSql =
    "SELECT idvehiclemodel, name, yearsraw"
    "  FROM tbl_vehicle_model"
    " WHERE deldate IS NULL AND idvehiclemake = :idmake"
    " ORDER BY name";
constexpr const char* kModificationsSql =
    "SELECT idvehiclemodification, name, yearsraw, powerhp, powerkw,"
    "       capacitycc, enginecode, fueltype, bodytype"
    "  FROM tbl_vehicle_modification"
    " WHERE deldate IS NULL AND idvehiclemodel = :idmodel"
    " ORDER BY name";

// The key serves twice: as the member name in the /reference answer and as the statement's name in
// CatalogueStatements. Renaming one therefore changes what the phone receives.
struct BundleList {
    const char* key;
    const char* sql;
};

// In answer order; every list is a rows array.
constexpr BundleList kBundleLists[] = {
    {"stocks",
     "SELECT idstock, name"
     " FROM tbl_stock"
     " WHERE deldate IS NULL"
     " ORDER BY name"},
    {"currencies",
     "SELECT idcurrency, name, charcode, sign"
     " FROM tbl_currency"
     " WHERE deldate IS NULL"
     " ORDER BY idcurrency"},
    {"statuses",
     "SELECT idtypelist, codevalue, name"
     " FROM tbl_typelist"
     " WHERE typelistcode = 'TL_STATUS_GOODS' AND deldate IS NULL"
     "   AND COALESCE(retired, false) = false"
     " ORDER BY sortorder"},
    {"operations",
     "SELECT idtypelist, codevalue, name"
     " FROM tbl_typelist"
     " WHERE typelistcode = 'TL_STOCK_OPERATION' AND deldate IS NULL"
     "   AND COALESCE(retired, false) = false"
     " ORDER BY sortorder"},
    {"conditions",
     "SELECT idtypelist, codevalue, name"
     " FROM tbl_typelist"
     " WHERE typelistcode = 'TL_PRODUCT_CONDITION' AND deldate IS NULL"
     "   AND COALESCE(retired, false) = false"
     " ORDER BY sortorder"},
    {"partners",
     "SELECT kontragentid AS idkontragent, org_s AS name"
     " FROM tbl_kontragent"
     " WHERE deldate IS NULL"
     " ORDER BY org_s"
     " LIMIT 500"},
};
// Kept out of kBundleLists because its answer is a single object, not a rows array.
constexpr const char* kDefaultsSql =
    "SELECT place, condition, status, mass, expirationdays, idcurrency,"
    "       deletezeroincoming"
    "  FROM api_scan_defaults()";

// Handles statements with at most one integer parameter. Without param nothing is bound and value
// is ignored, so the SQL must then have no placeholder; with it, the name must be the
// placeholder's without the colon, as "idmake" for :idmake.
std::string ItemsOf(PooledConnection& lease, const char* sql, const char* param = nullptr, int value = 0) {
    auto q = lease.CreateQuery(sql);
    if (param) q->BindInt(param, value);
    q->Open();
    JsonObject out;
    out.Key("items").Raw(JsonRowsArray(*q));
    return out.Take();
}

}  // namespace

Awaitable<void> HandleCarMakes(const AppContext& /*app*/, RequestContext& /*context*/, ApiResponse& response,
                               RequestDatabase& db) {
    PooledConnection& lease = db.Lease();
    RespondOk(response, ItemsOf(lease, kMakesSql));
    // Nothing is awaited here; this statement makes the function a coroutine, as its Awaitable
    // return type needs.
    co_return;
}

Awaitable<void> HandleCarModels(const AppContext& /*app*/, RequestContext& context, ApiResponse& response,
                                RequestDatabase& db) {
    PooledConnection& lease = db.Lease();
    const int idmake = context.QueryInt("idmake", 0);
    // A missing idmake takes the default 0, so it is refused together with negative ids, before a
    // query is created.
    if (idmake < 1) RaiseBadRequest("нужен idmake — марка машины");
    RespondOk(response, ItemsOf(lease, kModelsSql, "idmake", idmake));
    co_return;
}

Awaitable<void> HandleCarModifications(const AppContext& /*app*/, RequestContext& context, ApiResponse& response,
                                       RequestDatabase& db) {
    PooledConnection& lease = db.Lease();
    const int idmodel = context.QueryInt("idmodel", 0);
    if (idmodel < 1) RaiseBadRequest("нужен idmodel — модель машины");
    // A model that does not exist is answered like one without modifications: the query finds no
    // rows, and no error is raised.
    RespondOk(response, ItemsOf(lease, kModificationsSql, "idmodel", idmodel));
    co_return;
}

Awaitable<void> HandleReference(const AppContext& /*app*/, RequestContext& /*context*/, ApiResponse& response,
                                RequestDatabase& db) {
    PooledConnection& lease = db.Lease();
    // independent lists: one round trip for all
    std::array<QueryHolder, std::size(kBundleLists)> lists;
    // One slot more than the lists, the last being for the defaults. The pointers only borrow:
    // lists and defaults own the queries and must stay alive until the last row is read.
    std::array<Query*, std::size(kBundleLists) + 1> together{};
    for (std::size_t i = 0; i < lists.size(); ++i) {
        lists[i] = lease.CreateQuery(kBundleLists[i].sql);
        together[i] = lists[i].get();
    }
    auto defaults = lease.CreateQuery(kDefaultsSql);
    together.back() = defaults.get();
    // Every slot has to be filled by now, and the Open calls come after this one so that they find
    // the queries already sent.
    lease.RunTogether(together);
    JsonObject out;
    for (std::size_t i = 0; i < lists.size(); ++i) {
        // The same index picks the key and the query, so the answer follows the order of
        // kBundleLists.
        lists[i]->Open();
        out.Key(kBundleLists[i].key).Raw(JsonRowsArray(*lists[i]));
    }
    defaults->Open();
    // No row of defaults: every key null, so the phone still finds the keys it expects.
    out.Key("defaults").Raw(JsonRowObject(*defaults));
    RespondOk(response, out.Take());
    co_return;
}

// A new entry in kBundleLists gets here by itself through the loop, but a new standalone SQL
// constant has to be added to the initial list by hand.
StatementList CatalogueStatements() {
    StatementList list = {{"kMakesSql", kMakesSql},
                          {"kModelsSql", kModelsSql},
                          {"kModificationsSql", kModificationsSql},
                          {"kDefaultsSql", kDefaultsSql}};
    // the reference bundle's lists by their keys
    for (const auto& bundle : kBundleLists) list.push_back({bundle.key, bundle.sql});
    return list;
}

}  // namespace vardok
