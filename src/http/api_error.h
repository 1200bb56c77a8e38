#pragma once
// Refusals raised inside a request; the pipeline turns them into a status and an error body.

#include <stdexcept>
#include <string>
#include <string_view>

namespace vardok {

class EApiError : public std::runtime_error {
public:
    EApiError(int status, std::string code, const std::string& message)
        : std::runtime_error(message), status_(status), code_(std::move(code)) {}
    int Status() const noexcept { return status_; }
    const std::string& Code() const noexcept { return code_; }

private:
    int status_;
    std::string code_;
};

[[noreturn]] void RaiseBadRequest(const std::string& message);
[[noreturn]] void RaiseUnauthorized(const std::string& message);
[[noreturn]] void RaiseForbidden(const std::string& message);
[[noreturn]] void RaiseNotFound(const std::string& message);
[[noreturn]] void RaiseConflict(const std::string& message);

/// How the pipeline answers a database refusal that only the client's values can have caused.
struct ClientRefusal {
    int status;
    std::string_view code;
    std::string_view message;
};

/// The answer for a database error of this SQLSTATE when it is the client's doing (a value
/// that is no value, a reference to nothing, a taken key), or nullptr: any other failure is
/// the service's and stays an internal error. The texts never name tables or constraints.
const ClientRefusal* ClientRefusalFor(std::string_view sqlState);

}  // namespace vardok
