#pragma once
// The database's refusals that only the client's values can have caused, and how the pipeline
// answers them: the application hands ClassifyDatabaseError to the server.

#include <exception>
#include <optional>
#include <string_view>

#include "http/server_config.h"

namespace vardok {

class DatabaseError;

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

/// The CRM's refusal to change the lines of a held document (its own exception, recognised by
/// its words), answered 409 with one fixed text; nullptr for any other error.
const ClientRefusal* HeldDocumentRefusal(const DatabaseError& error);

/// A DatabaseError as the pipeline answers it: 503 `unavailable` with Retry-After for a passing
/// failure (the link, the server's state, a deadline, the pool; also a full outside lane), the
/// client's refusal for the mapped SQLSTATEs, otherwise an internal error; the log text carries
/// the server's message, detail and SQLSTATE. Nothing for other errors.
std::optional<ClassifiedError> ClassifyDatabaseError(const std::exception& error);

}  // namespace vardok
