/*
 * Runs ConnectionPool against a live PostgreSQL server and checks how it lends, waits, refuses,
 * reconnects and cleans up after a failed opening. The fixture gives each test its own pool, which
 * the test opens through OpenPool after any change to the settings and which TearDown closes.
 * Leases are taken either raw, with Acquire paired by hand with Release, or through
 * PooledConnection, which gives back in its destructor. Server loss is produced in two ways: by
 * terminating the backend, or by routing the pool through TcpRelay and stopping it. In both,
 * AwaitHangUp must come before the next lease, so that the client socket already shows the loss.
 */
#include "db/connection_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "db/lease.h"
#include "support/log_capture.h"
#include "support/own_database.h"
#include "support/sockets.h"
#include "support/test_env.h"

namespace vardok {
namespace {

using Clock = std::chrono::steady_clock;

long long MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The process id of the server backend identifies the session: it changes on a reconnect, while
// the PgConnection pointer may stay the same.
int BackendPid(PgConnection* connection) { return PQbackendPID(connection->Handle()); }

// Waits (bounded) until the server side of an idle connection has gone away.
void AwaitHangUp(PgConnection* connection) {
    // An idle connection has nothing to read, so its socket turns readable here when the server
    // closes it or sends a last message before closing.
    pollfd pfd = test::PollFor(PQsocket(connection->Handle()), POLLIN);
    ASSERT_EQ(test::PollSockets(&pfd, 1, 5000), 1) << "the server kept the connection";
}

// A loopback TCP relay to the test server that can be switched off and on again at the
// same port, standing in for a database server that goes away and comes back.
class TcpRelay {
public:
    explicit TcpRelay(int targetPort) : targetPort_(targetPort) { Start(); }
    ~TcpRelay() { Stop(); }

    int Port() const { return port_; }

    // Serves the first start and every restart. With port_ at 0 the system picks a free port,
    // which getsockname then reads back; after that port_ is nonzero, so a later call binds the
    // same number again.
    void Start() {
        test::StartSockets();
        listener_ = static_cast<int>(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        // Without address reuse, a restart could fail to bind while connections of the previous
        // run linger in TIME_WAIT.
        const int one = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one), sizeof one);
        sockaddr_in addr = Loopback(port_);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 8) != 0)
            throw std::runtime_error("relay cannot listen");
        test::socket_length len = sizeof addr;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // Must be cleared before the thread exists: after a Stop it is still true, and Run would
        // return at once.
        stop_ = false;
        thread_ = std::thread([this] { Run(); });
    }

    /// Closes the listener and every relayed connection: new connections are refused.
    void Stop() {
        // Makes a second call harmless, as when the destructor follows an explicit Stop.
        if (!thread_.joinable()) return;
        stop_ = true;
        // The join comes before the sockets are closed, since Run may still be polling them or
        // changing pairs_. It can take about 50 ms, the poll timeout.
        thread_.join();
        for (auto [a, b] : pairs_) {
            test::CloseSocket(a);
            test::CloseSocket(b);
        }
        pairs_.clear();
        test::CloseSocket(listener_);
        listener_ = -1;
    }

private:
    static sockaddr_in Loopback(int port) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return addr;
    }

    // Moves one chunk from one socket to the other; false means that either side has closed or
    // failed and the pair should be dropped. A send may take less than asked: of 10000 bytes
    // received it may accept 6000, and the loop then sends the other 4000 from offset 6000.
    static bool Pump(int from, int to) {
        char buf[16384];
        const test::socket_size n = ::recv(from, buf, sizeof buf, 0);
        if (n <= 0) return false;
        for (test::socket_size done = 0; done < n;) {
            // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a
            // SIGPIPE that would end the test process.
            const test::socket_size w = ::send(to, buf + done, n - done, MSG_NOSIGNAL);
            if (w <= 0) return false;
            done += w;
        }
        return true;
    }

    void Run() {
        while (!stop_) {
            // Rebuilt on each pass so that positions match pairs_: the listener is at 0, and pair
            // i has its client at 1 + 2i and its server at 2 + 2i.
            std::vector<pollfd> fds{test::PollFor(listener_, POLLIN)};
            for (auto [a, b] : pairs_) {
                fds.push_back(test::PollFor(a, POLLIN));
                fds.push_back(test::PollFor(b, POLLIN));
            }
            // The timeout bounds how long a quiet relay takes to notice stop_.
            if (test::PollSockets(fds.data(), fds.size(), 50) <= 0) continue;
            if (fds[0].revents & POLLIN) {
                const int client = static_cast<int>(::accept(listener_, nullptr, nullptr));
                const int server = static_cast<int>(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
                sockaddr_in target = Loopback(targetPort_);
                if (client >= 0 && ::connect(server, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0) {
                    pairs_.emplace_back(client, server);
                } else {
                    if (client >= 0) test::CloseSocket(client);
                    test::CloseSocket(server);
                }
                continue;  // the pair list changed; poll again
            }
            std::vector<std::pair<int, int>> alive;
            for (std::size_t i = 0; i < pairs_.size(); ++i) {
                auto [a, b] = pairs_[i];
                // Hang-ups and errors go through Pump too, where recv reports them as the end of
                // the pair. For i = 1 the entries are fds[3] and fds[4]. If the first direction
                // fails, the second is not tried, and both sockets are closed below.
                const bool ok = (!(fds[1 + 2 * i].revents & (POLLIN | POLLHUP | POLLERR)) || Pump(a, b)) &&
                                (!(fds[2 + 2 * i].revents & (POLLIN | POLLHUP | POLLERR)) || Pump(b, a));
                if (ok) {
                    alive.emplace_back(a, b);
                } else {
                    test::CloseSocket(a);
                    test::CloseSocket(b);
                }
            }
            pairs_ = std::move(alive);
        }
    }

    int targetPort_;
    // Kept across Stop, so clients configured with this port find the relay again after Start.
    int port_ = 0;
    int listener_ = -1;
    // Atomic because the test thread sets it while the relay thread reads it.
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::vector<std::pair<int, int>> pairs_;  // (client, server), touched by the relay thread only while it runs
};

class ConnectionPoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        VARDOK_REQUIRE_DB();
        settings_ = test::OwnDatabase();
    }
    // Also runs after tests that closed the pool themselves or never got it open, so Close has to
    // accept both states.
    void TearDown() override { pool_.Close(); }

    void OpenPool(int size) {
        settings_.pool = size;
        std::string error;
        ASSERT_TRUE(pool_.Open(settings_, error)) << error;
        EXPECT_EQ(error, "");
    }

    ServiceSettings settings_;
    ConnectionPool pool_;
};

