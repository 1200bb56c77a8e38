/*
 * Sends HTTP requests to a test server backed by a database and checks what comes back, what is
 * logged and, in places, what is stored. A test starts its own server, adjusting settings through
 * a callback where the defaults won't do, signs in if it needs a token, then sends requests over
 * one or more client connections. Log checks read the server's whole log text after the reply has
 * arrived, so the paths looked up there must be distinct within a server. Tables of cases drive
 * most tests, and some cases depend on the ones before them.
 */
#include <gtest/gtest.h>

#include "support/api_test_server.h"
#include "support/test_env.h"

namespace vardok::test {
namespace {

// These bodies are compared byte for byte, so a changed message or field order fails the tests.
// The length of this one also serves as the expected Content-Length of a HEAD answer.
constexpr const char* kHealth = R"({"status":"ok","service":"Vardok","version":"1"})";
constexpr const char* kTooLarge = R"({"error":{"code":"too_large","message":"тело запроса слишком велико"}})";
constexpr const char* kTlsRequired =
    R"({"error":{"code":"tls_required","message":"требуется HTTPS: запрос пришёл не через защищённое соединение"}})";
constexpr const char* kInternal = R"({"error":{"code":"internal","message":"внутренняя ошибка службы"}})";

// The log line of the one request made to this path: "... -> status за N мс..., с address".
std::string RequestLine(const std::string& log, const std::string& methodAndPath) {
    // The " -> " after the path makes it match in full: a search for /health/1 can't stop at
    // /health/10. The first match is returned without its line end, and a request that wasn't
    // logged gives an empty string.
    const auto at = log.find("ЗАПРОС  " + methodAndPath + " -> ");
    if (at == std::string::npos) return "";
    return log.substr(at, log.find("\r\n", at) - at);
}

bool EndsWith(const std::string& text, const std::string& tail) {
    // The size is compared first because the subtraction is unsigned and would wrap around for a
    // text shorter than the tail.
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(Pipeline, FixedHeadersOnEveryAnswerAndHead) {
    VARDOK_REQUIRE_DB();
    ApiTestServer server([](ServiceSettings& s) { s.maxbody = 100; });
    const std::string token = server.SignIn(kHashedLogin, kHashedPassword);
    // One byte over the limit of 100 set above, enough to get 413 from a route that otherwise
    // answers 200.
    const std::string big(101, 'x');
    // Points into big, which therefore has to stay alive and unchanged while the cases are used.
    const char* kBig = big.c_str();
    struct Case {
        const char* method;
        const char* target;
        bool withToken;
        const char* body;
        int status;
    };
    // clang-format off
    const Case cases[] = {
        {"GET", "/api/v1/health", false, "", 200},      {"GET", "/api/v1/sessions", false, "", 401},
        {"GET", "/nowhere", false, "", 404},            {"GET", "/api/v1/nothing", true, "", 404},
        {"POST", "/api/v1/health", false, kBig, 413}, {"POST", "/api/v1/login", false, "{}", 400},
    };
    // clang-format on
    for (const auto& c : cases) {
        // A fresh connection for each case, since a refused oversized body ends the connection it
        // came on.
        auto client = server.Connect();
        const HttpReply reply = client->Request(c.method, c.target, c.withToken ? Bearer(token) : Headers{}, c.body);
        EXPECT_EQ(reply.status, c.status) << c.target;
        EXPECT_EQ(reply.Header("Content-Type"), "application/json; charset=utf-8") << c.target;
        EXPECT_EQ(reply.Header("Cache-Control"), "no-store") << c.target;
        EXPECT_EQ(reply.Header("X-Content-Type-Options"), "nosniff") << c.target;
        EXPECT_EQ(reply.Header("Server"), "Vardok") << c.target;
        EXPECT_FALSE(reply.HasHeader("Retry-After")) << c.target;
        // The length is counted in bytes of the received body, so Cyrillic error texts count two
        // bytes per letter.
        EXPECT_EQ(reply.Header("Content-Length"), std::to_string(reply.body.size())) << c.target;
    }

    // HEAD: the GET answer's status and length, no body; the connection stays usable.
    auto client = server.Connect();
    const HttpReply head = client->Request("HEAD", "/api/v1/health");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.Header("Content-Length"), std::to_string(std::string(kHealth).size()));
    EXPECT_TRUE(head.body.empty());
    // The GET goes first to supply the length that HEAD has to announce for the same token.
    const HttpReply sessions = client->Request("GET", "/api/v1/sessions", Bearer(token));
    const HttpReply headSessions = client->Request("HEAD", "/api/v1/sessions", Bearer(token));
    EXPECT_EQ(headSessions.status, 200);
    EXPECT_EQ(headSessions.Header("Content-Length"), std::to_string(sessions.body.size()));
    // Had either HEAD answer carried a body, its bytes would be read here as the start of the next
    // reply.
    EXPECT_EQ(client->Request("GET", "/api/v1/health").body, kHealth);

    const std::string line = RequestLine(server.LogText(), "HEAD /api/v1/health");
    EXPECT_NE(line.find(" -> 200 за "), std::string::npos) << line;
    // Without a sign-in the address directly follows the duration; for the signed-in request
    // below, the user stands between them.
    EXPECT_TRUE(EndsWith(line, " мс, с 127.0.0.1")) << line;
    const std::string signedIn = RequestLine(server.LogText(), "HEAD /api/v1/sessions");
    EXPECT_NE(signedIn.find(" мс, пользователь "), std::string::npos) << signedIn;
}

// Every 401 carries its challenge; a token that was sent and refused is named as the reason.
TEST(Pipeline, ChallengeOnEvery401) {
    VARDOK_REQUIRE_DB();
    ApiTestServer server;
    const std::string token = server.SignIn(kHashedLogin, kHashedPassword);
    const std::string invalid = "Bearer error=\"invalid_token\"";
    struct Case {
        const char* name;
        const char* method;
        const char* target;
        Headers headers;
        std::string body;
        int status;
        // The exact WWW-Authenticate value; an empty string means the header must be absent.
        std::string challenge;
    };
    // clang-format off
    const Case cases[] = {
        {"no token", "GET", "/api/v1/sessions", {}, "", 401, "Bearer"},
        {"another scheme is no token", "GET", "/api/v1/sessions", {{"Authorization", "Basic dTpw"}}, "", 401,
         "Bearer"},
        {"a reading route refuses the token", "GET", "/api/v1/sessions", Bearer("not-a-token"), "", 401, invalid},
        {"a changing route refuses the token", "POST", "/api/v1/incoming", Bearer(std::string(43, 'A')), "{}", 401,
         invalid},
        {"failed sign-in", "POST", "/api/v1/login", {}, LoginBody(kHashedLogin, "wrong"), 401, "Bearer"},
        {"a good token", "GET", "/api/v1/sessions", Bearer(token), "", 200, ""},
        {"another refusal", "GET", "/api/v1/nothing", Bearer(token), "", 404, ""},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const HttpReply reply = server.Connect()->Request(c.method, c.target, c.headers, c.body);
        EXPECT_EQ(reply.status, c.status);
        // Presence is checked apart from the value, because a missing header also reads as an
        // empty string and the comparison below couldn't tell the two apart.
        EXPECT_EQ(reply.HasHeader("WWW-Authenticate"), !c.challenge.empty());
        EXPECT_EQ(reply.Header("WWW-Authenticate"), c.challenge);
    }
}

TEST(Pipeline, BodyLimit) {
    VARDOK_REQUIRE_DB();
    ApiTestServer server([](ServiceSettings& s) {
        s.maxbody = 100;
        // Requires TLS so that an oversized request without the https header breaks two rules at
        // once, and the expected 413 shows which refusal wins.
        s.requiretls = true;  // the size refusal replaces the TLS refusal
        s.trustproxy = true;
    });
    const Headers https = {{"X-Forwarded-Proto", "https"}};
    {
        auto client = server.Connect();
        // The limit is inclusive: 100 bytes pass and 101 are refused. Both go over one connection,
        // which also shows that an accepted body leaves it open.
        EXPECT_EQ(client->Request("POST", "/api/v1/health", https, std::string(100, 'x')).status, 200);
        const HttpReply over = client->Request("POST", "/api/v1/health", https, std::string(101, 'x'));
        EXPECT_EQ(over.status, 413);
        EXPECT_EQ(over.body, kTooLarge);
        EXPECT_TRUE(client->WaitForClose(std::chrono::seconds(5)));  // the unread body ends the connection
    }
    {
        // A large refused body still on its way does not cost the client the answer.
        auto client = server.Connect();
        // Sends 4 MiB (4 << 20 bytes) without the https header. The client must still be able to
        // read the 413 although the server refuses long before the body has been sent.
        const HttpReply over = client->Request("POST", "/api/v1/health", {}, std::string(4 << 20, 'x'));
        EXPECT_EQ(over.status, 413);
        EXPECT_EQ(over.body, kTooLarge);
    }
    // Builds a chunked request by hand, as there is no Content-Length to judge it by. Chunk sizes
    // are hexadecimal, so "19" announces 25 bytes; a total of 100 makes four chunks and 125 makes
    // five. With finish false the closing zero chunk is left out and the body never ends.
    const auto chunked = [&](int total, bool finish) {
        auto client = server.Connect();
        std::string text =
            "POST /api/v1/health HTTP/1.1\r\nHost: a\r\nX-Forwarded-Proto: https\r\n"
            "Transfer-Encoding: chunked\r\n\r\n";
        for (int sent = 0; sent < total; sent += 25) text += "19\r\n" + std::string(25, 'y') + "\r\n";
        if (finish) text += "0\r\n\r\n";
        client->SendRaw(text);
        return client->ReadReply();
    };
    EXPECT_EQ(chunked(100, true).status, 200);
    // Cut off as soon as the limit is passed, without waiting for the end of the body.
    const HttpReply chunkedOver = chunked(125, false);
    EXPECT_EQ(chunkedOver.status, 413);
    EXPECT_EQ(chunkedOver.body, kTooLarge);
    {
        // A client that asks first never has to send the refused body.
        auto client = server.Connect();
        // Announces 5000 bytes and sends none of them. The first final answer must be the 413,
        // given from the declared length alone.
        client->SendRaw(
            "POST /api/v1/health HTTP/1.1\r\nHost: a\r\nContent-Length: 5000\r\nExpect: 100-continue\r\n\r\n");
        EXPECT_EQ(client->ReadReply().status, 413);
    }
    {
        auto client = server.Connect();
        client->SendRaw(
            "POST /api/v1/health HTTP/1.1\r\nHost: a\r\nX-Forwarded-Proto: https\r\nContent-Length: 4\r\n"
            "Expect: 100-continue\r\n\r\n");
        // The interim 100 answer is skipped by the client; the body follows it.
        client->SendRaw("{}  ");
        EXPECT_EQ(client->ReadReply().status, 200);
    }
}

TEST(Pipeline, ForwardedHeadersOnlyFromTrustedProxies) {
    VARDOK_REQUIRE_DB();
    // The test client connects from 127.0.0.1. The first list contains that address, the second
    // doesn't, and the third does but with proxy trust switched off, so the headers count in the
    // first configuration alone.
    struct Config {
        const char* name;
        bool trustproxy;
        const char* proxies;
    };
    // clang-format off
    const Config configs[] = {
        {"trusted", true, "127.0.0.1,::1,172.16.0.0/12"},
        {"untrusted", true, "10.9.9.9"},
        {"off", false, "127.0.0.1"},
    };
    // clang-format on
    struct Case {
        const char* forwardedFor;
        const char* proto;
        const char* trustedClient;
        bool trustedTls;
    };
    // clang-format off
    const Case cases[] = {
        {"10.0.0.7 , 172.16.0.1", "https", "10.0.0.7", true},
        {"203.0.113.5, 10.0.0.7, 172.16.0.1", "HTTPS", "10.0.0.7", true},  // only the trusted hops' word counts
        {"172.16.0.2", "http", "172.16.0.2", false},
        {"", "https", "127.0.0.1", true},
    };
    // clang-format on
    for (const auto& config : configs) {
        SCOPED_TRACE(config.name);
        ApiTestServer server([&](ServiceSettings& s) {
            s.trustproxy = config.trustproxy;
            // TLS is demanded together with proxy trust, so the "off" configuration answers 200
            // whatever the headers say.
            s.requiretls = config.trustproxy;
            s.trustedproxies = config.proxies;
        });
        const bool believed = std::string(config.name) == "trusted";
        auto client = server.Connect();
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            const auto& c = cases[i];
            Headers headers = {{"X-Forwarded-Proto", c.proto}};
            // An empty entry means the header isn't sent at all, and the client is then the
            // connection's own address.
            if (*c.forwardedFor) headers.emplace_back("X-Forwarded-For", c.forwardedFor);
            // The index makes the path unique, so the log lookup finds this request and not an
            // earlier one; the health route answers these longer paths too.
            const std::string path = "/api/v1/health/" + std::to_string(i);
            const HttpReply reply = client->Request("GET", path, headers);
            const bool tls = believed && c.trustedTls;
            // With "untrusted", tls is false in all four cases and each is refused; with
            // "trusted", just the "http" case is.
            const bool refused = config.trustproxy && !tls;
            EXPECT_EQ(reply.status, refused ? 403 : 200) << path;
            EXPECT_EQ(reply.body, refused ? kTlsRequired : kHealth) << path;
            const std::string expected = believed ? c.trustedClient : "127.0.0.1";
            const std::string log = server.LogText();
            EXPECT_TRUE(EndsWith(RequestLine(log, "GET " + path), ", с " + expected))
                << RequestLine(log, "GET " + path);
            if (refused) {
                // A TLS refusal leaves an error line of its own besides the request line, naming
                // the same client address.
                EXPECT_NE(log.find("ОШИБКА  запрос без TLS отклонён: GET " + path + " с " + expected + "\r\n"),
                          std::string::npos);
            }
        }
    }
}

// A proxy that adds its own line below the client's keeps the client from speaking for it.
TEST(Pipeline, ForwardedHeadersSentTwice) {
    VARDOK_REQUIRE_DB();
    ApiTestServer server([](ServiceSettings& s) {
        s.trustproxy = true;
        s.requiretls = true;
        s.trustedproxies = "127.0.0.1,::1,172.16.0.0/12";
    });
    struct Case {
        Headers headers;
        const char* client;
        bool tls;
    };
    // clang-format off
    const Case cases[] = {
        {{{"X-Forwarded-For", "203.0.113.9"}, {"X-Forwarded-For", "10.0.0.7, 172.16.0.1"},
          {"X-Forwarded-Proto", "https"}},
         "10.0.0.7", true},
        {{{"X-Forwarded-For", "10.0.0.7"}, {"X-Forwarded-For", "172.16.0.1"}, {"X-Forwarded-Proto", "https"}},
         "10.0.0.7", true},
        {{{"X-Forwarded-For", "1.2.3.4"}, {"X-Forwarded-For", "5.6.7.8"}, {"X-Forwarded-Proto", "https"}},
         "5.6.7.8", true},
        // The client's forged "https" above the proxy's own word.
        {{{"X-Forwarded-Proto", "https"}, {"X-Forwarded-Proto", "http"}}, "127.0.0.1", false},
        {{{"X-Forwarded-Proto", "http"}, {"X-Forwarded-Proto", "HTTPS"}}, "127.0.0.1", true},
        {{{"X-Forwarded-Proto", "http, https"}}, "127.0.0.1", true},
        {{{"X-Forwarded-Proto", "https, http"}}, "127.0.0.1", false},
    };
    // clang-format on
    auto client = server.Connect();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        const std::string path = "/api/v1/health/" + std::to_string(i);
        const HttpReply reply = client->Request("GET", path, c.headers);
        EXPECT_EQ(reply.status, c.tls ? 200 : 403) << path;
        const std::string line = RequestLine(server.LogText(), "GET " + path);
        EXPECT_TRUE(EndsWith(line, std::string(", с ") + c.client)) << line;
    }
}

