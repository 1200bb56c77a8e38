/*
 * Turns passwords into salted PBKDF2 strings and checks typed passwords against stored ones. For a
 * sign-in, CheckSignInPassword takes a derivation slot, runs VerifyPassword, adds a dummy
 * verification when too few rounds ran, and makes a replacement hash after a plain-text match. The
 * round counter and the slots are shared by the whole process. HashPassword and VerifyPassword
 * take no slot themselves, so direct callers are outside that limit.
 */
#include "auth/password_hash.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <semaphore>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/text.h"

namespace vardok {

namespace {

// The closing '$' is part of the match; a stored value that does not begin with exactly this is
// handled as plain text.
constexpr std::string_view kPrefix = "pbkdf2_sha256$";
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverse of kAlphabet. '=' gives -1 as well, so padding has to be handled before calling this.
int Base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

std::atomic<std::uint64_t> roundsSpent{0};

}  // namespace

std::uint64_t Pbkdf2RoundsSpent() { return roundsSpent; }

std::string Base64Encode(std::string_view bytes) {
    std::string out;
    // Rounds up to whole groups of three: 16 bytes give 18 / 3 * 4 = 24 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap around for an input of zero or one byte.
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    const std::size_t rest = bytes.size() - i;
    // One leftover byte fills two characters and takes "==", two fill three and take "=".
    if (rest > 0) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// On false, bytes may still hold the groups decoded before the bad one, so callers must discard
// it. Empty text succeeds with empty bytes.
bool Base64Decode(std::string_view text, std::string& bytes) {
    bytes.clear();
    if (text.size() % 4 != 0) return false;
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + k];
            // Padding is accepted only in the last two places of the final group; elsewhere '='
            // falls through to Base64Value and fails. "QQ==" gives 16, 16, 0, 0 with pad 2, so n
            // is 0x410000 and only the byte 0x41 is written.
            if (c == '=' && last && k >= 2) {
                v[k] = 0;
                ++pad;
                continue;
            }
            if (pad > 0) return false;  // data after padding
            v[k] = Base64Value(c);
            if (v[k] < 0) return false;
        }
        const unsigned n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
        bytes += static_cast<char>((n >> 16) & 0xFF);
        if (pad < 2) bytes += static_cast<char>((n >> 8) & 0xFF);
        if (pad < 1) bytes += static_cast<char>(n & 0xFF);
    }
    return true;
}

std::string DerivePbkdf2Sha256(std::string_view password, std::string_view salt, int iterations) {
    unsigned char key[32];
    if (iterations < 1 ||
        PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                          reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                          iterations, EVP_sha256(), sizeof key, key) != 1)
        throw std::runtime_error("PBKDF2-HMAC-SHA256 failed");
    // Reached only after success, so a derivation that throws adds nothing to the count.
    roundsSpent += static_cast<std::uint64_t>(iterations);
    return std::string(reinterpret_cast<const char*>(key), sizeof key);
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char acc = 0;
    // Differing bits pile up in acc and are never cleared, so a mismatch at any position leaves it
    // nonzero.
    for (std::size_t i = 0; i < a.size(); ++i) acc |= static_cast<unsigned char>(a[i] ^ b[i]);
    return acc == 0;
}

std::string HashPassword(std::string_view password) {
    unsigned char salt[16];
    if (RAND_bytes(salt, sizeof salt) != 1) throw std::runtime_error("no random bytes for a password salt");
    const std::string saltBytes(reinterpret_cast<const char*>(salt), sizeof salt);
    // Base64 text never contains '$', which is what lets VerifyPassword split the result on it.
    return std::string(kPrefix) + std::to_string(kPasswordIterations) + "$" + Base64Encode(saltBytes) + "$" +
           Base64Encode(DerivePbkdf2Sha256(password, saltBytes, kPasswordIterations));
}

