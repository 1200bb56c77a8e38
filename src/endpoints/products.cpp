/*
 * Finds products by barcode, shows a product's card with its stock, and creates products from
 * typed fields or from a match of an outside EAN look-up. The database is asked first, and the
 * look-up runs only when no live product carries the barcode. Its settings are read on the lease
 * beforehand, the call itself runs through db.Outside, and a lease is asked for again afterwards
 * if there is something to write. Both creating handlers lock a barcode, check that it is free and
 * then insert; this order keeps two simultaneous requests from both finding it free.
 */
#include "endpoints/products.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "config/log.h"
#include "db/json_rows.h"
#include "ean/ean_client.h"
#include "ean/part_card.h"
#include "endpoints/request_database.h"
#include "http/api_error.h"
#include "http/request_context.h"
#include "support/json_text.h"
#include "support/json_value.h"
#include "support/text.h"

namespace vardok {

namespace {

// The price subqueries give NULL for a product without a last price, so it is still listed. A sum
// over no goods is NULL too, and COALESCE turns that into a stock of 0. Nothing here limits the
// result to one product: several may share a barcode, and the caller decides what that means.
constexpr const char* kProductsByBarSql =
    "SELECT p.idproduct, p.productname, p.productnamefull, p.bar, p.marka,"
    "       p.shifr, p.taxpercent, p.isfloat, p.idgroup,"
    "       (SELECT value FROM api_pricein_last(p.idproduct))    AS lastpricein,"
    "       (SELECT idpricein FROM api_pricein_last(p.idproduct)) AS idpricein,"
    "       COALESCE((SELECT sum(g.mass) FROM tbl_goods g"
    "                  WHERE g.idproduct = p.idproduct AND g.deldate IS NULL), 0) AS stockqty"
    "  FROM tbl_product p"
    " WHERE p.deldate IS NULL AND p.bar = :bar"
    " ORDER BY p.idproduct";
constexpr const char* kProductCardSql =
    "SELECT p.idproduct, p.productname, p.productnamefull, p.bar, p.marka,"
    "       p.shifr, p.serialnumber, p.texxarakter, p.taxpercent, p.isfloat,"
    "       p.massa, p.grossweght, p.idgroup,"
    "       (SELECT value FROM api_pricein_last(p.idproduct)) AS lastpricein"
    "  FROM tbl_product p"
    " WHERE p.idproduct = :id AND p.deldate IS NULL";
constexpr const char* kProductStockSql =
    "SELECT idstock, stockname, place, condition, qty"
    "  FROM vw_api_stock"
    " WHERE idproduct = :id"
    " ORDER BY stockname, place";
// One row is enough to refuse a barcode; its name and id go into the message.
constexpr const char* kBarInUseSql =
    "SELECT idproduct, productname"
    " FROM tbl_product"
    " WHERE bar = :bar AND deldate IS NULL"
    " LIMIT 1";
constexpr const char* kCreateProductSql =
    "SELECT api_product_create(:name, :fullname, :sn, :bar, :descr, :isfloat,"
    "                          :idgroup, :tax, :gross, :massa, :marka, :shifr,"
    "                          :person) AS idproduct";
// A transaction-level lock has no unlock call: PostgreSQL releases it at commit or rollback. The
// first key separates these locks from others that use the two-key form.
constexpr const char* kBarcodeLockSql = "SELECT pg_advisory_xact_lock(:space, :key)";
// Calls the same function as kCreateProductSql, with fixed values for the serial number, float
// flag, group, tax and both weights, which a match does not supply. Arguments go by position, so a
// change in the function's signature has to be made in both statements.
constexpr const char* kCreateFromEanSql =
    "SELECT api_product_create(:name, :fullname, '', :bar, :descr, false,"
    "                          0, 0, 0, 0, :marka, :shifr, :person) AS idproduct";

constexpr std::size_t kMaxArticleLength = 150;  // tbl_product.shifr
// The first key of the two-key advisory locks this service takes on barcodes ("VARD"),
// apart from whatever locks the CRM itself may take.
constexpr int kBarcodeLockSpace = 0x56415244;
// Limits only what the look-up answer lists: a match with 35 numbers shows its first 20.
constexpr std::size_t kMaxNumbersShown = 20;
constexpr const char* kBarInUseMessage = "товар с таким штрих-кодом уже заведён";
constexpr std::string_view kFromEanNote =
    "Заведены наименование, марка и артикул. Номера-аналоги, применяемость и картинки в карточку не переносились.";

// The index written here is what the phone sends back as matchIndex. HandleProductFromEan asks the
// service again and takes the match at that position, so the matches must be numbered exactly as
// they stand in the result, with none skipped or reordered.
void WriteMatch(JsonObject& out, const EanMatch& match, std::size_t index) {
    // clang-format off
    out.BeginObject()
        .Key("index").Value(index)
        .Key("title").Value(match.title)
        .Key("caption").Value(MatchCaption(match))
        .Key("brand").Value(match.brand)
        .Key("article").Value(match.articleNumber)
        .Key("description").Value(match.description)
        .Key("tech").Value(MatchTechText(match))
        .Key("imageUrl").Value(match.imageUrl)
        .Key("vehicles").Value(match.vehicles.size())
        .Key("vehiclesTotal").Value(match.vehiclesTotal)
        .Key("numbers").BeginArray();
    // clang-format on
    const std::size_t shown = std::min(match.numbers.size(), kMaxNumbersShown);
    for (std::size_t i = 0; i < shown; ++i) {
        const EanNumber& number = match.numbers[i];
        // clang-format off
        out.BeginObject()
            .Key("kind").Value(number.kind)
            .Key("brand").Value(number.brand)
            .Key("number").Value(number.number)
            .EndObject();
        // clang-format on
    }
    out.EndArray().EndObject();
}

// What the phone shows so the user can pick a match to create the product from.
void WriteEanSummary(JsonObject& out, const EanLookupResult& result) {
    // clang-format off
    out.BeginObject()
        .Key("ean").Value(result.ean)
        .Key("source").Value(result.source)
        .Key("confidence").Value(result.confidence)
        .Key("confidenceText").Value(ConfidenceText(result))
        .Key("verified").Value(result.verified)
        .Key("needsReview").Value(result.NeedsReview())
        .Key("countryName").Value(result.countryName)
        .Key("imageUrl").Value(result.imageUrl)
        .Key("matches").BeginArray();
    // clang-format on
    for (std::size_t i = 0; i < result.matches.size(); ++i) WriteMatch(out, result.matches[i], i);
    out.EndArray().EndObject();
}

}  // namespace

// Call it inside the request's transaction and before checking whether the barcode is taken.
// Outside a transaction the lock would end with its own statement, and after the check it would
// come too late. Callers trim the barcode first, so the same code sent with stray spaces gives the
// same key.
void LockBarcode(PooledConnection& lease, std::string_view bar) {
    // FNV-1a of the barcode's bytes: the same key in every instance; two barcodes sharing a
    // key only wait for each other.
    std::uint32_t hash = 2166136261u;
    // The cast to unsigned char keeps bytes above 127 from being sign-extended where char is
    // signed, which would change the key. The multiplication is meant to wrap at 32 bits, which
    // unsigned arithmetic guarantees.
    for (const char c : bar) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
    auto q = lease.CreateQuery(kBarcodeLockSql);
    q->BindInt("space", kBarcodeLockSpace);
    // The lock function takes signed 32-bit keys, so the upper half of the hash range turns
    // negative. The text "a" hashes to 3826002220 and is bound as -468965076; distinct hashes
    // still give distinct keys.
    q->BindInt("key", static_cast<int>(hash));
    q->Open();
}

// The query comes back already open, so a caller can count the rows and then turn the same result
// into JSON without asking twice.
QueryHolder FindProductsByBar(PooledConnection& lease, std::string_view bar) {
    auto q = lease.CreateQuery(kProductsByBarSql);
    q->BindText("bar", bar);
    q->Open();
    return q;
}

// A blank title is replaced by the caption, which also serves as the full name. Both can be blank,
// so the caller has to check the name before creating anything.
EanProductValues ProductValuesFromMatch(const EanMatch& match) {
    EanProductValues values;
    values.fullname = MatchCaption(match);
    values.name = Trim(match.title).empty() ? values.fullname : match.title;
    values.descr = MatchTechText(match);
    values.marka = match.brand;
    // A longer article number is cut to the column's limit instead of being passed on whole.
    values.shifr = Utf16Prefix(match.articleNumber, kMaxArticleLength);
    return values;
}

// Does not check the barcode itself: the caller must hold its lock and have found it free in the
// same transaction.
int CreateProductFromEan(PooledConnection& lease, const EanProductValues& values, std::string_view bar, int personId) {
    auto q = lease.CreateQuery(kCreateFromEanSql);
    q->BindText("name", values.name);
    q->BindText("fullname", values.fullname);
    q->BindText("bar", bar);
    q->BindText("descr", values.descr);
    q->BindText("marka", values.marka);
    q->BindText("shifr", values.shifr);
    q->BindInt("person", personId);
    q->Open();
    return q->GetInt("idproduct");
}

Awaitable<void> HandleProductByBar(const AppContext& /*app*/, RequestContext& context, ApiResponse& response,
                                   RequestDatabase& db) {
    // Trimmed before use, so a barcode of spaces alone is refused like a missing one.
    const std::string bar(Trim(context.QueryParam("bar", "")));
    if (bar.empty()) RaiseBadRequest("нужен параметр bar");
    const bool lookup = context.QueryBool("lookup", false);

    JsonObject out;
    EanSettings ean;
    {
        // The block ends the query and the lease reference before the await below, so no local of
        // this handler still points at the connection while the look-up runs.
        PooledConnection& lease = db.Lease();
        auto q = FindProductsByBar(lease, bar);
        if (q->RowCount() > 0) {
            // One product is a plain hit; two or more are reported as ambiguous with all of them
            // in items, leaving the choice to the phone.
            out.Key("result").Value(q->RowCount() == 1 ? "found" : "ambiguous");
            out.Key("bar").Value(bar).Key("items").Raw(JsonRowsArray(*q));
            RespondOk(response, out.Take());
            co_return;
        }
        // Without the lookup flag the request ends here and the outside service is not asked.
        if (!lookup) {
            out.Key("result").Value("not_found").Key("bar").Value(bar).Key("items").Raw("[]");
            RespondOk(response, out.Take());
            co_return;
        }
        ean = EanClient::ReadSettings(lease);
    }
    // The lambda captures by reference, which works because bar and ean live in the coroutine's
    // frame and outlast the await.
    const EanAnswer answer = co_await db.Outside([&] { return EanClient::Ask(bar, ean); });
    if (answer.found) {
        // The items array is present even when empty, so every outcome carries result, bar and
        // items.
        out.Key("result").Value("ean").Key("bar").Value(bar).Key("items").Raw("[]").Key("ean");
        WriteEanSummary(out, answer.result);
    } else {
        // A failed look-up is not a failed request: the phone still gets a normal not_found
        // answer, with the reason in lookupError.
        LogInfo("EAN не помог по " + bar + ": " + answer.error);
        out.Key("result").Value("not_found").Key("bar").Value(bar).Key("items").Raw("[]");
        out.Key("lookupError").Value(answer.error);
    }
    RespondOk(response, out.Take());
}

Awaitable<void> HandleProductCard(const AppContext& /*app*/, RequestContext& context, ApiResponse& response,
                                  RequestDatabase& db) {
    PooledConnection& lease = db.Lease();
    const int id = context.PathInt(1);
    if (id < 1) RaiseBadRequest("нужен номер товара");

    auto product = lease.CreateQuery(kProductCardSql);
    product->BindInt("id", id);
    auto stock = lease.CreateQuery(kProductStockSql);
    stock->BindInt("id", id);
    // Both statements are sent together, before it is known that the product exists; the stock
    // rows go unread when it does not.
    lease.RunTogether({product.get(), stock.get()});
    product->Open();
    if (product->IsEmpty()) RaiseNotFound("товар не найден");
    stock->Open();
    JsonObject out;
    out.Key("product").Raw(JsonRowObject(*product)).Key("stock").Raw(JsonRowsArray(*stock));
    RespondOk(response, out.Take());
    co_return;
}

Awaitable<void> HandleProductCreate(const AppContext& /*app*/, RequestContext& context, ApiResponse& response,
                                    RequestDatabase& db) {
    const JsonValue* body = context.JsonBody();
    const std::string name(Trim(JsonGetString(body, "productname", "")));
    if (name.empty()) RaiseBadRequest("нужно наименование (productname)");
    // The barcode is optional. When empty, the lock and the check below are skipped, so any number
    // of products may be created without one.
    const std::string bar(Trim(JsonGetString(body, "bar", "")));

    PooledConnection& lease = db.Lease();
    // only a barcode has to be unique; the lock holds to the end of the request's transaction
    if (!bar.empty()) {
        LockBarcode(lease, bar);
        auto used = lease.CreateQuery(kBarInUseSql);
        used->BindText("bar", bar);
        used->Open();
        if (!used->IsEmpty())
            RaiseConflict("штрих-код уже у товара «" + used->GetString("productname") + "» (" +
                          std::to_string(used->GetInt("idproduct")) + ")");
    }
    auto q = lease.CreateQuery(kCreateProductSql);
    q->BindText("name", name);
    // The full name defaults to the short one. The other missing fields become empty, 0 or false,
    // not NULL as in a line correction.
    q->BindText("fullname", JsonGetString(body, "productnamefull", name));
    q->BindText("sn", JsonGetString(body, "serialnumber", ""));
    q->BindText("bar", bar);
    q->BindText("descr", JsonGetString(body, "texxarakter", ""));
    q->BindBool("isfloat", JsonGetBool(body, "isfloat", false));
    q->BindInt("idgroup", JsonGetInt(body, "idgroup", 0));
    q->BindFloat("tax", JsonGetFloat(body, "taxpercent", 0));
    q->BindFloat("gross", JsonGetFloat(body, "grossweght", 0));
    q->BindFloat("massa", JsonGetFloat(body, "massa", 0));
    q->BindText("marka", JsonGetString(body, "marka", ""));
    q->BindText("shifr", JsonGetString(body, "shifr", ""));
    q->BindInt("person", context.personId);
    q->Open();
    const int id = q->GetInt("idproduct");

    LogInfo("заведён товар " + std::to_string(id) + " «" + name + "», штрих-код " + bar + ", пользователь " +
            std::to_string(context.personId));
    JsonObject out;
    out.Key("idproduct").Value(id);
    RespondCreated(response, out.Take());
    co_return;
}

Awaitable<void> HandleProductFromEan(const AppContext& /*app*/, RequestContext& context, ApiResponse& response,
                                     RequestDatabase& db) {
    const JsonValue* body = context.JsonBody();
    const std::string bar(Trim(JsonGetString(body, "bar", "")));
    if (bar.empty()) RaiseBadRequest("нужен штрих-код (bar)");
    // Without a matchIndex the first match is taken.
    const int matchIndex = JsonGetInt(body, "matchIndex", 0);

    EanSettings ean;
    {
        PooledConnection& lease = db.Lease();
        // This early check spares the outside call for a barcode that is already known. It holds
        // no lock, so it cannot replace the check made before the insert.
        if (FindProductsByBar(lease, bar)->RowCount() > 0) RaiseConflict(kBarInUseMessage);
        ean = EanClient::ReadSettings(lease);
    }
    const EanAnswer answer = co_await db.Outside([&] { return EanClient::Ask(bar, ean); });
    if (!answer.found) RaiseNotFound("сервис не знает такой штрих-код: " + answer.error);
    const EanLookupResult& result = answer.result;
    // A signed count allows a comparison with the int index; against an unsigned size, -1 would
    // turn into a huge number.
    const auto count = static_cast<long long>(result.matches.size());
    // With 3 matches the indexes 0 to 2 are accepted; with none, every index is refused.
    if (matchIndex < 0 || matchIndex >= count)
        RaiseBadRequest("вариант " + std::to_string(matchIndex) + " отсутствует, всего " + std::to_string(count));

    // The range check above makes the cast to an unsigned index valid.
    const EanProductValues values = ProductValuesFromMatch(result.matches[static_cast<std::size_t>(matchIndex)]);
    if (Trim(values.name).empty()) RaiseConflict("сервис не прислал ни наименования, ни артикула");
    // another phone may have created it during the look-up: checked again under the lock
    PooledConnection& lease = db.Lease();
    LockBarcode(lease, bar);
    // Needs the lock taken just before: a request that created the same barcode first has ended
    // its transaction by the time the lock is granted, so its product can be seen here.
    if (FindProductsByBar(lease, bar)->RowCount() > 0) RaiseConflict(kBarInUseMessage);
    const int id = CreateProductFromEan(lease, values, bar, context.personId);

    LogInfo("заведён товар " + std::to_string(id) + " по ответу EAN (" + result.source + ", оценка " +
            result.confidence + "), штрих-код " + bar);
    JsonObject out;
    // clang-format off
    out.Key("idproduct").Value(id)
        .Key("source").Value(result.source)
        .Key("needsReview").Value(result.NeedsReview())
        .Key("note").Value(kFromEanNote);
    // clang-format on
    RespondCreated(response, out.Take());
}

// A new SQL constant has to be added here by hand to be among the statements handed out.
StatementList ProductStatements() {
    return {{"kProductsByBarSql", kProductsByBarSql}, {"kProductCardSql", kProductCardSql},
            {"kProductStockSql", kProductStockSql},   {"kBarInUseSql", kBarInUseSql},
            {"kCreateProductSql", kCreateProductSql}, {"kBarcodeLockSql", kBarcodeLockSql},
            {"kCreateFromEanSql", kCreateFromEanSql}};
}

}  // namespace vardok
