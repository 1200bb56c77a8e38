/*
 * Drives POST /api/v1/login on a test server backed by a real database and checks each outcome
 * from several sides: the HTTP answer, the rows left in the attempt and session tables, and the
 * log. Each test creates its own ApiTestServer, and the exact counts and attempt lists rely on
 * those tables starting empty. Within a test the order of requests matters, because attempts add
 * up and earlier failures decide whether a later sign-in is locked out. Expected refusals are
 * built by one helper and compared as whole bodies, while another helper reads the recorded
 * attempts back as one string.
 */
#include "auth/login.h"

#include <gtest/gtest.h>

#include <regex>

#include "auth/sessions.h"
#include "http/json_value.h"
#include "http/json_writer.h"
#include "support/api_test_server.h"
#include "support/test_env.h"

namespace vardok::test {
namespace {

// The message is inserted without JSON escaping, so it must hold no quotes or backslashes. As
// bodies are compared whole, key order and the absence of spaces are part of the expectation.
std::string Error(const char* code, const std::string& message) {
    return R"({"error":{"code":")" + std::string(code) + R"(","message":")" + message + "\"}}";
}

// Joins the attempts in the order of idattempt as "ok:reason" pairs. A success with an empty
// reason reads "true:", and two failures read "false:a,false:b". The login is matched exactly,
// letter case included.
std::string Attempts(const ApiTestServer& server, const std::string& login) {
    return server.Sql("SELECT string_agg(ok || ':' || reason, ',' ORDER BY idattempt) FROM tbl_api_login_attempt "
                      "WHERE login_user = '" + login + "'");
}

TEST(Login, RefusalsAndWhatTheyRecord) {
    VARDOK_REQUIRE_DB();
    ApiTestServer server;
    // An unknown login, a wrong password and a login in the wrong letter case share this answer,
    // so a client cannot tell them apart. Only a disabled account is answered differently.
    const std::string wrong = Error("unauthorized", "неверный логин или пароль");
    // A null recordedFor means the table is not checked for that case.
    struct Case { std::string body; int status; std::string answer; const char* recordedFor; const char* record; };
    const Case cases[] = {
        {"{}", 400, Error("bad_request", "нужны login и password"), nullptr, nullptr},
        {R"({"login":"  ","password":"x"})", 400, Error("bad_request", "нужны login и password"), nullptr, nullptr},
        {R"({"login":"petrov","password":""})", 400, Error("bad_request", "нужны login и password"), nullptr, nullptr},
        {"[1]", 400, Error("bad_request", "ожидался объект JSON"), nullptr, nullptr},
        {LoginBody("nobody", "whatever1"), 401, wrong, "nobody", "false:неверный пароль"},
        // The 400 above was not recorded: petrov's only attempt is this one.
        {LoginBody("petrov", "wrong-password"), 401, wrong, "petrov", "false:неверный пароль"},
        {LoginBody("PETROV", kHashedPassword), 401, wrong, "PETROV", "false:неверный пароль"},
        {LoginBody("kuznetsova", "kuznetsova2024"), 401, wrong, "kuznetsova", "false:неверный пароль"},
        {LoginBody(kInactiveLogin, kInactivePassword), 403,
         Error("forbidden", "учётная запись отключена, обратитесь к администратору"), kInactiveLogin,
         "false:запись отключена"},
    };
    auto client = server.Connect();
    for (const auto& c : cases) {
        const HttpReply reply = client->Request("POST", "/api/v1/login", {}, c.body);
        EXPECT_EQ(reply.status, c.status) << c.body;
        EXPECT_EQ(reply.body, c.answer) << c.body;
        if (c.recordedFor) {
            // Equality with a single pair also proves that there was exactly one attempt under
            // this login.
            EXPECT_EQ(Attempts(server, c.recordedFor), c.record) << c.body;
        }
    }
    const std::string log = server.LogText();
    EXPECT_NE(log.find("INFO   неудачный вход: nobody с 127.0.0.1\r\n"), std::string::npos);
    EXPECT_EQ(server.Sql("SELECT count(*) FROM tbl_api_session"), "0");
}

TEST(Login, SuccessOpensASessionKeyedByTheTokensDigest) {
    VARDOK_REQUIRE_DB();
    ApiTestServer server;
    // Longer than the table keeps: 250 characters are cut to 200, and the version below from 60 to
    // 50. Its letters take two bytes each in UTF-8, so the result of 50 shows that characters are
    // counted, not bytes.
    const std::string device(250, 'D');
    std::string appVersion;
    for (int i = 0; i < 60; ++i) appVersion += "в";
    // The blanks around the login are deliberate: the answer, the attempt and the log must all
    // show plain "petrov".
    const std::string body = R"({"login":"  petrov ","password":")" + std::string(kHashedPassword) +
                             R"(","device":")" + device + R"(","appversion":")" + appVersion + "\"}";
    auto client = server.Connect();
    const HttpReply reply = client->Request("POST", "/api/v1/login", {}, body);
    ASSERT_EQ(reply.status, 200) << reply.body;
    // Group 1 is the token, 64 hex digits, and group 2 the person's id, which is compared with the
    // session row and the log below.
    const std::regex shape(
        R"re(\{"token":"([0-9a-f]{64})","expiresAt":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d","expiresAtMax":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d","person":\{"idperson":(\d+),"fio":"[^"]+","login":"petrov"\}\})re");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(reply.body, match, shape)) << reply.body;
    const std::string token = match[1];

    // The table keeps only the digest, which the token check finds.
    EXPECT_EQ(server.Sql("SELECT count(*) FROM tbl_api_session WHERE token = '" + token + "'"), "0");
    EXPECT_EQ(server.Sql("SELECT count(*) FROM tbl_api_session WHERE token = '" + SessionTokenDigest(token) + "'"), "1");
    // No WHERE is needed, since this sign-in made the only session. Both limits count from
    // createdate: 336 hours are 14 days for expiredate, against 30 days for absolutedate.
    EXPECT_EQ(server.Sql("SELECT char_length(device) || ' ' || char_length(appversion) || ' ' || createidperson || "
                         "' ' || (absolutedate - createdate = interval '30 days') || ' ' || "
                         "(expiredate - createdate = interval '336 hours') FROM tbl_api_session"),
              "200 50 " + std::string(match[2]) + " true true");
    EXPECT_EQ(Attempts(server, "petrov"), "true:");
    EXPECT_NE(server.LogText().find("INFO   вход: petrov (" + std::string(match[2]) + ") с 127.0.0.1, устройство «" +
                                    std::string(200, 'D') + "»\r\n"),
              std::string::npos);
    EXPECT_EQ(client->Request("GET", "/api/v1/sessions", Bearer(token)).status, 200);
}

