#pragma once
// Sign-in with login and password: lock-out, minimum length, password check,
// plain-text rehash and a new session.

#include <string_view>

#include "db/statement_list.h"
#include "endpoints/app_context.h"

namespace vardok {

class PooledConnection;
class RequestDatabase;
class RequestContext;
struct ApiResponse;

/// POST /login: its leases are its own (none is held while the password is derived).
Awaitable<void> HandleLogin(const AppContext& app, RequestContext& context, ApiResponse& response, RequestDatabase& db);

/// Reports one sign-in attempt to the database on the caller's lease; false when it could
/// not be recorded (the cause is logged), never raises.
bool RecordLoginAttempt(PooledConnection& lease, std::string_view login, std::string_view address, bool ok,
                        std::string_view reason, std::string_view device);

/// The SQL constants of this file by name, for the test that prepares them.
StatementList SignInStatements();

}  // namespace vardok
