/*
 * Sends HTTP/1.1 requests over one blocking socket and cuts the answers out of the byte stream.
 * Request builds the text, hands it to SendRaw and takes the answer from ReadReply, which calls
 * Fill whenever buffer_ holds too little. Bytes past the end of one answer stay in buffer_ for the
 * next ReadReply, so several answers can be read in turn from one connection. A failed connect
 * leaves fd_ at -1, and the methods that use the socket test for that first.
 */
#include "support/http_client.h"

#include <cstring>

#include <gtest/gtest.h>

#include "support/openapi_check.h"
#include "support/sockets.h"
#include "support/text.h"

namespace vardok::test {

std::string HttpReply::Header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (EqualsNoCaseAscii(key, name)) return value;
    return "";
}

// Tells a header with an empty value from an absent one; Header gives "" for both.
bool HttpReply::HasHeader(std::string_view name) const {
    for (const auto& header : headers)
        if (EqualsNoCaseAscii(header.first, name)) return true;
    return false;
}

HttpClient::HttpClient(const std::string& host, unsigned short port, std::chrono::milliseconds timeout)
    : timeout_(timeout) {
    StartSockets();
    sockaddr_storage address{};
    socket_length length = 0;
    // Both pointers view the same storage, which is large enough for either family. The family is
    // set only after the text has parsed as that kind of address.
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        length = sizeof *v4;
    } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        length = sizeof *v6;
    } else {
        // Neither an IPv4 nor an IPv6 literal: host names are not looked up, and fd_ stays -1.
        return;
    }
    fd_ = static_cast<int>(::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd_ < 0) return;
    // Connecting to loopback either succeeds or is refused at once (a full backlog still accepts).
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        CloseSocket(fd_);
        fd_ = -1;
        return;
    }
    // Turns off the delay that collects small writes, so short pieces sent through SendRaw leave
    // at once.
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

HttpClient::~HttpClient() {
    if (fd_ >= 0) CloseSocket(fd_);
}

bool HttpClient::SendRaw(std::string_view bytes) {
    while (fd_ >= 0 && !bytes.empty()) {
        // send may take only part of the bytes; the loop drops what was taken and sends the rest.
        // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
        // signal that would end the test process.
        const socket_size n = ::send(fd_, bytes.data(), static_cast<socket_size>(bytes.size()), MSG_NOSIGNAL);
        if (n < 0) {
            if (SocketInterrupted()) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return fd_ >= 0;
}

// Appends the bytes of one recv to buffer_. False means the deadline passed, the peer closed or
// the read failed; callers do not learn which.
bool HttpClient::Fill(std::chrono::steady_clock::time_point deadline) {
    if (fd_ < 0) return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Less than a whole millisecond rounds down to 0 and counts as timed out. A negative time must
    // not reach the poll call, where it commonly means waiting without end.
    if (left.count() <= 0) return false;
    pollfd p = PollFor(fd_, POLLIN);
    const int ready = PollSockets(&p, 1, static_cast<int>(left.count()));
    if (ready <= 0) return false;
    char chunk[16384];
    const socket_size n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
}

HttpReply HttpClient::ReadReply(bool head) {
    // One deadline covers the whole answer, interim answers included, so a server that trickles
    // bytes cannot stretch the wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout_;
    HttpReply reply;
    while (true) {
        std::size_t end;
        while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
            if (!Fill(deadline)) return reply;
        const std::string headText = buffer_.substr(0, end);
        std::size_t pos = headText.find("\r\n");
        const std::string statusLine = headText.substr(0, pos);
        // "HTTP/1.1 200 OK"
        const auto space = statusLine.find(' ');
        // For "HTTP/1.1 200 OK" the space is at index 8, and atoi reads 200 and stops at the next
        // space. A line without a space gives 0.
        const int status = space == std::string::npos ? 0 : std::atoi(statusLine.c_str() + space + 1);
        Headers headers;
        // pos stands on the line break before the next header. The last header has no break after
        // it, because headText ends before the blank line; next is then npos and the loop stops
        // after that line.
        while (pos != std::string::npos) {
            const std::size_t next = headText.find("\r\n", pos + 2);
            const std::string line =
                headText.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
            const auto colon = line.find(':');
            if (colon != std::string::npos)
                headers.emplace_back(line.substr(0, colon), std::string(Trim(line.substr(colon + 1))));
            pos = next;
        }
        buffer_.erase(0, end + 4);
        if (status == 100) continue;  // interim answer to Expect
        reply.headers = std::move(headers);
        std::size_t length = 0;
        const std::string lengthText = reply.Header("Content-Length");
        // The length in a HEAD answer describes a body that is not sent; waiting for it would run
        // into the deadline.
        if (!lengthText.empty() && !head) length = static_cast<std::size_t>(std::stoull(lengthText));
        while (buffer_.size() < length)
            if (!Fill(deadline)) return reply;
        reply.body = buffer_.substr(0, length);
        buffer_.erase(0, length);
        // Set last: if the body is cut short, the early return above leaves status 0 although the
        // headers are already filled in.
        reply.status = status;
        return reply;
    }
}

HttpReply HttpClient::Request(std::string_view method, std::string_view target, const Headers& headers,
                              std::string_view body) {
    std::string text;
    text.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    for (const auto& [name, value] : headers) text.append(name).append(": ").append(value).append("\r\n");
    // These methods announce a length even for an empty body ("Content-Length: 0"), so the server
    // need not guess whether one follows.
    if (!body.empty() || method == "POST" || method == "PATCH" || method == "PUT")
        text.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
    text.append("\r\n").append(body);
    if (!SendRaw(text)) return {};
    HttpReply reply = ReadReply(method == "HEAD");
    // Status 0 means no complete answer came, so there is nothing to compare.
    if (checkAnswers_ && reply.status != 0) {
        const std::string fault = OpenApiCheck::Instance().Check(method, target, reply.status, reply.body, true);
        if (!fault.empty()) ADD_FAILURE() << "answer differs from docs/openapi.yaml: " << fault;
    }
    return reply;
}

bool HttpClient::WaitForClose(std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (fd_ >= 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p = PollFor(fd_, POLLIN);
        if (PollSockets(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char chunk[4096];
        const socket_size n = ::recv(fd_, chunk, sizeof chunk, 0);
        // recv gives 0 when the peer closes in an orderly way. Errors other than an interruption
        // or "no data yet" also count as closed, such as a connection reset.
        if (n == 0 || (n < 0 && !SocketInterrupted() && !SocketWouldBlock())) return true;
    }
    return true;
}

}  // namespace vardok::test
