// The service behind PgBouncer (Debian 12's 1.18) in session and in transaction pooling, the
// way administrators run it: the pooler set up as its documentation asks of any client
// (scripts/localdb bouncer), with fewer server connections than the service has clients in
// transaction pooling, so that the clients share them.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "db/pg_connection.h"
#include "support/api_session.h"
#include "support/api_test_server.h"
#include "support/session_table_lock.h"
#include "support/test_env.h"

namespace vardok::test {
namespace {

using namespace std::chrono_literals;

// Defaults of the database that the service's answers must not follow: a German date style
// and a statement deadline far shorter than the service's own.
constexpr const char* kForeignDefaults = R"SQL(
DO $$
BEGIN
    EXECUTE format('ALTER DATABASE %I SET DateStyle = %L', current_database(), 'German, DMY');
    EXECUTE format('ALTER DATABASE %I SET statement_timeout = %L', current_database(), '100ms');
END
$$;)SQL";

constexpr const char* kDisabledPreparing = "подготовленные запросы на этом соединении с базой отключены";

struct Pooling {
    const char* mode;
    int port;
};

std::vector<Pooling> Poolings() {
    return {{"session", BouncerPort("session")}, {"transaction", BouncerPort("transaction")}};
}

#define VARDOK_REQUIRE_BOUNCER()                                                             \
    do {                                                                                     \
        VARDOK_REQUIRE_DB();                                                                 \
        if (BouncerPort("session") == 0 || BouncerPort("transaction") == 0)                  \
            GTEST_SKIP() << "no PgBouncer in the test run (scripts/setup test installs it)"; \
    } while (0)

// The service on a fresh database reached through the pooler; the database carries the
// foreign defaults from the first connection on.
std::unique_ptr<ApiTestServer> ServerBehind(const Pooling& pooling,
                                            const std::function<void(ServiceSettings&)>& adjust) {
    return std::make_unique<ApiTestServer>([&](ServiceSettings& s) {
        Psql(s, kForeignDefaults);
        s.dbport = std::to_string(pooling.port);
        if (adjust) adjust(s);
    });
}

// The database as the test itself reaches it: straight, not through the pooler.
ServiceSettings Direct(const ApiTestServer& server) { return DbSettings(server.Settings().dbname); }

// What a client of the pooler that is not the service finds on a server connection after it.
std::string SessionSettingsSeenByAnotherClient(const ApiTestServer& server) {
    PgConnection other(server.Settings());
    other.Open();
    std::string seen;
    for (const char* sql : {"SHOW DateStyle", "SHOW statement_timeout"}) {
        PgResultPtr r(PQexec(other.Handle(), sql));
        seen +=
            PQresultStatus(r.get()) == PGRES_TUPLES_OK ? PQgetvalue(r.get(), 0, 0) : PgErrorMessage(nullptr, r.get());
        seen += "|";
    }
    return seen;
}

// Dates as the API writes them whatever the database's DateStyle: ISO, never 14.12.2026.
bool IsoDates(const std::string& body) {
    static const std::regex iso(R"re("\w*date\w*":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d")re");
    static const std::regex german(R"re(\d\d\.\d\d\.\d{4})re");
    return std::regex_search(body, iso) && !std::regex_search(body, german);
}

TEST(PgBouncer, MainPathsUnderConcurrentLoadGiveNoWrongAnswer) {
    VARDOK_REQUIRE_BOUNCER();
    constexpr int kClients = 6, kRounds = 10;
    for (const Pooling& pooling : Poolings()) {
        for (const bool prepare : {true, false}) {
            SCOPED_TRACE(std::string(pooling.mode) + " pooling, prepare " + (prepare ? "on" : "off"));
            auto server = ServerBehind(pooling, [&](ServiceSettings& s) {
                s.pool = 4;
                s.dbprepare = prepare;
            });
            const ServiceSettings direct = Direct(*server);
            const double massBefore = std::stod(Psql(direct, "SELECT mass FROM tbl_incoming WHERE idincoming = 12"));

            // The answers every client must get, read once before the load.
            const std::string token = server->SignIn(kPlainLogin, kPlainPassword);
            ASSERT_EQ(token.size(), 64u);
            auto first = server->Connect();
            const std::string document = first->Request("GET", "/api/v1/incoming/1", Bearer(token)).body;
            const std::string stock = first->Request("GET", "/api/v1/stock?search=BKR6E", Bearer(token)).body;
            const std::string reference = first->Request("GET", "/api/v1/reference", Bearer(token)).body;
            const std::string card = first->Request("GET", "/api/v1/products/4", Bearer(token)).body;
            ASSERT_TRUE(document.starts_with(R"({"document":{"idincomingmain":1,)")) << document;
            ASSERT_TRUE(IsoDates(document)) << document;  // ISO dates whatever the database says
            ASSERT_TRUE(stock.starts_with(R"({"items":[{"idproduct":4,)")) << stock;
            ASSERT_TRUE(reference.starts_with(R"({"stocks":[{)")) << reference;
            ASSERT_TRUE(card.starts_with(R"({"product":{"idproduct":4,)")) << card;

            std::atomic<int> acknowledged{0};
            std::mutex wrongLock;
            std::vector<std::string> wrong;
            const auto check = [&](bool ok, const std::string& what, const HttpReply& reply) {
                if (ok) return;
                std::lock_guard<std::mutex> guard(wrongLock);
                wrong.push_back(what + ": " + std::to_string(reply.status) + " " + reply.body.substr(0, 300));
            };
            std::vector<std::thread> clients;
            for (int c = 0; c < kClients; ++c) {
                clients.emplace_back([&, c] {
                    const std::string own = server->SignIn(kPlainLogin, kPlainPassword);
                    auto client = server->Connect();
                    Headers auth = Bearer(own);
                    std::string lastKey;
                    HttpReply lastScan;
                    for (int round = 0; round < kRounds; ++round) {
                        const std::string key = "pgb-" + std::to_string(c) + "-" + std::to_string(round) + "-" +
                                                std::to_string(prepare) + pooling.mode;
                        Headers keyed = auth;
                        keyed.emplace_back("Idempotency-Key", key);
                        const HttpReply scan = client->Request("POST", "/api/v1/incoming/3/scan", keyed,
                                                               R"({"bar":"4601234000017","place":"A-01-1"})");
                        const bool scanned =
                            scan.status == 200 &&
                            scan.body.starts_with(R"({"result":"ok","idincoming":12,"idproduct":1,"mass":)") &&
                            scan.body.find(R"("document":{"idincomingmain":3,)") != std::string::npos &&
                            IsoDates(scan.body);
                        check(scanned, "scan", scan);
                        if (scanned) ++acknowledged;
                        if (round % 4 == 3) {  // a retry of the previous scan: its answer again, applied once
                            Headers again = auth;
                            again.emplace_back("Idempotency-Key", lastKey);
                            const HttpReply replay = client->Request("POST", "/api/v1/incoming/3/scan", again,
                                                                     R"({"bar":"4601234000017","place":"A-01-1"})");
                            check(replay.status == lastScan.status && replay.body == lastScan.body, "replay", replay);
                        }
                        lastKey = key;
                        lastScan = scan;
                        const HttpReply read = client->Request("GET", "/api/v1/incoming/1", auth);
                        check(read.status == 200 && read.body == document, "document", read);
                        const HttpReply search = client->Request("GET", "/api/v1/stock?search=BKR6E", auth);
                        check(search.status == 200 && search.body == stock, "stock", search);
                        // several statements in one round trip, the person check among them
                        const HttpReply lists = client->Request("GET", "/api/v1/reference", auth);
                        check(lists.status == 200 && lists.body == reference, "reference", lists);
                        const HttpReply product = client->Request("GET", "/api/v1/products/4", auth);
                        check(product.status == 200 && product.body == card, "product", product);
                        const HttpReply sessions = client->Request("GET", "/api/v1/sessions", auth);
                        check(sessions.status == 200 && IsoDates(sessions.body), "sessions", sessions);
                    }
                });
            }
            for (auto& client : clients) client.join();

            EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong answers, the first: " << wrong.front();
            EXPECT_EQ(acknowledged, kClients * kRounds);
            // every acknowledged scan applied exactly once
            EXPECT_EQ(std::stod(Psql(direct, "SELECT mass FROM tbl_incoming WHERE idincoming = 12")),
                      massBefore + acknowledged);
            const std::string log = server->LogText();
            EXPECT_EQ(log.find("ОШИБКА"), std::string::npos) << log.substr(0, 2000);
            // Statements that the pooler moved to another server connection: noticed and the
            // connection goes on unprepared, said once per connection.
            const int disabled = CountOf(log, kDisabledPreparing);
            if (prepare && std::string(pooling.mode) == "transaction")
                EXPECT_LE(disabled, 4) << log;
            else
                EXPECT_EQ(disabled, 0) << log;
            // Nothing of the service's settings stays on the server connections it used.
            EXPECT_EQ(SessionSettingsSeenByAnotherClient(*server), "German, DMY|100ms|");
        }
    }
}

TEST(PgBouncer, TheServiceDeadlineHoldsOnEveryStatement) {
    VARDOK_REQUIRE_BOUNCER();
    for (const Pooling& pooling : Poolings()) {
        SCOPED_TRACE(std::string(pooling.mode) + " pooling");
        auto server = ServerBehind(pooling, [](ServiceSettings& s) {
            s.pool = 2;
            s.statementtimeout = 2;
        });
        const std::string token = server->SignIn(kPlainLogin, kPlainPassword);
        auto client = server->Connect();
        {
            // Held for less than the service's deadline (and more than the database's 100 ms):
            // the request waits and is answered.
            std::optional<SessionTableLock> lock(Direct(*server));
            std::thread release([&] {
                std::this_thread::sleep_for(600ms);
                lock.reset();
            });
            EXPECT_EQ(client->Request("GET", "/api/v1/sessions", Bearer(token)).status, 200);
            release.join();
        }
        {
            // Held for longer: the deadline ends the statement and frees the connection.
            SessionTableLock lock(Direct(*server));
            const auto started = std::chrono::steady_clock::now();
            EXPECT_EQ(client->Request("GET", "/api/v1/sessions", Bearer(token)).status, 503);
            EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
        }
        EXPECT_NE(server->LogText().find("canceling statement due to statement timeout"), std::string::npos);
        EXPECT_EQ(client->Request("GET", "/api/v1/sessions", Bearer(token)).status, 200);
    }
}

}  // namespace
}  // namespace vardok::test
