// Several phones at once on one new barcode, and an EAN service that is slow, hangs or
// answers too much: one product per barcode, no database connection held while the service
// is asked, bounded answers, and a stop that does not wait for the service.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/api_session.h"
#include "support/api_test_server.h"
#include "support/fake_ean_server.h"
#include "support/test_env.h"

namespace vardok::test {
namespace {

using namespace std::chrono_literals;

std::string Reply(const std::string& title) {
    return R"({"status":"ok","source":"catalogue","confidence":"high","matches":[{"title":")" + title +
           R"(","brand":"MANN","articleNumber":"CU 2939"}]})";
}

class BarcodeRace : public ::testing::Test {
protected:
    void Start(const std::function<void(ServiceSettings&)>& adjust = {}) {
        VARDOK_REQUIRE_DB();
        // the fake lives on loopback; a proxy from the environment must not get in between
        for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "ALL_PROXY", "HTTPS_PROXY"})
            UnsetEnvironment(name);
        server_ = std::make_unique<ApiTestServer>(adjust);
        server_->Sql("UPDATE tbl_settingsbase SET value = '" + ean_.BaseUrl() +
                     "' WHERE code = 'EAN_API_BASE_URL' AND deldate IS NULL");
        token_ = server_->SignIn(kHashedLogin, kHashedPassword);
        ASSERT_EQ(token_.size(), 64u);
    }

    // Sends the requests at the same moment, each on a connection of its own; the answers in order.
    std::vector<HttpReply> AtOnce(const std::vector<std::pair<std::string, std::string>>& requests) {
        std::vector<std::unique_ptr<HttpClient>> clients;
        for (std::size_t i = 0; i < requests.size(); ++i) clients.push_back(server_->Connect());
        std::vector<HttpReply> replies(requests.size());
        std::latch go(static_cast<std::ptrdiff_t>(requests.size()));
        std::vector<std::thread> phones;
        for (std::size_t i = 0; i < requests.size(); ++i) {
            phones.emplace_back([&, i] {
                go.arrive_and_wait();
                replies[i] = clients[i]->Request("POST", requests[i].first, Bearer(token_), requests[i].second);
            });
        }
        for (auto& phone : phones) phone.join();
        return replies;
    }

    std::string ProductsWith(const std::string& bar) {
        return server_->Sql("SELECT count(*) FROM tbl_product WHERE bar = '" + bar + "' AND deldate IS NULL");
    }

    FakeEanServer ean_;
    std::unique_ptr<ApiTestServer> server_;
    std::string token_;
};

// Of simultaneous creations of one barcode exactly one makes the product; the scans that create
// on the fly all land on that one product and its one line.
TEST_F(BarcodeRace, OneProductPerBarcode) {
    Start();
    struct Case {
        const char* name;
        std::string target;
        std::string bodyFormat;  // "{bar}" stands for the round's barcode
        int phones;
        int delayMs;  // how long the EAN service takes
    };
    // clang-format off
    const Case cases[] = {
        {"create by hand", "/api/v1/products", R"({"productname":"Фильтр","bar":"{bar}"})", 8, 0},
        {"create from the EAN answer", "/api/v1/products/from-ean", R"({"bar":"{bar}"})", 4, 1000},
        {"scan with autocreate", "/api/v1/incoming/3/scan", R"({"bar":"{bar}","autocreate":true})", 4, 200},
    };
    // clang-format on
    int round = 0;
    for (const Case& c : cases) {
        for (int repeat = 0; repeat < 3; ++repeat) {
            const std::string bar = "46099" + std::to_string(1000000 + ++round);
            SCOPED_TRACE(std::string(c.name) + ", barcode " + bar);
            ean_.Script(bar, {200, Reply("Фильтр " + bar), {}, c.delayMs});
            std::string body = c.bodyFormat;
            body.replace(body.find("{bar}"), 5, bar);
            const std::vector<HttpReply> replies = AtOnce(std::vector(c.phones, std::pair(c.target, body)));

            EXPECT_EQ(ProductsWith(bar), "1");
            int created = 0;
            for (const HttpReply& reply : replies) {
                if (c.target.ends_with("/scan")) {
                    EXPECT_EQ(reply.status, 200) << reply.body;
                    EXPECT_TRUE(reply.body.starts_with(R"({"result":"ok",)")) << reply.body;
                    created += CountOf(reply.body, R"("productCreated":true)");
                } else if (reply.status == 201) {
                    ++created;
                } else {
                    EXPECT_EQ(reply.status, 409) << reply.body;
                    const std::string expected =
                        c.target.ends_with("from-ean")
                            ? ErrorBody("conflict", "товар с таким штрих-кодом уже заведён")
                            : R"({"error":{"code":"conflict","message":"штрих-код уже у товара «Фильтр» ()";
                    EXPECT_TRUE(reply.body.starts_with(expected)) << reply.body;
                }
            }
            EXPECT_EQ(created, 1);
            if (c.target.ends_with("/scan")) {
                // one line holding every phone's piece
                EXPECT_EQ(server_->Sql("SELECT count(*) || ' ' || sum(i.mass) FROM tbl_incoming i JOIN tbl_product p "
                                       "USING (idproduct) WHERE i.idincomingmain = 3 AND i.deldate IS NULL "
                                       "AND p.bar = '" +
                                       bar + "'"),
                          std::to_string(1) + " " + std::to_string(c.phones) + ".000");
            }
        }
    }
    EXPECT_EQ(server_->LogText().find("ОШИБКА"), std::string::npos);
}

