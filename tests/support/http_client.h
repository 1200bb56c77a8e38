#pragma once
// A small blocking HTTP/1.1 client over loopback for end-to-end tests. Every wait is
// bounded; a time-out or a closed connection shows in the reply instead of hanging.

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vardok::test {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpReply {
    int status = 0;  // 0: no complete answer (closed or timed out)
    Headers headers;
    std::string body;
    /// The first header with that name (ASCII case ignored), or "" when absent.
    std::string Header(std::string_view name) const;
    bool HasHeader(std::string_view name) const;
};

class HttpClient {
public:
    /// Connects to host (an IP literal) and port; Connected() tells whether it worked.
    HttpClient(const std::string& host, unsigned short port,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    bool Connected() const { return fd_ >= 0; }
    /// Sends a request with Host and Content-Length added and reads the answer.
    HttpReply Request(std::string_view method, std::string_view target, const Headers& headers = {},
                      std::string_view body = {});
    /// Sends bytes as they are; false when the connection is gone.
    bool SendRaw(std::string_view bytes);
    /// Reads one answer; a HEAD answer has no body to read.
    HttpReply ReadReply(bool head = false);
    /// True when the server closes the connection within the wait (all data read is dropped).
    bool WaitForClose(std::chrono::milliseconds wait);
    /// From now on every answer to Request is checked against docs/openapi.yaml; a mismatch
    /// fails the running test (clients of ApiTestServer do this).
    void CheckAnswers(bool on) { checkAnswers_ = on; }

private:
    bool Fill(std::chrono::steady_clock::time_point deadline);

    int fd_ = -1;
    std::chrono::milliseconds timeout_;
    std::string buffer_;
    bool checkAnswers_ = false;
};

}  // namespace vardok::test
