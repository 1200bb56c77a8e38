/*
 * Checks product look-up and creation on a server whose outside barcode service is played by a
 * scripted fake on the same machine. The fixture starts the server, points its EAN_API_BASE_URL
 * setting at the fake, signs in and keeps one client. The tests send requests, mostly through
 * Call, and compare answers, stored rows, log lines and the number of requests the fake has seen.
 * The demo data holds 13 products, so new ones are numbered from 14. The last three tests look
 * beneath the answers, at serving threads, pooled connections and prepared statements.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/api_test_server.h"
#include "support/fake_ean_server.h"
#include "support/test_env.h"

namespace vardok::test {
namespace {

constexpr const char* kUnknownBar = "4601234000994";   // nobody's in the demo database
constexpr const char* kServiceMiss = "4601234000987";  // the fake answers 404

// Two matches: a full one with 25 part numbers and 3 vehicles, and one without a title
// whose 200-character article ends in a character outside the BMP at the cut.
std::string TwoMatchReply() {
    // 25 numbers are more than the 20 that the summary's numbers list holds, so EanSummary can see
    // the cut, while the tech text there still names all 25.
    std::string numbers;
    for (int i = 1; i <= 25; ++i) {
        if (i > 1) numbers += ',';
        numbers += R"({"brand":"VAG","number":"N)" + std::to_string(i) + "\"}";
    }
    // 149 letters, one emoji and 50 more letters. The emoji takes two UTF-16 units, the 150th and
    // 151st, so a limit of 150 units falls in its middle, whereas 150 whole characters would still
    // include it. CreateFromEanAnswer expects only the 149 letters to be stored.
    std::string article;
    for (int i = 0; i < 149; ++i) article += "Ж";
    article += "😀";
    article += std::string(50, 'Z');
    return R"({"status":"ok","ean":"4601234000994","source":"catalogue","confidence":"medium","verified":true,
        "matches":[{"title":"Фильтр салона","brand":"MANN","articleNumber":"CU 2939","description":"угольный",
                    "imageUrl":"img/cu.jpg","oem":[)" +
           numbers + R"(],
                    "vehicles":[{"name":"VW Golf V","years":"2004-2010"},{"name":"Audi A3"},{"name":"Skoda Octavia"}],
                    "vehiclesTotal":12},
                   {"title":"  ","brand":"BOSCH","articleNumber":")" +
           article + R"("}]})";
}

class Products : public ::testing::Test {
protected:
    // The steps build on each other: the fake is a member and already has its address, the proxy
    // variables are cleared before the server starts, and the sign-in needs the running server.
    void SetUp() override {
        VARDOK_REQUIRE_DB();
        // the fake lives on loopback; a proxy from the environment must not get in between
        for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "ALL_PROXY", "HTTPS_PROXY"})
            test::UnsetEnvironment(name);
        server_ = std::make_unique<ApiTestServer>();
        server_->Sql("UPDATE tbl_settingsbase SET value = '" + ean_.BaseUrl() +
                     "' WHERE code = 'EAN_API_BASE_URL' AND deldate IS NULL");
        ean_.Script(kUnknownBar, {200, TwoMatchReply()});
        ean_.Script(kServiceMiss, {404, ""});
        token_ = server_->SignIn(kHashedLogin, kHashedPassword);
        // A fatal failure in SetUp keeps the test body from running, so a failed sign-in shows
        // here once and not as a series of refused requests.
        ASSERT_EQ(token_.size(), 64u);
        client_ = server_->Connect();
    }

    // Adds the path prefix and the token. It shares one client, so requests sent in parallel need
    // an HttpClient of their own, as in the slow-service test.
    HttpReply Call(const std::string& method, const std::string& target, const std::string& body = {}) {
        return client_->Request(method, "/api/v1" + target, Bearer(token_), body);
    }

    // Declared first and so destroyed last: the server is gone before the service it was told to
    // ask.
    FakeEanServer ean_;
    std::unique_ptr<ApiTestServer> server_;
    std::string token_;
    std::unique_ptr<HttpClient> client_;
};

// Puts both texts in as they are, without JSON escaping, so a message with a double quote or a
// backslash would have to be passed already escaped.
std::string Error(const std::string& code, const std::string& message) {
    return R"({"error":{"code":")" + code + R"(","message":")" + message + "\"}}";
}

TEST_F(Products, BarcodeLookupAnswers) {
    const std::string found =
        R"({"result":"found","bar":"4601234000017","items":[{"idproduct":1,"productname":"Колодки тормозные передние",)"
        R"("productnamefull":"Колодки тормозные дисковые передние, комплект 4 шт.","bar":"4601234000017","marka":"Brembo",)"
        R"("shifr":"P 85 020","taxpercent":20,"isfloat":false,"idgroup":null,"lastpricein":2450,"idpricein":1,"stockqty":8}]})";
    const std::string notFound = R"({"result":"not_found","bar":"4601234000109","items":[]})";
    // A failed look-up does not fail the request: the status stays 200 and the reason goes into
    // lookupError beside an empty list.
    const std::string missed =
        R"({"result":"not_found","bar":"4601234000987","items":[],"lookupError":"The service replied 404"})";
    struct Case {
        // lookup is on for true, TRUE, Yes and 1, but not for on or 0. Blanks and a tab around
        // bar, sent as %20 and %09, are trimmed before the search and do not appear in the answer.
        std::string query;
        int status;
        std::string body;  // whole answer, or a piece of it when exact is false
        bool exact;
        // The count runs on over the table, so the order of the cases matters. It stays 0 while a
        // product is found or lookup is off, then rises to 1, 2 and 3 for the same barcode: an
        // earlier answer is not reused. The two cases without a barcode leave it at 4.
        std::size_t eanRequests;  // how many look-ups the fake has seen afterwards
    };
    // clang-format off
    const Case cases[] = {
        {"bar=4601234000017", 200, found, true, 0},
        {"bar=%20%204601234000017%09&lookup=true", 200, found, true, 0},  // found: the service is not asked
        {"bar=4601234000048", 200, R"({"result":"ambiguous","bar":"4601234000048","items":[{"idproduct":4,)", false, 0},
        {"bar=4601234000109", 200, notFound, true, 0},  // only a deleted product carries it
        {"bar=4601234000109&lookup=on", 200, notFound, true, 0},
        {"bar=4601234000109&lookup=0", 200, notFound, true, 0},
        {"bar=4601234000994&lookup=TRUE", 200, R"({"result":"ean","bar":"4601234000994","items":[],"ean":{)", false, 1},
        {"bar=4601234000994&lookup=Yes", 200, R"("result":"ean")", false, 2},
        {"bar=4601234000994&lookup=1", 200, R"("result":"ean")", false, 3},
        {"bar=4601234000987&lookup=true", 200, missed, true, 4},
        {"bar=%20%20", 400, Error("bad_request", "нужен параметр bar"), true, 4},
        {"lookup=true", 400, Error("bad_request", "нужен параметр bar"), true, 4},
    };
    // clang-format on
    for (const Case& c : cases) {
        const HttpReply reply = Call("GET", "/products/by-bar?" + c.query);
        EXPECT_EQ(reply.status, c.status) << c.query;
        if (c.exact)
            EXPECT_EQ(reply.body, c.body) << c.query;
        else
            EXPECT_NE(reply.body.find(c.body), std::string::npos) << c.query << "\n" << reply.body;
        EXPECT_EQ(ean_.Requests().size(), c.eanRequests) << c.query;
    }
    const HttpReply twoLive = Call("GET", "/products/by-bar?bar=4601234000048");
    EXPECT_NE(twoLive.body.find(R"("idproduct":4,)"), std::string::npos);
    // Products sharing a barcode are listed with the lower id first.
    EXPECT_LT(twoLive.body.find(R"("idproduct":4,)"), twoLive.body.find(R"("idproduct":5,)"));
    EXPECT_NE(server_->LogText().find("INFO   EAN не помог по 4601234000987: The service replied 404"),
              std::string::npos);
}

TEST_F(Products, EanSummary) {
    const HttpReply reply = Call("GET", "/products/by-bar?bar=4601234000994&lookup=true");
    ASSERT_EQ(reply.status, 200);
    // The list stops at 20 of the 25 scripted numbers. The kind is added by the server, as the
    // fake does not send one.
    std::string numbers;
    for (int i = 1; i <= 20; ++i) {
        if (i > 1) numbers += ',';
        numbers += R"({"kind":"oem","brand":"VAG","number":"N)" + std::to_string(i) + "\"}";
    }
    std::string article;
    for (int i = 0; i < 149; ++i) article += "Ж";
    article += "😀" + std::string(50, 'Z');
    // In the raw literals \r\n is four plain characters, the JSON escape as it is sent, not a line
    // break. needsReview is true even though the service said verified. The first caption joins
    // brand, article and title; the second match has a blank title, so its caption ends with the
    // article, which is not cut here. Fields that the service left out come back as "" or 0.
    const std::string expected =
        R"({"result":"ean","bar":"4601234000994","items":[],"ean":{"ean":"4601234000994","source":"catalogue",)"
        R"("confidence":"medium","confidenceText":"средняя","verified":true,"needsReview":true,"countryName":"",)"
        R"("imageUrl":")" +
        ean_.BaseUrl() +
        R"(/img/cu.jpg","matches":[)"
        R"({"index":0,"title":"Фильтр салона","caption":"MANN CU 2939 — Фильтр салона","brand":"MANN",)"
        R"("article":"CU 2939","description":"угольный","tech":"угольный\r\nOEM-номера:\r\nVAG N1\r\nVAG N2\r\n)"
        R"(VAG N3\r\nVAG N4\r\nVAG N5\r\nVAG N6\r\nVAG N7\r\nVAG N8\r\nVAG N9\r\nVAG N10\r\nVAG N11\r\nVAG N12\r\n)"
        R"(VAG N13\r\nVAG N14\r\nVAG N15\r\nVAG N16\r\nVAG N17\r\nVAG N18\r\nVAG N19\r\nVAG N20\r\nVAG N21\r\n)"
        R"(VAG N22\r\nVAG N23\r\nVAG N24\r\nVAG N25\r\nПрименяемость:\r\nVW Golf V (2004-2010)\r\nAudi A3\r\n)"
        R"(Skoda Octavia\r\n…показаны 3 из 12","imageUrl":")" +
        ean_.BaseUrl() +
        R"(/img/cu.jpg",)"
        R"("vehicles":3,"vehiclesTotal":12,"numbers":[)" +
        numbers +
        "]},"
        R"({"index":1,"title":"","caption":"BOSCH )" +
        article + R"(","brand":"BOSCH","article":")" + article +
        R"(","description":"","tech":"","imageUrl":"","vehicles":0,"vehiclesTotal":0,"numbers":[]}]}})";
    EXPECT_EQ(reply.body, expected);
}

TEST_F(Products, ProductCard) {
    // The single stock row, 8 pieces at A-01-1, agrees with the stockqty of 8 in
    // BarcodeLookupAnswers, so a change to the demo stock of product 1 affects both tests.
    const HttpReply card = Call("GET", "/products/1");
    EXPECT_EQ(card.status, 200);
    EXPECT_EQ(card.body,
              R"({"product":{"idproduct":1,"productname":"Колодки тормозные передние",)"
              R"("productnamefull":"Колодки тормозные дисковые передние, комплект 4 шт.","bar":"4601234000017",)"
              R"("marka":"Brembo","shifr":"P 85 020","serialnumber":null,)"
              R"("texxarakter":"Ширина 116,4 мм; высота 52,9 мм; толщина 17,5 мм","taxpercent":20,"isfloat":false,)"
              R"("massa":0.95,"grossweght":1.1,"idgroup":null,"lastpricein":2450},"stock":[)"
              R"({"idstock":1,"stockname":"Основной склад","place":"A-01-1","condition":6,"qty":8}]})");
    // An id that is not a positive number gets 400. A positive one without a live product gets
    // 404, with the same text for a deleted product as for an unknown one.
    struct Case {
        const char* id;
        int status;
        std::string body;
    };
    // clang-format off
    const Case cases[] = {
        {"abc", 400, Error("bad_request", "нужен номер товара")},
        {"0", 400, Error("bad_request", "нужен номер товара")},
        {"-4", 400, Error("bad_request", "нужен номер товара")},
        {"11", 404, Error("not_found", "товар не найден")},  // deleted
        {"999", 404, Error("not_found", "товар не найден")},
    };
    // clang-format on
    for (const Case& c : cases) {
        const HttpReply reply = Call("GET", std::string("/products/") + c.id);
        EXPECT_EQ(reply.status, c.status) << c.id;
        EXPECT_EQ(reply.body, c.body) << c.id;
    }
}

TEST_F(Products, CreateByHand) {
    struct Case {
        // The long case shows the conversions: "18,5" becomes 18.50, the unreadable massa "x"
        // becomes 0.000, " 7 " becomes 7, and a null full name is filled with the trimmed short
        // one. For isfloat the text yes counts as false, while 1 and TRUE count as true.
        std::string body;
        int status;
        std::string answer;  // empty: a new id is expected
        std::string row;     // the stored product, as psql prints it
    };
    // The order must match the pieces of row. psql prints a NULL as nothing between two bars, so
    // here it cannot be told from an empty string.
    const std::string columns =
        "productname, productnamefull, serialnumber, bar, texxarakter, isfloat, idgroup, taxpercent, grossweght, "
        "massa, marka, shifr, createidperson";
    // clang-format off
    const Case cases[] = {
        {"{}", 400, Error("bad_request", "нужно наименование (productname)"), ""},
        {R"({"productname":" \t ","bar":"123"})", 400, Error("bad_request", "нужно наименование (productname)"), ""},
        {R"({"productname":"Щётка","bar":" 4601234000017 "})", 409,
         Error("conflict", "штрих-код уже у товара «Колодки тормозные передние» (1)"), ""},
        {R"({"productname":" Щётка стеклоочистителя ","productnamefull":null,"serialnumber":"SN-1",)"
         R"("bar":" 4607000000011 ","texxarakter":"600 мм","isfloat":"yes","idgroup":" 7 ","taxpercent":"18,5",)"
         R"("grossweght":0.45,"massa":"x","marka":"Bosch","shifr":"3 397 118 911"})",
         201, "", "Щётка стеклоочистителя|Щётка стеклоочистителя|SN-1|4607000000011|600 мм|f|7|18.50|0.450|0.000|Bosch|3 397 118 911|2"},
        {R"({"productname":"Масло трансмиссионное","productnamefull":"Масло 75W-90","isfloat":1})", 201, "",
         "Масло трансмиссионное|Масло 75W-90||||t||0.00|0.000|0.000|||2"},
        {R"({"productname":"Масло трансмиссионное","isfloat":"TRUE"})", 201, "",  // no barcode: no duplicate check
         "Масло трансмиссионное|Масло трансмиссионное||||t||0.00|0.000|0.000|||2"},
    };
    // clang-format on
    for (const Case& c : cases) {
        const HttpReply reply = Call("POST", "/products", c.body);
        EXPECT_EQ(reply.status, c.status) << c.body;
        // A filled answer is compared and ends the case; an empty one leads on to the checks of
        // the new id and row.
        if (!c.answer.empty()) {
            EXPECT_EQ(reply.body, c.answer) << c.body;
            continue;
        }
        const std::string id = server_->Sql("SELECT max(idproduct) FROM tbl_product");
        EXPECT_EQ(reply.body, "{\"idproduct\":" + id + "}");
        EXPECT_EQ(server_->Sql("SELECT " + columns + " FROM tbl_product WHERE idproduct = " + id), c.row) << c.body;
    }
    // The 13 demo products and the three accepted here: the refusals stored nothing.
    EXPECT_EQ(server_->Sql("SELECT count(*) FROM tbl_product"), "16");
    const std::string log = server_->LogText();
    EXPECT_NE(log.find("INFO   заведён товар 14 «Щётка стеклоочистителя», штрих-код 4607000000011, пользователь 2"),
              std::string::npos);
    EXPECT_NE(log.find("INFO   заведён товар 16 «Масло трансмиссионное», штрих-код , пользователь 2"),
              std::string::npos);
}

TEST_F(Products, CreateFromEanAnswer) {
    // A creation passes the service's miss on as a 404, whereas the look-up by barcode reports the
    // same miss with status 200.
    const std::string absent = Error("not_found", "сервис не знает такой штрих-код: The service replied 404");
    struct Case {
        // matchIndex counts from 0, so with two matches both -1 and 2 are refused, and the answer
        // names the total. "2" sent as text is read as a number. The last case repeats a barcode
        // that was free until the case before it created product 14, so these two must keep their
        // order.
        std::string body;
        int status;
        std::string answer;
    };
    // clang-format off
    const Case cases[] = {
        {R"({"matchIndex":0})", 400, Error("bad_request", "нужен штрих-код (bar)")},
        {R"({"bar":"  "})", 400, Error("bad_request", "нужен штрих-код (bar)")},
        {R"({"bar":"4601234000048"})", 409, Error("conflict", "товар с таким штрих-кодом уже заведён")},
        {R"({"bar":"4601234000987"})", 404, absent},
        {R"({"bar":"4601234000994","matchIndex":-1})", 400, Error("bad_request", "вариант -1 отсутствует, всего 2")},
        {R"({"bar":"4601234000994","matchIndex":"2"})", 400, Error("bad_request", "вариант 2 отсутствует, всего 2")},
        {R"({"bar":" 4601234000994 ","matchIndex":1})", 201,
         R"({"idproduct":14,"source":"catalogue","needsReview":true,"note":"Заведены наименование, марка и артикул. )"
         R"(Номера-аналоги, применяемость и картинки в карточку не переносились."})"},
        {R"({"bar":"4601234000994"})", 409, Error("conflict", "товар с таким штрих-кодом уже заведён")},
    };
    // clang-format on
    for (const Case& c : cases) {
        const HttpReply reply = Call("POST", "/products/from-ean", c.body);
        EXPECT_EQ(reply.status, c.status) << c.body;
        EXPECT_EQ(reply.body, c.answer) << c.body;
    }
    // Only the article is cut. Both names take the caption with the whole 200-character article,
    // and the leading t in the expected row says that the two names are equal.
    std::string article;
    for (int i = 0; i < 149; ++i) article += "Ж";
    // the title is blank, so the caption names the product; the article stops before the
    // character that would take it past 150
    EXPECT_EQ(server_->Sql("SELECT productname = productnamefull, productnamefull, bar, marka, shifr, texxarakter, "
                           "serialnumber, isfloat, idgroup, taxpercent, massa, grossweght, createidperson "
                           "FROM tbl_product WHERE idproduct = 14"),
              "t|BOSCH " + article + "😀" + std::string(50, 'Z') + "|4601234000994|BOSCH|" + article +
                  "|||f||0.00|0.000|0.000|2");
    EXPECT_NE(server_->LogText().find(
                  "INFO   заведён товар 14 по ответу EAN (catalogue, оценка medium), штрих-код 4601234000994"),
              std::string::npos);
}

TEST_F(Products, Routes) {
    struct Case {
        const char* method;
        // Path words ignore case, and a surplus part after the product id is ignored. A known path
        // with the wrong method gets 404, not 405.
        const char* target;
        int status;
        std::string start;  // how the answer begins
    };
    // clang-format off
    const Case cases[] = {
        {"GET", "/Products/BY-BAR?bar=4601234000017", 200, R"({"result":"found",)"},
        {"GET", "/products/1/extra", 200, R"({"product":{"idproduct":1,)"},
        {"POST", "/products/FROM-EAN", 400, Error("bad_request", "нужен штрих-код (bar)")},
        {"GET", "/products", 404, Error("not_found", "нет такой точки: GET /api/v1/products")},
        {"POST", "/products/by-bar", 404, R"({"error":{"code":"not_found",)"},
        {"PUT", "/products", 404, R"({"error":{"code":"not_found",)"},
    };
    // clang-format on
    for (const Case& c : cases) {
        const HttpReply reply = Call(c.method, c.target, "{}");
        EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target;
        EXPECT_TRUE(reply.body.starts_with(c.start)) << c.method << " " << c.target << "\n" << reply.body;
    }
}

// Look-ups waiting on a slow service hold neither a connection nor a serving thread: more of
// them than the server has serving threads all reach the service, and another phone is
// answered while every one of them still waits.
TEST_F(Products, LookUpsWaitingOnTheServiceHoldNoServingThread) {
    constexpr int kLookups = 12;  // the default pool of 4 has 8 serving threads
    // The scripted delay has to outlast the polling loop and the /sessions call below; otherwise
    // some look-ups would be answered early and the check for 0 would fail.
    ean_.Script("4601234000970", {200, TwoMatchReply(), {}, 4000});
    std::atomic<int> answered{0};
    std::vector<std::thread> lookups;
    for (int i = 0; i < kLookups; ++i) {
        // Each thread opens its own connection, as client_ stays with the main thread. The
        // captures by reference hold because the threads are joined before the test returns.
        lookups.emplace_back([&] {
            HttpClient client("127.0.0.1", server_->Port());
            const HttpReply reply =
                client.Request("GET", "/api/v1/products/by-bar?bar=4601234000970&lookup=true", Bearer(token_));
            EXPECT_EQ(reply.status, 200);
            ++answered;
        });
    }
    // Waits up to 60 × 50 ms = 3 seconds and stops as soon as the fake has seen all 12. If a
    // waiting look-up held a serving thread, no more than 8 could arrive and the check below would
    // fail.
    for (int i = 0; i < 60 && ean_.Requests().size() < static_cast<std::size_t>(kLookups); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(ean_.Requests().size(), static_cast<std::size_t>(kLookups));
    // Plays the other phone. The counter is read after this answer and must still be 0, which
    // shows that the request was served while the look-ups waited.
    EXPECT_EQ(Call("GET", "/sessions").status, 200);
    EXPECT_EQ(answered, 0);  // the look-ups were all still waiting
    // Destroying a std::thread that has not been joined ends the whole process. The checks above
    // therefore use EXPECT, which carries on to this line after a failure, where ASSERT would
    // return.
    for (auto& lookup : lookups) lookup.join();
    EXPECT_EQ(answered, kLookups);
}

// A value the database refuses inside a transaction is rolled back on its own connection,
// which goes back to the pool: no connection is closed and opened again for it.
TEST_F(Products, ARefusedValueKeepsItsConnection) {
    // A pid belongs to one connection, so closing and reopening it would show as another number.
    // Sorting the pids makes two readings comparable as text.
    const auto backends = [this] {
        return server_->Sql(
            "SELECT string_agg(pid::text, ',' ORDER BY pid) FROM pg_stat_activity "
            "WHERE application_name = 'vardok' AND datname = current_database()");
    };
    const std::string before = backends();
    // The barcodes end in 0, 1 and 2 and are new to the database, so the duplicate check stops
    // none of them and the refusal comes from the taxpercent of 100000.
    for (int i = 0; i < 3; ++i) {
        const HttpReply reply =
            Call("POST", "/products",
                 R"({"productname":"Щётка","bar":"460700000009)" + std::to_string(i) + R"(","taxpercent":100000})");
        EXPECT_EQ(reply.status, 400) << reply.body;
    }
    EXPECT_EQ(backends(), before);
    EXPECT_EQ(server_->Sql("SELECT count(*) FROM tbl_product"), "13");
}

// A statement prepared on a connection whose plan the database changed meanwhile (here the
// result type of the creating function) fails inside the request's transaction: the request
// runs again unprepared and is answered as usual, its key keeping that answer.
TEST_F(Products, AChangedPlanInsideATransactionRunsTheRequestAgain) {
    // Builds the headers itself because Call takes none, and a key is needed here.
    const auto create = [this](const std::string& key, const std::string& body) {
        Headers headers = Bearer(token_);
        headers.emplace_back("Idempotency-Key", key);
        return client_->Request("POST", "/api/v1/products", headers, body);
    };
    // Runs the creating statement once, so that it is prepared before the function is replaced. It
    // also adds the first of the three products counted at the end.
    ASSERT_EQ(create("plan-0", R"({"productname":"Щётка","bar":"4607000000100"})").status, 201);
    // The old function lives on under a new name and the new one calls it, so products are still
    // created. What changes for the caller is the result type, now bigint, and PostgreSQL refuses
    // to run a cached plan whose result type has changed.
    server_->Sql(R"SQL(
ALTER FUNCTION api_product_create(text, text, text, text, text, boolean, integer, double precision,
                                  double precision, double precision, text, text, integer)
    RENAME TO api_product_create_int;
CREATE FUNCTION api_product_create(p_name text, p_fullname text, p_sn text, p_bar text, p_descr text,
                                   p_isfloat boolean, p_idgroup integer, p_tax double precision,
                                   p_gross double precision, p_massa double precision, p_marka text,
                                   p_shifr text, p_person integer)
RETURNS bigint LANGUAGE sql AS $$
    SELECT api_product_create_int(p_name, p_fullname, p_sn, p_bar, p_descr, p_isfloat, p_idgroup, p_tax,
                                  p_gross, p_massa, p_marka, p_shifr, p_person)::bigint
$$;)SQL");
    // The body serves as its own key, so the two requests have different ones. On a repeat the
    // stored answer must come back: a second run would meet a barcode conflict for the first body
    // and give a new id for the second, which has no barcode.
    for (const std::string body : {R"({"productname":"Щётка","bar":"4607000000101"})", R"({"productname":"Щётка"})"}) {
        const HttpReply created = create(body, body);
        EXPECT_EQ(created.status, 201) << body << " " << created.body;
        EXPECT_EQ(create(body, body).body, created.body) << body;
    }
    // 13 demo products, the one under plan-0 and the two from the loop: the repeats added none.
    EXPECT_EQ(server_->Sql("SELECT count(*) FROM tbl_product"), "16");
    // Proves that the plan did fail. Without this check the test would also pass if the retry were
    // never reached.
    EXPECT_NE(server_->LogText().find("подготовленные запросы на этом соединении с базой отключены до переподключения: "
                                      "cached plan must not change result type"),
              std::string::npos);
}

}  // namespace
}  // namespace vardok::test
