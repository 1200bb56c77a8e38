#include "http/api_server.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "config/log.h"
#include "http/idempotency.h"
#include "http/pipeline.h"
#include "support/text.h"

namespace vardok {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

namespace {

constexpr std::uint32_t kHeaderLimit = 16 * 1024;
constexpr std::string_view kServerName = "Vardok";
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(200);
constexpr auto kLinger = std::chrono::seconds(2);
// Beyond the header and the largest body a connection keeps nothing unparsed: an endless
// chunk line (or any other run the parser must see whole) ends in 400 instead of memory.
constexpr std::size_t kBufferSlack = 8 * 1024;
// A stop lets running requests finish for this long before their statements are cancelled.
constexpr auto kStopGrace = std::chrono::seconds(1);
constexpr auto kCancelRepeat = std::chrono::milliseconds(200);
// A connection waiting for a header this briefly is not taken to make room: its request may
// already be on its way to another serving thread (a keep-alive client's next one, or a new
// client's first). The slot defence only needs the ones idle for longer.
constexpr auto kEvictionGrace = std::chrono::milliseconds(250);

std::int64_t SteadyTicks() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

// A few more serving threads than database connections: requests that need no connection
// (health, refusals) still get a thread while the rest wait their turn for the pool.
std::size_t ServingThreads(const ServiceSettings& settings) {
    const int wanted = std::max(settings.pool, 1) + 4;
    return static_cast<std::size_t>(std::clamp(std::min(wanted, std::max(settings.maxconnections, 1)), 2, 256));
}

std::size_t SeparateLaneThreads() {
    return static_cast<std::size_t>(std::clamp(std::thread::hardware_concurrency(), 1u, 16u));
}

// Handlers guard their own errors; a throw reaching the loop would be a fault, so it is
// logged and serving goes on until the context runs out of work or is stopped.
void RunLoggingFaults(net::io_context& context) {
    while (true) {
        try {
            context.run();
            return;
        } catch (const std::exception& e) {
            LogError(std::string("сбой ввода-вывода HTTP: ") + e.what());
        }
    }
}

// The client sent something that is not HTTP (as opposed to leaving or timing out).
bool IsMalformed(const error_code& ec) {
    return ec.category() == http::make_error_code(http::error::bad_method).category() &&
           ec != http::error::end_of_stream && ec != http::error::partial_message;
}

}  // namespace

class Connection;

struct ApiServer::Impl {
    explicit Impl(ApiServer& owner)
        : owner(owner),
          settings(owner.settings_),
          separateLane(owner.separate_),
          servingThreads(ServingThreads(settings)),
          serve(static_cast<int>(servingThreads)),
          separate(SeparateLaneThreads()),
          acceptor(io),
          retryTimer(io),
          sweepTimer(io) {}

    ApiServer& owner;
    const ServiceSettings& settings;
    const SeparateLane& separateLane;
    Timeouts timeouts;
    std::function<void()> cancelRunning;
    // Accepting, the count of connections and eviction: one thread that never blocks.
    net::io_context io{1};
    // The connections' sockets. A request is handled on the thread that read it and its
    // answer written from there: no hand-off between reading, the database and writing.
    std::size_t servingThreads;
    net::io_context serve;
    std::optional<net::executor_work_guard<net::io_context::executor_type>> serveWork;
    std::vector<std::thread> serveThreads;
    net::thread_pool separate;  // the requests the separate lane picks
    StaleKeyCleanup keyCleanup;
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

    void Accept();
    void OnAccept(const error_code& ec, tcp::socket socket);
    bool Admit(tcp::socket& socket);
    void EvictLongestIdle();
    void JoinServing();
    void SweepDeadlines();
    void SlotMayBeFree();
    void ConnectionClosed(std::uint64_t id);
    void ConnectionIdle();
    void JoinRequests();
};

// One client connection: reads requests one after another, handles each and writes the
// answer, all on its strand. Lives as long as an operation holds it.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(ApiServer::Impl& server, tcp::socket socket, std::uint64_t id, std::string peer)
        : server_(server),
          socket_(std::move(socket)),
          buffer_(kHeaderLimit + static_cast<std::size_t>(std::max(server.settings.maxbody, 0)) + kBufferSlack),
          id_(id),
          peer_(std::move(peer)),
          idleSince_(std::chrono::steady_clock::now().time_since_epoch().count()) {}

