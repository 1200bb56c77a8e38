#pragma once
// Bearer-token sessions: the token check every authenticated request makes, sign-out,
// the list of a person's sessions and revoking them.

#include <functional>
#include <string>
#include <string_view>

#include "db/app_context.h"
#include "db/statement_list.h"

namespace vardok {

class PooledConnection;
class RequestDatabase;
class RequestContext;
struct ApiResponse;

/// Hours a session lives past its last use: the tokenhours setting, 336 when it is 0 or less.
int TokenHours(const ServiceSettings& settings);

/// Shortest password allowed to sign in: the minpassword setting; 0 (or less) means no rule.
int MinPasswordLength(const ServiceSettings& settings);

/// A fresh token: 64 lower-case hexadecimal digits from two random version-4 GUIDs.
std::string NewSessionToken();

/// What the session table keeps instead of the token: its SHA-256 as 64 lower-case
/// hexadecimal digits, so that a copy of the table signs nobody in.
std::string SessionTokenDigest(std::string_view token);

/// The person id of the token's open session (renewing its expiry), or 0 when the token
/// is malformed, unknown, closed, expired, or its person inactive or deleted.
int CheckToken(const AppContext& app, std::string_view token, std::string_view clientAddress);

/// The token check of a request that goes on reading on the same lease: renews the session
/// and returns its person id (0 when the token is refused at once), and leaves the check that
/// the person may still work on the lease (PooledConnection::CheckFirst), to travel with the
/// caller's first reads; `refuse` runs, and throws, when that check turns the person away.
int CheckTokenBeforeReads(PooledConnection& lease, const ServiceSettings& settings, std::string_view token,
                          std::string_view clientAddress, std::function<void()> refuse);

/// False for a token of a length no session has: refused without asking the database.
bool TokenMayExist(std::string_view token);

/// Closes the session of the token with this digest (no session: nothing happens).
void CloseSession(PooledConnection& lease, std::string_view tokenDigest);

/// POST /logout: closes the calling session.
Awaitable<void> HandleLogout(const AppContext& app, RequestContext& context, ApiResponse& response,
                             RequestDatabase& db);
/// GET /sessions: the person's open sessions, newest use first.
Awaitable<void> HandleSessionsList(const AppContext& app, RequestContext& context, ApiResponse& response,
                                   RequestDatabase& db);
/// POST /sessions/revoke: closes the person's other sessions, or all with "all": true.
Awaitable<void> HandleSessionsRevoke(const AppContext& app, RequestContext& context, ApiResponse& response,
                                     RequestDatabase& db);

/// The SQL constants of this file by name, for the test that holds their texts.
StatementList SessionStatements();

}  // namespace vardok
