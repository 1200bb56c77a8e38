#include <gtest/gtest.h>

#include <cstdint>
#include <regex>

#include "support/api_session.h"
#include "support/api_test_server.h"
#include "support/test_env.h"

namespace vardok::test {
namespace {

constexpr const char* kHealth = R"({"status":"ok","service":"Vardok","version":"1"})";
constexpr const char* kNoToken =
    R"({"error":{"code":"unauthorized","message":"нужен заголовок Authorization: Bearer <токен>"}})";
constexpr const char* kBadToken =
    R"({"error":{"code":"unauthorized","message":"токен недействителен или просрочен, войдите заново"}})";
constexpr const char* kOutside =
    R"({"error":{"code":"not_found","message":"неизвестный путь; все точки начинаются с /api/v1"}})";

std::string NoRoute(const std::string& what) {
    return R"({"error":{"code":"not_found","message":"нет такой точки: )" + what + "\"}}";
}

TEST(Router, ChainAndOrderOfChecks) {
    VARDOK_REQUIRE_DB();
    ApiTestServer server;
    const std::string token = server.SignIn(kHashedLogin, kHashedPassword);
    ASSERT_EQ(token.size(), 64u);

    struct Case {
        const char* method;
        const char* target;
        bool withToken;
        int status;
        std::string body;  // empty: only the status is checked
    };
    // clang-format off
    const Case cases[] = {
        {"GET", "/api/v1/health", false, 200, kHealth},
        {"POST", "/api/v1/health", false, 200, kHealth},
        {"GET", "/API/V1/HEALTH", false, 200, kHealth},
        {"DELETE", "/api/v1health", false, 200, kHealth},
        {"GET", "/api/v1/health/extra?x=1", false, 200, kHealth},
        {"GET", "/api/v1healthz", false, 401, kNoToken},
        {"GET", "/api/v1healthz", true, 404, NoRoute("GET /api/v1healthz")},
        {"GET", "/api/v1/nothing", false, 401, kNoToken},  // 401 before 404
        {"GET", "/api/v1/login", false, 401, kNoToken},
        {"GET", "/api/v1/login", true, 404, NoRoute("GET /api/v1/login")},
        {"GET", "/other/path", false, 404, kOutside},
        {"GET", "/", false, 404, kOutside},
        {"GET", "/api/v1//Sessions/", true, 200, ""},
        {"GET", "/api/v1/%73essions", true, 200, ""},  // the path is decoded before routing
        {"GET", "/api/v1/sessions/x", true, 404, NoRoute("GET /api/v1/sessions/x")},
        {"PUT", "/api/v1/sessions", true, 404, NoRoute("PUT /api/v1/sessions")},
        {"GET", "/api/v1/logout", true, 404, NoRoute("GET /api/v1/logout")},
        {"GET", "/api/v1/products", true, 404, NoRoute("GET /api/v1/products")},
        {"GET", "/api/v1/incoming/0", true, 404, NoRoute("GET /api/v1/incoming/0")},
        {"GET", "/api/v1/incoming/abc", true, 404, NoRoute("GET /api/v1/incoming/abc")},
        {"DELETE", "/api/v1/incoming/lines", true, 404, NoRoute("DELETE /api/v1/incoming/lines")},
        {"PUT", "/api/v1/incoming", true, 404, NoRoute("PUT /api/v1/incoming")},
        {"get", "/api/v1/nothing", true, 404, NoRoute("GET /api/v1/nothing")},  // method upper-cased
        // Warehouse reads: empty segments dropped, case ignored, later segments not looked at.
        {"GET", "/api/v1//stock/", true, 200, ""},
        {"GET", "/api/v1/Stock/x", true, 200, ""},
        {"POST", "/api/v1/stock", true, 404, NoRoute("POST /api/v1/stock")},
        {"GET", "/api/v1/REFERENCE", true, 200, ""},
        {"DELETE", "/api/v1/reference", true, 404, NoRoute("DELETE /api/v1/reference")},
        {"GET", "/api/v1/cars/other", true, 404, NoRoute("GET /api/v1/cars/other")},
        {"POST", "/api/v1/cars/makes", true, 404, NoRoute("POST /api/v1/cars/makes")},
        {"GET", "/api/v1/incoming/-3", true, 404, NoRoute("GET /api/v1/incoming/-3")},
        {"GET", "/api/v1/incoming/3/x", true, 404, NoRoute("GET /api/v1/incoming/3/x")},
        {"GET", "/api/v1/Incoming/3", true, 200, ""},
        {"GET", "/api/v1/incoming/lines/5", true, 404, NoRoute("GET /api/v1/incoming/lines/5")},
    };
    // clang-format on
    auto client = server.Connect();
    for (const auto& c : cases) {
        const HttpReply reply = client->Request(c.method, c.target, c.withToken ? Bearer(token) : Headers{});
        EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target;
        if (!c.body.empty()) {
            EXPECT_EQ(reply.body, c.body) << c.method << " " << c.target;
        }
    }
}

TEST(Router, BearerHeaderParsing) {
    VARDOK_REQUIRE_DB();
    ApiTestServer server;
    const std::string token = server.SignIn(kHashedLogin, kHashedPassword);
    struct Case {
        std::string authorization;
        int status;
        const char* body;
    };
    // clang-format off
    const Case cases[] = {
        {"bearer " + token, 200, nullptr},
        {"  BEARER    " + token + "  ", 200, nullptr},
        {"Bearer", 401, kNoToken},
        {"Bearer   ", 401, kNoToken},
        {"Basic dXNlcjpwYXNz", 401, kNoToken},
        {"Bearer abc", 401, kBadToken},
        {"Bearer " + std::string(15, 'a'), 401, kBadToken},
        {"Bearer " + token + "0", 401, kBadToken},  // 65 characters
        {"Bearer " + std::string(64, 'f'), 401, kBadToken},
    };
    // clang-format on
    auto client = server.Connect();
    for (const auto& c : cases) {
        const HttpReply reply = client->Request("GET", "/api/v1/sessions", {{"Authorization", c.authorization}});
        EXPECT_EQ(reply.status, c.status) << c.authorization;
        if (c.body) {
            EXPECT_EQ(reply.body, c.body) << c.authorization;
        }
    }
    // The first Authorization header counts.
    const HttpReply twice = client->Request("GET", "/api/v1/sessions",
                                            {{"authorization", "Basic x"}, {"Authorization", "Bearer " + token}});
    EXPECT_EQ(twice.status, 401);
}

// Statements of a request that do not depend on each other's results share a round trip: the
// person check with a reading route's first reads, a document with its lines, the reference
// lists, a product card with its stock. Every other statement still has its own.
TEST(Router, RoundTripsPerRequest) {
    VARDOK_REQUIRE_DB();
    ApiSession s;
    struct Case {
        const char* method;
        std::string target;
        const char* body;
        bool keyed;  // with an Idempotency-Key
        int status;
        std::uint64_t trips;
    };
    // clang-format off
    const Case cases[] = {
        // the session renewed; the person check with the reads
        {"GET", "/api/v1/sessions", "", false, 200, 2},
        {"GET", "/api/v1/stock?search=bosch", "", false, 200, 2},
        {"GET", "/api/v1/reference", "", false, 200, 2},
        {"GET", "/api/v1/incoming/1", "", false, 200, 2},
        {"GET", "/api/v1/products/1", "", false, 200, 2},
        {"GET", "/api/v1/products/999999", "", false, 404, 2},
        {"GET", "/api/v1/parts?idmodification=7", "", false, 200, 2},
        {"GET", "/api/v1/cars/makes", "", false, 200, 2},
        // refused before reading: the person check alone, first
        {"GET", "/api/v1/stock?search=" + std::string(201, 'x'), "", false, 400, 2},
        // a keyed change: session; person, BEGIN and the key's lock; the key's registration with
        // the document check; scan; document with lines; the key's answer with the COMMIT
        {"POST", "/api/v1/incoming/3/scan", R"({"bar":"4601234000017"})", true, 200, 6},
        // a change: session; person and BEGIN; document check; type list; change; document with
        // lines; COMMIT
        {"POST", "/api/v1/incoming/1/status", R"({"code":"TC_NOT_HELD"})", false, 200, 7},
    };
    // clang-format on
    int key = 0;
    for (const Case& c : cases) {
        Headers headers = Bearer(s.token);
        if (c.keyed) headers.emplace_back("Idempotency-Key", "trips-" + std::to_string(++key));
        const std::uint64_t before = s.server.Pool().RoundTrips();
        const HttpReply reply = s.client->Request(c.method, c.target, headers, c.body);
        EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target << " " << reply.body;
        EXPECT_EQ(s.server.Pool().RoundTrips() - before, c.trips) << c.method << " " << c.target;
    }
}

// The person check that travels with a reading route's reads is judged before any of their
// results is used, and before the route's own refusals, exactly as when it ran alone first.
TEST(Router, ASwitchedOffPersonIsRefusedOnReadingRoutesWhateverTheyWouldAnswer) {
    VARDOK_REQUIRE_DB();
    ApiSession s;
    struct Case {
        std::string target;
        int status;  // while the person may work
    };
    // clang-format off
    const Case cases[] = {
        {"/api/v1/reference", 200},
        {"/api/v1/incoming/1", 200},
        {"/api/v1/incoming/999999", 404},
        {"/api/v1/products/999999", 404},
        {"/api/v1/cars/models", 400},
        {"/api/v1/stock?search=" + std::string(201, 'x'), 400},
    };
    // clang-format on
    const auto personActive = [&](bool active) {
        s.server.Sql(std::string("UPDATE tbl_person SET active = ") + (active ? "true" : "false") +
                     " WHERE login_user = 'petrov'");
    };
    for (const Case& c : cases) {
        personActive(true);
        EXPECT_EQ(s.Call("GET", c.target).status, c.status) << c.target;
        personActive(false);
        EXPECT_EQ(s.Call("GET", c.target).body, kBadToken) << c.target;
    }
    // The refusals are logged without the person, as a refused token check always was.
    const std::string log = s.server.LogText();
    EXPECT_EQ(CountOf(log, " -> 401 за "), static_cast<int>(std::size(cases))) << log;
    EXPECT_FALSE(std::regex_search(log, std::regex(" -> 401 за [0-9]+ мс, пользователь"))) << log;
}

}  // namespace
}  // namespace vardok::test
