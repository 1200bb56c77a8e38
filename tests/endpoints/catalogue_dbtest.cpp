/*
 * Reads the car catalogue and the reference bundle over HTTP and compares the JSON with the seeded
 * rows, character for character, so key order and list order count too. Each test first checks the
 * data as seeded, then changes rows through SQL and asks again, which shows that the answers
 * follow the database. The SQL steps build on each other, so a new check belongs before the change
 * that would disturb it.
 */
#include <gtest/gtest.h>

#include "support/api_session.h"
#include "support/test_env.h"

namespace vardok::test {
namespace {

// The path runs from make to model to modification, each list needing the id of the level above. A
// missing, zero, negative or non-numeric id gets one and the same 400, while a well-formed id with
// nothing to list gets 200 and an empty array. LADA before Kia shows that sort order goes ahead of
// the name. IDMAKE=%205%20 shows that the parameter's name ignores case and blanks around its
// value are dropped.
TEST(Catalogue, MakesModelsModifications) {
    VARDOK_REQUIRE_DB();
    ApiSession s;
    const std::string noMake = ErrorBody("bad_request", "нужен idmake — марка машины");
    const std::string noModel = ErrorBody("bad_request", "нужен idmodel — модель машины");
    struct Case {
        const char* target;
        int status;
        // Left empty where just the status matters, as for the path with other capitals and an
        // extra segment.
        std::string body;
    };
    // clang-format off
    const Case cases[] = {
        // Equal sort order: by name; the deleted make is left out.
        {"/api/v1/cars/makes", 200,
         R"({"items":[{"idvehiclemake":1,"name":"LADA"},{"idvehiclemake":4,"name":"Kia"},)"
         R"({"idvehiclemake":2,"name":"Toyota"},{"idvehiclemake":3,"name":"Volkswagen"}]})"},
        {"/api/v1/cars/models?idmake=1", 200,
         R"({"items":[{"idvehiclemodel":2,"name":"Granta","yearsraw":"2011-н.в."},)"
         R"({"idvehiclemodel":1,"name":"Vesta","yearsraw":"2015-н.в."}]})"},
        {"/api/v1/cars/models?IDMAKE=%205%20", 200, R"({"items":[]})"},  // deleted make's model not listed
        {"/api/v1/cars/models", 400, noMake},
        {"/api/v1/cars/models?idmake=0", 400, noMake},
        {"/api/v1/cars/models?idmake=abc", 400, noMake},
        {"/api/v1/cars/modifications?idmodel=1", 200,
         R"~({"items":[{"idvehiclemodification":1,"name":"1.6 MT (106 л.с.)","yearsraw":"2015-н.в.","powerhp":106,)~"
         R"~("powerkw":78,"capacitycc":1596,"enginecode":"ВАЗ-21129","fueltype":"бензин","bodytype":"седан"},)~"
         R"~({"idvehiclemodification":2,"name":"1.8 AMT (122 л.с.)","yearsraw":"2015-2022","powerhp":122,)~"
         R"~("powerkw":90,"capacitycc":1774,"enginecode":"ВАЗ-21179","fueltype":"бензин","bodytype":"седан"}]})~"},
        {"/api/v1/cars/modifications?idmodel=7", 200, R"({"items":[]})"},
        {"/api/v1/cars/modifications", 400, noModel},
        {"/api/v1/cars/modifications?idmodel=-1", 400, noModel},
        {"/api/v1/Cars/Makes/extra", 200, ""},
        {"/api/v1/cars", 404, ErrorBody("not_found", "нет такой точки: GET /api/v1/cars")},
    };
    // clang-format on
    for (const auto& c : cases) {
        const HttpReply reply = s.Call("GET", c.target);
        EXPECT_EQ(reply.status, c.status) << c.target;
        // Without this test an empty expectation would be compared with a real body and fail.
        if (!c.body.empty()) {
            EXPECT_EQ(reply.body, c.body) << c.target;
        }
    }
    // Kalina was left out only for being deleted.
    s.server.Sql("UPDATE tbl_vehicle_model SET deldate = NULL WHERE idvehiclemodel = 7");
    // Granta and Vesta were listed before; the restored model makes three. The quoted key with its
    // colon occurs once per item, so counting it counts models.
    EXPECT_EQ(CountOf(s.Call("GET", "/api/v1/cars/models?idmake=1").body, "\"idvehiclemodel\":"), 3);
}

// Three states in turn: the seeded rows, more partners than the answer takes, and nothing left to
// offer. The last one empties the tables' live rows, so it has to stay at the end.
TEST(Catalogue, ReferenceBundle) {
    VARDOK_REQUIRE_DB();
    ApiSession s;
    // Retired and deleted values, the deleted stock, currency and partner are not offered.
    EXPECT_EQ(
        s.Call("GET", "/api/v1/reference").body,
        R"({"stocks":[{"idstock":1,"name":"Основной склад"},{"idstock":2,"name":"Склад запчастей «Южный»"}],)"
        R"("currencies":[{"idcurrency":1,"name":"Российский рубль","charcode":"RUB","sign":"₽"},)"
        R"({"idcurrency":2,"name":"Доллар США","charcode":"USD","sign":"$"},)"
        R"({"idcurrency":3,"name":"Евро","charcode":"EUR","sign":"€"}],)"
        R"("statuses":[{"idtypelist":1,"codevalue":"TC_NOT_HELD","name":"Не проведён"},)"
        R"({"idtypelist":2,"codevalue":"TC_HELD","name":"Проведён"}],)"
        R"("operations":[{"idtypelist":3,"codevalue":"TC_INCOMING","name":"Приход от поставщика"},)"
        R"({"idtypelist":4,"codevalue":"TC_RETURN","name":"Возврат от покупателя"},)"
        R"({"idtypelist":5,"codevalue":"TC_SURPLUS","name":"Оприходование излишков"}],)"
        R"("conditions":[{"idtypelist":6,"codevalue":"TC_NEW","name":"Новый"},)"
        R"({"idtypelist":7,"codevalue":"TC_USED","name":"Б/у"},)"
        R"({"idtypelist":8,"codevalue":"TC_DAMAGED","name":"Повреждена упаковка"}],)"
        R"("partners":[{"idkontragent":3,"name":"АО «Запчасть-Опт»"},{"idkontragent":2,"name":"ИП Смирнов А. В."},)"
        R"({"idkontragent":1,"name":"ООО «АвтоДеталь»"}],)"
        R"("defaults":{"place":null,"condition":6,"status":1,"mass":1,"expirationdays":0,"idcurrency":1,)"
        R"("deletezeroincoming":true}})");

    // 600 more partners: the first 500 by name.
    s.server.Sql(
        "INSERT INTO tbl_kontragent (org_s) SELECT 'Партнёр ' || lpad(n::text, 3, '0') "
        "FROM generate_series(1, 600) n");
    // The three partners above and the 600 new ones make 603 candidates, 103 over the limit.
    const std::string capped = s.Call("GET", "/api/v1/reference").body;
    EXPECT_EQ(CountOf(capped, "{\"idkontragent\":"), 500);
    // OFFSET 499 skips 499 names and yields the 500th. The database is asked for it so that its
    // own collation decides the order; as the three seeded names sort ahead of the new ones, it is
    // number 497 of those.
    const std::string expectedLast =
        s.server.Sql("SELECT org_s FROM tbl_kontragent WHERE deldate IS NULL ORDER BY org_s LIMIT 1 OFFSET 499");
    // The closing bracket and the "defaults" key in the pattern prove that this name ends the
    // list, not merely that it occurs somewhere.
    EXPECT_NE(capped.find("\"name\":\"" + expectedLast + "\"}],\"defaults\":"), std::string::npos);

    // Empty lists are empty arrays; without a row of defaults every default is null.
    s.server.Sql(
        "UPDATE tbl_stock SET deldate = localtimestamp; UPDATE tbl_currency SET deldate = localtimestamp;"
        "UPDATE tbl_typelist SET retired = true; UPDATE tbl_kontragent SET deldate = localtimestamp;"
        "CREATE OR REPLACE FUNCTION api_scan_defaults() RETURNS TABLE (place text, condition integer, "
        "status integer, mass double precision, expirationdays integer, idcurrency integer, "
        "deletezeroincoming boolean) LANGUAGE sql AS 'SELECT NULL::text, 1, 1, 1.0::float8, 0, 1, true "
        "WHERE false'");
    // Statuses, operations and conditions disappear through the retired flag alone, the other
    // lists through deldate. The replaced function keeps its columns but returns no row, so its
    // literals never reach the answer. Every key must still be present, with an empty array or
    // null as its value.
    EXPECT_EQ(s.Call("GET", "/api/v1/reference").body,
              R"({"stocks":[],"currencies":[],"statuses":[],"operations":[],"conditions":[],"partners":[],)"
              R"("defaults":{"place":null,"condition":null,"status":null,"mass":null,"expirationdays":null,)"
              R"("idcurrency":null,"deletezeroincoming":null}})");
}

}  // namespace
}  // namespace vardok::test