    void Run() {
        error_code ignored;
        socket_.non_blocking(true, ignored);  // answers are first written without waiting (Send)
        net::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->ReadHeader(); });
    }

    // Called through the connection's executor.
    void Close() {
        if (closed_.exchange(true)) return;
        deadline_ = 0;
        error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
        server_.ConnectionClosed(id_);
    }

    net::any_io_executor Executor() { return socket_.get_executor(); }

    // Time limits: the accepting thread looks at every connection's deadline now and then
    // (SweepDeadlines) and closes the overdue, which costs a request no timer operations.
    bool Overdue(std::int64_t now) const {
        const std::int64_t deadline = deadline_;
        return deadline != 0 && now >= deadline;
    }

    // Waiting for a header (keep-alive idle, or a first request still coming in): the only
    // state in which the connection may be closed to make room. Read by the accepting thread
    // to choose; EvictIfIdle decides on the connection's own strand.
    bool Evictable(std::int64_t now) const {
        return awaitingHeader_ && !closed_ &&
               now - idleSince_ >= std::chrono::duration_cast<std::chrono::steady_clock::duration>(kEvictionGrace).count();
    }
    std::chrono::steady_clock::rep IdleSince() const { return idleSince_; }

    // Through the connection's executor. False when a request began meanwhile, including one
    // whose bytes have arrived but not yet been read: that client is not idle.
    bool EvictIfIdle() {
        if (!Evictable(SteadyTicks())) return false;
        error_code ec;
        if (socket_.available(ec) > 0 && !ec) return false;
        Close();
        return true;
    }

