/*
 * Tests session tokens at two levels: by HTTP requests to a test server, with SQL changing the
 * session rows between requests, and by direct calls with a pool that is never connected. The
 * first shows that a request moves the expiry forward and that a spoiled session is refused; the
 * second checks the form of tokens and digests.
 */
#include "auth/tokens.h"

#include <gtest/gtest.h>

#include <regex>

#include "support/api_test_server.h"
#include "support/test_env.h"

namespace vardok::test {
namespace {

constexpr const char* kBadToken =
    R"({"error":{"code":"unauthorized","message":"токен недействителен или просрочен, войдите заново"}})";

TEST(Tokens, CheckSlidesExpiryAndRefusesClosedSessions) {
    VARDOK_REQUIRE_DB();
    ApiTestServer server([](ServiceSettings& s) { s.tokenhours = 2; });
    const std::string token = server.SignIn(kHashedLogin, kHashedPassword);
    // The table keeps the digest, so the row is found by it and not by the token the client sends.
    const std::string digest = SessionTokenDigest(token);
    const std::string where = " FROM tbl_api_session WHERE token = '" + digest + "'";
    // Values the request has to overwrite: without them the check below could pass on what the
    // sign-in had stored.
    server.Sql("UPDATE tbl_api_session SET expiredate = localtimestamp + interval '1 minute', lastaddress = 'x'");
    auto client = server.Connect();
    ASSERT_EQ(client->Request("GET", "/api/v1/sessions", Bearer(token)).status, 200);
    EXPECT_EQ(server.Sql("SELECT (expiredate - lastdate = interval '2 hours') || ' ' || lastaddress" + where),
              "true 127.0.0.1");

    // Expired, past its absolute limit, or its person switched off: refused.
    // clang-format off
    const char* breakers[] = {
        "UPDATE tbl_api_session SET expiredate = localtimestamp - interval '1 second'",
        "UPDATE tbl_api_session SET absolutedate = localtimestamp - interval '1 second'",
        "UPDATE tbl_person SET active = false WHERE login_user = 'petrov'",
    };
    // clang-format on
    for (const char* breaker : breakers) {
        // The updates of the session table have no WHERE and spoil every session, so each round
        // needs a token of its own.
        const std::string fresh = server.SignIn(kHashedLogin, kHashedPassword);
        ASSERT_EQ(client->Request("GET", "/api/v1/sessions", Bearer(fresh)).status, 200) << breaker;
        server.Sql(breaker);
        EXPECT_EQ(client->Request("GET", "/api/v1/sessions", Bearer(fresh)).body, kBadToken) << breaker;
    }
}

TEST(Tokens, NewTokensAndDigests) {
    const std::string a = NewSessionToken();
    const std::string b = NewSessionToken();
    EXPECT_NE(a, b);
    // Two version 4 UUIDs without dashes, 32 digits each: 12, the 4, 3, one of 8 to b, then 15.
    EXPECT_TRUE(std::regex_match(
        a, std::regex("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}")))
        << a;
    EXPECT_EQ(SessionTokenDigest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    ConnectionPool closed;  // refused before any lease is taken
    const ServiceSettings settings;
    EXPECT_EQ(CheckToken(closed, settings, "short", "127.0.0.1"), 0);
    EXPECT_EQ(CheckToken(closed, settings, std::string(65, 'a'), "127.0.0.1"), 0);
}

}  // namespace
}  // namespace vardok::test