TEST_F(ConnectionPoolTest, ClosedPoolRefusesAtOnceAndIgnoresLateReleases) {
    OpenPool(1);
    // Held by pointer so that the lease can be destroyed at a chosen moment after the pool is
    // closed.
    auto outliving = std::make_unique<PooledConnection>(pool_, 0);
    pool_.Close();
    const auto start = Clock::now();
    EXPECT_EQ(test::ErrorOf([this] { pool_.Acquire(10000); }), "the connection pool is not open");
    EXPECT_EQ(test::ErrorOf([this] { PooledConnection lease(pool_, 10000); }), "the connection pool is not open");
    // Two calls that used their full wait would take 20 seconds, so staying under 5 shows that
    // neither waited.
    EXPECT_LT(MsSince(start), 5000);
    outliving.reset();  // gives back into a closed pool: nothing happens
    pool_.Release(nullptr);
    EXPECT_FALSE(pool_.IsOpen());
}

TEST_F(ConnectionPoolTest, WaitsForABusyConnectionWithinTheWaitTime) {
    OpenPool(1);
    PgConnection* first = pool_.Acquire(0);
    const auto start = Clock::now();
    EXPECT_EQ(test::ErrorOf([this] { pool_.Acquire(300); }), "all database connections are busy");
    // The bound sits 10 ms below the requested 300 to allow for timer rounding.
    EXPECT_GE(MsSince(start), 290);

    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        pool_.Release(first);
    });
    // Blocks until the other thread releases after about 100 ms; the 10 seconds are only an upper
    // limit.
    PgConnection* second = pool_.Acquire(10000);
    releaser.join();
    EXPECT_EQ(second, first);
    pool_.Release(second);
}

TEST_F(ConnectionPoolTest, LendsTheFirstFreeConnectionInCreationOrder) {
    OpenPool(3);
    PgConnection* a = pool_.Acquire(0);
    PgConnection* b = pool_.Acquire(0);
    PgConnection* c = pool_.Acquire(0);
    EXPECT_NE(BackendPid(a), BackendPid(b));
    EXPECT_NE(BackendPid(b), BackendPid(c));
    EXPECT_EQ(test::ErrorOf([this] { pool_.Acquire(0); }), "all database connections are busy");
    // Released in the order b, a but lent again as a, b: the position in the pool decides, not the
    // time of release.
    pool_.Release(b);
    pool_.Release(a);
    EXPECT_EQ(pool_.Acquire(0), a);
    EXPECT_EQ(pool_.Acquire(0), b);
    for (PgConnection* connection : {a, b, c}) pool_.Release(connection);
}

