#pragma once
// A fresh API server with one signed-in keep-alive client: the usual start of an
// endpoint test.

#include <memory>
#include <string>

#include "support/api_test_server.h"

namespace vardok::test {

struct ApiSession {
    ApiTestServer server;
    std::string token = server.SignIn(kHashedLogin, kHashedPassword);  // petrov, person 2
    std::unique_ptr<HttpClient> client = server.Connect();

    HttpReply Call(const std::string& method, const std::string& target, const std::string& body = "") {
        return client->Request(method, target, Bearer(token), body);
    }
};

/// {"error":{"code":..,"message":..}} as the service writes it (no quoting needed in the texts used).
inline std::string ErrorBody(const std::string& code, const std::string& message) {
    return R"({"error":{"code":")" + code + R"(","message":")" + message + "\"}}";
}

/// How often part occurs in text.
inline int CountOf(const std::string& text, const std::string& part) {
    int n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

}  // namespace vardok::test
