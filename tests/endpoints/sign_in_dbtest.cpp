/*
 * Exercises the login endpoint from request body to database row: what is refused, what is
 * recorded, when a login locks, how passwords are stored and what a sign-in costs. The tests post
 * bodies over HTTP, then compare the reply with the attempt table, the session table and the log.
 * Failed attempts add up per login within a test, so the number and order of requests matter. The
 * later tests cover a broken attempt record, equal hashing work for different stored values, and
 * many sign-ins at once.
 */
#include "endpoints/sign_in.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <regex>
#include <thread>
#include <vector>

#include "auth/password_hash.h"

#include "auth/tokens.h"
#include "endpoints/sessions.h"
#include "support/api_test_server.h"
#include "support/json_text.h"
#include "support/json_value.h"
#include "support/test_env.h"

namespace vardok::test {
namespace {

// Builds the expected error body by plain joining. Nothing is escaped, so the message must not
// contain a quote or a backslash.
std::string Error(const char* code, const std::string& message) {
    return R"({"error":{"code":")" + std::string(code) + R"(","message":")" + message + "\"}}";
}

// Returns the login's whole history, oldest first, as ok:reason pairs joined by commas. The login
// is matched exactly, so PETROV and petrov have separate histories. A null reason would drop its
// row from the result, so "true:" also proves the reason is an empty string.
std::string Attempts(const ApiTestServer& server, const std::string& login) {
    return server.Sql(
        "SELECT string_agg(ok || ':' || reason, ',' ORDER BY idattempt) FROM tbl_api_login_attempt "
        "WHERE login_user = '" +
        login + "'");
}

// Malformed requests get 400 and leave no record, while real attempts are recorded. An unknown
// login, a wrong password and a login in the wrong letter case share one answer, so the reply does
// not tell which part was wrong.
TEST(Login, RefusalsAndWhatTheyRecord) {
    VARDOK_REQUIRE_DB();
    ApiTestServer server;
    const std::string wrong = Error("unauthorized", "неверный логин или пароль");
    struct Case {
        std::string body;
        int status;
        std::string answer;
        // Null when the case has no record to check.
        const char* recordedFor;
        const char* record;
    };
    // clang-format off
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
    // clang-format on
    auto client = server.Connect();
    // The record is compared with the login's full history, so a second recorded case for the same
    // login would have to expect both entries.
    for (const auto& c : cases) {
        const HttpReply reply = client->Request("POST", "/api/v1/login", {}, c.body);
        EXPECT_EQ(reply.status, c.status) << c.body;
        EXPECT_EQ(reply.body, c.answer) << c.body;
        if (c.recordedFor) {
            EXPECT_EQ(Attempts(server, c.recordedFor), c.record) << c.body;
        }
    }
    const std::string log = server.LogText();
    EXPECT_NE(log.find("INFO   неудачный вход: nobody с 127.0.0.1\r\n"), std::string::npos);
    // None of the refusals may leave a session behind.
    EXPECT_EQ(server.Sql("SELECT count(*) FROM tbl_api_session"), "0");
}

TEST(Login, SuccessOpensASessionKeyedByTheTokensDigest) {
    VARDOK_REQUIRE_DB();
    ApiTestServer server;
    // Longer than the 200 characters that are kept, to show that the value is cut and the sign-in
    // not refused.
    const std::string device(250, 'D');
    std::string appVersion;
    // Each of these letters takes two bytes in UTF-8. Keeping 50 of the 60 is therefore 100 bytes,
    // which shows the cut counts characters.
    for (int i = 0; i < 60; ++i) appVersion += "в";
    // The spaces around the login must be trimmed: the reply, the attempt record and the log all
    // show plain petrov.
    const std::string body = R"({"login":"  petrov ","password":")" + std::string(kHashedPassword) + R"(","device":")" +
                             device + R"(","appversion":")" + appVersion + "\"}";
    auto client = server.Connect();
    const HttpReply reply = client->Request("POST", "/api/v1/login", {}, body);
    ASSERT_EQ(reply.status, 200) << reply.body;
    // The re delimiter is needed because the pattern itself contains a parenthesis followed by a
    // quote, which would end an ordinary raw string.
    const std::regex shape(
        R"re(\{"token":"([0-9a-f]{64})","expiresAt":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d","expiresAtMax":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d","person":\{"idperson":(\d+),"fio":"[^"]+","login":"petrov"\}\})re");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(reply.body, match, shape)) << reply.body;
    const std::string token = match[1];

    // The table keeps only the digest, which the token check finds.
    EXPECT_EQ(server.Sql("SELECT count(*) FROM tbl_api_session WHERE token = '" + token + "'"), "0");
    EXPECT_EQ(server.Sql("SELECT count(*) FROM tbl_api_session WHERE token = '" + SessionTokenDigest(token) + "'"),
              "1");
    // Folds the checks into one row: the cut lengths, the owner's id as given in the reply, an
    // absolute end after 30 days and a first expiry after 336 hours, which is 14 days. The exact
    // equality requires both dates to be counted from createdate itself.
    EXPECT_EQ(server.Sql("SELECT char_length(device) || ' ' || char_length(appversion) || ' ' || createidperson || "
                         "' ' || (absolutedate - createdate = interval '30 days') || ' ' || "
                         "(expiredate - createdate = interval '336 hours') FROM tbl_api_session"),
              "200 50 " + std::string(match[2]) + " true true");
    EXPECT_EQ(Attempts(server, "petrov"), "true:");
    EXPECT_NE(server.LogText().find("INFO   вход: petrov (" + std::string(match[2]) + ") с 127.0.0.1, устройство «" +
                                    std::string(200, 'D') + "»\r\n"),
              std::string::npos);
    // The client keeps using the raw token although the table holds only its digest.
    EXPECT_EQ(client->Request("GET", "/api/v1/sessions", Bearer(token)).status, 200);
}

