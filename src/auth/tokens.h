#pragma once
// Bearer tokens: how they are made, what the session table keeps of them, and the check every
// signed-in request makes.

#include <functional>
#include <string>
#include <string_view>

#include "config/settings.h"
#include "db/connection_pool.h"
#include "db/statement_list.h"

namespace vardok {

class PooledConnection;

/// Hours a session lives past its last use: the tokenhours setting, 336 when it is 0 or less.
int TokenHours(const ServiceSettings& settings);

/// A fresh token: 64 lower-case hexadecimal digits from two random version-4 GUIDs.
std::string NewSessionToken();

/// What the session table keeps instead of the token: its SHA-256 as 64 lower-case
/// hexadecimal digits, so that a copy of the table signs nobody in.
std::string SessionTokenDigest(std::string_view token);

/// False for a token of a length no session has: refused without asking the database.
bool TokenMayExist(std::string_view token);

/// The person id of the token's open session (renewing its expiry), or 0 when the token
/// is malformed, unknown, closed, expired, or its person inactive or deleted.
int CheckToken(ConnectionPool& pool, const ServiceSettings& settings, std::string_view token,
               std::string_view clientAddress);

/// The token check of a request that goes on using the lease: renews the session and returns
/// its person id (0 when the token is refused at once), and defers the check that the person
/// may still work on the lease (PooledConnection::DeferCheck), to travel with the request's
/// next statements; `refuse` runs, and throws, when that check turns the person away.
int CheckTokenOnLease(PooledConnection& lease, const ServiceSettings& settings, std::string_view token,
                      std::string_view clientAddress, std::function<void()> refuse);

/// The SQL constants of this file by name, for the test that prepares them.
StatementList TokenStatements();

}  // namespace vardok
