// One connection's life: header, body, the request handled on this thread, the answer written
// at once where the socket takes it, then the next request or a lingering close.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <array>
#include <exception>
#include <utility>

#include "config/log.h"
#include "http/api_server_impl.h"
#include "support/text.h"

namespace vardok {

namespace {

// The client sent something that is not HTTP (as opposed to leaving or timing out).
bool IsMalformed(const error_code& ec) {
    return ec.category() == http::make_error_code(http::error::bad_method).category() &&
           ec != http::error::end_of_stream && ec != http::error::partial_message;
}

}  // namespace

Connection::Connection(ApiServer::Impl& server, tcp::socket socket, std::uint64_t id, std::string peer)
    : server_(server),
      socket_(std::move(socket)),
      buffer_(kHeaderLimit + static_cast<std::size_t>(std::max(server.config.maxBody, 0)) + kBufferSlack),
      id_(id),
      peer_(std::move(peer)),
      idleSince_(SteadyTicks()) {}

void Connection::Run() {
    error_code ignored;
    socket_.non_blocking(true, ignored);  // answers are first written without waiting (Send)
    net::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->ReadHeader(); });
}

void Connection::Close() {
    if (closed_.exchange(true)) return;
    deadline_ = 0;
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    server_.ConnectionClosed(id_);
}

bool Connection::EvictIfIdle() {
    if (!Evictable(SteadyTicks())) return false;
    error_code ec;
    if (lingering_) {
        // Whatever came in after the last request is dropped first: closing over unread
        // input resets the connection, and the client could lose the answer it has not read.
        std::array<char, 4096> scratch;
        for (int i = 0; i < 16 && socket_.available(ec) > 0 && !ec; ++i) socket_.read_some(net::buffer(scratch), ec);
        Close();
        return true;
    }
    if (socket_.available(ec) > 0 && !ec) return false;
    Close();
    return true;
}

void Connection::ReadHeader() {
    if (server_.stopping) return Close();
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(boost::none);  // decided after the header, against maxbody
    // One bound covers an idle keep-alive connection and a client that sends its header
    // slowly; a new connection gets a shorter one for its first request.
    Expire(firstRequest_ ? server_.config.timeouts.firstHeader : server_.config.timeouts.header);
    idleSince_ = std::chrono::steady_clock::now().time_since_epoch().count();
    awaitingHeader_ = true;
    server_.ConnectionIdle();
    http::async_read_header(socket_, buffer_, *parser_,
                            [self = shared_from_this()](error_code ec, std::size_t) { self->OnHeader(ec); });
}

// RFC 9112 6.1 and 6.3: with a coding other than chunked last the body has no knowable
// end, and a length beside a coding is how one request is smuggled inside another.
bool Connection::FramingIsAmbiguous() const {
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

void Connection::OnHeader(error_code ec) {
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
    const auto maxBody = static_cast<std::uint64_t>(std::max(server_.config.maxBody, 0));
    const auto length = parser_->content_length();
    if (length && *length > maxBody) return Dispatch(true);
    if (parser_->is_done()) return Dispatch(false);
    parser_->body_limit(maxBody);
    const auto expect = request.find(http::field::expect);
    if (expect != request.end() && EqualsNoCaseAscii(Trim(expect->value()), "100-continue")) {
        Expire(server_.config.timeouts.write);
        return net::async_write(socket_, net::buffer(kContinue),
                                [self = shared_from_this()](error_code wec, std::size_t) {
                                    if (wec) return self->Close();
                                    self->ReadBody();
                                });
    }
    ReadBody();
}

void Connection::ReadBody() {
    Expire(server_.config.timeouts.body);
    http::async_read(socket_, buffer_, *parser_, [self = shared_from_this()](error_code ec, std::size_t) {
        if (ec == http::error::body_limit) return self->Dispatch(true);
        if (ec) {
            if (IsMalformed(ec)) return self->WriteBare(http::status::bad_request);
            return self->Close();
        }
        self->Dispatch(false);
    });
}

void Connection::Dispatch(bool tooLarge) {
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
    const auto& separate = server_.config.separate;
    const bool inLane = separate && separate(data.method, data.target);
    auto exchange = std::make_shared<Exchange>();
    exchange->request = std::move(data);
    auto self = shared_from_this();
    if (!inLane) {
        net::co_spawn(socket_.get_executor(), Serve(exchange, false), [self, exchange](std::exception_ptr) {
            self->Answer(*exchange);
            // After the answer is on its way, so that no client waits for the tidying up.
            if (self->server_.config.afterAnswer) self->server_.config.afterAnswer();
        });
        return;
    }
    net::co_spawn(server_.separate, Serve(exchange, true), [self, exchange](std::exception_ptr) {
        net::post(self->socket_.get_executor(), [self, exchange] { self->Answer(*exchange); });
    });
}

Awaitable<void> Connection::Serve(std::shared_ptr<Exchange> exchange, bool queued) {
    if (queued && server_.stopping) {  // queued behind a stop: nobody waits for it
        exchange->dropped = true;
        co_return;
    }
    try {
        co_await HandleRequest(server_.config, exchange->request, exchange->response);
    } catch (const std::exception& e) {
        // The pipeline maps every routing error itself; this is a fault around it.
        LogError(std::string("сбой обработки запроса: ") + e.what());
        exchange->failed = true;
    } catch (...) {
        LogError("сбой обработки запроса: неизвестная ошибка");
        exchange->failed = true;
    }
}

void Connection::Answer(Exchange& exchange) {
    if (exchange.dropped) return;
    if (exchange.failed) return WriteBare(http::status::internal_server_error);
    Write(exchange.response);
}

void Connection::Write(ApiResponse& answer) {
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
void Connection::WriteBare(http::status status) {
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
void Connection::Send() {
    serializer_.emplace(*response_);
    error_code ec;
    while (!ec && !serializer_->is_done()) http::write_some(socket_, *serializer_, ec);
    if (ec == net::error::would_block || ec == net::error::try_again) {
        Expire(server_.config.timeouts.write);
        http::async_write(socket_, *serializer_,
                          [self = shared_from_this()](error_code wec, std::size_t) { self->Sent(wec); });
        return;
    }
    Sent(ec);
}

void Connection::Sent(error_code ec) {
    serializer_.reset();
    response_.reset();
    if (ec) return Close();
    if (!keepAlive_) return LingerClose();
    ReadHeader();
}

// Closing with unread input makes the kernel reset the connection, and the client may
// lose the answer it has not read yet (a refused body still on its way, say). So the
// sending side is shut first and what still comes in is read and dropped for a moment.
void Connection::LingerClose() {
    if (closed_) return;
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    Expire(kLinger);
    // From now on only a client that neither reads nor closes keeps the connection open: at
    // the cap it is the first to make room (oldest first), and a newcomer held back asks for it.
    idleSince_ = SteadyTicks();
    lingering_ = true;
    server_.ConnectionIdle();
    Drain();
}

void Connection::Drain() {
    buffer_.consume(buffer_.size());
    socket_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](error_code ec, std::size_t n) {
        if (ec) return self->Close();
        self->buffer_.commit(n);
        self->Drain();
    });
}

}  // namespace vardok
