#pragma once
// Refusals raised inside a request; the pipeline turns them into a status and an error body.

#include <stdexcept>
#include <string>
#include <utility>

namespace vardok {

class EApiError : public std::runtime_error {
public:
    /// retryAfter: seconds for the Retry-After header, empty for none.
    EApiError(int status, std::string code, const std::string& message, std::string retryAfter = {})
        : std::runtime_error(message), status_(status), code_(std::move(code)), retryAfter_(std::move(retryAfter)) {}
    int Status() const noexcept { return status_; }
    const std::string& Code() const noexcept { return code_; }
    const std::string& RetryAfter() const noexcept { return retryAfter_; }

private:
    int status_;
    std::string code_;
    std::string retryAfter_;
};

[[noreturn]] void RaiseBadRequest(const std::string& message);
[[noreturn]] void RaiseUnauthorized(const std::string& message);
[[noreturn]] void RaiseForbidden(const std::string& message);
[[noreturn]] void RaiseNotFound(const std::string& message);
[[noreturn]] void RaiseConflict(const std::string& message);

}  // namespace vardok