private:
    void ReadHeader() {
        if (server_.stopping) return Close();
        parser_.emplace();
        parser_->header_limit(kHeaderLimit);
        parser_->body_limit(boost::none);  // decided after the header, against maxbody
        // One bound covers an idle keep-alive connection and a client that sends its header
        // slowly; a new connection gets a shorter one for its first request.
        Expire(firstRequest_ ? server_.timeouts.firstHeader : server_.timeouts.header);
        idleSince_ = std::chrono::steady_clock::now().time_since_epoch().count();
        awaitingHeader_ = true;
        server_.ConnectionIdle();
        http::async_read_header(socket_, buffer_, *parser_,
                                [self = shared_from_this()](error_code ec, std::size_t) { self->OnHeader(ec); });
    }

    // RFC 9112 6.1 and 6.3: with a coding other than chunked last the body has no knowable
    // end, and a length beside a coding is how one request is smuggled inside another.
    bool FramingIsAmbiguous() const {
        const auto& request = parser_->get();
        std::string codings;
        const auto lines = request.equal_range(http::field::transfer_encoding);
        for (auto line = lines.first; line != lines.second; ++line) {
            if (!codings.empty()) codings += ',';
            codings.append(line->value().data(), line->value().size());
        }
        if (request.find(http::field::transfer_encoding) == request.end()) return false;
        if (request.find(http::field::content_length) != request.end()) return true;
        const auto comma = codings.rfind(',');
        const std::string_view last = Trim(std::string_view(codings).substr(comma == std::string::npos ? 0 : comma + 1));
        return !EqualsNoCaseAscii(last, "chunked");
    }

    void OnHeader(error_code ec) {
        awaitingHeader_ = false;
        if (ec) {
            if (ec == http::error::header_limit) return WriteBare(http::status::request_header_fields_too_large);
            if (IsMalformed(ec)) return WriteBare(http::status::bad_request);
            return Close();  // end of stream, time-out, reset: nothing to answer
        }
        firstRequest_ = false;
        if (FramingIsAmbiguous()) return WriteBare(http::status::bad_request);
        auto& request = parser_->get();
        keepAlive_ = request.keep_alive();
        head_ = request.method() == http::verb::head;
        const auto maxBody = static_cast<std::uint64_t>(std::max(server_.settings.maxbody, 0));
        const auto length = parser_->content_length();
        if (length && *length > maxBody) return Dispatch(true);
        if (parser_->is_done()) return Dispatch(false);
        parser_->body_limit(maxBody);
        const auto expect = request.find(http::field::expect);
        if (expect != request.end() && EqualsNoCaseAscii(Trim(expect->value()), "100-continue")) {
            Expire(server_.timeouts.write);
            return net::async_write(socket_, net::buffer(kContinue),
                                    [self = shared_from_this()](error_code wec, std::size_t) {
                                        if (wec) return self->Close();
                                        self->ReadBody();
                                    });
        }
        ReadBody();
    }

    void ReadBody() {
        Expire(server_.timeouts.body);
        http::async_read(socket_, buffer_, *parser_, [self = shared_from_this()](error_code ec, std::size_t) {
            if (ec == http::error::body_limit) return self->Dispatch(true);
            if (ec) {
                if (IsMalformed(ec)) return self->WriteBare(http::status::bad_request);
                return self->Close();
            }
            self->Dispatch(false);
        });
    }

    void Dispatch(bool tooLarge) {
        if (server_.stopping) return Close();
        auto& request = parser_->get();
        // The unread rest of a refused body would be taken for the next request.
        if (tooLarge) keepAlive_ = false;
        HttpRequestData data;
        data.method = std::string(request.method_string());
        data.target = std::string(request.target());
        data.headers.reserve(16);
        for (const auto& field : request)
            data.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        if (tooLarge)
            data.bodyTooLarge = true;
        else
            data.body = std::move(request.body());
        data.peerAddress = peer_;
        deadline_ = 0;  // handling has no limit here; the statements have theirs
        const auto& separate = server_.separateLane;
        if (!separate || !separate(data.method, data.target)) {
            bool ok = true;
            ApiResponse response = Handle(data, ok);
            if (!ok) WriteBare(http::status::internal_server_error);
            else Write(response);
            // After the answer is on its way, so that no client waits for the tidying up.
            server_.keyCleanup.RunIfDue();
            return;
        }
        net::post(server_.separate, [self = shared_from_this(), data = std::move(data)]() mutable {
            if (self->server_.stopping) return;  // queued behind a stop: nobody waits for it
            auto ok = std::make_shared<bool>(true);
            auto response = std::make_shared<ApiResponse>(self->Handle(data, *ok));
            net::post(self->socket_.get_executor(), [self, response, ok] {
                if (!*ok) return self->WriteBare(http::status::internal_server_error);
                self->Write(*response);
            });
        });
    }

    ApiResponse Handle(const HttpRequestData& data, bool& ok) {
        ApiResponse response;
        try {
            HandleRequest(server_.owner, data, response);
        } catch (const std::exception& e) {
            // The pipeline maps every routing error itself; this is a fault around it.
            LogError(std::string("сбой обработки запроса: ") + e.what());
            ok = false;
        } catch (...) {
            LogError("сбой обработки запроса: неизвестная ошибка");
            ok = false;
        }
        return response;
    }

    void Write(ApiResponse& answer) {
        if (closed_) return;
        response_.emplace();
        auto& res = *response_;
        res.version(parser_->get().version());
        res.result(static_cast<unsigned>(answer.status));
        res.set(http::field::server, kServerName);
        for (const auto& [name, value] : ResponseHeaders(answer)) res.set(name, value);
        res.keep_alive(keepAlive_);
        if (head_) {
            res.content_length(answer.body.size());
        } else {
            res.body() = std::move(answer.body);
            res.prepare_payload();
        }
        Send();
    }

    // An answer the pipeline never saw (unreadable request); the connection closes after it.
    void WriteBare(http::status status) {
        if (closed_) return;
        keepAlive_ = false;
        response_.emplace();
        auto& res = *response_;
        res.version(11);
        res.result(status);
        res.set(http::field::server, kServerName);
        res.keep_alive(false);
        res.prepare_payload();
        Send();
    }

    // Most answers fit in the socket's send buffer: written from this thread at once, with
    // no other thread woken; the rest (a slow reader, a large answer) goes on asynchronously.
    void Send() {
        serializer_.emplace(*response_);
        error_code ec;
        while (!ec && !serializer_->is_done()) http::write_some(socket_, *serializer_, ec);
        if (ec == net::error::would_block || ec == net::error::try_again) {
            Expire(server_.timeouts.write);
            http::async_write(socket_, *serializer_,
                              [self = shared_from_this()](error_code wec, std::size_t) { self->Sent(wec); });
            return;
        }
        Sent(ec);
    }

    void Sent(error_code ec) {
        serializer_.reset();
        response_.reset();
        if (ec) return Close();
        if (!keepAlive_) return LingerClose();
        ReadHeader();
    }

    // Closing with unread input makes the kernel reset the connection, and the client may
    // lose the answer it has not read yet (a refused body still on its way, say). So the
    // sending side is shut first and what still comes in is read and dropped for a moment.
    void LingerClose() {
        if (closed_) return;
        error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
        Expire(kLinger);
        Drain();
    }

    void Drain() {
        buffer_.consume(buffer_.size());
        socket_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](error_code ec, std::size_t n) {
            if (ec) return self->Close();
            self->buffer_.commit(n);
            self->Drain();
        });
    }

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
};

