/*
 * Sends requests to the goods-receipt endpoints of a server on the demo database and checks
 * status, answer text, stored rows and log together. A test opens its own ApiSession, prepares
 * rows by direct SQL, sends requests through Call and reads the tables back through the same
 * session's server. The demo data holds three documents, so new ones start at 4 and the expected
 * ids are written out as numbers. The cases of a table share one database, so in several tests
 * later cases and checks rely on what earlier ones stored.
 */
#include <gtest/gtest.h>

#include "support/api_session.h"
#include "support/test_env.h"

namespace vardok::test {
namespace {

// The open demo receipt 3 gets a fixed twin (document 4) so that answers can be compared whole.
constexpr const char* kFixedDocumentSql =
    "SELECT api_incoming_create('Приход тест', 'описание', 'Т-1', 1, 0, 2, 3, '2026-03-01 09:15:00',"
    " '2026-03-01 10:00:00', 0, 16777215, 2, '2026-03-01', 5, 0, 2);"
    "SELECT api_incoming_scan(4, '4601234000055', NULL, 2.5, 100.5, 'C-01', NULL, '2027-01-31', 20, NULL, 2);"
    "SELECT api_incoming_scan(4, '', 13, 3, 0, NULL, 7, NULL, NULL, NULL, 2);";

TEST(Incoming, Refusals) {
    VARDOK_REQUIRE_DB();
    ApiSession s;
    // Document 1 is held, so its lowest live line serves for the two refusals with 409.
    const std::string heldLine =
        s.server.Sql("SELECT min(idincoming) FROM tbl_incoming WHERE idincomingmain = 1 AND deldate IS NULL");
    // Marks the lowest line of document 3 as deleted and takes its id from the same statement. The
    // row stays in the table, so the cases built on it show that a line with deldate set gets the
    // same 404 as the unknown id 9999.
    const std::string goneLine = s.server.Sql(
        "UPDATE tbl_incoming SET deldate = localtimestamp WHERE idincoming = (SELECT min(idincoming) FROM "
        "tbl_incoming WHERE idincomingmain = 3) RETURNING idincoming");
    const std::string noStock = ErrorBody("bad_request", "нужен склад (idstock)");
    const std::string noLine = ErrorBody("bad_request", "нужен номер строки");
    const std::string lineGone = ErrorBody("not_found", "строка не найдена или уже удалена");
    // Given when the code is absent or blank. A code with blanks around it is trimmed first: "
    // tc_held " is reported back as tc_held, and it is refused because the match is
    // case-sensitive.
    const std::string noCode = ErrorBody("bad_request", "нужен код статуса (code), например TC_HELD");
    // The target is a std::string because some paths are built from ids read at run time. The
    // answer is the full body, so a changed wording or key order fails the case.
    struct Case {
        const char* method;
        std::string target;
        std::string body;
        int status;
        std::string answer;
    };
    // clang-format off
    const Case cases[] = {
        {"POST", "/api/v1/incoming", "", 400, noStock},
        {"POST", "/api/v1/incoming", R"({"idstock":"abc"})", 400, noStock},
        {"POST", "/api/v1/incoming", R"({"idstock":0})", 400, noStock},
        {"POST", "/api/v1/incoming", "[1]", 400, ErrorBody("bad_request", "ожидался объект JSON")},
        {"POST", "/api/v1/incoming", R"({"idstock":1,"operationcode":"TC_NOPE"})", 409,
         ErrorBody("conflict", "в справочнике TL_STOCK_OPERATION нет значения TC_NOPE")},
        {"POST", "/api/v1/incoming", R"({"idstock":1,"operationcode":"TC_TRANSFER"})", 409,  // deleted value
         ErrorBody("conflict", "в справочнике TL_STOCK_OPERATION нет значения TC_TRANSFER")},
        {"GET", "/api/v1/incoming/999", "", 404, ErrorBody("not_found", "документ прихода не найден")},
        {"POST", "/api/v1/incoming/3/status", "{}", 400, noCode},
        {"POST", "/api/v1/incoming/3/status", R"({"code":"   "})", 400, noCode},
        {"POST", "/api/v1/incoming/3/status", R"({"code":" tc_held "})", 409,
         ErrorBody("conflict", "в справочнике TL_STATUS_GOODS нет значения tc_held")},
        {"PATCH", "/api/v1/incoming/lines/abc", "{}", 400, noLine},
        {"PATCH", "/api/v1/incoming/lines/0", "{}", 400, noLine},
        {"DELETE", "/api/v1/incoming/lines/-1", "", 400, noLine},
        {"PATCH", "/api/v1/incoming/lines/9999", "{}", 404, lineGone},
        {"PATCH", "/api/v1/incoming/lines/" + goneLine, "{}", 404, lineGone},
        {"DELETE", "/api/v1/incoming/lines/" + goneLine, "", 404, lineGone},
        {"PATCH", "/api/v1/incoming/lines/" + heldLine, R"({"mass":5})", 409,
         ErrorBody("conflict", "документ проведён: снимите проведение, потом правьте строки")},
        // The removal of a held document's line is refused with the correction's own text.
        {"DELETE", "/api/v1/incoming/lines/" + heldLine, "", 409,
         ErrorBody("conflict", "документ проведён: снимите проведение, потом правьте строки")},
    };
    // clang-format on
    for (const auto& c : cases) {
        const HttpReply reply = s.Call(c.method, c.target, c.body);
        EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target << " " << c.body;
        EXPECT_EQ(reply.body, c.answer) << c.method << " " << c.target << " " << c.body;
    }
    // Still the three demo documents: no refused POST left a row behind.
    EXPECT_EQ(s.server.Sql("SELECT count(*) FROM tbl_incomingmain"), "3");
    EXPECT_EQ(s.server.Sql("SELECT mass FROM tbl_incoming WHERE idincoming = " + heldLine), "8.000");
    EXPECT_EQ(s.server.Sql("SELECT deldate IS NULL FROM tbl_incoming WHERE idincoming = " + heldLine), "t");
    EXPECT_EQ(s.server.LogText().find("ОШИБКА"), std::string::npos) << s.server.LogText();
}

// Values only the database can judge: what it refuses is answered as the client's mistake with
// a fixed text (never the database's own, which names tables and constraints) and logged as a
// warning.
TEST(Incoming, ClientMistakesTheDatabaseRefuses) {
    VARDOK_REQUIRE_DB();
    ApiSession s;
    // Document 3 is open, so a PATCH on its line is not stopped by the held-document conflict and
    // the value itself reaches the database.
    const std::string line =
        s.server.Sql("SELECT min(idincoming) FROM tbl_incoming WHERE idincomingmain = 3 AND deldate IS NULL");
    const std::string lines = "/api/v1/incoming/lines/" + line;
    // The cases tie the database's error codes to the fixed texts: 22007 and 22008 give the date
    // text, 22003 the range text, 23503 the missing-record text, and 22001 (a string too long for
    // its column) the general one.
    const std::string dateWord = ErrorBody("bad_request", "дата или время не распознаны");
    const std::string range = ErrorBody("bad_request", "число вне допустимого диапазона");
    const std::string noRecord = ErrorBody("bad_request", "ссылка на несуществующую запись");
    struct Case {
        const char* method;
        std::string target;
        std::string body;
        int status;
        std::string answer;
        const char* level;   // of the log line naming the database's message
        // Searched for as part of a line, so it may stop early, as in the overflow case, where
        // what follows the bracket is left open.
        std::string logged;  // the database's message as logged
    };
    // clang-format off
    const Case cases[] = {
        {"POST", "/api/v1/incoming", R"({"idstock":999})", 400, noRecord, "WARN ", "Склад 999 не найден [23503]"},
        {"POST", "/api/v1/incoming", R"({"idstock":1,"idkontragent":999})", 400, noRecord, "WARN ",
         "Контрагент 999 не найден [23503]"},
        {"POST", "/api/v1/incoming", R"({"idstock":1,"idcurrency":999})", 400, noRecord, "WARN ",
         "Валюта 999 не найдена [23503]"},
        {"POST", "/api/v1/incoming", R"({"idstock":1,"dateincoming":"вчера"})", 400, dateWord, "WARN ",
         "invalid input syntax for type timestamp: \"вчера\" [22007]"},
        {"POST", "/api/v1/incoming", R"({"idstock":1,"dateincoming":"2026-02-30"})", 400, dateWord, "WARN ",
         "date/time field value out of range: \"2026-02-30\" [22008]"},
        {"POST", "/api/v1/incoming", R"({"idstock":1,"dnumber":")" + std::string(51, '7') + "\"}", 400,
         ErrorBody("bad_request", "недопустимое значение"), "WARN ", "value too long for type character varying(50) [22001]"},
        {"GET", "/api/v1/incoming?days=2147483647", "", 400, dateWord, "WARN ", "timestamp out of range [22008]"},
        {"PATCH", lines, R"({"dateexpiration":"вчера"})", 400, dateWord, "WARN ",
         "Неверная дата: \"вчера\" (ожидается ГГГГ-ММ-ДД или ДД.ММ.ГГГГ) [22007]"},
        {"PATCH", lines, R"({"dateexpiration":"31.02.2027"})", 400, dateWord, "WARN ",
         "Неверная дата: \"31.02.2027\" [22007]"},
        {"PATCH", lines, R"({"pricein":-5})", 400, range, "WARN ", "Цена не может быть отрицательной: -5 [22003]"},
        {"PATCH", lines, R"({"taxpercent":"1e300"})", 400, range, "WARN ", "numeric field overflow ("},
        {"PATCH", lines, R"({"condition":999})", 400, noRecord, "WARN ", "Нет такого состояния товара: 999 [23503]"},
    };
    // clang-format on
    const std::string documents = s.server.Sql("SELECT count(*) FROM tbl_incomingmain");
    // Read before the loop and compared with the same query afterwards, so the demo values need
    // not be known here. concat_ws skips a NULL, yet a NULL turned into a value would still add a
    // piece and show.
    const std::string stored = s.server.Sql(
        "SELECT concat_ws('|', pricein, taxpercent, condition) FROM tbl_incoming WHERE idincoming = " + line);
    for (const auto& c : cases) {
        const HttpReply reply = s.Call(c.method, c.target, c.body);
        EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target << " " << c.body;
        EXPECT_EQ(reply.body, c.answer) << c.method << " " << c.target << " " << c.body;
        // The log names the path without its query: /api/v1/incoming?days=2147483647 is logged as
        // /api/v1/incoming. Without a '?', find gives npos and substr keeps the whole target.
        const std::string path = c.target.substr(0, c.target.find('?'));
        const std::string logLine = std::string(c.level) + "  " + c.method + " " + path + ": " + c.logged;
        // The log grows through the loop, so a count of exactly 1 also means that no earlier case
        // wrote the same line. A new case therefore needs a message of its own for its method and
        // path.
        EXPECT_EQ(CountOf(s.server.LogText(), logLine), 1) << logLine << "\n" << s.server.LogText();
    }
    EXPECT_EQ(CountOf(s.server.LogText(), "ОШИБКА"), 0);
    EXPECT_EQ(s.server.Sql("SELECT count(*) FROM tbl_incomingmain"), documents);
    EXPECT_EQ(s.server.Sql(
                  "SELECT concat_ws('|', pricein, taxpercent, condition) FROM tbl_incoming WHERE idincoming = " + line),
              stored);
}

TEST(Incoming, ReadAnswerText) {
    VARDOK_REQUIRE_DB();
    ApiSession s;
    // The statements run in order: both scans name document 4, so it has to be created first, and
    // no other document may be created in the session before it.
    s.server.Sql(kFixedDocumentSql);
    const HttpReply reply = s.Call("GET", "/api/v1/incoming/4");
    EXPECT_EQ(reply.status, 200);
    // The first line is 2.5 × 100.5 = 251.25 and the second 3 × 0 = 0, which makes the amount
    // 251.25. Some values passed as NULL come back filled in: condition 6 on the first line,
    // taxpercent 20 on the second. The empty barcode of the second scan comes back as null.
    EXPECT_EQ(
        reply.body,
        R"({"document":{"idincomingmain":4,"name":"Приход тест","dnumber":"Т-1","description":"описание",)"
        R"("status":1,"statuscode":"TC_NOT_HELD","statusname":"Не проведён","idstock":2,)"
        R"("stockname":"Склад запчастей «Южный»","idkontragent":3,"partnername":"АО «Запчасть-Опт»",)"
        R"("dateincoming":"2026-03-01T10:00:00","dateregistration":"2026-03-01T09:15:00","amount":251.25,)"
        R"("idcurrency":2,"tl_type":5,"operationcode":"TC_SURPLUS","createidperson":2,)"
        R"("createperson":"Петров Олег Игоревич"},"lines":[)"
        R"({"idincoming":14,"idproduct":6,"productname":"Масло моторное 5W-40","marka":"Castrol",)"
        R"("shifr":"EDGE 5W-40","bar":"4601234000055","mass":2.5,"pricein":100.5,"taxpercent":20,)"
        R"("place":"C-01","condition":6,"conditionname":"Новый","dateexpiration":"2027-01-31",)"
        R"("status":1,"idpricein":null,"linesum":251.25},)"
        R"({"idincoming":15,"idproduct":13,"productname":"Хомут червячный 16-25 мм","marka":"Norma",)"
        R"("shifr":"TORRO 16-25","bar":null,"mass":3,"pricein":0,"taxpercent":20,"place":null,)"
        R"("condition":7,"conditionname":"Б/у","dateexpiration":null,"status":1,"idpricein":null,"linesum":0}]})");
    // A deleted document is not there.
    s.server.Sql("UPDATE tbl_incomingmain SET deldate = localtimestamp WHERE idincomingmain = 4");
    EXPECT_EQ(s.Call("GET", "/api/v1/incoming/4").status, 404);
}

TEST(Incoming, Create) {
    VARDOK_REQUIRE_DB();
    ApiSession s;
    struct Case {
        // The second case shows how leniently keys are read: "2" counts as stock 2, a null name
        // and an empty date act as if absent, and the unreadable currency "x" falls back to 1. The
        // third shows that an empty name, unlike null, is kept as given.
        std::string body;
        std::string stored;  // name|description|dnumber|idkontragent or -|idcurrency|operation|dated now
    };
    // clang-format off
    const Case cases[] = {
        {R"({"idstock":1})", "Приход с телефона|||-|1|TC_INCOMING|t"},
        {R"({"idstock":"2","name":null,"dateincoming":"","idcurrency":"x"})", "Приход с телефона|||-|1|TC_INCOMING|t"},
        {R"({"idstock":1,"name":"","description":"из машины","dnumber":"Н-5","idkontragent":2,)"
         R"("idcurrency":3,"operationcode":"TC_RETURN","dateincoming":"2026-02-03 04:05:06"})",
         "|из машины|Н-5|2|3|TC_RETURN|f"},
    };
    // clang-format on
    int expectedId = 4;
    for (const auto& c : cases) {
        const HttpReply reply = s.Call("POST", "/api/v1/incoming", c.body);
        // Ids are handed out one by one, so the three cases make documents 4, 5 and 6, and the
        // checks after the loop use these numbers.
        const std::string id = std::to_string(expectedId++);
        EXPECT_EQ(reply.status, 201) << c.body;
        // rfind from position 0 can match only at the very start, which makes it a prefix test.
        // The comma after the id keeps 4 from matching 40.
        EXPECT_EQ(reply.body.rfind(R"({"document":{"idincomingmain":)" + id + ",", 0), 0u) << reply.body;
        EXPECT_EQ(reply.body.substr(reply.body.size() - 13), R"(},"lines":[]})") << reply.body;
        // concat_ws leaves out NULLs, which would shift the later pieces, so idkontragent is
        // coalesced to '-'. The empty pieces in the expected text thus mean that description and
        // dnumber are stored as empty strings. The last piece is t when the date lies within 60
        // seconds of the database's clock.
        EXPECT_EQ(
            s.server.Sql(
                "SELECT concat_ws('|', name, description, dnumber, COALESCE(idkontragent::text, '-'), idcurrency, "
                "(SELECT codevalue FROM tbl_typelist WHERE idtypelist = tl_type), "
                "abs(extract(epoch FROM dateincoming - localtimestamp)) < 60) "
                "FROM tbl_incomingmain WHERE idincomingmain = " +
                id),
            c.stored)
            << c.body;
        EXPECT_NE(s.server.LogText().find("INFO   создан приход " + id + ", склад "), std::string::npos) << id;
    }
    EXPECT_NE(s.server.LogText().find("создан приход 5, склад 2, пользователь 2\r\n"), std::string::npos);
    EXPECT_EQ(s.server.Sql("SELECT dateincoming FROM tbl_incomingmain WHERE idincomingmain = 6"),
              "2026-02-03 04:05:06");
    // The default currency is the database's choice.
    s.server.Sql("UPDATE tbl_settingsbase SET value = 'EUR' WHERE code = 'DEFAULT_CURRENCY'");
    // The setting was changed while the server runs, and the next creation already follows it:
    // currency 3 where the first cases got 1.
    EXPECT_EQ(s.Call("POST", "/api/v1/incoming", R"({"idstock":1})").status, 201);
    EXPECT_EQ(s.server.Sql("SELECT idcurrency FROM tbl_incomingmain WHERE idincomingmain = 7"), "3");
}

// The counts rest on 64 documents: three from the demo data, 60 made here as 4 to 63, and the
// future one as 64.
TEST(Incoming, ListLimitsAndDays) {
    VARDOK_REQUIRE_DB();
    ApiSession s;
    // 60 more documents over the last 20 days, one held in the future to lead the list.
    s.server.Sql(
        "SELECT api_incoming_create('пакет', NULL, 'П-' || n, 1, 0, 1, 0, NULL, localtimestamp - n * interval '8 "
        "hours', "
        "0, 16777215, 1, current_date, 3, 0, 1) FROM generate_series(1, 60) n;"
        "SELECT api_incoming_create('будущий', NULL, 'Б-1', 2, 0, 2, 1, NULL, '2099-05-06 07:08:09', 0, 16777215, 1, "
        "current_date, 3, 0, 1);");
    struct Case {
        const char* query;
        // An absent, zero, negative, unreadable or too large limit (500) comes down to 50, while
        // 200 is accepted and returns all 64. Parameter names ignore case, as LIMIT=1 shows.
        // days=0 is a real window and leaves one item, but days=x is dropped as if absent.
        int items;
    };
    // clang-format off
    const Case cases[] = {
        {"", 50},         {"?limit=0", 50},  {"?limit=-5", 50},      {"?limit=500", 50}, {"?limit=abc", 50},
        {"?limit=200", 64}, {"?LIMIT=1", 1},   {"?limit=200&days=7", 23}, {"?days=0", 1}, {"?days=x&limit=200", 64},
    };
    // clang-format on
    for (const auto& c : cases) {
        const HttpReply reply = s.Call("GET", std::string("/api/v1/incoming") + c.query);
        EXPECT_EQ(reply.status, 200) << c.query;
        EXPECT_EQ(CountOf(reply.body, "\"idincomingmain\":"), c.items) << c.query;
    }
    // In the list, lines is a count, not the array that the single-document answer has.
    EXPECT_EQ(s.Call("GET", "/api/v1/incoming?limit=1").body,
              R"({"items":[{"idincomingmain":64,"name":"будущий","dnumber":"Б-1","dateincoming":"2099-05-06T07:08:09",)"
              R"("amount":0,"status":2,"statuscode":"TC_HELD","statusname":"Проведён","idstock":2,)"
              R"("stockname":"Склад запчастей «Южный»","partnername":"ООО «АвтоДеталь»","lines":0}]})");
    s.server.Sql("UPDATE tbl_incomingmain SET deldate = localtimestamp WHERE idincomingmain = 64");
    EXPECT_EQ(CountOf(s.Call("GET", "/api/v1/incoming?limit=200").body, "\"idincomingmain\":"), 63);
}

// Takes document 3 from open to held, back to open and finally to deleted. The steps build on one
// another and cannot be reordered.
TEST(Incoming, StatusChange) {
    VARDOK_REQUIRE_DB();
    ApiSession s;
    const HttpReply held = s.Call("POST", "/api/v1/incoming/3/status", R"({"code":"  TC_HELD "})");
    EXPECT_EQ(held.status, 200);
    EXPECT_EQ(held.body.rfind(R"({"result":"ok","document":{"idincomingmain":3,)", 0), 0u) << held.body;
    EXPECT_NE(held.body.find(R"("statuscode":"TC_HELD")"), std::string::npos) << held.body;
    EXPECT_NE(held.body.find(R"(,"lines":[{"idincoming":)"), std::string::npos) << held.body;
    EXPECT_NE(s.server.LogText().find("INFO   приход 3: статус -> TC_HELD, пользователь 2\r\n"), std::string::npos);
    // Both PATCH calls below send the same body to this one line, so the change from 409 to 200
    // comes from the document's status alone.
    const std::string line =
        s.server.Sql("SELECT min(idincoming) FROM tbl_incoming WHERE idincomingmain = 3 AND deldate IS NULL");
    EXPECT_EQ(s.Call("PATCH", "/api/v1/incoming/lines/" + line, R"({"mass":1})").status, 409);
    EXPECT_EQ(s.Call("POST", "/api/v1/incoming/3/status", R"({"code":"TC_NOT_HELD"})").status, 200);
    EXPECT_EQ(s.Call("PATCH", "/api/v1/incoming/lines/" + line, R"({"mass":1})").status, 200);
    // A document that is not there, or deleted, is the client's mistake, found before the CRM's
    // function is asked (which would fail with an error of its own).
    const std::string notFound = ErrorBody("not_found", "документ прихода не найден");
    EXPECT_EQ(s.Call("POST", "/api/v1/incoming/999/status", R"({"code":"TC_HELD"})").body, notFound);
    s.server.Sql("UPDATE tbl_incomingmain SET deldate = localtimestamp WHERE idincomingmain = 3");
    const HttpReply deleted = s.Call("POST", "/api/v1/incoming/3/status", R"({"code":"TC_HELD"})");
    EXPECT_EQ(deleted.status, 404);
    EXPECT_EQ(deleted.body, notFound);
}

TEST(Incoming, LineCorrectionAndRemoval) {
    VARDOK_REQUIRE_DB();
    ApiSession s;
    s.server.Sql(kFixedDocumentSql);
    const std::string oil = s.server.Sql("SELECT min(idincoming) FROM tbl_incoming WHERE idincomingmain = 4");
    const std::string clamp = s.server.Sql("SELECT max(idincoming) FROM tbl_incoming WHERE idincomingmain = 4");
    // Ends just before the id, which the loop appends. place is coalesced so that a NULL keeps its
    // position: the empty place of the third case is stored as NULL and shows as '-'.
    const std::string line =
        "SELECT concat_ws('|', mass, pricein, COALESCE(place, '-'), condition, dateexpiration, taxpercent, "
        "deldate IS NOT NULL) FROM tbl_incoming WHERE idincoming = ";
    // The cases run one after another on the oil line, so stored holds the changes so far: the
    // fourth sends a new mass and an unreadable condition, and the price, condition and date from
    // the third are still there. The removal stands last, since a deleted line answers a further
    // PATCH with 404.
    struct Case {
        // Numbers may come as text with a comma or a point: "1,25" is stored as 1.250. A date may
        // be day.month.year, so "01.02.2028" becomes 2028-02-01. Mass is kept to three decimals,
        // and the answer shows the stored 0.333 rather than the digits sent.
        std::string body;
        const char* answerHead;
        // After the removal the row keeps its last mass, 0.333, with deldate set, although the
        // answer gives mass 0.
        const char* stored;
    };
    // clang-format off
    const Case cases[] = {
        // Absent and null keys reach the database as NULL: nothing changes.
        {"{}", R"("mass":2.5,"deleted":false)", "2.500|100.50|C-01|6|2027-01-31|20.00|f"},
        {R"({"mass":null,"pricein":null,"place":null,"condition":null,"dateexpiration":null,"taxpercent":null})",
         R"("mass":2.5,"deleted":false)", "2.500|100.50|C-01|6|2027-01-31|20.00|f"},
        {R"({"mass":"1,25","pricein":"99.9","place":"","condition":"8","dateexpiration":"01.02.2028","taxpercent":10})",
         R"("mass":1.25,"deleted":false)", "1.250|99.90|-|8|2028-02-01|10.00|f"},
        {R"({"mass":0.333333333333333333,"condition":"x"})", R"("mass":0.333,"deleted":false)",
         "0.333|99.90|-|8|2028-02-01|10.00|f"},
        // A bad number is 0, which removes the line.
        {R"({"mass":"abc"})", R"("mass":0,"deleted":true)", "0.333|99.90|-|8|2028-02-01|10.00|t"},
    };
    // clang-format on
    for (const auto& c : cases) {
        const HttpReply reply = s.Call("PATCH", "/api/v1/incoming/lines/" + oil, c.body);
        EXPECT_EQ(reply.status, 200) << c.body << " " << reply.body;
        EXPECT_EQ(reply.body.rfind(R"({"result":"ok","idincoming":)" + oil + "," + c.answerHead +
                                       R"(,"document":{"idincomingmain":4,)",
                                   0),
                  0u)
            << c.body << " " << reply.body;
        EXPECT_EQ(s.server.Sql(line + oil), c.stored) << c.body;
    }
    // Written by the third case. The two ids are equal because the correction changes the line in
    // place and gives it no new number.
    EXPECT_NE(s.server.LogText().find("INFO   правка строки " + oil + " -> " + oil +
                                      ", количество 1.25, приход 4, пользователь 2\r\n"),
              std::string::npos);
    // The answer's lines are read after the change: the removed line is gone.
    const HttpReply last = s.Call("PATCH", "/api/v1/incoming/lines/" + clamp, R"({"mass":4})");
    EXPECT_EQ(last.body.rfind(R"({"result":"ok","idincoming":)" + clamp + R"(,"mass":4,"deleted":false,)", 0), 0u);
    // One match is the id in the answer's head, the other the clamp in lines; the oil line would
    // make it three. The closing quote keeps idincomingmain out of the count.
    EXPECT_EQ(CountOf(last.body, "\"idincoming\":"), 2) << last.body;

    const HttpReply removed = s.Call("DELETE", "/api/v1/incoming/lines/" + clamp);
    EXPECT_EQ(removed.status, 200);
    EXPECT_EQ(removed.body.rfind(R"({"result":"ok","document":{"idincomingmain":4,)", 0), 0u) << removed.body;
    EXPECT_EQ(removed.body.substr(removed.body.size() - 11), R"("lines":[]})") << removed.body;
    // Removing a line twice is no silent success: the second call finds it gone.
    EXPECT_EQ(s.Call("DELETE", "/api/v1/incoming/lines/" + clamp).status, 404);
}

}  // namespace
}  // namespace vardok::test