// With every pooled connection's request waiting on a hanging service, other phones are served
// at once; a stop then ends the look-ups instead of waiting for them to time out.
TEST_F(BarcodeRace, HangingServiceHoldsNoConnection) {
    Start([](ServiceSettings& s) { s.pool = 2; });
    const std::string hanging = "4609900000017";
    ean_.Script(hanging, {200, Reply("x"), {}, 60000});
    std::vector<std::unique_ptr<HttpClient>> waiting;
    std::vector<std::thread> phones;
    std::vector<HttpReply> replies(4);
    for (int i = 0; i < 4; ++i) waiting.push_back(server_->Connect());
    const std::string targets[] = {"/api/v1/products/by-bar?lookup=true&bar=" + hanging, "/api/v1/products/from-ean",
                                   "/api/v1/incoming/3/scan", "/api/v1/incoming/3/scan"};
    const std::string bodies[] = {"", R"({"bar":")" + hanging + "\"}", R"({"bar":")" + hanging + "\"}",
                                  R"({"bar":")" + hanging + R"(","autocreate":true})"};
    for (int i = 0; i < 4; ++i) {
        phones.emplace_back([&, i] {
            replies[i] = waiting[i]->Request(i == 0 ? "GET" : "POST", targets[i], Bearer(token_), bodies[i]);
        });
    }
    const auto allAsking = std::chrono::steady_clock::now() + 10s;
    while (ean_.Requests().size() < 4 && std::chrono::steady_clock::now() < allAsking)
        std::this_thread::sleep_for(20ms);
    ASSERT_EQ(ean_.Requests().size(), 4u);

    // the look-ups hold no connection: another phone's reads and writes go through meanwhile
    auto other = server_->Connect();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(other->Request("GET", "/api/v1/sessions", Bearer(token_)).status, 200);
        EXPECT_EQ(other->Request("GET", "/api/v1/incoming/3", Bearer(token_)).status, 200);
    }
    EXPECT_EQ(ean_.Requests().size(), 4u) << "the look-ups are still waiting";

    const auto stopping = std::chrono::steady_clock::now();
    server_->Server().Stop();
    const auto stopped = std::chrono::steady_clock::now() - stopping;
    for (auto& phone : phones) phone.join();
    // a second of grace, then the look-ups end within about a second (the service would take 60)
    EXPECT_LT(stopped, 6s);
    EXPECT_NE(server_->LogText().find("the service is stopping"), std::string::npos);
}

// A reply of thousands of matches costs a bounded answer; long search texts are refused.
TEST_F(BarcodeRace, BoundedWork) {
    Start();
    const std::string bar = "4609900000024";
    std::string matches;
    for (int i = 0; i < 30000 && matches.size() < 3'900'000; ++i) {
        if (i > 0) matches += ',';
        matches += R"({"title":"t)" + std::to_string(i) + R"(","brand":"b","articleNumber":"a"})";
    }
    ean_.Script(bar, {200, R"({"status":"ok","source":"big","matches":[)" + matches + "]}"});
    auto client = server_->Connect();
    const HttpReply big = client->Request("GET", "/api/v1/products/by-bar?lookup=true&bar=" + bar, Bearer(token_));
    ASSERT_EQ(big.status, 200) << big.body.substr(0, 300);
    EXPECT_EQ(CountOf(big.body, R"("index":)"), 100);
    EXPECT_NE(big.body.find(R"("index":99,"title":"t99")"), std::string::npos);
    EXPECT_LT(big.body.size(), 100'000u);

    struct Case {
        std::string search;
        int status;
    };
    std::string cyrillic;
    for (int i = 0; i < 200; ++i) cyrillic += "ж";  // 400 bytes, 200 characters
    // clang-format off
    const Case cases[] = {
        {std::string(200, 'a'), 200},
        {std::string(201, 'a'), 400},
        {cyrillic, 200},
        {cyrillic + "%", 400},
        {std::string(1000, 'a'), 400},
    };
    // clang-format on
    for (const Case& c : cases) {
        std::string encoded;
        for (unsigned char ch : c.search) {
            static const char* hex = "0123456789ABCDEF";
            encoded += '%';
            encoded += hex[ch >> 4];
            encoded += hex[ch & 15];
        }
        const HttpReply reply = client->Request("GET", "/api/v1/stock?search=" + encoded, Bearer(token_));
        EXPECT_EQ(reply.status, c.status) << c.search.size();
        if (c.status == 400) {
            EXPECT_EQ(reply.body, ErrorBody("bad_request", "строка поиска (search) длиннее 200 символов"));
        }
    }
}

}  // namespace
}  // namespace vardok::test
