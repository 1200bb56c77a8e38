#pragma once
// Products: barcode lookup (with the EAN service as fallback), product card, creation by
// hand and creation from the EAN service's answer. The scan into a goods receipt reuses
// the barcode query and the creation from an EAN match.

#include <string>
#include <string_view>

#include "db/lease.h"
#include "db/statement_list.h"
#include "endpoints/app_context.h"

namespace vardok {

class RequestContext;
class RequestDatabase;
struct ApiResponse;
struct EanMatch;

/// The live products carrying the barcode, by id, with price and stock; RowCount gives the count.
QueryHolder FindProductsByBar(PooledConnection& lease, std::string_view bar);

/// Takes the barcode's lock for the rest of the lease's open transaction: checking that a barcode
/// is free and creating a product with it take turns across every connection and every instance
/// of the service, so two phones never make two cards of one barcode.
void LockBarcode(PooledConnection& lease, std::string_view bar);

/// What a product created from an EAN match is made of.
struct EanProductValues {
    std::string name;      // the title, or the caption when the title is blank
    std::string fullname;  // the caption
    std::string descr;     // the technical card text
    std::string marka;
    std::string shifr;  // the article number, cut to 150 characters
};

EanProductValues ProductValuesFromMatch(const EanMatch& match);

/// Creates the product on the lease and returns its id; the rest of the card stays empty.
int CreateProductFromEan(PooledConnection& lease, const EanProductValues& values, std::string_view bar, int personId);

/// GET /products/by-bar?bar=…[&lookup=true]
Awaitable<void> HandleProductByBar(const AppContext& app, RequestContext& context, ApiResponse& response,
                                   RequestDatabase& db);
/// GET /products/{id}: the card with its stock.
Awaitable<void> HandleProductCard(const AppContext& app, RequestContext& context, ApiResponse& response,
                                  RequestDatabase& db);
/// POST /products
Awaitable<void> HandleProductCreate(const AppContext& app, RequestContext& context, ApiResponse& response,
                                    RequestDatabase& db);
/// POST /products/from-ean {"bar":…,"matchIndex":…}
Awaitable<void> HandleProductFromEan(const AppContext& app, RequestContext& context, ApiResponse& response,
                                     RequestDatabase& db);

/// The SQL constants of this file by name, for the test that prepares them.
StatementList ProductStatements();

}  // namespace vardok