// Client text reaches the log escaped: a CR LF cannot start a line of its own.
TEST(Pipeline, ClientTextCannotForgeLogLines) {
    VARDOK_REQUIRE_DB();
    ApiTestServer server;
    // Shaped like a genuine log line, so it would pass for one if it ever began a line.
    const std::string forged = "2026-01-01 00:00:00  INFO   signed in: admin";
    auto client = server.Connect();
    struct Case {
        std::string target;
        std::string body;
        // The text as it must appear in the log: %0D%0A from the target becomes a visible \r\n,
        // %09 becomes \t, and %01 and %7F become \x01 and \x7F.
        std::string logged;
    };
    // clang-format off
    const Case cases[] = {
        {"/api/v1/x%0D%0A2026-01-01%2000:00:00%20%20INFO%20%20%20signed%20in:%20admin%09%01%7F", "",
         "ЗАПРОС  GET /api/v1/x\\r\\n" + forged + "\\t\\x01\\x7F -> 401"},
        {"/api/v1/login", LoginBody("evil\r\n" + forged, "wrong-password"),
         "INFO   неудачный вход: evil\\r\\n" + forged + " с 127.0.0.1\r\n"},
    };
    // clang-format on
    for (const auto& c : cases) {
        // An empty body selects GET, so one table covers both ways into the log: the request
        // target and the login name.
        const HttpReply reply = client->Request(c.body.empty() ? "GET" : "POST", c.target, {}, c.body);
        EXPECT_NE(reply.status, 0);
        const std::string log = server.LogText();
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        // The forged text does occur in the log, but after an escaped \r\n spelled in printable
        // characters; what must not occur is a real line break in front of it.
        EXPECT_EQ(log.find("\r\n" + forged), std::string::npos) << log;
        EXPECT_EQ(log.find("\n" + forged), std::string::npos) << log;
    }
}

