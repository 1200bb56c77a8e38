#pragma once
// Bearer-token sessions: the token check every authenticated request makes, sign-out,
// the list of a person's sessions and revoking them.

#include <string>
#include <string_view>

#include "db/statement_list.h"

namespace vardok {

class PooledConnection;
class RequestContext;
struct ApiResponse;

/// Hours a session lives past its last use (336 until set).
int TokenHours();
/// Keeps the current value when hours is 0 or less. Call before serving.
void SetTokenHours(int hours);

/// Shortest password allowed to sign in; 0 means no rule.
int MinPasswordLength();
/// A value of 0 or less turns the rule off. Call before serving.
void SetMinPasswordLength(int length);

/// A fresh token: 64 lower-case hexadecimal digits from two random version-4 GUIDs.
std::string NewSessionToken();

/// What the session table keeps instead of the token: its SHA-256 as 64 lower-case
/// hexadecimal digits, so that a copy of the table signs nobody in.
std::string SessionTokenDigest(std::string_view token);

/// The person id of the token's open session (renewing its expiry), or 0 when the token
/// is malformed, unknown, closed, expired, or its person inactive or deleted.
int CheckToken(std::string_view token, std::string_view clientAddress);

/// Closes the session of the token with this digest (no session: nothing happens).
void CloseSession(PooledConnection& lease, std::string_view tokenDigest);

/// POST /logout: closes the calling session.
void HandleLogout(RequestContext& context, ApiResponse& response);
/// GET /sessions: the person's open sessions, newest use first.
void HandleSessionsList(RequestContext& context, ApiResponse& response);
/// POST /sessions/revoke: closes the person's other sessions, or all with "all": true.
void HandleSessionsRevoke(RequestContext& context, ApiResponse& response);

/// The SQL constants of this file by name, for the test that holds their texts.
StatementList SessionStatements();

}  // namespace vardok