TEST_F(ConnectionPoolTest, ConcurrentLeasesNeverShareAConnection) {
    OpenPool(2);
    std::mutex guard;
    std::set<PgConnection*> held;
    std::atomic<int> clashes{0}, failures{0};
    std::vector<std::thread> threads;
    // Four threads compete for two connections, 160 leases in total, so waiting and handing over
    // happen constantly.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 40; ++i) {
                try {
                    PooledConnection lease(pool_, 10000);
                    PgConnection* mine = &lease.Connection();
                    {
                        std::lock_guard<std::mutex> lock(guard);
                        // The insert fails when another thread still holds the same pointer, which
                        // is exactly a shared connection.
                        if (!held.insert(mine).second) ++clashes;
                    }
                    const QueryHolder query = lease.CreateQuery("SELECT :i AS i");
                    query->BindInt("i", i);
                    query->Open();
                    if (query->GetInt("i") != i) ++failures;
                    std::lock_guard<std::mutex> lock(guard);
                    // Erased while the lease is still alive: locals are destroyed in reverse
                    // order, so the connection returns to the pool last. Erasing after the return
                    // would let the next holder insert first and count a false clash.
                    held.erase(mine);
                } catch (const std::exception&) {
                    // An exception leaving a thread function would terminate the whole process, so
                    // it is counted instead.
                    ++failures;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(clashes, 0);
    EXPECT_EQ(failures, 0);
    // every lease came back: both connections are free again
    PgConnection* a = pool_.Acquire(0);
    PgConnection* b = pool_.Acquire(0);
    EXPECT_NE(a, b);
    pool_.Release(a);
    pool_.Release(b);
}

TEST_F(ConnectionPoolTest, FailedOpenReportsTheMessageAndLeavesNothingOpen) {
    ServiceSettings wrong = settings_;
    wrong.dbpassword = "not-the-password";
    wrong.pool = 2;
    std::string error;
    EXPECT_FALSE(pool_.Open(wrong, error));
    EXPECT_NE(error.find("password authentication failed"), std::string::npos) << error;
    EXPECT_FALSE(pool_.IsOpen());
    EXPECT_EQ(test::ErrorOf([this] { pool_.Acquire(0); }), "the connection pool is not open");

    // The third connection is refused after two were made: those two must be closed again.
    ServiceSettings limited = test::FreshDatabase("dbaccess_pool_limit");
    // PostgreSQL does not apply this limit to superusers, so the case depends on connecting as an
    // ordinary role.
    test::Psql(limited, "ALTER DATABASE dbaccess_pool_limit CONNECTION LIMIT 2");
    limited.pool = 3;
    EXPECT_FALSE(pool_.Open(limited, error));
    EXPECT_NE(error.find("too many connections"), std::string::npos) << error;
    EXPECT_FALSE(pool_.IsOpen());
    const std::string count = "SELECT count(*) FROM pg_stat_activity WHERE datname = 'dbaccess_pool_limit'";
    std::string left;
    // A backend exits some time after its client disconnects, so the count is polled for up to 5
    // seconds (100 times 50 ms).
    for (int i = 0; i < 100 && (left = test::Psql(settings_, count)) != "0"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(left, "0");
}

TEST_F(ConnectionPoolTest, TerminatedConnectionIsReopenedTransparently) {
    OpenPool(1);
    test::LogCapture log;
    PgConnection* connection = pool_.Acquire(0);
    const int pid = BackendPid(connection);
    pool_.Release(connection);
    // The second argument makes the server wait up to 5000 ms for the backend to end, and "t"
    // confirms that it did.
    EXPECT_EQ(test::Psql(settings_, "SELECT pg_terminate_backend(" + std::to_string(pid) + ", 5000)"), "t");
    AwaitHangUp(connection);

    PooledConnection lease(pool_, 0);
    const QueryHolder query = lease.CreateQuery("SELECT pg_backend_pid() AS pid");
    query->Open();
    EXPECT_NE(query->GetInt("pid"), pid);
    // A reconnect that succeeds leaves no trace in the log.
    EXPECT_EQ(log.Text(), "");
}

TEST_F(ConnectionPoolTest, UnreachableServerFailsTheLeaseAndFreesTheEntry) {
    TcpRelay relay(std::stoi(settings_.dbport));
    // The port has to be replaced before OpenPool, or the pool would connect straight to the
    // server and stopping the relay would have no effect.
    settings_.dbport = std::to_string(relay.Port());
    OpenPool(1);
    test::LogCapture log;
    PgConnection* connection = pool_.Acquire(0);
    pool_.Release(connection);

    relay.Stop();
    AwaitHangUp(connection);
    const std::string error = test::ErrorOf([this] { pool_.Acquire(0); });
    // The port in the message shows that the failure came from a new connection attempt through
    // the relay, not from waiting for a busy entry.
    EXPECT_NE(error.find("port " + std::to_string(relay.Port())), std::string::npos) << error;
    // libpq's message spans lines; the log writes its line breaks escaped.
    std::string logged;
    for (const char c : error)
        logged += c == '\n' ? std::string("\\n") : c == '\t' ? std::string("\\t") : std::string(1, c);
    EXPECT_NE(log.Text().find("ОШИБКА  переподключение к базе: " + logged + "\r\n"), std::string::npos) << log.Text();
    // The entry went back to the pool: the next lease tries again instead of waiting.
    EXPECT_EQ(test::ErrorOf([this] { pool_.Acquire(0); }), error);

    // The relay returns on the same port, so the pool recovers with its settings untouched and
    // without being reopened.
    relay.Start();
    PooledConnection lease(pool_, 0);
    const QueryHolder query = lease.CreateQuery("SELECT 1 AS n");
    query->Open();
    EXPECT_EQ(query->GetInt("n"), 1);
}

}  // namespace
}  // namespace vardok