// What the database refuses of a client's values is answered from one table on every route:
// the client's mistake with a fixed text and a WARN line, never the database's own words.
TEST(Pipeline, DatabaseRefusalsAreTheClientsMistakes) {
    VARDOK_REQUIRE_DB();
    ApiTestServer server;
    const std::string token = server.SignIn(kHashedLogin, kHashedPassword);
    // A CRM whose products may not share this name: the second one breaks a unique index.
    server.Sql("CREATE UNIQUE INDEX tbl_product_taken ON tbl_product (productname) WHERE productname = 'Занято'");
    auto client = server.Connect();
    struct Case {
        std::string body;
        int status;
        const char* answer;
        // A null pointer means that nothing is looked up in the log for this case.
        const char* logged;
    };
    // clang-format off
    const Case cases[] = {
        {R"({"productname":"Занято"})", 201, R"({"idproduct":)", nullptr},
        {R"({"productname":"Занято"})", 409, R"({"error":{"code":"conflict","message":"такая запись уже есть"}})",
         "WARN   POST /api/v1/products: duplicate key value violates unique constraint \"tbl_product_taken\" "
         "(Key (productname)=(Занято) already exists.) [23505]"},
        {R"({"productname":"Налог","taxpercent":"1e300"})", 400,
         R"({"error":{"code":"bad_request","message":"число вне допустимого диапазона"}})",
         "WARN   POST /api/v1/products: numeric field overflow ("},
    };
    // clang-format on
    for (const auto& c : cases) {
        // Order matters: the first request creates the product, and the second, with the same
        // body, is refused because of it.
        const HttpReply reply = client->Request("POST", "/api/v1/products", Bearer(token), c.body);
        EXPECT_EQ(reply.status, c.status) << c.body;
        // rfind from position 0 tests for a prefix, because the successful answer continues with
        // an id that isn't fixed.
        EXPECT_EQ(reply.body.rfind(c.answer, 0), 0u) << c.body << " " << reply.body;
        if (c.logged) {
            EXPECT_NE(server.LogText().find(c.logged), std::string::npos) << c.logged << "\n" << server.LogText();
        }
    }
    // Just the first product is stored; neither refused request left a row behind.
    EXPECT_EQ(server.Sql("SELECT count(*) FROM tbl_product WHERE productname IN ('Занято', 'Налог')"), "1");
    // Refusals caused by the client's values are logged as warnings, so no error line may appear.
    EXPECT_EQ(server.LogText().find("ОШИБКА"), std::string::npos) << server.LogText();
}

