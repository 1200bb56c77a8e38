/*
 * Serves scripted HTTP answers from one background thread that runs the event loop. Accept takes
 * connections in turn and gives each a Session, which reads a request, gets its reply from
 * Impl::Answer, waits out the delay and shuts the connection down. Tests add scripts and fetch the
 * recorded requests from their own threads meanwhile, so a mutex guards both containers.
 */
#include "support/fake_ean_server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "support/text.h"

namespace vardok::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

int FakeEanRequest::Count(std::string_view name) const {
    int count = 0;
    for (const auto& header : headers)
        if (EqualsNoCaseAscii(header.first, name)) ++count;
    return count;
}

// Header names may repeat, and the first match in order of arrival wins.
std::string FakeEanRequest::Value(std::string_view name) const {
    for (const auto& header : headers)
        if (EqualsNoCaseAscii(header.first, name)) return header.second;
    return {};
}

struct FakeEanServer::Impl {
    asio::io_context io;
    // The acceptor listens as soon as it is constructed, so the port is known and clients can
    // queue before the loop runs.
    tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    std::thread thread;
    mutable std::mutex mutex;
    std::map<std::string, FakeEanReply> script;
    std::vector<FakeEanRequest> requests;

    FakeEanReply Answer(http::request<http::string_body>& request) {
        FakeEanRequest seen;
        seen.method = std::string(request.method_string());
        seen.target = std::string(request.target());
        for (const auto& field : request) seen.headers.emplace_back(LowerAscii(field.name_string()), field.value());
        // The target "/v1/460" gives "460". Without a slash rfind returns npos, and adding 1 wraps
        // to 0, so the whole target is the key.
        const std::string barcode = seen.target.substr(seen.target.rfind('/') + 1);
        std::lock_guard lock(mutex);
        // Recorded before the reply is sent, so a client holding its answer will find its request
        // in Requests().
        requests.push_back(std::move(seen));
        const auto it = script.find(barcode);
        if (it == script.end()) return FakeEanReply{404, {}, {}, 0};
        // Returns a copy, so the script may change while this answer is still being delayed.
        return it->second;
    }
};

namespace {

// One connection: read one request, answer it (possibly late), close.
class Session : public std::enable_shared_from_this<Session> {
public:
    // The timer takes its executor from the socket_ member, which therefore has to be declared
    // before it.
    Session(tcp::socket socket, FakeEanServer::Impl& server)
        : socket_(std::move(socket)), timer_(socket_.get_executor()), server_(server) {}

    void Start() {
        // The handler's shared pointer keeps the session alive during the read. On an error
        // nothing further is started, and the session is destroyed with its socket.
        http::async_read(socket_, buffer_, request_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (!ec) self->Reply();
        });
    }

private:
    void Reply() {
        const FakeEanReply reply = server_.Answer(request_);
        response_.result(static_cast<unsigned>(reply.status));
        response_.version(11);
        // Inserting, unlike setting, keeps several headers of the same name.
        for (const auto& [name, value] : reply.headers) response_.insert(name, value);
        response_.body() = reply.body;
        response_.keep_alive(false);
        // Sets Content-Length from the body, so the body has to be in place first.
        response_.prepare_payload();
        // A timer leaves the loop free to serve other connections during the delay, which a sleep
        // would block.
        timer_.expires_after(std::chrono::milliseconds(reply.delayMs));
        timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (ec) return;
            // The response is a member because it must outlive this asynchronous write.
            http::async_write(self->socket_, self->response_, [self](beast::error_code, std::size_t) {
                // The client may have closed already, so a failed shutdown does not matter.
                beast::error_code ignored;
                self->socket_.shutdown(tcp::socket::shutdown_both, ignored);
            });
        });
    }

    tcp::socket socket_;
    asio::steady_timer timer_;
    FakeEanServer::Impl& server_;
    beast::flat_buffer buffer_;
    http::request<http::string_body> request_;
    http::response<http::string_body> response_;
};

// Handlers never outlive the server: its destructor stops and joins the loop first.
void Accept(FakeEanServer::Impl* impl) {
    impl->acceptor.async_accept([impl](beast::error_code ec, tcp::socket socket) {
        if (ec) return;
        std::make_shared<Session>(std::move(socket), *impl)->Start();
        // Each accept handles one connection, so the next has to be requested here.
        Accept(impl);
    });
}

}  // namespace

FakeEanServer::FakeEanServer() : impl_(std::make_unique<Impl>()) {
    // Must come before run(), which returns at once when the loop has no work.
    Accept(impl_.get());
    impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

FakeEanServer::~FakeEanServer() {
    // Makes run() return without waiting for timers or open connections. The join has to follow,
    // because destroying a joinable thread ends the program.
    impl_->io.stop();
    impl_->thread.join();
}

unsigned short FakeEanServer::Port() const { return impl_->acceptor.local_endpoint().port(); }

std::string FakeEanServer::BaseUrl() const { return "http://127.0.0.1:" + std::to_string(Port()); }

void FakeEanServer::Script(const std::string& barcode, FakeEanReply reply) {
    std::lock_guard lock(impl_->mutex);
    // A second script for the same barcode replaces the first.
    impl_->script[barcode] = std::move(reply);
}

std::vector<FakeEanRequest> FakeEanServer::Requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

}  // namespace vardok::test
