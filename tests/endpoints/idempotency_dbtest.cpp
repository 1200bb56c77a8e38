#include "endpoints/idempotency.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "db/lease.h"
#include "support/api_session.h"
#include "support/api_test_server.h"
#include "support/session_table_lock.h"
#include "support/test_env.h"

namespace vardok::test {
namespace {

Headers WithKey(const std::string& token, const std::string& key) {
    Headers headers = Bearer(token);
    headers.emplace_back("Idempotency-Key", key);
    return headers;
}

std::string Count(const ApiTestServer& server, const std::string& where = "true") {
    return server.Sql("SELECT count(*) FROM tbl_api_request WHERE " + where);
}

TEST(Idempotency, ReplaysTheFirstAnswerByteForByte) {
    VARDOK_REQUIRE_DB();
    ApiSession s;
    ASSERT_FALSE(s.server.SignIn(kHashedLogin, kHashedPassword).empty());  // a second session for revoke to close

    // Blanks around the key are not part of it.
    const HttpReply first = s.client->Request("POST", "/api/v1/sessions/revoke", WithKey(s.token, "  k-1 "), "{}");
    ASSERT_EQ(first.status, 200);
    EXPECT_EQ(first.body, R"({"result":"ok","revoked":1,"currentRevoked":false})");
    EXPECT_EQ(Count(s.server, "requestkey = 'k-1' AND status = 200"), "1");
    // Run again it would revoke nothing; the replay answers the stored revoked:1.
    const HttpReply again = s.client->Request("POST", "/api/v1/sessions/revoke", WithKey(s.token, "k-1"), "{}");
    EXPECT_EQ(again.status, first.status);
    EXPECT_EQ(again.body, first.body);
    EXPECT_NE(s.server.LogText().find("INFO   повтор запроса по ключу k-1: отдан сохранённый ответ 200\r\n"),
              std::string::npos);

    // An error answer is kept and replayed the same way; the 404 comes after the key was registered.
    const HttpReply missing = s.client->Request("POST", "/api/v1/nothing", WithKey(s.token, "k-2"), "{}");
    EXPECT_EQ(missing.status, 404);
    const HttpReply replayed = s.client->Request("POST", "/api/v1/nothing", WithKey(s.token, "k-2"), "{}");
    EXPECT_EQ(replayed.status, 404);
    EXPECT_EQ(replayed.body, missing.body);
    EXPECT_EQ(Count(s.server, "requestkey = 'k-2' AND status = 404"), "1");
}

// A value the database refused is answered 400 and stored like any answer: the same key gets
// the same 400 again without running, and the corrected value goes with a new key.
TEST(Idempotency, ClientMistakeIsStoredAndReplayed) {
    VARDOK_REQUIRE_DB();
    ApiSession s;
    const std::string documents = s.server.Sql("SELECT count(*) FROM tbl_incomingmain");
    const std::string refused = R"({"error":{"code":"bad_request","message":"ссылка на несуществующую запись"}})";

    const HttpReply first =
        s.client->Request("POST", "/api/v1/incoming", WithKey(s.token, "bad-stock"), R"({"idstock":999})");
    EXPECT_EQ(first.status, 400);
    EXPECT_EQ(first.body, refused);
    EXPECT_EQ(Count(s.server, "requestkey = 'bad-stock' AND status = 400"), "1");
    // Even with the value corrected the key answers what it answered first.
    const HttpReply again =
        s.client->Request("POST", "/api/v1/incoming", WithKey(s.token, "bad-stock"), R"({"idstock":1})");
    EXPECT_EQ(again.status, 400);
    EXPECT_EQ(again.body, refused);
    EXPECT_EQ(s.server.Sql("SELECT count(*) FROM tbl_incomingmain"), documents);
    const HttpReply fresh =
        s.client->Request("POST", "/api/v1/incoming", WithKey(s.token, "good-stock"), R"({"idstock":1})");
    EXPECT_EQ(fresh.status, 201) << fresh.body;
    const std::string log = s.server.LogText();
    EXPECT_EQ(CountOf(log, "WARN   POST /api/v1/incoming: Склад 999 не найден [23503]\r\n"), 1) << log;
    EXPECT_EQ(log.find("ОШИБКА"), std::string::npos) << log;
}

TEST(Idempotency, RunningKeyConflictsAndLongKeysAreRefused) {
    VARDOK_REQUIRE_DB();
    ApiSession s;
    const std::string person = s.server.Sql("SELECT idperson FROM tbl_person WHERE login_user = 'petrov'");
    s.server.Sql("SELECT result FROM api_request_begin(" + person + ", 'busy', 'POST', '/api/v1/logout')");

    const HttpReply busy = s.client->Request("POST", "/api/v1/logout", WithKey(s.token, "busy"), "");
    EXPECT_EQ(busy.status, 409);
    EXPECT_EQ(
        busy.body,
        R"({"error":{"code":"conflict","message":"такой запрос уже выполняется, повторите через несколько секунд"}})");
    EXPECT_NE(s.server.LogText().find("INFO   запрос по ключу busy ещё выполняется\r\n"), std::string::npos);
    // The one conflict a plain retry cures says so: a data conflict carries no Retry-After.
    EXPECT_EQ(busy.Header("Retry-After"), "2");

    std::string key100;
    for (int i = 0; i < 100; ++i) key100 += "ж";  // characters, not bytes, are counted
    const HttpReply tooLong = s.client->Request("POST", "/api/v1/nothing", WithKey(s.token, key100 + "x"), "");
    EXPECT_EQ(tooLong.status, 400);
    EXPECT_EQ(tooLong.body, R"({"error":{"code":"bad_request","message":"Idempotency-Key длиннее 100 знаков"}})");
    EXPECT_EQ(Count(s.server, "requestkey <> 'busy'"), "0");
    EXPECT_EQ(s.client->Request("POST", "/api/v1/nothing", WithKey(s.token, key100), "").status, 404);
    EXPECT_EQ(Count(s.server, "char_length(requestkey) = 100 AND status = 404"), "1");
}

TEST(Idempotency, OnlyChangingAuthenticatedRequestsAreRecorded) {
    VARDOK_REQUIRE_DB();
    ApiSession s;
    EXPECT_EQ(s.client->Request("GET", "/api/v1/sessions", WithKey(s.token, "g")).status, 200);
    EXPECT_EQ(s.client->Request("GET", "/api/v1/sessions", WithKey(s.token, "g")).status, 200);
    Headers login = {{"Idempotency-Key", "l"}};
    EXPECT_EQ(s.client->Request("POST", "/api/v1/login", login, LoginBody(kHashedLogin, kHashedPassword)).status, 200);
    EXPECT_EQ(s.client->Request("POST", "/api/v1/login", login, LoginBody(kHashedLogin, kHashedPassword)).status, 200);
    EXPECT_EQ(s.client->Request("POST", "/api/v1/health", login, "").status, 200);
    EXPECT_EQ(Count(s.server), "0");
}

TEST(Idempotency, StartUpCleanupRemovesStaleKeys) {
    VARDOK_REQUIRE_DB();
    ApiTestServer server;
    CleanupStaleIdempotencyKeys(server.Pool());  // nothing to remove: nothing logged
    EXPECT_EQ(server.LogText().find("убрано незавершённых ключей запросов"), std::string::npos);
    const std::string person = server.Sql("SELECT idperson FROM tbl_person WHERE login_user = 'petrov'");
    server.Sql("SELECT result FROM api_request_begin(" + person + ", 'stale', 'POST', '/x')");
    server.Sql("UPDATE tbl_api_request SET begindate = localtimestamp - interval '1 hour'");
    CleanupStaleIdempotencyKeys(server.Pool());
    EXPECT_NE(server.LogText().find("INFO   убрано незавершённых ключей запросов: 1\r\n"), std::string::npos);
    EXPECT_EQ(Count(server), "0");

    server.Sql("ALTER FUNCTION api_request_cleanup_stale(integer) RENAME TO gone");
    CleanupStaleIdempotencyKeys(server.Pool());  // logged, not raised
    EXPECT_NE(server.LogText().find("ОШИБКА  чистка ключей запросов: "), std::string::npos);
}

// A key whose answer was never stored (the database went away between the change and the
// finish) stops answering 409 while the service runs; requests tidy up once per interval.
TEST(Idempotency, StaleKeysAreClearedWhileServing) {
    VARDOK_REQUIRE_DB();
    ApiTestServer server({}, {}, std::chrono::milliseconds(300));
    const std::string token = server.SignIn(kHashedLogin, kHashedPassword);
    const std::string person = server.Sql("SELECT idperson FROM tbl_person WHERE login_user = 'petrov'");
    server.Sql("SELECT result FROM api_request_begin(" + person + ", 'stuck', 'POST', '/api/v1/logout')");
    server.Sql("SELECT result FROM api_request_begin(" + person + ", 'fresh', 'POST', '/api/v1/logout')");
    server.Sql(
        "UPDATE tbl_api_request SET begindate = localtimestamp - interval '10 minutes' WHERE requestkey = 'stuck'");
    auto client = server.Connect();
    EXPECT_EQ(client->Request("POST", "/api/v1/logout", WithKey(token, "stuck"), "").status, 409);

    const std::string removed = "INFO   убрано незавершённых ключей запросов: 1\r\n";
    for (int i = 0; i < 50 && server.LogText().find(removed) == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(client->Request("GET", "/api/v1/health").status, 200);
    }
    EXPECT_NE(server.LogText().find(removed), std::string::npos);
    EXPECT_EQ(Count(server, "requestkey = 'stuck'"), "0");
    EXPECT_EQ(Count(server, "requestkey = 'fresh'"), "1");  // still within its five minutes
    EXPECT_EQ(client->Request("POST", "/api/v1/sessions/revoke", WithKey(token, "stuck"), "{}").status, 200);
    EXPECT_EQ(client->Request("POST", "/api/v1/logout", WithKey(token, "fresh"), "").status, 409);
}

// Ends the connection of the statement that fires it, the first time only: a sequence moves on
// whatever becomes of the transaction around it. The backend dies inside the transaction,
// as when PostgreSQL restarts or an administrator terminates it.
constexpr const char* kLoseLinkOnce = R"SQL(
CREATE SEQUENCE lose_link_calls;
CREATE FUNCTION lose_link_once() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    IF nextval('lose_link_calls') = 1 THEN
        PERFORM pg_terminate_backend(pg_backend_pid());
        PERFORM pg_sleep(5);
    END IF;
    RETURN NEW;
END
$$;)SQL";

// The change of a keyed request and the answer kept under its key commit together: a link lost
// in the change or while its answer is stored leaves neither behind. The phone hears 503 (a
// passing failure, kept under no key), and its re-send of the same key runs exactly once.
TEST(Idempotency, AChangeAndItsAnswerCommitTogether) {
    VARDOK_REQUIRE_DB();
    struct Case {
        const char* name;
        const char* trigger;  // where the link is lost
    };
    // clang-format off
    const Case cases[] = {
        {"in the change",
         "CREATE TRIGGER lose_link BEFORE INSERT OR UPDATE ON tbl_incoming FOR EACH ROW EXECUTE FUNCTION lose_link_once()"},
        {"while the answer is stored",
         "CREATE TRIGGER lose_link BEFORE UPDATE ON tbl_api_request FOR EACH ROW EXECUTE FUNCTION lose_link_once()"},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ApiSession s;
        s.server.Sql(kLoseLinkOnce);
        s.server.Sql(c.trigger);
        const auto mass = [&s] {
            return std::stod(
                s.server.Sql("SELECT sum(mass) FROM tbl_incoming WHERE idincomingmain = 3 AND deldate IS NULL"));
        };
        const auto scan = [&s] {
            return s.client->Request("POST", "/api/v1/incoming/3/scan", WithKey(s.token, "scan-1"),
                                     R"({"bar":"4601234000017","mass":5})");
        };
        const double before = mass();

        const HttpReply lost = scan();
        EXPECT_EQ(lost.status, 503) << lost.body;
        EXPECT_EQ(lost.Header("Retry-After"), "2");
        EXPECT_EQ(lost.body,
                  ErrorBody("unavailable",
                            "служба временно не может выполнить запрос, повторите его (с тем же Idempotency-Key)"));
        EXPECT_EQ(mass(), before);
        EXPECT_EQ(Count(s.server, "requestkey = 'scan-1'"), "0");
        EXPECT_NE(s.server.LogText().find("ОШИБКА  POST /api/v1/incoming/3/scan: terminating connection due to "
                                          "administrator command"),
                  std::string::npos)
            << s.server.LogText();

        const HttpReply applied = scan();
        ASSERT_EQ(applied.status, 200) << applied.body;
        EXPECT_EQ(mass(), before + 5);
        EXPECT_EQ(Count(s.server, "requestkey = 'scan-1' AND status = 200"), "1");
        const HttpReply replayed = scan();
        EXPECT_EQ(replayed.status, 200);
        EXPECT_EQ(replayed.body, applied.body);
        EXPECT_EQ(mass(), before + 5);
    }
}

// While one send of a key runs, another gets 409 with Retry-After at once, without waiting for
// it; once the first has finished, its answer.
TEST(Idempotency, TwoSendsOfOneKeyAtOnce) {
    VARDOK_REQUIRE_DB();
    ApiSession s;
    std::optional<TableLock> lock(std::in_place, s.server.Settings(), "tbl_incoming");  // the scan waits on it
    HttpReply first;
    std::thread running([&] {
        HttpClient client("127.0.0.1", s.server.Port());
        first =
            client.Request("POST", "/api/v1/incoming/3/scan", WithKey(s.token, "twice"), R"({"bar":"4601234000017"})");
    });
    // the first send holds its key once its registration has been answered
    for (int i = 0; i < 100 && s.server.Sql("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory'") == "0"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const HttpReply second =
        s.client->Request("POST", "/api/v1/incoming/3/scan", WithKey(s.token, "twice"), R"({"bar":"4601234000017"})");
    EXPECT_EQ(second.status, 409);
    EXPECT_EQ(second.Header("Retry-After"), "2");
    lock.reset();
    running.join();
    EXPECT_EQ(first.status, 200) << first.body;
    const HttpReply third =
        s.client->Request("POST", "/api/v1/incoming/3/scan", WithKey(s.token, "twice"), R"({"bar":"4601234000017"})");
    EXPECT_EQ(third.body, first.body);
    EXPECT_EQ(Count(s.server, "requestkey = 'twice'"), "1");
}

// Every connection busy is a passing failure: 503 with Retry-After on every route, and nothing
// is kept under the key, which runs once the pool has room again.
TEST(Idempotency, ABusyPoolAnswers503) {
    VARDOK_REQUIRE_DB();
    ApiTestServer server([](ServiceSettings& s) { s.pool = 1; });
    server.SetLeaseWait(300);
    const std::string token = server.SignIn(kHashedLogin, kHashedPassword);
    auto client = server.Connect();
    const std::string body = R"({"productname":"Щётка стеклоочистителя","bar":"4601234099999"})";
    {
        PooledConnection held(server.Pool());
        const HttpReply busy = client->Request("POST", "/api/v1/products", WithKey(token, "p-1"), body);
        EXPECT_EQ(busy.status, 503);
        EXPECT_EQ(busy.Header("Retry-After"), "2");
        const HttpReply reading = client->Request("GET", "/api/v1/sessions", Bearer(token));
        EXPECT_EQ(reading.status, 503);
        EXPECT_EQ(reading.Header("Retry-After"), "2");
    }
    EXPECT_NE(server.LogText().find("ОШИБКА  POST /api/v1/products: all database connections are busy"),
              std::string::npos);
    EXPECT_EQ(Count(server), "0");
    EXPECT_EQ(client->Request("POST", "/api/v1/products", WithKey(token, "p-1"), body).status, 201);
    EXPECT_EQ(server.Sql("SELECT count(*) FROM tbl_product WHERE bar = '4601234099999'"), "1");
}

}  // namespace
}  // namespace vardok::test