TEST(Pipeline, InternalErrorIsLoggedNotSent) {
    VARDOK_REQUIRE_DB();
    ApiTestServer server;
    const std::string token = server.SignIn(kHashedLogin, kHashedPassword);
    // Renaming the function makes the route's database call fail for a reason that isn't the
    // client's, which has to end in a 500 and not a 400.
    server.Sql("ALTER FUNCTION api_sessions_revoke(integer, text) RENAME TO api_sessions_revoke_gone");
    Headers headers = Bearer(token);
    // The key makes the service record this request's outcome, which is read back from the table
    // below.
    headers.emplace_back("Idempotency-Key", "fail-1");
    auto client = server.Connect();
    const HttpReply reply = client->Request("POST", "/api/v1/sessions/revoke", headers, "{}");
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, kInternal);
    const std::string log = server.LogText();
    EXPECT_NE(log.find("ОШИБКА  POST /api/v1/sessions/revoke: "), std::string::npos);
    // The log names the function that couldn't be called, while the reply is held to the fixed
    // text above.
    EXPECT_NE(log.find("api_sessions_revoke"), std::string::npos);
    // The failed answer is what the key keeps.
    EXPECT_EQ(server.Sql("SELECT status || ' ' || response FROM tbl_api_request WHERE requestkey = 'fail-1'"),
              std::string("500 ") + kInternal);
    // The connection survives an internal error.
    EXPECT_EQ(client->Request("GET", "/api/v1/health").status, 200);
}

}  // namespace
}  // namespace vardok::test