TEST(Login, PlainTextPasswordIsRehashedOnFirstSignIn) {
    VARDOK_REQUIRE_DB();
    ApiTestServer server;
    // Queries the table on every call, so each use sees the value left by the latest sign-in.
    const auto stored = [&] { return server.Sql("SELECT password_user FROM tbl_person WHERE login_user = 'ivanova'"); };
    ASSERT_EQ(stored(), kPlainPassword);
    EXPECT_TRUE(server.SignIn(kPlainLogin, "SKLAD2024").empty());  // letter case counts
    EXPECT_EQ(stored(), kPlainPassword);                           // a wrong password changes nothing
    ASSERT_FALSE(server.SignIn(kPlainLogin, kPlainPassword).empty());
    const std::string hash = stored();
    EXPECT_EQ(hash.rfind("pbkdf2_sha256$100000$", 0), 0u) << hash;
    // 21 characters of prefix, 24 for a 16-byte salt in Base64, one separator and 44 for the
    // 32-byte digest make 90.
    EXPECT_EQ(hash.size(), 90u);
    ASSERT_FALSE(server.SignIn(kPlainLogin, kPlainPassword).empty());
    EXPECT_EQ(stored(), hash);  // verified against the hash, not rewritten again
    // The case-sensitive check must survive the move from plain text to a hash.
    EXPECT_TRUE(server.SignIn(kPlainLogin, "SKLAD2024").empty());
}

TEST(Login, MinimumPasswordLength) {
    VARDOK_REQUIRE_DB();
    // Raises the minimum to 10, one more than the length of the plain-text password.
    ApiTestServer server([](ServiceSettings& s) { s.minpassword = 10; });
    const std::string refusal = Error("forbidden",
                                      "пароль короче 10 знаков — с таким паролем вход через интернет запрещён. Смените "
                                      "пароль в программе и повторите");
    auto client = server.Connect();
    // "sklad2024" is right but 9 characters; a wrong 9-character one is answered the same.
    for (const char* password : {kPlainPassword, "wrong2024"}) {
        // Both passwords must get the same 403, otherwise the reply would reveal that the short
        // one was right.
        const HttpReply reply = client->Request("POST", "/api/v1/login", {}, LoginBody(kPlainLogin, password));
        EXPECT_EQ(reply.status, 403);
        EXPECT_EQ(reply.body, refusal);
    }
    // Both tries are recorded, under a reason of their own and not as a wrong password.
    EXPECT_EQ(Attempts(server, kPlainLogin), "false:короткий пароль,false:короткий пароль");
    EXPECT_NE(server.LogText().find("ОШИБКА  вход отклонён, пароль короче 10 знаков: ivanova с 127.0.0.1\r\n"),
              std::string::npos);
    // Ten characters in Cyrillic are ten, not twenty bytes' worth.
    EXPECT_EQ(client->Request("POST", "/api/v1/login", {}, LoginBody(kHashedLogin, "абвгдежзий")).status, 401);
    // The same login still gets in with a password that is long enough, so the minimum applies to
    // the password sent and does not block the account.
    EXPECT_EQ(client->Request("POST", "/api/v1/login", {}, LoginBody(kHashedLogin, kHashedPassword)).status, 200);
}