bool VerifyPassword(std::string_view stored, std::string_view password, bool& needsRehash, int* iterationsRun) {
    needsRehash = false;
    if (iterationsRun) *iterationsRun = 0;
    if (stored.substr(0, kPrefix.size()) != kPrefix) {
        if (!ConstantTimeEquals(stored, password)) return false;
        needsRehash = true;
        return true;
    }
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    // Empty pieces are kept, so a missing field still holds its place and an extra '$' makes five
    // pieces, which are refused.
    for (;;) {
        const std::size_t dollar = stored.find('$', start);
        pieces.push_back(
            stored.substr(start, dollar == std::string_view::npos ? std::string_view::npos : dollar - start));
        if (dollar == std::string_view::npos) break;
        start = dollar + 1;
    }
    if (pieces.size() != 4) return false;
    const int iterations = ParseInt32(pieces[1]).value_or(0);
    if (iterations <= 0) return false;
    std::string salt, expected;
    if (!Base64Decode(pieces[2], salt) || !Base64Decode(pieces[3], expected)) return false;
    // A derived key is 32 bytes, so any other length could not match; refusing here spends no
    // rounds on it.
    if (expected.size() != 32) return false;
    // Set only once the early refusals are past, so 0 tells CheckSignInPassword that no derivation
    // was started.
    if (iterationsRun) *iterationsRun = iterations;
    return ConstantTimeEquals(DerivePbkdf2Sha256(password, salt, iterations), expected);
}

namespace {

// Verified in place of a missing, plain-text, malformed or weaker stored password, so every
// sign-in costs at least one full derivation and the answer time does not tell which logins
// exist or how their passwords are stored.
constexpr std::string_view kDummyHash =
    "pbkdf2_sha256$100000$UPsisd6r8NoqhTB5tELpKA==$daLrNap+ZCCiExy9ofGjYZSilHUHP3/EXkEidDtzZOY=";

void BurnOneVerification(std::string_view password) {
    bool needsRehash = false;
    (void)VerifyPassword(kDummyHash, password, needsRehash);
}

// Derivations are pure CPU: more of them at once than there are cores only makes each one
// slower, and a flood of wrong passwords would take every core from other requests.
std::counting_semaphore<256>& DerivationSlots() {
    // hardware_concurrency may return 0 when the count is unknown; raising it to 1 keeps acquire
    // from blocking forever. The upper bound matches the semaphore's template maximum.
    static std::counting_semaphore<256> slots(
        static_cast<std::ptrdiff_t>(std::clamp(std::thread::hardware_concurrency(), 1u, 256u)));
    return slots;
}

// Holds a slot for a scope, giving it back on exceptions too. A copy would release a slot it never
// acquired, hence no copying.
class DerivationSlot {
public:
    DerivationSlot() { DerivationSlots().acquire(); }
    ~DerivationSlot() { DerivationSlots().release(); }
    DerivationSlot(const DerivationSlot&) = delete;
    DerivationSlot& operator=(const DerivationSlot&) = delete;
};

}  // namespace

PasswordCheck CheckSignInPassword(std::string_view stored, bool found, std::string_view password) {
    PasswordCheck check;
    // Held until return, so the check, the dummy run and the rehash share one slot. Taking a
    // second one inside could deadlock when there is only one.
    const DerivationSlot slot;
    bool needsRehash = false;
    int iterations = 0;
    if (found) check.verified = VerifyPassword(stored, password, needsRehash, &iterations);
    // An unknown login leaves iterations at 0 and lands here. A stored hash of 20000 rounds costs
    // 20000 + 100000 in all.
    if (iterations < kPasswordIterations) BurnOneVerification(password);
    if (check.verified && needsRehash) {
        // The password was right, so a failed rehash must not fail the sign-in: verified stays
        // true and newHash stays empty.
        try {
            check.newHash = HashPassword(password);
        } catch (const std::exception& e) {
            check.rehashError = e.what();
        }
    }
    return check;
}

}  // namespace vardok