TEST(Login, PlainTextPasswordIsRehashedOnFirstSignIn) {
    VARDOK_REQUIRE_DB();
    ApiTestServer server;
    // Queries the database anew at each call, so the checks below see the column as it is at that
    // moment.
    const auto stored = [&] { return server.Sql("SELECT password_user FROM tbl_person WHERE login_user = 'ivanova'"); };
    ASSERT_EQ(stored(), kPlainPassword);
    EXPECT_TRUE(server.SignIn(kPlainLogin, "SKLAD2024").empty());  // letter case counts
    EXPECT_EQ(stored(), kPlainPassword);  // a wrong password changes nothing
    ASSERT_FALSE(server.SignIn(kPlainLogin, kPlainPassword).empty());
    const std::string hash = stored();
    // rfind with position 0 can match only at the start, which makes this a prefix test. The
    // prefix takes 21 of the 90 characters expected below.
    EXPECT_EQ(hash.rfind("pbkdf2_sha256$100000$", 0), 0u) << hash;
    EXPECT_EQ(hash.size(), 90u);
    ASSERT_FALSE(server.SignIn(kPlainLogin, kPlainPassword).empty());
    EXPECT_EQ(stored(), hash);  // verified against the hash, not rewritten again
    // Letter case must still count once the check runs against the hash.
    EXPECT_TRUE(server.SignIn(kPlainLogin, "SKLAD2024").empty());
}