TEST(Login, LockOutAfterRepeatedFailures) {
    VARDOK_REQUIRE_DB();
    ApiTestServer server;
    auto client = server.Connect();
    // Five failures are the threshold: each of them is still answered 401, and the next request
    // finds the login locked.
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(client->Request("POST", "/api/v1/login", {}, LoginBody(kHashedLogin, "bad")).status, 401);
    // Even the right password is refused now.
    const HttpReply locked = client->Request("POST", "/api/v1/login", {}, LoginBody(kHashedLogin, kHashedPassword));
    ASSERT_EQ(locked.status, 429);
    const int retryAfter = std::stoi(locked.Header("Retry-After"));
    // The lock lasts 15 minutes, 900 seconds. The lower bound leaves room for the time the
    // requests themselves take.
    EXPECT_GT(retryAfter, 800);
    EXPECT_LE(retryAfter, 900);
    // The minutes come from integer division of the same header value, for example 899 / 60 = 14.
    EXPECT_EQ(locked.body, Error("too_many_attempts", "слишком много неудачных попыток входа, повторите через " +
                                                          std::to_string(retryAfter / 60) + " мин"));
    EXPECT_EQ(locked.Header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_NE(server.LogText().find("ОШИБКА  вход заперт (login): petrov с 127.0.0.1\r\n"), std::string::npos);
    // Takes the text after the last comma, the newest attempt. A refusal by the lock is recorded
    // too, with its own reason.
    EXPECT_EQ(Attempts(server, kHashedLogin).substr(Attempts(server, kHashedLogin).rfind(',') + 1), "false:заперто");

    // The whole-minute figure rounds down: a wait under a minute reads 0.
    server.Sql(
        "UPDATE tbl_api_login_attempt SET createdate = localtimestamp - interval '14 minutes 30 seconds' "
        "WHERE NOT ok AND reason <> 'заперто'");
    // The failures are now 14:30 old, which leaves at most 30 seconds of the 15 minutes. The
    // refused attempt kept its fresh time, so the short wait also shows that it does not prolong
    // the lock.
    const HttpReply soon = client->Request("POST", "/api/v1/login", {}, LoginBody(kHashedLogin, kHashedPassword));
    ASSERT_EQ(soon.status, 429);
    EXPECT_LE(std::stoi(soon.Header("Retry-After")), 30);
    EXPECT_EQ(soon.body, Error("too_many_attempts", "слишком много неудачных попыток входа, повторите через 0 мин"));
}

// Escapes that once made an attempt unrecordable (and so unlimited) or signed in as
// someone else: a lone surrogate is stored as U+FFFD, a U+0000 refuses the body.
TEST(Login, JsonStringsThatTheDatabaseCannotTake) {
    VARDOK_REQUIRE_DB();
    ApiTestServer server;
    const std::string unreadable = Error("bad_request", "тело запроса не разбирается как JSON");
    const std::string wrong = Error("unauthorized", "неверный логин или пароль");
    struct Case {
        std::string body;
        int status;
        std::string answer;
    };
    const std::string password = std::string(R"(","password":")") + kHashedPassword + "\"}";
    // clang-format off
    const Case cases[] = {
        {R"({"login":"petrov\u0000x)" + password, 400, unreadable},
        {R"({"login\u0000":"x","login":"petrov)" + password, 400, unreadable},
        {R"({"login":"petrov","password":"kladovka2024\u0000"})", 400, unreadable},
        {R"({"login":"petrov","password":"bad","device":"\udc00"})", 401, wrong},
        {R"({"login":"petrov","password":"bad","device":"\ud800"})", 401, wrong},
        {R"({"login":"petrov","password":"bad","appversion":"\udfff","device":"\udc00"})", 401, wrong},
        {R"({"login":"petrov\udc00","password":"bad"})", 401, wrong},
    };
    // clang-format on
    auto client = server.Connect();
    for (const auto& c : cases) {
        const HttpReply reply = client->Request("POST", "/api/v1/login", {}, c.body);
        EXPECT_EQ(reply.status, c.status) << c.body;
        EXPECT_EQ(reply.body, c.answer) << c.body;
    }
    EXPECT_EQ(server.Sql("SELECT count(*) FROM tbl_api_session"), "0");
    // Three, not four: the login ending in a lone surrogate is stored under a different name and
    // does not count against petrov. The bodies refused with 400 are absent as well.
    EXPECT_EQ(Attempts(server, "petrov"), "false:неверный пароль,false:неверный пароль,false:неверный пароль");
    // The three bytes are U+FFFD in UTF-8. The match is on the whole value, so each lone surrogate
    // in device became exactly one replacement character.
    EXPECT_EQ(server.Sql("SELECT count(*) FROM tbl_api_login_attempt WHERE device = '\xEF\xBF\xBD'"), "3");
    // Each of those failures counted: two more lock the login, even for the right password.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(
            client->Request("POST", "/api/v1/login", {}, R"({"login":"petrov","password":"bad","device":"\udc00"})")
                .status,
            401);
    // Three failures from the table and two from the loop reach the limit of five.
    EXPECT_EQ(client->Request("POST", "/api/v1/login", {}, LoginBody(kHashedLogin, kHashedPassword)).status, 429);
}