void ApiServer::Impl::Accept() {
    acceptor.async_accept(net::make_strand(serve), [this](error_code ec, tcp::socket socket) {
        OnAccept(ec, std::move(socket));
    });
}

void ApiServer::Impl::OnAccept(const error_code& ec, tcp::socket socket) {
    if (stopping || !acceptor.is_open()) return;
    if (ec) {
        // Out of descriptors and the like: wait a little rather than spin.
        retryTimer.expires_after(kAcceptRetryDelay);
        retryTimer.async_wait([this](error_code tec) {
            if (!tec && !stopping) Accept();
        });
        return;
    }
    if (Admit(socket)) {
        Accept();
    } else {
        // At the limit this client waits, and further ones wait in the listen backlog, until
        // an idle connection has made room or one finishes or leaves.
        waiting.emplace(std::move(socket));
        acceptPaused = true;
    }
}

// Starts serving the socket when there is a slot; at the limit asks the longest idle
// connection to make room and returns false (the socket is admitted once it has).
bool ApiServer::Impl::Admit(tcp::socket& socket) {
    if (openConnections >= std::max(settings.maxconnections, 1)) {
        EvictLongestIdle();
        return false;
    }
    error_code peerError;
    const auto endpoint = socket.remote_endpoint(peerError);
    if (peerError) return true;  // gone already; the socket closes here
    auto address = endpoint.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
    const std::uint64_t id = ++nextId;
    auto connection = std::make_shared<Connection>(*this, std::move(socket), id, address.to_string());
    connections.emplace(id, connection);
    ++openConnections;
    connection->Run();
    return true;
}

// Silent or dribbling clients must not hold every slot: at the limit the connection idle
// longest (keep-alive, or still sending its first header) makes room. One in the middle of
// a request is never taken. No per-address rule: a warehouse's phones share one address.
void ApiServer::Impl::EvictLongestIdle() {
    if (evicting) return;
    std::shared_ptr<Connection> victim;
    const std::int64_t now = SteadyTicks();
    for (const auto& [id, weak] : connections) {
        auto connection = weak.lock();
        if (!connection || !connection->Evictable(now)) continue;
        if (!victim || connection->IdleSince() < victim->IdleSince()) victim = std::move(connection);
    }
    if (!victim) return;
    // The victim may have begun a request since: only its own strand can tell for sure.
    // Its close reports back and frees the slot; a refusal lets the next one be tried.
    evicting = true;
    net::post(victim->Executor(), [this, victim] {
        if (victim->EvictIfIdle()) return;
        net::post(io, [this] {
            evicting = false;
            SlotMayBeFree();
        });
    });
}

// Closes the connections past their time limit; runs on the accepting thread every quarter
// of the shortest limit (at most every second), so a limit holds to within that.
void ApiServer::Impl::SweepDeadlines() {
    sweepTimer.expires_after(sweepEvery);
    sweepTimer.async_wait([this](error_code ec) {
        if (ec || stopping) return;
        const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
        for (const auto& [id, weak] : connections) {
            auto connection = weak.lock();
            if (!connection || !connection->Overdue(now)) continue;
            // Decided on its own strand: it may have moved on meanwhile.
            net::post(connection->Executor(), [connection, now] {
                if (connection->Overdue(now)) connection->Close();
            });
        }
        // A client held at the limit while the idle ones were too fresh to take gets another try.
        SlotMayBeFree();
        SweepDeadlines();
    });
}

