/*
 * Makes session tokens and checks them against the database, where sessions are looked up by token
 * digest. Both checks refuse an impossible length, then renew the session to get its person id,
 * then ask whether that person is active. CheckToken asks at once on its own lease;
 * CheckTokenOnLease leaves the question on the caller's lease, so the id it returns is provisional
 * until that deferred check has run.
 */
#include "auth/tokens.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>

#include "db/lease.h"
#include "support/text.h"

namespace vardok {

namespace {

// Testing and renewing in one statement leaves no gap in which the session could be closed between
// them. Each use moves expiredate; absolutedate, when set, is left alone and ends the session
// however often it is used.
constexpr const char* kTouchSessionSql =
    "UPDATE tbl_api_session s"
    "   SET lastdate = localtimestamp,"
    "       lastaddress = :addr,"
    "       expiredate = localtimestamp + (:hours || ' hours')::interval"
    " WHERE s.token = :token"
    "   AND s.deldate IS NULL"
    "   AND s.expiredate > localtimestamp"
    "   AND (s.absolutedate IS NULL OR s.absolutedate > localtimestamp)"
    " RETURNING s.idperson";
constexpr const char* kPersonActiveSql =
    "SELECT active"
    " FROM tbl_person"
    " WHERE idperson = :id AND delidperson IS NULL";

// Both limits are inclusive and count UTF-16 units; tokens from NewSessionToken sit exactly at the
// upper one.
constexpr std::size_t kMinTokenLength = 16;
constexpr std::size_t kMaxTokenLength = 64;

constexpr int kDefaultTokenHours = 336;

std::string Hex(const unsigned char* bytes, std::size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        out.push_back(kDigits[bytes[i] >> 4]);
        out.push_back(kDigits[bytes[i] & 0x0F]);
    }
    return out;
}

}  // namespace

int TokenHours(const ServiceSettings& settings) {
    return settings.tokenhours > 0 ? settings.tokenhours : kDefaultTokenHours;
}

std::string NewSessionToken() {
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("the random generator failed");
    // Two version-4 GUIDs written without braces and dashes.
    for (int half = 0; half < 2; ++half) {
        unsigned char* guid = bytes + 16 * half;
        // Sets the version nibble to 4 and the top two bits of byte 8 to 10: 0xFF becomes 0x4F and
        // 0xBF. That leaves 122 random bits in each half.
        guid[6] = static_cast<unsigned char>((guid[6] & 0x0F) | 0x40);
        guid[8] = static_cast<unsigned char>((guid[8] & 0x3F) | 0x80);
    }
    return Hex(bytes, sizeof bytes);
}

// Hashes the token's characters, not the bytes they spell, so the same digits in upper case give
// another digest and find no session.
std::string SessionTokenDigest(std::string_view token) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(token.data(), token.size(), digest, &size, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 failed");
    return Hex(digest, size);
}

bool TokenMayExist(std::string_view token) {
    const std::size_t length = Utf16Length(token);
    return length >= kMinTokenLength && length <= kMaxTokenLength;
}

namespace {

// Renews the token's open session: its person id, or 0 when there is none.
int TouchSession(PooledConnection& lease, const ServiceSettings& settings, std::string_view token,
                 std::string_view clientAddress) {
    auto touch = lease.CreateQuery(kTouchSessionSql);
    touch->BindText("addr", clientAddress);
    // Bound as text because the SQL joins it to ' hours' before the cast: "336" becomes the
    // interval "336 hours".
    touch->BindText("hours", std::to_string(TokenHours(settings)));
    touch->BindText("token", SessionTokenDigest(token));
    touch->Open();
    return touch->IsEmpty() ? 0 : touch->GetInt("idperson");
}

QueryHolder PersonCheck(PooledConnection& lease, int personId) {
    auto person = lease.CreateQuery(kPersonActiveSql);
    person->BindInt("id", personId);
    return person;
}

// A deleted or absent person gives no row, an inactive one a row with active false; IsEmpty must
// come first so that GetBool has a row to read.
bool PersonMayWork(const Query& person) { return !person.IsEmpty() && person.GetBool("active"); }

}  // namespace

int CheckToken(ConnectionPool& pool, const ServiceSettings& settings, std::string_view token,
               std::string_view clientAddress) {
    if (!TokenMayExist(token)) return 0;
    PooledConnection lease(pool);
    const int personId = TouchSession(lease, settings, token, clientAddress);
    if (personId < 1) return 0;
    auto person = PersonCheck(lease, personId);
    person->Open();
    return PersonMayWork(*person) ? personId : 0;
}

int CheckTokenOnLease(PooledConnection& lease, const ServiceSettings& settings, std::string_view token,
                      std::string_view clientAddress, std::function<void()> refuse) {
    if (!TokenMayExist(token)) return 0;
    const int personId = TouchSession(lease, settings, token, clientAddress);
    if (personId < 1) return 0;
    // The callback can run after this function has returned, so it owns refuse instead of
    // referring to the parameter.
    lease.DeferCheck(PersonCheck(lease, personId), [refuse = std::move(refuse)](Query& person) {
        if (!PersonMayWork(person)) refuse();
    });
    return personId;
}

StatementList TokenStatements() {
    return {{"kTouchSessionSql", kTouchSessionSql}, {"kPersonActiveSql", kPersonActiveSql}};
}

}  // namespace vardok
