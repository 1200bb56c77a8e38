/*
 * Drives a running server over real sockets to check how it treats connections: malformed input,
 * time limits, the connection limit, ambiguous framing, a blocked database, and start and stop.
 * Most tests shrink one setting so that a limit is reached quickly, bring the server to that limit
 * with some clients, and then use a fresh client to see whether health is still answered. Client
 * objects keep their sockets open while they live, so their scope and the order of resets are part
 * of each scenario. Worker threads write into variables of the test and have to be joined before
 * those go away.
 */
#include "http/api_server.h"

#include <gtest/gtest.h>

#include "app/run_server.h"

#include <atomic>
#include <optional>
#include <thread>

#include "config/log.h"
#include "db/connection_pool.h"
#include "db/lease.h"
#include "endpoints/routes.h"
#include "support/api_test_server.h"
#include "support/session_table_lock.h"
#include "support/test_env.h"

namespace vardok::test {
namespace {

using namespace std::chrono_literals;

TEST(ApiServer, MalformedAndOversizeRequestsAreAnsweredAndClosed) {
    VARDOK_REQUIRE_DB();
    ApiTestServer server;
    // The four rows fail at different stages: the request line, the value of a header, the size of
    // the headers (17000 bytes, hence 431), and the body, where the headers are valid but zz is
    // not a hexadecimal chunk size.
    struct Case {
        std::string bytes;
        int status;
    };
    // clang-format off
    const Case cases[] = {
        {"GARBAGE\r\n\r\n", 400},
        {"GET /api/v1/health HTTP/1.1\r\nContent-Length: abc\r\n\r\n", 400},
        {"GET /api/v1/health HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(17000, 'a') + "\r\n\r\n", 431},
        {"GET /api/v1/health HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
    };
    // clang-format on
    for (const auto& c : cases) {
        // Each case needs its own connection, because the server closes it after the error reply.
        auto client = server.Connect();
        client->SendRaw(c.bytes);
        const HttpReply reply = client->ReadReply();
        EXPECT_EQ(reply.status, c.status) << c.bytes.substr(0, 40);
        EXPECT_EQ(reply.Header("Connection"), "close");
        EXPECT_TRUE(client->WaitForClose(5s));
    }
    EXPECT_EQ(server.Connect()->Request("GET", "/api/v1/health").status, 200);
}

TEST(ApiServer, SlowHeadersAndIdleConnectionsAreClosed) {
    VARDOK_REQUIRE_DB();
    ServerTimeouts timeouts;
    // Both bounds are lowered because the two clients below meet different ones: the slow one
    // never finishes its first header, while the idle one has been answered and is waiting for a
    // next request.
    timeouts.firstHeader = 700ms;
    timeouts.header = 700ms;
    ApiTestServer server({}, timeouts);

    auto slow = server.Connect();
    slow->SendRaw("GET /api/v1/health HTTP/1.1\r\nHost: a\r\n");
    for (int i = 0; i < 3; ++i) {  // a byte now and then does not keep it open
        // Three pauses of 200 ms end at about 600 ms, inside the 700 ms bound, so the extra bytes
        // are sent before the connection is due to close.
        std::this_thread::sleep_for(200ms);
        slow->SendRaw("X");
    }
    EXPECT_TRUE(slow->WaitForClose(5s));

    auto idle = server.Connect();
    EXPECT_EQ(idle->Request("GET", "/api/v1/health").status, 200);
    EXPECT_TRUE(idle->WaitForClose(5s));

    EXPECT_EQ(server.Connect()->Request("GET", "/api/v1/health").status, 200);
}

// Headers complete, body still coming: a connection in the middle of a request.
std::unique_ptr<HttpClient> MidRequest(const ApiTestServer& server) {
    // Content-Length promises four bytes and only the two of {} are sent, so the request stays
    // unfinished until the caller sends two more. The tests send two blanks, which are harmless
    // after a JSON value.
    auto client = server.Connect();
    client->SendRaw("POST /api/v1/health HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\n\r\n{}");
    return client;
}

TEST(ApiServer, ConnectionLimitEvictsOnlyIdleConnections) {
    VARDOK_REQUIRE_DB();
    ApiTestServer server([](ServiceSettings& s) { s.maxconnections = 2; });
    auto busy = MidRequest(server);
    auto idle = server.Connect();
    // The reply has to be read before the newcomer connects, since only an answered connection
    // counts as idle and may give up its slot.
    ASSERT_EQ(idle->Request("GET", "/api/v1/health").status, 200);

    // At the limit a newcomer takes the idle connection's slot, never the busy one's.
    auto newcomer = server.Connect();
    EXPECT_EQ(newcomer->Request("GET", "/api/v1/health").status, 200);
    EXPECT_TRUE(idle->WaitForClose(5s));
    // These two blanks complete the four-byte body; a 200 here shows that the busy connection
    // survived the eviction.
    busy->SendRaw("  ");
    EXPECT_EQ(busy->ReadReply().status, 200);

    // With every connection in the middle of a request, a further client waits until one is done.
    busy.reset();
    newcomer.reset();
    // The server notices closed sockets on its own time, so this polls for up to five seconds (50
    // times 100 ms). A leftover connection could otherwise occupy a slot and upset the next part,
    // which needs both slots held by unfinished requests.
    for (int i = 0; i < 50 && server.Server().OpenConnections() > 0; ++i) std::this_thread::sleep_for(100ms);
    auto first = MidRequest(server);
    auto second = MidRequest(server);
    // The short 600 ms limit makes a read give up while the server has no room; ReadReply then
    // yields status 0, which is how the test sees that the client is still waiting.
    HttpClient waiting("127.0.0.1", server.Port(), 600ms);
    ASSERT_TRUE(waiting.Connected());
    waiting.SendRaw("GET /api/v1/health HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(waiting.ReadReply().status, 0);
    first->SendRaw("  ");
    EXPECT_EQ(first->ReadReply().status, 200);
    HttpReply reply;
    // Each attempt waits at most 600 ms, so ten of them allow about six seconds for the freed slot
    // to reach the waiting client.
    for (int i = 0; i < 10 && reply.status == 0; ++i) reply = waiting.ReadReply();
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(first->WaitForClose(5s));  // idle once answered, so it made the room
    second->SendRaw("  ");
    EXPECT_EQ(second->ReadReply().status, 200);
}

// Silent sockets and headers sent a byte at a time hold no slot that a new client needs.
TEST(ApiServer, IdleAndSlowHeaderFloodsLeaveRoomForHealth) {
    VARDOK_REQUIRE_DB();
    ApiTestServer server;  // maxconnections 64
    struct Flood {
        const char* name;
        int sockets;
        bool dribble;
    };
    // The first flood fills the limit of 64 exactly; the second goes 26 beyond it, so slots must
    // already be reclaimed while it is being set up.
    const Flood floods[] = {{"64 silent sockets", 64, false}, {"90 slow headers", 90, true}};
    for (const auto& flood : floods) {
        SCOPED_TRACE(flood.name);
        // Holding the clients here keeps their sockets open through the probing loop; they are
        // destroyed before the next flood starts.
        std::vector<std::unique_ptr<HttpClient>> attackers;
        for (int i = 0; i < flood.sockets; ++i) {
            attackers.push_back(server.Connect());
            if (flood.dribble) attackers.back()->SendRaw("GET /api/v1/health HTTP/1.1\r\nHost: a\r\n");
        }
        const auto until = std::chrono::steady_clock::now() + 2s;
        int answered = 0;
        while (std::chrono::steady_clock::now() < until) {
            if (flood.dribble)
                for (auto& attacker : attackers) attacker->SendRaw("X");
            // A new connection for every probe, because one kept open would not have to compete
            // for a slot again.
            HttpClient client("127.0.0.1", server.Port(), 3s);
            EXPECT_EQ(client.Request("GET", "/api/v1/health").status, 200);
            ++answered;
            std::this_thread::sleep_for(200ms);
        }
        // With pauses of 200 ms, three answers within two seconds leave room for a slow machine
        // but not for probes that each wait out their three-second limit.
        EXPECT_GE(answered, 3);
        EXPECT_LE(server.Server().OpenConnections(), 64);
    }
}

// Clients that send a whole request with Connection: close and then neither read the answer
// nor close: each such connection only waits to close, and must not keep a newcomer out.
TEST(ApiServer, ClosingConnectionsNobodyReadsLeaveRoomForHealth) {
    VARDOK_REQUIRE_DB();
    ApiTestServer server([](ServiceSettings& s) { s.maxconnections = 16; });
    std::atomic<bool> flooding{true};
    // Only the flood thread touches this vector until it is joined; the test reads it afterwards,
    // so it needs no lock.
    std::vector<std::unique_ptr<HttpClient>> lingering;
    std::thread flood([&] {
        // 24 a second for at most three seconds
        for (int i = 0; i < 72 && flooding; ++i) {
            auto client = std::make_unique<HttpClient>("127.0.0.1", server.Port(), 1s);
            client->SendRaw("GET /api/v1/health HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
            lingering.push_back(std::move(client));
            std::this_thread::sleep_for(42ms);
        }
    });
    const auto start = std::chrono::steady_clock::now();
    // After one second about 24 connections have been opened, more than the limit of 16, so the
    // probes start when the server is already full.
    std::this_thread::sleep_for(1s);
    int probes = 0;
    int slow = 0;
    while (std::chrono::steady_clock::now() - start < 3s) {
        const auto sent = std::chrono::steady_clock::now();
        HttpClient probe("127.0.0.1", server.Port(), 2s);
        const int status = probe.Request("GET", "/api/v1/health").status;
        // A probe counts as slow if it got anything but 200 or took over two seconds; the loop
        // goes on, so the final message can report how many failed.
        if (status != 200 || std::chrono::steady_clock::now() - sent > 2s) ++slow;
        ++probes;
        std::this_thread::sleep_for(100ms);
    }
    flooding = false;
    // The join must come before lingering is read below. Every twelfth client is then checked, at
    // most six of the 72.
    flood.join();
    EXPECT_GE(probes, 5);
    EXPECT_EQ(slow, 0) << "of " << probes << " probes";
    EXPECT_LE(server.Server().OpenConnections(), 16);
    // Closed to make room, a connection still ends in order: its client reads the answer left.
    for (std::size_t i = 0; i < lingering.size(); i += 12) EXPECT_EQ(lingering[i]->ReadReply().status, 200) << i;
}

TEST(ApiServer, FirstHeaderHasItsOwnTimeLimit) {
    VARDOK_REQUIRE_DB();
    ServerTimeouts timeouts;
    // The bounds are far apart so that the outcome tells which one applied: the silent client must
    // go after 300 ms, while the kept one, already answered once, falls under the ten seconds.
    timeouts.firstHeader = 300ms;
    timeouts.header = 10s;
    ApiTestServer server({}, timeouts);
    auto silent = server.Connect();
    auto kept = server.Connect();
    ASSERT_EQ(kept->Request("GET", "/api/v1/health").status, 200);
    EXPECT_TRUE(silent->WaitForClose(5s));
    EXPECT_FALSE(kept->WaitForClose(700ms));  // keep-alive idle gets the longer bound
    EXPECT_EQ(kept->Request("GET", "/api/v1/health").status, 200);
}

// Framing the parser would take one way and a proxy in front another way: refused and closed.
TEST(ApiServer, AmbiguousFramingIsRefused) {
    VARDOK_REQUIRE_DB();
    ApiTestServer server([](ServiceSettings& s) { s.maxbody = 100; });
    const std::string head = "POST /api/v1/health HTTP/1.1\r\nHost: a\r\n";
    // Placed behind most of the bodies below as a second request on the same connection. Had the
    // server gone on reading after the refusal, this path would turn up in the log, which is
    // checked at the end.
    const std::string smuggled = "GET /api/v1/smuggled HTTP/1.1\r\nHost: a\r\n\r\n";
    // The rows cover codings that are not chunked, chunked that is not the last coding, and a
    // length next to a coding in either order. The last one never finishes its chunk-size line:
    // 200000 bytes of extension must be refused and not read on in wait of a line end.
    struct Case {
        const char* name;
        std::string bytes;
    };
    // clang-format off
    const Case cases[] = {
        {"coding not chunked", head + "Transfer-Encoding: xchunked\r\n\r\n" + smuggled},
        {"gzip alone", head + "Transfer-Encoding: gzip\r\n\r\n" + smuggled},
        {"chunked not last", head + "Transfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n" + smuggled},
        {"second line not chunked", head + "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n" + smuggled},
        {"length beside chunked",
         head + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled},
        {"chunked, then a length",
         head + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n" + smuggled},
        {"gzip beside a length", head + "Transfer-Encoding: gzip\r\nContent-Length: 2\r\n\r\n{}" + smuggled},
        {"endless chunk extension", head + "Transfer-Encoding: chunked\r\n\r\n1;" + std::string(200000, 'e')},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpClient client("127.0.0.1", server.Port(), 5s);
        client.SendRaw(c.bytes);
        const HttpReply reply = client.ReadReply();
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(reply.Header("Connection"), "close");
        EXPECT_TRUE(client.WaitForClose(5s));
    }
    EXPECT_EQ(server.LogText().find("smuggled"), std::string::npos);
    EXPECT_EQ(server.Connect()->Request("GET", "/api/v1/health").status, 200);
}

TEST(ApiServer, IdleKeepAlivesDoNotBlockOthers) {
    VARDOK_REQUIRE_DB();
    ApiTestServer server([](ServiceSettings& s) { s.pool = 2; });  // six workers
    const std::string token = server.SignIn(kHashedLogin, kHashedPassword);
    std::vector<std::unique_ptr<HttpClient>> idle;
    // Forty connections are far more than the workers, so if an idle connection kept a worker, the
    // requests would stop being answered long before the loop ended.
    for (int i = 0; i < 40; ++i) {
        idle.push_back(server.Connect());
        ASSERT_EQ(idle.back()->Request("GET", "/api/v1/sessions", Bearer(token)).status, 200);
    }
    // The exact count shows that none of the idle connections was closed to let the others in.
    EXPECT_EQ(server.Server().OpenConnections(), 40);
    HttpClient fresh("127.0.0.1", server.Port(), 3s);
    EXPECT_EQ(fresh.Request("GET", "/api/v1/sessions", Bearer(token)).status, 200);
    for (auto& client : idle) EXPECT_EQ(client->Request("GET", "/api/v1/health").status, 200);
}

// The token is copied into the thread, but server and status are captured by reference, so the
// caller must join before either goes out of scope. The 60-second client limit outlasts both
// statement timeouts used below, so the client does not give up first.
std::thread BlockedSessionsRequest(const ApiTestServer& server, const std::string& token, std::atomic<int>& status) {
    return std::thread([&server, token, &status] {
        HttpClient client("127.0.0.1", server.Port(), 60s);
        status = client.Request("GET", "/api/v1/sessions", Bearer(token)).status;
    });
}

TEST(ApiServer, StalledDatabase) {
    VARDOK_REQUIRE_DB();
    struct Case {
        const char* name;
        int statementtimeout;
        bool stop;
    };
    // clang-format off
    const Case cases[] = {
        {"the statement deadline frees the pool", 1, false},
        {"a stop cancels what the lock holds up", 30, true},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ApiTestServer server([&](ServiceSettings& s) {
            s.pool = 2;
            s.statementtimeout = c.statementtimeout;
        });
        {
            // The inner block gives the lease back before the blocked requests start, as they need
            // both connections of the pool. The query confirms that the timeout reached the
            // database session: 1 reads back as 1s, 30 as 30s.
            PooledConnection lease(server.Pool());
            auto q = lease.CreateQuery("SELECT current_setting('statement_timeout') AS t");
            q->Open();
            EXPECT_EQ(q->GetString("t"), std::to_string(c.statementtimeout) + "s");
        }
        // Signing in comes before the lock, because the session table is about to be blocked.
        const std::string token = server.SignIn(kHashedLogin, kHashedPassword);
        // Optional, so that the lock can be released in the middle of the test with reset.
        std::optional<SessionTableLock> lock(server.Settings());
        std::atomic<int> first{-1}, second{-1};
        // Two requests stuck on the lock hold the whole pool.
        std::thread a = BlockedSessionsRequest(server, token, first);
        std::thread b = BlockedSessionsRequest(server, token, second);
        // Long enough for both requests to reach the lock, yet well under the one-second deadline,
        // so that the health checks run while the pool is used up.
        std::this_thread::sleep_for(300ms);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(server.Connect()->Request("GET", "/api/v1/health").status, 200);
        if (c.stop) {
            const auto started = std::chrono::steady_clock::now();
            server.Server().Stop();
            // Ten seconds is well below the 30-second statement timeout, so a stop that merely
            // waited for the deadline would fail here.
            EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
            a.join();
            b.join();
            EXPECT_NE(server.LogText().find("canceling statement due to user request"), std::string::npos);
        } else {
            a.join();
            b.join();
            // a deadline is a passing failure: 503, the same request may be sent again
            EXPECT_EQ(first, 503);
            EXPECT_EQ(second, 503);
            EXPECT_NE(server.LogText().find("canceling statement due to statement timeout"), std::string::npos);
            // Released before the next request, which would otherwise run into the same deadline;
            // its 200 shows that the pool connections are usable again.
            lock.reset();
            EXPECT_EQ(server.Connect()->Request("GET", "/api/v1/sessions", Bearer(token)).status, 200);
        }
    }
}

TEST(ApiServer, StartStopAndTakenPort) {
    SetConsoleLogging(false);
    ServiceSettings settings;
    settings.bind = "";  // every interface, IPv4 and IPv6 on one socket
    // Port 0 lets the system pick a free port, which BoundPort reports once the server has
    // started.
    settings.port = 0;
    // health needs no database: a pool that was never opened serves
    ConnectionPool pool;
    OutsideLane outside;
    const AppContext app{pool, settings, outside};
    ServerConfig config = ServerConfigFor(settings);
    // The handler holds app by reference, and app is declared before both servers, so it outlives
    // them.
    config.route = [&app](RequestContext& context, ApiResponse& response) {
        return RouteRequest(app, context, response);
    };
    ApiServer server(config);
    std::string error;
    ASSERT_TRUE(server.Start(error)) << error;
    const unsigned short port = server.BoundPort();
    for (const char* host : {"127.0.0.1", "::1"}) {
        HttpClient client(host, port);
        ASSERT_TRUE(client.Connected()) << host;
        EXPECT_EQ(client.Request("GET", "/api/v1/health").status, 200) << host;
    }

    ServiceSettings same = settings;
    same.bind = "127.0.0.1";
    // The first server still holds this port on every interface, so binding it on loopback must
    // fail and Start must give the reason in error.
    same.port = port;
    ServerConfig secondConfig = ServerConfigFor(same);
    secondConfig.route = config.route;
    ApiServer second(secondConfig);
    EXPECT_FALSE(second.Start(error));
#ifdef _WIN32
    // Winsock's words for it differ (wine has none for some codes): refused is what counts.
    EXPECT_NE(error.find(std::to_string(port)), std::string::npos) << error;
#else
    EXPECT_NE(error.find("in use"), std::string::npos) << error;
#endif

    HttpClient open("127.0.0.1", port);
    ASSERT_EQ(open.Request("GET", "/api/v1/health").status, 200);
    // One thread waits for the stop while two call Stop at the same time; the joins finish only if
    // all three calls return.
    std::thread waiter([&] { server.WaitForStop(); });
    std::thread stopper([&] { server.Stop(); });
    server.Stop();
    stopper.join();
    waiter.join();
    EXPECT_TRUE(open.WaitForClose(2s));
    EXPECT_FALSE(HttpClient("127.0.0.1", port).Connected());
    // Stopping a server that has already stopped must return without harm.
    server.Stop();
}

}  // namespace
}  // namespace vardok::test