// A connection closed or went idle: a client held back at the limit may get its slot.
void ApiServer::Impl::SlotMayBeFree() {
    if (!acceptPaused || stopping || !acceptor.is_open()) return;
    if (waiting) {
        if (!Admit(*waiting)) return;
        waiting.reset();
    }
    acceptPaused = false;
    Accept();
}

void ApiServer::Impl::ConnectionClosed(std::uint64_t id) {
    net::post(io, [this, id] {
        if (connections.erase(id) == 0) return;
        --openConnections;
        evicting = false;  // whichever connection left, there is room now
        SlotMayBeFree();
    });
}

void ApiServer::Impl::ConnectionIdle() {
    if (acceptPaused) net::post(io, [this] { SlotMayBeFree(); });
}

// Waits for the requests still running. Those held up by the database (a statement waiting
// on a lock) get a moment, then their statements are cancelled, again and again until all
// have ended, so that a stop takes seconds and not as long as the lock is held.
void ApiServer::Impl::JoinRequests() {
    std::mutex lock;
    std::condition_variable joinedSignal;
    bool joined = false;
    std::thread canceller([&] {
        std::unique_lock<std::mutex> guard(lock);
        if (joinedSignal.wait_for(guard, kStopGrace, [&] { return joined; })) return;
        do {
            if (cancelRunning) cancelRunning();
        } while (!joinedSignal.wait_for(guard, kCancelRepeat, [&] { return joined; }));
    });
    separate.join();
    JoinServing();
    {
        std::lock_guard<std::mutex> guard(lock);
        joined = true;
    }
    joinedSignal.notify_all();
    canceller.join();
}

// The serving threads end once every connection has closed and its last handler has run.
void ApiServer::Impl::JoinServing() {
    serveWork.reset();
    for (auto& thread : serveThreads)
        if (thread.joinable()) thread.join();
    serveThreads.clear();
}

ApiServer::ApiServer(const ServiceSettings& settings, RouteHandler route, SeparateLane separate)
    : settings_(settings), route_(std::move(route)), separate_(std::move(separate)) {
    std::string error;
    if (!TrustedProxies::Parse(settings_.trustedproxies, proxies_, error)) {
        // Nobody is trusted then: forwarded headers are ignored, which is the safe side.
        LogError("trustedproxies: " + error);
        TrustedProxies::Parse("", proxies_, error);
    }
    impl_ = std::make_unique<Impl>(*this);
}

ApiServer::~ApiServer() {
    Stop();
    impl_->separate.join();
    impl_->JoinServing();
    if (impl_->ioThread.joinable()) impl_->ioThread.join();
}

void ApiServer::SetTimeouts(const Timeouts& timeouts) { impl_->timeouts = timeouts; }

void ApiServer::SetCancelRunning(std::function<void()> cancel) { impl_->cancelRunning = std::move(cancel); }

unsigned short ApiServer::BoundPort() const { return impl_->boundPort; }

int ApiServer::OpenConnections() const { return impl_->openConnections; }

