#include "http/api_server.h"

#include <gtest/gtest.h>

#include <thread>

#include "config/log.h"
#include "endpoints/routes.h"
#include "support/api_test_server.h"
#include "support/test_env.h"

namespace vardok::test {
namespace {

using namespace std::chrono_literals;

TEST(ApiServer, MalformedAndOversizeRequestsAreAnsweredAndClosed) {
    VARDOK_REQUIRE_DB();
    ApiTestServer server;
    struct Case { std::string bytes; int status; };
    const Case cases[] = {
        {"GARBAGE\r\n\r\n", 400},
        {"GET /api/v1/health HTTP/1.1\r\nContent-Length: abc\r\n\r\n", 400},
        {"GET /api/v1/health HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(17000, 'a') + "\r\n\r\n", 431},
        {"GET /api/v1/health HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
    };
    for (const auto& c : cases) {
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
    ApiServer::Timeouts timeouts;
    timeouts.header = 700ms;
    ApiTestServer server({}, timeouts);

    auto slow = server.Connect();
    slow->SendRaw("GET /api/v1/health HTTP/1.1\r\nHost: a\r\n");
    for (int i = 0; i < 3; ++i) {  // a byte now and then does not keep it open
        std::this_thread::sleep_for(200ms);
        slow->SendRaw("X");
    }
    EXPECT_TRUE(slow->WaitForClose(5s));

    auto idle = server.Connect();
    EXPECT_EQ(idle->Request("GET", "/api/v1/health").status, 200);
    EXPECT_TRUE(idle->WaitForClose(5s));

    EXPECT_EQ(server.Connect()->Request("GET", "/api/v1/health").status, 200);
}

TEST(ApiServer, ConnectionLimitQueuesFurtherClients) {
    VARDOK_REQUIRE_DB();
    ApiTestServer server([](ServiceSettings& s) { s.maxconnections = 2; });
    auto first = server.Connect();
    auto second = server.Connect();
    ASSERT_EQ(first->Request("GET", "/api/v1/health").status, 200);
    ASSERT_EQ(second->Request("GET", "/api/v1/health").status, 200);

    // The third waits in the backlog: connected, but not served while two are open.
    HttpClient third("127.0.0.1", server.Port(), 600ms);
    ASSERT_TRUE(third.Connected());
    third.SendRaw("GET /api/v1/health HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(third.ReadReply().status, 0);
    first.reset();
    HttpReply reply;
    for (int i = 0; i < 10 && reply.status == 0; ++i) reply = third.ReadReply();
    EXPECT_EQ(reply.status, 200);
}

TEST(ApiServer, IdleKeepAlivesDoNotBlockOthers) {
    VARDOK_REQUIRE_DB();
    ApiTestServer server([](ServiceSettings& s) { s.pool = 2; });  // six workers
    const std::string token = server.SignIn(kHashedLogin, kHashedPassword);
    std::vector<std::unique_ptr<HttpClient>> idle;
    for (int i = 0; i < 40; ++i) {
        idle.push_back(server.Connect());
        ASSERT_EQ(idle.back()->Request("GET", "/api/v1/sessions", Bearer(token)).status, 200);
    }
    EXPECT_EQ(server.Server().OpenConnections(), 40);
    HttpClient fresh("127.0.0.1", server.Port(), 3s);
    EXPECT_EQ(fresh.Request("GET", "/api/v1/sessions", Bearer(token)).status, 200);
    for (auto& client : idle) EXPECT_EQ(client->Request("GET", "/api/v1/health").status, 200);
}

TEST(ApiServer, StartStopAndTakenPort) {
    SetConsoleLogging(false);
    ServiceSettings settings;
    settings.bind = "";  // every interface, IPv4 and IPv6 on one socket
    settings.port = 0;
    ApiServer server(settings, RouteRequest);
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
    same.port = port;
    ApiServer second(same, RouteRequest);
    EXPECT_FALSE(second.Start(error));
    EXPECT_NE(error.find("in use"), std::string::npos) << error;

    HttpClient open("127.0.0.1", port);
    ASSERT_EQ(open.Request("GET", "/api/v1/health").status, 200);
    std::thread waiter([&] { server.WaitForStop(); });
    std::thread stopper([&] { server.Stop(); });
    server.Stop();
    stopper.join();
    waiter.join();
    EXPECT_TRUE(open.WaitForClose(2s));
    EXPECT_FALSE(HttpClient("127.0.0.1", port).Connected());
    server.Stop();
}

}  // namespace
}  // namespace vardok::test