TEST(Login, MinimumPasswordLength) {
    VARDOK_REQUIRE_DB();
    ApiTestServer server([](ServiceSettings& s) { s.minpassword = 10; });
    const std::string refusal = Error(
        "forbidden",
        "пароль короче 10 знаков — с таким паролем вход через интернет запрещён. Смените пароль в программе и повторите");
    auto client = server.Connect();
    // "sklad2024" is right but 9 characters; a wrong 9-character one is answered the same.
    for (const char* password : {kPlainPassword, "wrong2024"}) {
        // The same answer for the right and the wrong password shows that a short one is refused
        // without revealing whether it was correct.
        const HttpReply reply = client->Request("POST", "/api/v1/login", {}, LoginBody(kPlainLogin, password));
        EXPECT_EQ(reply.status, 403);
        EXPECT_EQ(reply.body, refusal);
    }
    EXPECT_EQ(Attempts(server, kPlainLogin), "false:короткий пароль,false:короткий пароль");
    EXPECT_NE(server.LogText().find("ОШИБКА  вход отклонён, пароль короче 10 знаков: ivanova с 127.0.0.1\r\n"),
              std::string::npos);
    // Ten characters in Cyrillic are ten, not twenty bytes' worth.
    EXPECT_EQ(client->Request("POST", "/api/v1/login", {}, LoginBody(kHashedLogin, "абвгдежзий")).status, 401);
    // The limit concerns only the length: the 401 above passed it and failed on the password,
    // while this one passes both.
    EXPECT_EQ(client->Request("POST", "/api/v1/login", {}, LoginBody(kHashedLogin, kHashedPassword)).status, 200);
}

TEST(Login, LockOutAfterRepeatedFailures) {
    VARDOK_REQUIRE_DB();
    ApiTestServer server;
    auto client = server.Connect();
    // Five failures are still answered 401; the lock shows from the sixth request on. The
    // three-character password gets 401 here because this server keeps the default settings.
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(client->Request("POST", "/api/v1/login", {}, LoginBody(kHashedLogin, "bad")).status, 401);
    // Even the right password is refused now.
    const HttpReply locked = client->Request("POST", "/api/v1/login", {}, LoginBody(kHashedLogin, kHashedPassword));
    ASSERT_EQ(locked.status, 429);
    const int retryAfter = std::stoi(locked.Header("Retry-After"));
    // The wait is at most 900 seconds, or 15 minutes. The lower bound leaves about 100 seconds for
    // a slow run.
    EXPECT_GT(retryAfter, 800);
    EXPECT_LE(retryAfter, 900);
    // Integer division, as in the server's message: 899 seconds read as 14 minutes.
    EXPECT_EQ(locked.body, Error("too_many_attempts", "слишком много неудачных попыток входа, повторите через " +
                                                          std::to_string(retryAfter / 60) + " мин"));
    EXPECT_EQ(locked.Header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_NE(server.LogText().find("ОШИБКА  вход заперт (login): petrov с 127.0.0.1\r\n"), std::string::npos);
    // Takes the text after the last comma, which is the newest attempt: a refusal during the lock
    // is recorded too, with its own reason.
    EXPECT_EQ(Attempts(server, kHashedLogin).substr(Attempts(server, kHashedLogin).rfind(',') + 1), "false:заперто");

    // The whole-minute figure rounds down: a wait under a minute reads 0.
    server.Sql("UPDATE tbl_api_login_attempt SET createdate = localtimestamp - interval '14 minutes 30 seconds' "
               "WHERE NOT ok AND reason <> 'заперто'");
    // The failures are now 14:30 old, so 30 of the 900 seconds remain, and 30 / 60 gives 0. The
    // update left out the row recorded during the lock, which is still recent; the short wait
    // shows that such rows do not prolong it.
    const HttpReply soon = client->Request("POST", "/api/v1/login", {}, LoginBody(kHashedLogin, kHashedPassword));
    ASSERT_EQ(soon.status, 429);
    EXPECT_LE(std::stoi(soon.Header("Retry-After")), 30);
    EXPECT_EQ(soon.body, Error("too_many_attempts", "слишком много неудачных попыток входа, повторите через 0 мин"));
}

}  // namespace
}  // namespace vardok::test