bool ApiServer::Start(std::string& error) {
    std::lock_guard<std::mutex> guard(impl_->stopMutex);
    if (impl_->started || impl_->stopped) {
        error = impl_->stopped ? "the server was stopped before it started" : "the server has already been started";
        return false;
    }
    const auto port = static_cast<unsigned short>(settings_.port);
    error_code ec;
    auto& acceptor = impl_->acceptor;
    const auto open = [&](const tcp::endpoint& endpoint, bool dualStack) {
        ec.clear();
        if (acceptor.is_open()) acceptor.close();
        acceptor.open(endpoint.protocol(), ec);
        if (!ec && dualStack) acceptor.set_option(net::ip::v6_only(false), ec);
#ifdef _WIN32
        // On Windows SO_REUSEADDR would let a second server bind a port that is in use and take
        // part of its connections; exclusive use makes a taken port an error, as on Linux.
        if (!ec) acceptor.set_option(net::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>(true), ec);
#else
        if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
#endif
        if (!ec) acceptor.bind(endpoint, ec);
        if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
        return !ec;
    };
    std::string where;
    if (settings_.bind.empty()) {
        // Every interface: one IPv6 socket that also takes IPv4, or plain IPv4 without IPv6.
        where = "*:" + std::to_string(port);
        if (!open(tcp::endpoint(net::ip::address_v6::any(), port), true) &&
            (ec == net::error::address_in_use || !open(tcp::endpoint(net::ip::address_v4::any(), port), false))) {
            error = where + ": " + ec.message();
            acceptor.close(ec);
            return false;
        }
    } else {
        const auto address = net::ip::make_address(settings_.bind, ec);
        if (ec) {
            error = "bind address " + settings_.bind + ": " + ec.message();
            return false;
        }
        where = settings_.bind + ":" + std::to_string(port);
        if (!open(tcp::endpoint(address, port), false)) {
            error = where + ": " + ec.message();
            acceptor.close(ec);
            return false;
        }
    }
    impl_->boundPort = acceptor.local_endpoint(ec).port();
    impl_->started = true;
    impl_->keyCleanup.Restart(impl_->timeouts.keyCleanup);  // start-up has just cleaned up
    impl_->work.emplace(impl_->io.get_executor());
    const auto& t = impl_->timeouts;
    const auto shortest = std::min({t.firstHeader, t.header, t.body, t.write,
                                    std::chrono::duration_cast<std::chrono::milliseconds>(kLinger)});
    impl_->sweepEvery = std::clamp<std::chrono::steady_clock::duration>(shortest / 4, std::chrono::milliseconds(10),
                                                                        std::chrono::seconds(1));
    impl_->SweepDeadlines();
    impl_->serveWork.emplace(impl_->serve.get_executor());
    for (std::size_t i = 0; i < impl_->servingThreads; ++i) {
        impl_->serveThreads.emplace_back([impl = impl_.get()] { RunLoggingFaults(impl->serve); });
    }
    impl_->Accept();
    std::promise<void> ioDone;
    impl_->ioDone = ioDone.get_future();
    impl_->ioThread = std::thread([impl = impl_.get(), done = std::move(ioDone)]() mutable {
        RunLoggingFaults(impl->io);
        done.set_value();
    });
    return true;
}

void ApiServer::Stop() {
    try {
        std::lock_guard<std::mutex> guard(impl_->stopMutex);
        if (impl_->started && !impl_->stopped) {
            impl_->stopping = true;
            auto closed = std::make_shared<std::promise<void>>();
            auto closedFuture = closed->get_future();
            net::post(impl_->io, [impl = impl_.get(), closed] {
                error_code ignored;
                impl->acceptor.close(ignored);
                impl->retryTimer.cancel();
                impl->sweepTimer.cancel();
                impl->waiting.reset();
                for (auto& [id, weak] : impl->connections)
                    if (auto connection = weak.lock())
                        net::post(connection->Executor(), [connection] { connection->Close(); });
                closed->set_value();
            });
            closedFuture.wait_for(std::chrono::seconds(5));
            // Requests already running end (their answers go nowhere); then the I/O thread
            // runs out of work once the closed sockets have reported back.
            impl_->JoinRequests();
            impl_->work.reset();
            if (impl_->ioDone.wait_for(std::chrono::seconds(5)) != std::future_status::ready) impl_->io.stop();
            if (impl_->ioThread.joinable()) impl_->ioThread.join();
        }
        impl_->stopped = true;
    } catch (const std::exception& e) {
        // Called from signal watchers and destructors: report, never throw.
        LogError(std::string("остановка HTTP-сервера: ") + e.what());
    }
    std::lock_guard<std::mutex> guard(impl_->eventMutex);
    impl_->stopSignalled = true;
    impl_->eventSignal.notify_all();  // under the lock, so the waiter cannot run ahead of it
}

void ApiServer::WaitForStop() {
    std::unique_lock<std::mutex> lock(impl_->eventMutex);
    impl_->eventSignal.wait(lock, [this] { return impl_->stopSignalled; });
}

}  // namespace vardok