// An attempt that cannot be recorded would escape the lock-out: every such sign-in fails
// alike, right password or not, and opens no session.
TEST(Login, FailsClosedWhenTheAttemptCannotBeRecorded) {
    VARDOK_REQUIRE_DB();
    ApiTestServer server;
    // Renaming the function makes just the recording call fail while the rest of the database
    // keeps working. The argument types are part of the name here and must follow the function's
    // signature.
    server.Sql("ALTER FUNCTION api_login_record(text, text, boolean, text, text) RENAME TO api_login_record_gone");
    const std::string internal = Error("internal", "внутренняя ошибка службы");
    auto client = server.Connect();
    // Covers a wrong and a right password, a plain-text one, an unknown login and a disabled
    // account. A different reply for one of them would tell them apart.
    for (const auto& [login, password] :
         {std::pair{kHashedLogin, "wrong-password"}, std::pair{kHashedLogin, kHashedPassword},
          std::pair{kPlainLogin, kPlainPassword}, std::pair{"nobody", "whatever1"},
          std::pair{kInactiveLogin, kInactivePassword}}) {
        const HttpReply reply = client->Request("POST", "/api/v1/login", {}, LoginBody(login, password));
        EXPECT_EQ(reply.status, 500) << login << " " << password;
        EXPECT_EQ(reply.body, internal) << login << " " << password;
    }
    // Counts only rows without a deldate, so a session that was opened and then closed again would
    // also pass.
    EXPECT_EQ(server.Sql("SELECT count(*) FROM tbl_api_session WHERE deldate IS NULL"), "0");
    EXPECT_NE(server.LogText().find("ОШИБКА  попытку входа не записать: "), std::string::npos);
    // No success line may appear, although two of the pairs carry a right password.
    EXPECT_EQ(server.LogText().find("INFO   вход: "), std::string::npos);
}

