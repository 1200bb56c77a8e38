/*
 * Drives the session list, revoke and logout endpoints over HTTP against a server backed by a real
 * database. Each test signs in to collect bearer tokens, then uses one token to act and the others
 * to see what the action did to them. Replies are compared as exact text, and the log and the
 * session table are read afterwards, so the order of sign-ins and revocations decides the expected
 * counts.
 */
#include "endpoints/sessions.h"

#include <gtest/gtest.h>

#include <regex>

#include "support/api_test_server.h"
#include "support/test_env.h"

namespace vardok::test {
namespace {

// The full 401 body, compared byte for byte after a revoke and after a logout: both leave the
// token equally dead.
constexpr const char* kBadToken =
    R"({"error":{"code":"unauthorized","message":"токен недействителен или просрочен, войдите заново"}})";

TEST(Sessions, ListMarksTheCallersSession) {
    VARDOK_REQUIRE_DB();
    ApiTestServer server;
    const std::string first = server.SignIn(kHashedLogin, kHashedPassword);
    const std::string second = server.SignIn(kHashedLogin, kHashedPassword);
    ASSERT_FALSE(server.SignIn(kPlainLogin, kPlainPassword).empty());  // someone else's, never listed
    auto client = server.Connect();
    const HttpReply reply = client->Request("GET", "/api/v1/sessions", Bearer(first));
    ASSERT_EQ(reply.status, 200);
    const std::string item =
        R"(\{"idapisession":\d+,"device":"","appversion":"","lastaddress":"127\.0\.0\.1","createdate":"[-0-9T:]{19}",)"
        R"("lastdate":"[-0-9T:]{19}","expiredate":"[-0-9T:]{19}","absolutedate":"[-0-9T:]{19}","current":(true|false)\})";
    // The item pattern is pasted in twice, so group 1 is the first item's current flag and group 2
    // the second's.
    std::smatch match;
    // Newest use first: the caller's session was just touched by the token check.
    ASSERT_TRUE(std::regex_match(reply.body, match, std::regex(R"(\{"items":\[)" + item + "," + item + R"(\]\})")))
        << reply.body;
    EXPECT_EQ(match[1], "true");
    EXPECT_EQ(match[2], "false");
    // The other token must get a different body, since the current flag belongs to whoever asks.
    EXPECT_NE(client->Request("GET", "/api/v1/sessions", Bearer(second)).body, reply.body);
}

TEST(Sessions, RevokeLogoutAndTokenChecks) {
    VARDOK_REQUIRE_DB();
    ApiTestServer server;
    const std::string keep = server.SignIn(kHashedLogin, kHashedPassword);
    const std::string other = server.SignIn(kHashedLogin, kHashedPassword);
    auto client = server.Connect();

    // An empty body spares the caller: only the other session goes, hence 1.
    HttpReply reply = client->Request("POST", "/api/v1/sessions/revoke", Bearer(keep), "");
    EXPECT_EQ(reply.body, R"({"result":"ok","revoked":1,"currentRevoked":false})");
    EXPECT_EQ(client->Request("GET", "/api/v1/sessions", Bearer(other)).body, kBadToken);
    EXPECT_EQ(client->Request("GET", "/api/v1/sessions", Bearer(keep)).status, 200);
    const std::string person = server.Sql("SELECT idperson FROM tbl_person WHERE login_user = 'petrov'");
    EXPECT_NE(server.LogText().find("INFO   отозвано сеансов: 1, пользователь " + person + "\r\n"), std::string::npos);

    const std::string third = server.SignIn(kHashedLogin, kHashedPassword);
    // With all set, the count is 2, keep and third; the session revoked earlier is not counted
    // again.
    reply = client->Request("POST", "/api/v1/sessions/revoke", Bearer(keep), R"({"all": true})");
    EXPECT_EQ(reply.body, R"({"result":"ok","revoked":2,"currentRevoked":true})");
    EXPECT_EQ(client->Request("GET", "/api/v1/sessions", Bearer(keep)).status, 401);
    EXPECT_EQ(client->Request("GET", "/api/v1/sessions", Bearer(third)).status, 401);
    EXPECT_NE(server.LogText().find("INFO   отозвано сеансов: 2, пользователь " + person + " (включая текущий)\r\n"),
              std::string::npos);

    const std::string last = server.SignIn(kHashedLogin, kHashedPassword);
    EXPECT_EQ(client->Request("POST", "/api/v1/logout", Bearer(last), "").body, R"({"result":"ok"})");
    EXPECT_EQ(client->Request("GET", "/api/v1/sessions", Bearer(last)).body, kBadToken);
    // Revoke and logout together leave no row without a deldate.
    EXPECT_EQ(server.Sql("SELECT count(*) FROM tbl_api_session WHERE deldate IS NULL"), "0");
}

}  // namespace
}  // namespace vardok::test
