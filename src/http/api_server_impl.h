#pragma once
// The inside of the HTTP server, shared by its source files: the server's state (api_server.cpp:
// start and stop), accepting and the connection cap (accepting.cpp), one connection's life
// (connection.cpp) and the deadline sweep (deadline_sweep.cpp). Not for use outside src/http.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http/api_server.h"
#include "http/pipeline.h"

namespace vardok {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

inline constexpr std::uint32_t kHeaderLimit = 16 * 1024;
inline constexpr std::string_view kServerName = "Vardok";
inline constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(200);
inline constexpr auto kLinger = std::chrono::seconds(2);
// Beyond the header and the largest body a connection keeps nothing unparsed: an endless
// chunk line (or any other run the parser must see whole) ends in 400 instead of memory.
inline constexpr std::size_t kBufferSlack = 8 * 1024;
// A stop lets running requests finish for this long before what they wait on is cancelled.
inline constexpr auto kStopGrace = std::chrono::seconds(1);
inline constexpr auto kCancelRepeat = std::chrono::milliseconds(200);
// A connection waiting for a header this briefly is not taken to make room: its request may
// already be on its way to another serving thread (a keep-alive client's next one, or a new
// client's first). The slot defence only needs the ones idle for longer.
inline constexpr auto kEvictionGrace = std::chrono::milliseconds(250);

inline std::int64_t SteadyTicks() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

class Connection;

struct ApiServer::Impl {
    explicit Impl(ServerConfig serverConfig);

    const ServerConfig config;
    // Accepting, the count of connections and eviction: one thread that never blocks.
    net::io_context io{1};
    // The connections' sockets. A request is handled on the thread that read it and its
    // answer written from there: no hand-off between reading, the database and writing.
    net::io_context serve;
    std::optional<net::executor_work_guard<net::io_context::executor_type>> serveWork;
    std::vector<std::thread> serveThreads;
    net::thread_pool separate;  // the requests the separate lane picks
    tcp::acceptor acceptor;
    net::steady_timer retryTimer;
    net::steady_timer sweepTimer;
    std::chrono::steady_clock::duration sweepEvery{};
    std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
    std::thread ioThread;
    std::future<void> ioDone;
    unsigned short boundPort = 0;

    // Touched on the accepting thread only (acceptPaused is read by connections too).
    std::atomic<bool> acceptPaused{false};
    std::optional<tcp::socket> waiting;  // accepted at the limit, before a slot was free
    bool evicting = false;               // a connection has been asked to make room
    std::uint64_t nextId = 0;
    std::map<std::uint64_t, std::weak_ptr<Connection>> connections;

    std::atomic<bool> stopping{false};
    std::atomic<int> openConnections{0};

    std::mutex stopMutex;  // serialises Stop
    bool started = false;
    bool stopped = false;

    std::mutex eventMutex;
    std::condition_variable eventSignal;
    bool stopSignalled = false;

    // accepting.cpp
    void Accept();
    void OnAccept(const error_code& ec, tcp::socket socket);
    bool Admit(tcp::socket& socket);
    void EvictLongestIdle();
    void SlotMayBeFree();
    void ConnectionClosed(std::uint64_t id);
    void ConnectionIdle();
    // deadline_sweep.cpp
    void SweepDeadlines();
    // api_server.cpp
    void JoinServing();
    void JoinRequests();
};

// One client connection: reads requests one after another, handles each and writes the
// answer, all on its strand. Lives as long as an operation holds it.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(ApiServer::Impl& server, tcp::socket socket, std::uint64_t id, std::string peer);

    void Run();
    // Called through the connection's executor.
    void Close();
    net::any_io_executor Executor() { return socket_.get_executor(); }

    // Time limits: the accepting thread looks at every connection's deadline now and then
    // (SweepDeadlines) and closes the overdue, which costs a request no timer operations.
    bool Overdue(std::int64_t now) const {
        const std::int64_t deadline = deadline_;
        return deadline != 0 && now >= deadline;
    }

    // Waiting for a header (keep-alive idle, or a first request still coming in), or only
    // waiting to close (its last answer sent): the states in which the connection may be
    // closed to make room. Read by the accepting thread to choose; EvictIfIdle decides on the
    // connection's own strand.
    bool Evictable(std::int64_t now) const {
        if (closed_) return false;
        if (lingering_) return true;
        return awaitingHeader_ &&
               now - idleSince_ >=
                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(kEvictionGrace).count();
    }
    // A lingering connection owes its client nothing more: it makes room before any idle one.
    bool Lingering() const { return lingering_; }
    std::chrono::steady_clock::rep IdleSince() const { return idleSince_; }

    // Through the connection's executor. False when a request began meanwhile, including one
    // whose bytes have arrived but not yet been read: that client is not idle.
    bool EvictIfIdle();

private:
    void ReadHeader();
    bool FramingIsAmbiguous() const;
    void OnHeader(error_code ec);
    void ReadBody();
    // One request on its way through the pipeline and back.
    struct Exchange {
        HttpRequestData request;
        ApiResponse response;
        bool failed = false;   // a fault around the pipeline: a bare 500
        bool dropped = false;  // never handled: the server is stopping
    };
    void Dispatch(bool tooLarge);
    Awaitable<void> Serve(std::shared_ptr<Exchange> exchange, bool queued);
    void Answer(Exchange& exchange);
    void Write(ApiResponse& answer);
    void WriteBare(http::status status);
    void Send();
    void Sent(error_code ec);
    void LingerClose();
    void Drain();
    void Expire(std::chrono::steady_clock::duration after) {
        deadline_ = (std::chrono::steady_clock::now() + after).time_since_epoch().count();
    }

    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

    ApiServer::Impl& server_;
    tcp::socket socket_;
    std::atomic<std::int64_t> deadline_{0};  // steady clock ticks; 0: none
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::optional<http::response<http::string_body>> response_;
    std::optional<http::response_serializer<http::string_body>> serializer_;
    std::uint64_t id_;
    std::string peer_;
    std::atomic<std::chrono::steady_clock::rep> idleSince_;
    bool keepAlive_ = true;
    bool head_ = false;
    std::atomic<bool> closed_{false};
    bool firstRequest_ = true;
    std::atomic<bool> awaitingHeader_{false};
    std::atomic<bool> lingering_{false};
};

}  // namespace vardok
