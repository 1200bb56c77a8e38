/*
 * Posts barcode scans to /api/v1/incoming/N/scan over HTTP and compares the outcome with fixed
 * texts: the reply, the arguments the database function received, table contents, log lines and
 * the number of look-ups a fake barcode service saw. The Scan fixture prepares this before a test
 * body runs: it starts a server, points the server's look-up setting at the fake, wraps the
 * database function in a recorder, scripts two replies and signs in. Requests then go out through
 * Scan3 or ScanInto. Scans add up within a test, so some case tables depend on their order: a
 * later mass or look-up count includes what earlier cases did.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "support/api_test_server.h"
#include "support/fake_ean_server.h"
#include "support/test_env.h"

namespace vardok::test {
namespace {

constexpr const char* kKnownToService = "4601234000994";  // in no product; the fake knows it
constexpr const char* kServiceMiss = "4601234000987";     // in no product; the fake answers 404

// Two matches, so the tests can tell which one is used: the expected caption and the created
// product both come from the first (MANN), while the second shows up only in matchCount. Only the
// first carries an OEM number, which ends up in the product's texxarakter.
constexpr const char* kTwoMatches = R"({"status":"ok","source":"catalogue","confidence":"medium","matches":[
    {"title":"Фильтр салона","brand":"MANN","articleNumber":"CU 2939","oem":[{"brand":"VAG","number":"1K0819644"}]},
    {"title":"Фильтр салона угольный","brand":"BOSCH","articleNumber":"1 987 432 397"}]})";

// Records every call of api_incoming_scan with its arguments as the database received them,
// then lets the real function do its work.
constexpr const char* kRecordScans = R"SQL(
CREATE TABLE scan_calls (n serial PRIMARY KEY, args text);
ALTER FUNCTION api_incoming_scan(integer, text, integer, double precision, double precision, text, integer,
                                 text, double precision, integer, integer) RENAME TO api_incoming_scan_real;
CREATE FUNCTION api_incoming_scan(
    p_iddoc integer, p_bar text, p_idproduct integer, p_mass double precision,
    p_pricein double precision, p_place text, p_condition integer, p_dateexp text,
    p_tax double precision, p_cur integer, p_person integer)
RETURNS TABLE (result text, idincoming integer, idproduct integer, linemass double precision,
               idpricein integer, pricein numeric, deleted boolean)
LANGUAGE plpgsql AS $$
BEGIN
    INSERT INTO scan_calls (args)
    VALUES (format('%L|%L|%L|%L|%L|%L|%L|%L|%L|%L|%L', p_iddoc, p_bar, p_idproduct, p_mass, p_pricein,
                   p_place, p_condition, p_dateexp, p_tax, p_cur, p_person));
    RETURN QUERY SELECT * FROM api_incoming_scan_real(p_iddoc, p_bar, p_idproduct, p_mass, p_pricein,
                                                      p_place, p_condition, p_dateexp, p_tax, p_cur, p_person);
END
$$;)SQL";

// Builds the whole error body for exact comparison. The message is pasted in without JSON
// escaping, so callers pass text that has no quotes or backslashes.
std::string Error(const std::string& code, const std::string& message) {
    return R"({"error":{"code":")" + code + R"(","message":")" + message + "\"}}";
}

// Owns the server, the fake service and one signed-in client for a test. A test that needs other
// settings calls Start again, which replaces the server, token and client but keeps the fake
// together with the requests it has counted.
class Scan : public ::testing::Test {
protected:
    void SetUp() override { Start(); }

    // Must return void because ASSERT_EQ leaves the function with a bare return. That return ends
    // Start only: when SetUp made the call, gtest then skips the test body, but a test that calls
    // Start itself carries on after the failure.
    void Start(const std::function<void(ServiceSettings&)>& adjust = {}) {
        VARDOK_REQUIRE_DB();
        // the fake lives on loopback; a proxy from the environment must not get in between
        for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "ALL_PROXY", "HTTPS_PROXY"})
            test::UnsetEnvironment(name);
        // On a second Start this stops the old server before the new one is built. The assignment
        // alone would construct the new server first, and both would exist at once.
        server_.reset();
        server_ = std::make_unique<ApiTestServer>(adjust);
        // Sends look-ups to the fake instead of a real service. This has to come before the first
        // scan of an unknown barcode; rows with a deldate are left as they are.
        server_->Sql("UPDATE tbl_settingsbase SET value = '" + ean_.BaseUrl() +
                     "' WHERE code = 'EAN_API_BASE_URL' AND deldate IS NULL");
        // The script has no IF NOT EXISTS and renames the real function, so it can run only once
        // per database. It must run before the first scan, or that call would go unrecorded.
        server_->Sql(kRecordScans);
        ean_.Script(kKnownToService, {200, kTwoMatches});
        ean_.Script(kServiceMiss, {404, ""});
        // The scans run as this user, which is why the recorded argument lists end in '2', the
        // person argument.
        token_ = server_->SignIn(kHashedLogin, kHashedPassword);
        ASSERT_EQ(token_.size(), 64u);
        client_ = server_->Connect();
    }

    // Document 3 is not held (TC_NOT_HELD), so its lines may be changed; the same request against
    // document 1 is refused with 409 in Refusals.
    HttpReply Scan3(const std::string& body, const std::string& key = {}) { return ScanInto(3, body, key); }

    HttpReply ScanInto(int document, const std::string& body, const std::string& key = {}) {
        Headers headers = Bearer(token_);
        // With an empty key the header is left out altogether rather than sent empty, so such a
        // request is an ordinary one without a stored reply.
        if (!key.empty()) headers.emplace_back("Idempotency-Key", key);
        return client_->Request("POST", "/api/v1/incoming/" + std::to_string(document) + "/scan", headers, body);
    }

    // The serial n gives the order of calls. The arguments were written with %L, which quotes
    // values and leaves NULL bare, so a missing value (NULL) can be told from an empty one ('').
    std::string LastCall() const { return server_->Sql("SELECT args FROM scan_calls ORDER BY n DESC LIMIT 1"); }
    // Counts only calls whose work was kept. The recorder inserts its row in the same transaction
    // as the scan, so a rollback removes the record along with everything else.
    std::string Calls() const { return server_->Sql("SELECT count(*) FROM scan_calls"); }
    std::string Products() const { return server_->Sql("SELECT count(*) FROM tbl_product"); }

    // Declared before the server on purpose or not, the order matters: members are destroyed in
    // reverse, so the client goes first, then the server, and the fake outlives both.
    FakeEanServer ean_;
    std::unique_ptr<ApiTestServer> server_;
    std::string token_;
    std::unique_ptr<HttpClient> client_;
};

// The cases share one document and barcode, so the masses accumulate. The first three add 1 each
// and answer 1, 2 and 3. The fourth names a place, price and condition of its own and starts again
// at 2.5; the fifth takes 1 away at the same place and condition, leaving 1.5.
TEST_F(Scan, BodyValuesReachTheDatabase) {
    struct Case {
        std::string body;
        std::string args;  // as the database function received them
        std::string mass;  // the "mass" of the answer
    };
    // What absent fields and explicit nulls both turn into: NULL arguments, leaving the defaults
    // to the database. Unreadable values differ: mass "x" arrives as '1', the other numbers as
    // '0', and idproduct as NULL, just as idproduct 0 does.
    const std::string nulls = "'3'|'4601234000079'|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|'2'";
    // clang-format off
    const Case cases[] = {
        {R"({"bar":"4601234000079"})", nulls, "1"},
        {R"({"bar":" 4601234000079 ","mass":null,"pricein":null,"place":null,"condition":null,)"
         R"("dateexpiration":null,"taxpercent":null,"idcurrency":null,"idproduct":null,"autocreate":null})",
         nulls, "2"},
        {R"({"bar":"4601234000079","mass":"x","pricein":"x","place":"","condition":"x","dateexpiration":"",)"
         R"("taxpercent":[],"idcurrency":"x","idproduct":"x"})",
         "'3'|'4601234000079'|NULL|'1'|'0'|''|'0'|''|'0'|'0'|'2'", "3"},
        {R"({"bar":"4601234000079","mass":"2,5","pricein":" 99.9 ","place":"B-1","condition":"7",)"
         R"("dateexpiration":"31.01.2027","taxpercent":10,"idcurrency":2,"idproduct":"8"})",
         "'3'|'4601234000079'|'8'|'2.5'|'99.9'|'B-1'|'7'|'31.01.2027'|'10'|'2'|'2'", "2.5"},
        {R"({"bar":"4601234000079","mass":-1,"place":"B-1","condition":7,"idproduct":0})",
         "'3'|'4601234000079'|NULL|'-1'|NULL|'B-1'|'7'|NULL|NULL|NULL|'2'", "1.5"},
    };
    // clang-format on
    for (const Case& c : cases) {
        const HttpReply reply = Scan3(c.body);
        EXPECT_EQ(reply.status, 200) << c.body << "\n" << reply.body;
        EXPECT_EQ(LastCall(), c.args) << c.body;
        // The neighbouring text pins the match to the scan's own mass, since in the document's
        // lines mass is followed by pricein. The trailing comma also keeps an expected 1 from
        // matching 1.5.
        EXPECT_NE(reply.body.find(",\"mass\":" + c.mass + ",\"deleted\":false,"), std::string::npos) << c.body << "\n"
                                                                                                     << reply.body;
    }
}

// A mass of 0 adds nothing, so the oil line stays at 2.5 and the sums can be checked by hand: 2 ×
// 2500 = 5000 for the pads, 2.5 × 890 = 2225 for the oil, 7225 for the document.
TEST_F(Scan, RecordsTheLineAndAnswersWithTheDocument) {
    const HttpReply reply = Scan3(R"({"bar":"4601234000055","mass":0})");  // the oil line already holds 2.5
    ASSERT_EQ(reply.status, 200);
    // the demo receipt is dated when the database was made
    const std::string dated = server_->Sql(
        "SELECT to_char(dateincoming, 'YYYY-MM-DD\"T\"HH24:MI:SS') || '|' || "
        "to_char(dateregistration, 'YYYY-MM-DD\"T\"HH24:MI:SS') FROM tbl_incomingmain WHERE idincomingmain = 3");
    // A timestamp such as 2027-01-31T10:20:30 takes 19 characters (10 + 1 + 8), so the separator
    // is at index 19 and the second timestamp starts at 20.
    const std::string incoming = dated.substr(0, 19), registered = dated.substr(20);
    EXPECT_EQ(
        reply.body,
        R"({"result":"ok","idincoming":13,"idproduct":6,"mass":2.5,"deleted":false,"document":{)"
        R"("idincomingmain":3,"name":"Приход с телефона","dnumber":"","description":null,"status":1,)"
        R"("statuscode":"TC_NOT_HELD","statusname":"Не проведён","idstock":1,"stockname":"Основной склад",)"
        R"("idkontragent":3,"partnername":"АО «Запчасть-Опт»","dateincoming":")" +
            incoming + R"(","dateregistration":")" + registered +
            R"(","amount":7225,"idcurrency":1,"tl_type":3,)"
            R"("operationcode":"TC_INCOMING","createidperson":1,"createperson":"Иванова Мария Петровна"},)"
            R"("lines":[{"idincoming":12,"idproduct":1,"productname":"Колодки тормозные передние","marka":"Brembo",)"
            R"("shifr":"P 85 020","bar":"4601234000017","mass":2,"pricein":2500,"taxpercent":20,"place":"A-01-1",)"
            R"("condition":6,"conditionname":"Новый","dateexpiration":null,"status":1,"idpricein":null,"linesum":5000},)"
            R"({"idincoming":13,"idproduct":6,"productname":"Масло моторное 5W-40","marka":"Castrol",)"
            R"("shifr":"EDGE 5W-40","bar":"4601234000055","mass":2.5,"pricein":890,"taxpercent":20,"place":null,)"
            R"("condition":6,"conditionname":"Новый","dateexpiration":null,"status":1,"idpricein":5,"linesum":2225}]})");
    EXPECT_NE(server_->LogText().find("INFO   скан 4601234000055 в приход 3: строка 13, количество 2.5\r\n"),
              std::string::npos);
}

TEST_F(Scan, RemovedLine) {
    // the pads line holds 2 at A-01-1; taking 2 away empties it and the database removes it
    const HttpReply reply = Scan3(R"({"bar":"4601234000017","mass":-2,"place":"A-01-1"})");
    ASSERT_EQ(reply.status, 200);
    EXPECT_TRUE(reply.body.starts_with(R"({"result":"ok","idincoming":12,"idproduct":1,"mass":0,"deleted":true,)"))
        << reply.body;
    // Removal is a mark, not a DELETE: the row is still there with its deldate set. PostgreSQL
    // prints a true boolean as t.
    EXPECT_EQ(server_->Sql("SELECT deldate IS NOT NULL FROM tbl_incoming WHERE idincoming = 12"), "t");
    EXPECT_NE(
        server_->LogText().find("INFO   скан 4601234000017 в приход 3: строка 12, количество 0, строка снята\r\n"),
        std::string::npos);
}

// A barcode shared by several products is answered with 200 and a list to choose from, without a
// document. The client repeats the scan with idproduct added, and that id must reach the database
// function as given.
TEST_F(Scan, AmbiguousBarcodeThenTheChosenProduct) {
    const HttpReply ambiguous = Scan3(R"({"bar":"4601234000048"})");
    EXPECT_EQ(ambiguous.status, 200);
    EXPECT_EQ(ambiguous.body, R"({"result":"ambiguous_bar","bar":"4601234000048","items":[)"
                              R"({"idproduct":4,"productname":"Свеча зажигания","marka":"NGK","shifr":"BKR6E"},)"
                              R"({"idproduct":5,"productname":"Свеча зажигания","marka":"Denso","shifr":"K20PR-U"}],)"
                              R"("message":"Штрих-код принадлежит нескольким товарам, выберите нужный"})");
    const HttpReply chosen = Scan3(R"({"bar":"4601234000048","idproduct":5})");
    EXPECT_EQ(chosen.status, 200);
    EXPECT_EQ(LastCall(), "'3'|'4601234000048'|'5'|NULL|NULL|NULL|NULL|NULL|NULL|NULL|'2'");
    EXPECT_NE(chosen.body.find(R"("idproduct":5,"mass":1,"deleted":false,"document":{)"), std::string::npos)
        << chosen.body;
}

// Without autocreate an unknown barcode is a normal 200 answer that says whether a product could
// be created; with autocreate a failed look-up becomes a 404. The string "0" counts as no
// autocreate.
TEST_F(Scan, UnknownBarcodes) {
    struct Case {
        std::string body;
        int status;
        std::string answer;
        std::size_t lookups;  // look-ups the fake has seen afterwards
    };
    // clang-format off
    const Case cases[] = {
        {R"({"bar":"4601234000994"})", 200,
         R"({"result":"product_not_found","bar":"4601234000994","canCreateFromEan":true,"ean":{"source":"catalogue",)"
         R"("matchCount":2,"needsReview":true,"first":{"title":"Фильтр салона","caption":"MANN CU 2939 — Фильтр салона",)"
         R"("brand":"MANN","article":"CU 2939"}}})",
         1},
        {R"({"bar":"4601234000987","autocreate":"0"})", 200,
         R"({"result":"product_not_found","bar":"4601234000987","canCreateFromEan":false,)"
         R"("lookupError":"The service replied 404"})",
         2},
        {R"({"bar":"12345","autocreate":false})", 200,  // too short to ask the service about
         R"({"result":"product_not_found","bar":"12345","canCreateFromEan":false,"lookupError":"Invalid barcode"})", 2},
        {R"({"bar":"4601234000987","autocreate":true})", 404,
         Error("not_found", "товар не заведён, и сервис его не знает: The service replied 404"), 3},
        // the product the user picked is gone meanwhile
        {R"({"bar":"4601234000109","idproduct":11})", 200,
         R"({"result":"product_not_found","bar":"4601234000109","canCreateFromEan":false,)"
         R"("lookupError":"The service replied 404"})",
         4},
    };
    // clang-format on
    for (const Case& c : cases) {
        const HttpReply reply = Scan3(c.body);
        EXPECT_EQ(reply.status, c.status) << c.body;
        EXPECT_EQ(reply.body, c.answer) << c.body;
        // The count runs across the cases: 1, 2, 2, 3, 4. It stays at 2 for "12345", which is
        // rejected before any request, and rises to 3 when 4601234000987 is asked about again, so
        // an earlier miss does not spare the second look-up.
        EXPECT_EQ(ean_.Requests().size(), c.lookups) << c.body;
    }
    EXPECT_EQ(Products(), "13");  // nothing was created
}

// Follows one request through the failed scan, the look-up, the new product and the scan that
// counts. The padded barcode must be stored trimmed, and "TRUE" as a string must work like the
// JSON true.
TEST_F(Scan, CreatesTheProductFromTheServiceAnswer) {
    const HttpReply reply = Scan3(R"({"bar":" 4601234000994 ","autocreate":"TRUE","mass":3})");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_TRUE(reply.body.starts_with(
        R"({"result":"ok","idincoming":14,"idproduct":14,"mass":3,"deleted":false,"productCreated":true,)"
        R"("createdFrom":"catalogue","document":{)"))
        << reply.body;
    // The fields come from the first of the two matches. The 13 products present at the start make
    // the new one 14, and the final 2 is the signed-in person.
    EXPECT_EQ(server_->Sql("SELECT productname, productnamefull, bar, marka, shifr, texxarakter, createidperson "
                           "FROM tbl_product WHERE idproduct = 14"),
              "Фильтр салона|MANN CU 2939 — Фильтр салона|4601234000994|MANN|CU 2939|OEM-номера:\r\nVAG 1K0819644|2");
    // the attempt without a product was rolled back with the transaction the look-up ended;
    // the one that counts scanned the new product
    EXPECT_EQ(server_->Sql("SELECT string_agg(split_part(args, '|', 3), ',' ORDER BY n) FROM scan_calls"), "'14'");
    EXPECT_EQ(ean_.Requests().size(), 1u);
    const std::string log = server_->LogText();
    const auto created = log.find("INFO   скан 4601234000994: товара не было, заведён 14 по ответу catalogue\r\n");
    const auto scanned = log.find("INFO   скан 4601234000994 в приход 3: строка 14, количество 3\r\n");
    ASSERT_NE(created, std::string::npos);
    ASSERT_NE(scanned, std::string::npos);
    EXPECT_LT(created, scanned);

    // the barcode is known now: the next scan adds to the same line without asking anyone
    const HttpReply again = Scan3(R"({"bar":"4601234000994","autocreate":true})");
    // Mass goes from 3 to 4 because a scan without mass adds 1. The document follows deleted
    // directly, which shows that productCreated and createdFrom are absent when nothing was
    // created.
    EXPECT_TRUE(
        again.body.starts_with(R"({"result":"ok","idincoming":14,"idproduct":14,"mass":4,"deleted":false,"document":)"))
        << again.body;
    EXPECT_EQ(ean_.Requests().size(), 1u);
}

// The order of checks shows in the first case: document 999 does not exist, yet a blank barcode
// gets 400, so the body is judged before the document is looked for. A document marked as deleted
// is answered exactly like one that never existed.
TEST_F(Scan, Refusals) {
    struct Case {
        int document;
        std::string body;
        int status;
        std::string answer;
    };
    // clang-format off
    const Case cases[] = {
        {999, R"({"bar":"  "})", 400, Error("bad_request", "нужен штрих-код (bar)")},
        {3, R"({"mass":1})", 400, Error("bad_request", "нужен штрих-код (bar)")},
        {3, "[1]", 400, Error("bad_request", "ожидался объект JSON")},
        {999, R"({"bar":"4601234000017"})", 404, Error("not_found", "документ прихода не найден")},
        {2, R"({"bar":"4601234000017"})", 404, Error("not_found", "документ прихода не найден")},  // deleted below
        // held: the database refuses, answered as the line correction answers it
        {1, R"({"bar":"4601234000017"})", 409,
         Error("conflict", "документ проведён: снимите проведение, потом правьте строки")},
    };
    // clang-format on
    server_->Sql("UPDATE tbl_incomingmain SET deldate = localtimestamp WHERE idincomingmain = 2");
    for (const Case& c : cases) {
        const HttpReply reply = ScanInto(c.document, c.body);
        EXPECT_EQ(reply.status, c.status) << c.document << " " << c.body;
        EXPECT_EQ(reply.body, c.answer) << c.document << " " << c.body;
    }
    EXPECT_EQ(server_->LogText().find("ОШИБКА"), std::string::npos) << server_->LogText();
}

// What the database refuses of the scanned values is the client's mistake: a fixed text, a
// warning in the log, and nothing recorded.
TEST_F(Scan, ClientMistakesTheDatabaseRefuses) {
    // Shared by a negative price, which the database function rejects with its own text, and by
    // values too large for a numeric column. The client sees the same answer for both; only the
    // log tells them apart.
    const std::string range = Error("bad_request", "число вне допустимого диапазона");
    const std::string noRecord = Error("bad_request", "ссылка на несуществующую запись");
    struct Case {
        std::string body;
        std::string answer;
        std::string logged;  // the database's message in the WARN line
    };
    // clang-format off
    const Case cases[] = {
        {R"({"bar":"4601234000017","dateexpiration":"вчера"})", Error("bad_request", "дата или время не распознаны"),
         "Неверная дата: \"вчера\" (ожидается ГГГГ-ММ-ДД или ДД.ММ.ГГГГ) [22007]"},
        {R"({"bar":"4601234000017","pricein":-1})", range, "Цена не может быть отрицательной: -1 [22003]"},
        {R"({"bar":"4601234000017","taxpercent":"1e300"})", range, "numeric field overflow ("},
        {R"({"bar":"4601234000017","mass":"1e300"})", range, "numeric field overflow ("},
        {R"({"bar":"4601234000017","condition":999})", noRecord, "Нет такого состояния товара: 999 [23503]"},
        // the table's own reference: the database's text names the constraint, the answer does not
        {R"({"bar":"4601234000017","idcurrency":999})", noRecord,
         "insert or update on table \"tbl_incoming\" violates foreign key constraint"},
        {R"({"bar":"4601234000017","place":")" + std::string(101, 'x') + "\"}",
         Error("bad_request", "недопустимое значение"), "value too long for type character varying(100) [22001]"},
    };
    // clang-format on
    const std::string lines = server_->Sql("SELECT count(*) FROM tbl_incoming");
    for (const Case& c : cases) {
        const HttpReply reply = Scan3(c.body);
        EXPECT_EQ(reply.status, 400) << c.body;
        EXPECT_EQ(reply.body, c.answer) << c.body;
        // The expected text may be just the beginning of the database's message, as with "numeric
        // field overflow (", so the search is for a part of the log and not for a full line.
        const std::string logLine = "WARN   POST /api/v1/incoming/3/scan: " + c.logged;
        EXPECT_NE(server_->LogText().find(logLine), std::string::npos) << logLine << "\n" << server_->LogText();
    }
    // Equal counts before and after show that no refused scan left a line behind.
    EXPECT_EQ(server_->Sql("SELECT count(*) FROM tbl_incoming"), lines);
    EXPECT_EQ(server_->LogText().find("ОШИБКА"), std::string::npos);
    EXPECT_EQ(server_->LogText().find("INFO   скан"), std::string::npos);
}

// With a pool of one, a request that kept its connection during the look-up and then needed
// another would find none free. Both outcomes of a look-up are tried, a product created and a
// miss, each under its own key.
TEST_F(Scan, OneConnectionServesTheLookups) {
    Start([](ServiceSettings& s) { s.pool = 1; });
    const HttpReply created = Scan3(R"({"bar":"4601234000994","autocreate":true})", "scan-key-1");
    EXPECT_EQ(created.status, 200) << created.body;
    EXPECT_NE(created.body.find(R"("productCreated":true,"createdFrom":"catalogue")"), std::string::npos);
    const HttpReply notFound = Scan3(R"({"bar":"4601234000987"})", "scan-key-2");
    EXPECT_EQ(notFound.status, 200);
    EXPECT_NE(notFound.body.find(R"("lookupError":"The service replied 404")"), std::string::npos);
    EXPECT_EQ(ean_.Requests().size(), 2u);

    // a retry of the same key is answered from the stored reply
    const HttpReply replay = Scan3(R"({"bar":"4601234000994","autocreate":true})", "scan-key-1");
    EXPECT_EQ(replay.status, 200);
    // The stored reply must match byte for byte, productCreated included, although the product
    // already exists by now and a fresh scan would answer differently.
    EXPECT_EQ(replay.body, created.body);
    EXPECT_EQ(ean_.Requests().size(), 2u);
    // the attempts that found nothing were rolled back with the transactions the look-ups ended
    EXPECT_EQ(Calls(), "1");
    EXPECT_EQ(server_->LogText().find("ОШИБКА"), std::string::npos);
}

}  // namespace
}  // namespace vardok::test
