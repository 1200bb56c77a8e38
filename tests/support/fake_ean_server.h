#pragma once
// A stand-in for the outside EAN lookup service on 127.0.0.1 (ephemeral port),
// answering from a script keyed by the barcode (the last path segment) and
// recording every request it receives.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vardok::test {

/// What the fake answers for one barcode.
struct FakeEanReply {
    using Headers = std::vector<std::pair<std::string, std::string>>;

    FakeEanReply(int status_ = 200, std::string body_ = {}, Headers headers_ = {}, int delayMs_ = 0)
        : status(status_), body(std::move(body_)), headers(std::move(headers_)), delayMs(delayMs_) {}

    int status;
    std::string body;
    Headers headers;  // e.g. Location, Content-Type
    int delayMs;      // how long to sit on the request before answering
};

/// One request as the fake received it.
struct FakeEanRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case

    /// How many times the header (any letter case) was sent.
    int Count(std::string_view name) const;
    /// The first value of the header, or "".
    std::string Value(std::string_view name) const;
};

class FakeEanServer {
public:
    /// Starts listening at once; unscripted barcodes get 404 with an empty body.
    FakeEanServer();
    /// Stops at once, also while a delayed answer is pending.
    ~FakeEanServer();
    FakeEanServer(const FakeEanServer&) = delete;
    FakeEanServer& operator=(const FakeEanServer&) = delete;

    unsigned short Port() const;
    /// "http://127.0.0.1:port"
    std::string BaseUrl() const;

    void Script(const std::string& barcode, FakeEanReply reply);
    std::vector<FakeEanRequest> Requests() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace vardok::test
