#pragma once
// Checks answers of the API against docs/openapi.yaml (turned into JSON at build time): the
// route is found from method and path the way the service routes, the answer's status must be
// described for it, and the body must match the schema of that status, keys in the described
// order. End-to-end tests run every answer they receive through it (see HttpClient).

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vardok::test {

class OpenApiCheck {
public:
    /// The description built with the tests; throws when it cannot be read.
    static const OpenApiCheck& Instance();

    /// From the JSON text of an OpenAPI document; throws when it is not one.
    explicit OpenApiCheck(std::string_view json);
    ~OpenApiCheck();
    OpenApiCheck(const OpenApiCheck&) = delete;
    OpenApiCheck& operator=(const OpenApiCheck&) = delete;

    /// "" when the answer agrees with the description, otherwise what is wrong, naming the
    /// route and status. Paths outside /api/v1 and HEAD answers are not checked. With keep, and
    /// VARDOK_OPENAPI_ANSWERS naming a file, the answer is also appended there (one JSON line)
    /// to pick the description's examples from a test run.
    std::string Check(std::string_view method, std::string_view target, int status, std::string_view body,
                      bool keep = false) const;

    /// Every described operation as "METHOD /path" (e.g. "GET /incoming/{id}"), in file order.
    std::vector<std::string> Operations() const;

    /// Runs every answer example of the description through Check, and checks every request
    /// example against its body schema; what is wrong, one per fault.
    std::vector<std::string> CheckExamples() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vardok::test
