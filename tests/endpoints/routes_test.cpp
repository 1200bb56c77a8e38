#include "endpoints/routes.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "support/openapi_check.h"

namespace vardok {
namespace {

// Every row of the route table is described in docs/openapi.yaml, every described operation
// has its row, and each row is reached by its own described path (no earlier row shadows it).
TEST(RouteTable, AgreesWithTheDescription) {
    const auto operations = test::OpenApiCheck::Instance().Operations();
    const std::set<std::string> described(operations.begin(), operations.end());
    std::set<std::string> routed;
    for (const Route& route : RouteTable()) {
        if (route.described.empty()) continue;  // a catch-all refusal
        const std::string text(route.described);
        routed.insert(text);
        EXPECT_TRUE(described.count(text)) << text << " is routed but not described";

        // a sample path of the described form
        const auto space = text.find(' ');
        std::string path = "/api/v1" + text.substr(space + 1);
        for (const auto& [name, value] : {std::pair{"{id}", "7"}, {"{lineId}", "5"}, {"{contractPath}", "ping"}})
            if (const auto at = path.find(name); at != std::string::npos)
                path.replace(at, std::string(name).size(), value);
        EXPECT_EQ(MatchRoute(text.substr(0, space), path), &route) << text;
    }
    for (const std::string& operation : described)
        EXPECT_TRUE(routed.count(operation)) << operation << " is described but not routed";
}

// Reading rows run outside any transaction and take no idempotency key: only for GETs. Every
// changing method runs in a transaction with its key; the open rows are the two without a token.
TEST(RouteTable, EachRowsKindFitsItsMethod) {
    for (const Route& route : RouteTable()) {
        EXPECT_NE(route.endpoint, nullptr) << route.described;
        switch (route.kind) {
            case RouteKind::Read: EXPECT_EQ(route.method, "GET") << route.described; break;
            case RouteKind::Change: EXPECT_NE(route.method, "GET") << route.described; break;
            case RouteKind::SignIn: EXPECT_EQ(route.described, "POST /login"); break;
            case RouteKind::Open: EXPECT_EQ(route.described, "GET /health"); break;
        }
    }
}

TEST(RouteTable, SignInLane) {
    struct Case {
        const char* method;
        const char* target;
        bool signIn;
    };
    // clang-format off
    const Case cases[] = {
        {"POST", "/api/v1/login", true},     {"post", "/API/V1//Login/?x=1", true}, {"POST", "/api/v1/%6Cogin", true},
        {"POST", "/api/v1login", true},      {"GET", "/api/v1/login", false},       {"POST", "/api/v1/logout", false},
        {"POST", "/login", false},           {"POST", "/api/v1/loginx", false},
    };
    // clang-format on
    for (const Case& c : cases) EXPECT_EQ(IsSignInRequest(c.method, c.target), c.signIn) << c.method << " " << c.target;
}

}  // namespace
}  // namespace vardok
