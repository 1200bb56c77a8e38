/*
 * Sends GET requests to the stock and parts endpoints and compares the answers with what the
 * database holds. Each test walks a table of query strings, checking the status, the number of
 * items and the limit reported after them, then compares one whole body byte for byte, which also
 * pins key order and row order. Stock totals are read with SQL first, while the parts test inserts
 * 120 rows of its own to get past the default limit.
 */
#include <gtest/gtest.h>

#include "support/api_session.h"
#include "support/test_env.h"

namespace vardok::test {
namespace {

// Returns the limit's value as text, or an empty string when the key is absent. The search pattern
// is nine characters long, so at + 9 is the first character of the value, which ends before the
// next comma or brace: a body ending in "limit":100} gives 100.
std::string LimitOf(const std::string& body) {
    const auto at = body.rfind(",\"limit\":");
    return at == std::string::npos ? "" : body.substr(at + 9, body.find_first_of(",}", at + 9) - at - 9);
}

TEST(StockSearch, FiltersAndLimits) {
    VARDOK_REQUIRE_DB();
    ApiSession s;
    // Read from the view so that the expected counts follow the seed data. The cases that expect
    // every row under a limit of 100 hold only while the view has at most 100 rows.
    const int all = std::stoi(s.server.Sql("SELECT count(*) FROM vw_api_stock"));
    const int inStock2 = std::stoi(s.server.Sql("SELECT count(*) FROM vw_api_stock WHERE idstock = 2"));
    struct Case {
        const char* query;
        const char* limit;
        int items;
    };
    // clang-format off
    const Case cases[] = {
        {"", "100", all},
        {"?limit=0", "100", all},
        {"?limit=-3", "100", all},
        {"?limit=501", "500", all},
        {"?limit=500", "500", all},
        {"?limit=1", "1", 1},
        {"?limit=x", "100", all},
        {"?search=%20%20%20", "100", all},  // blanks only: no filter
        {"?idstock=2", "100", inStock2},
        {"?idstock=abc", "100", all},       // not a number: every stock
        {"?search=ngk", "100", 1},          // marka, any case
        {"?search=%20BKR6E%20", "100", 1},  // shifr, trimmed
        {"?search=4601234000", "100", all},  // barcode part
        {"?search=w%20712", "100", 1},
        {"?search=B_R6", "100", 1},         // typed wildcards stay wildcards
        {"?search=nothing-like-it", "100", 0},
        {"?search=ngk&idstock=2", "100", 0},
    };
    // clang-format on
    for (const auto& c : cases) {
        const HttpReply reply = s.Call("GET", std::string("/api/v1/stock") + c.query);
        EXPECT_EQ(reply.status, 200) << c.query;
        EXPECT_EQ(LimitOf(reply.body), c.limit) << c.query;
        // Items are counted by the text that opens them, which works because idproduct is the
        // first key of an item.
        EXPECT_EQ(CountOf(reply.body, "{\"idproduct\":"), c.items) << c.query;
    }
    EXPECT_EQ(s.Call("GET", "/api/v1/stock?search=BKR6E").body,
              R"({"items":[{"idproduct":4,"productname":"Свеча зажигания","bar":"4601234000048","marka":"NGK",)"
              R"("shifr":"BKR6E","idstock":1,"stockname":"Основной склад","place":"A-03-1","condition":6,"qty":50,)"
              R"("priceinmin":210,"priceinmax":210,"idcurrency":1}],"limit":100})");
}

// The inserted products get ids 1001 to 1120 and are tied to modification 50 alone, so the other
// modifications keep their seeded counts.
TEST(PartsByVehicle, FlagsLimitsAndTotal) {
    VARDOK_REQUIRE_DB();
    ApiSession s;
    const std::string noMod = ErrorBody("bad_request", "нужен idmodification — модификация машины");
    // A modification that 120 parts fit.
    s.server.Sql(
        "INSERT INTO tbl_vehicle_modification (idvehiclemodification, idvehiclemodel, name) VALUES (50, 6, 'много');"
        "INSERT INTO tbl_product (idproduct, productname, createidperson) "
        "SELECT 1000 + n, 'деталь ' || lpad(n::text, 3, '0'), 1 FROM generate_series(1, 120) n;"
        "INSERT INTO tbl_vehicle_applicability (idproduct, idvehiclemodification) "
        "SELECT 1000 + n, 50 FROM generate_series(1, 120) n;");
    // The tail is the end of the body, where total counts the matches before the limit cuts them.
    // With limit=3, seven matches give three items, total 7 and truncated true; with limit=120,
    // all 120 matches fit and truncated is false. Turning analogs off takes modification 1 from
    // seven parts to five, and year=2017 leaves four of those.
    struct Case {
        const char* query;
        int status;
        int items;
        const char* tail;
    };
    // clang-format off
    const Case cases[] = {
        {"?idmodification=1", 200, 7, R"("total":7,"limit":100,"truncated":false})"},
        {"?idmodification=1&analogs=", 200, 7, R"("total":7,"limit":100,"truncated":false})"},
        {"?idmodification=1&analogs=YES", 200, 7, R"("total":7,"limit":100,"truncated":false})"},
        {"?idmodification=1&analogs=no", 200, 5, R"("total":5,"limit":100,"truncated":false})"},
        {"?idmodification=1&analogs=0", 200, 5, R"("total":5,"limit":100,"truncated":false})"},
        {"?idmodification=1&analogs=false&year=2017", 200, 4, R"("total":4,"limit":100,"truncated":false})"},
        {"?idmodification=1&analogs=false&year=x", 200, 5, R"("total":5,"limit":100,"truncated":false})"},
        {"?idmodification=1&limit=3", 200, 3, R"("total":7,"limit":3,"truncated":true})"},
        {"?idmodification=50", 200, 100, R"("total":120,"limit":100,"truncated":true})"},
        {"?idmodification=50&limit=120", 200, 120, R"("total":120,"limit":120,"truncated":false})"},
        {"?idmodification=50&limit=-1", 200, 100, R"("total":120,"limit":100,"truncated":true})"},
        {"?idmodification=50&limit=9999", 200, 120, R"("total":120,"limit":500,"truncated":false})"},
        {"?idmodification=999", 200, 0, R"("total":0,"limit":100,"truncated":false})"},
    };
    // clang-format on
    for (const auto& c : cases) {
        const HttpReply reply = s.Call("GET", std::string("/api/v1/parts") + c.query);
        EXPECT_EQ(reply.status, c.status) << c.query;
        EXPECT_EQ(CountOf(reply.body, "{\"idproduct\":"), c.items) << c.query;
        const std::string tail = c.tail;
        // The sizes are compared first because the subtraction is unsigned: for a body shorter
        // than the tail it would wrap, and substr would throw.
        EXPECT_TRUE(reply.body.size() > tail.size() && reply.body.substr(reply.body.size() - tail.size()) == tail)
            << c.query << " " << reply.body.substr(reply.body.size() > 80 ? reply.body.size() - 80 : 0);
    }
    // Missing, non-numeric, zero and negative ids are refused alike, whereas the well-formed but
    // unknown id 999 above gets 200 and an empty list.
    for (const char* query : {"", "?idmodification=x", "?idmodification=0", "?idmodification=-2"}) {
        const HttpReply reply = s.Call("GET", std::string("/api/v1/parts") + query);
        EXPECT_EQ(reply.status, 400) << query;
        EXPECT_EQ(reply.body, noMod) << query;
    }
    // The rows come in order of product name, not of id: 1, 8, 5, 2.
    EXPECT_EQ(s.Call("GET", "/api/v1/parts?idmodification=7&analogs=false").body,
              R"({"items":[{"idproduct":1,"productname":"Колодки тормозные передние","marka":"Brembo",)"
              R"("shifr":"P 85 020","bar":"4601234000017","qty":8,"lastpricein":2450,"isanalog":false,)"
              R"("analogof":null,"note":null},{"idproduct":8,"productname":"Лампа H7 12V 55W","marka":"Philips",)"
              R"("shifr":"12972PRC1","bar":"4601234000079","qty":40,"lastpricein":310,"isanalog":false,)"
              R"("analogof":null,"note":null},{"idproduct":5,"productname":"Свеча зажигания","marka":"Denso",)"
              R"("shifr":"K20PR-U","bar":"4601234000048","qty":30,"lastpricein":240,"isanalog":false,)"
              R"("analogof":null,"note":null},{"idproduct":2,"productname":"Фильтр масляный","marka":"MANN-FILTER",)"
              R"("shifr":"W 712/95","bar":"4601234000024","qty":20,"lastpricein":380,"isanalog":false,)"
              R"("analogof":null,"note":null}],"total":4,"limit":100,"truncated":false})");
}

}  // namespace
}  // namespace vardok::test