// A stored value that needs no full derivation (weaker count, malformed, plain text, no
// such login) must not answer faster than a stored hash: at least one standard derivation
// is spent. Counted in rounds, not measured with a clock.
TEST(Login, EveryStoredFormCostsAFullDerivation) {
    VARDOK_REQUIRE_DB();
    ApiTestServer server;
    const std::string salt = "0123456789abcdef";
    // A valid hash of petrov's real password with a single round, so it can be both refused and
    // accepted below. It is derived before the counter is read and stays out of the measurement.
    const std::string weak =
        "pbkdf2_sha256$1$" + Base64Encode(salt) + "$" + Base64Encode(DerivePbkdf2Sha256("kladovka2024", salt, 1));
    struct Case {
        std::string stored;
        const char* login;
        const char* password;
        int status;
    };
    // clang-format off
    const Case cases[] = {
        {weak, kHashedLogin, "wrong-password", 401},
        {weak, kHashedLogin, kHashedPassword, 200},
        {"pbkdf2_sha256$abc$x$y", kHashedLogin, "wrong-password", 401},
        {"pbkdf2_sha256$100000$!!!$???", kHashedLogin, "wrong-password", 401},
        {"plain-text-1", kHashedLogin, "wrong-password", 401},
        {weak, "nobody", "wrong-password", 401},
    };
    // clang-format on
    auto client = server.Connect();
    // Petrov collects four failures here, one below the lock. Further failing cases for this login
    // could run into 429 instead of the expected status.
    for (const auto& c : cases) {
        // Set again before each request, so a case never depends on what an earlier sign-in left
        // in the column.
        server.Sql("UPDATE tbl_person SET password_user = '" + c.stored + "' WHERE login_user = 'petrov'");
        const std::uint64_t before = Pbkdf2RoundsSpent();
        const HttpReply reply = client->Request("POST", "/api/v1/login", {}, LoginBody(c.login, c.password));
        EXPECT_EQ(reply.status, c.status) << c.stored;
        // At least, not exactly: checking the weak hash may add its own round to the full
        // derivation.
        EXPECT_GE(Pbkdf2RoundsSpent() - before, static_cast<std::uint64_t>(kPasswordIterations)) << c.stored;
    }
}

// Thirty phones starting a shift at once all get in, and the sign-ins wait in a queue of
// their own: a request sent after them is answered while most of them are still waiting.
TEST(Login, BurstOfSignInsLeavesOtherRequestsAWorker) {
    VARDOK_REQUIRE_DB();
    ApiTestServer server;
    // Signed in before the burst, so the later request needs no password check, only a token.
    const std::string token = server.SignIn(kHashedLogin, kHashedPassword);
    ASSERT_FALSE(token.empty());
    constexpr int kPhones = 30;
    // The three counters are shared by all phone threads and the test thread, hence atomic.
    std::atomic<int> sent{0};
    std::atomic<int> answered{0};
    std::atomic<int> succeeded{0};
    std::vector<std::thread> phones;
    for (int i = 0; i < kPhones; ++i)
        phones.emplace_back([&] {
            // One connection per thread, with a long timeout because the last phone waits for the
            // sign-ins queued ahead of it.
            HttpClient phone("127.0.0.1", server.Port(), std::chrono::seconds(60));
            phone.SendRaw("POST /api/v1/login HTTP/1.1\r\nHost: a\r\nContent-Length: " +
                          std::to_string(LoginBody(kHashedLogin, kHashedPassword).size()) + "\r\n\r\n" +
                          LoginBody(kHashedLogin, kHashedPassword));
            // Sending and reading are separate steps so that the test can tell when every request
            // is out while the replies are still pending.
            ++sent;
            if (phone.ReadReply().status == 200) ++succeeded;
            ++answered;
        });
    while (sent < kPhones) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // all of them read and queued
    auto client = server.Connect();
    const HttpReply sessions = client->Request("GET", "/api/v1/sessions", Bearer(token));
    // Read before the joins; afterwards it would always be 30 and prove nothing.
    const int answeredBefore = answered;
    // Joined ahead of the checks. A fatal assertion before this point would return with running
    // threads, and destroying those ends the whole process.
    for (auto& phone : phones) phone.join();
    EXPECT_EQ(sessions.status, 200);
    // Fewer than 15 of the 30 may be done, which shows the list request did not wait its turn
    // behind the sign-ins.
    EXPECT_LT(answeredBefore, kPhones / 2);
    EXPECT_EQ(succeeded, kPhones);
    // One session per phone plus the one opened at the start, 31 in all.
    EXPECT_EQ(server.Sql("SELECT count(*) FROM tbl_api_session"), std::to_string(kPhones + 1));
}

}  // namespace
}  // namespace vardok::test
