#pragma once
// Stored passwords: "pbkdf2_sha256$<iterations>$<Base64 salt>$<Base64 key>", or, for
// accounts not yet converted, the password itself in plain text.

#include <cstdint>
#include <string>
#include <string_view>

namespace vardok {

inline constexpr int kPasswordIterations = 100000;

/// A new stored value for the password (fresh random salt, 100000 iterations).
std::string HashPassword(std::string_view password);

/// True when the typed password matches the stored value. needsRehash is set only when the
/// stored value was legacy plain text and matched. Malformed hashes are a mismatch.
/// iterationsRun, when given, receives the PBKDF2 rounds spent (0 when none were).
bool VerifyPassword(std::string_view stored, std::string_view password, bool& needsRehash,
                    int* iterationsRun = nullptr);

/// What checking a sign-in's password came to.
struct PasswordCheck {
    bool verified = false;
    std::string newHash;      // to store instead of a legacy plain-text password that matched
    std::string rehashError;  // why no new hash could be made for one
};

/// The sign-in's password against the stored value (found: the login exists). Every check
/// costs at least one full derivation, against a dummy hash where needed, so the answer time
/// does not tell which logins exist or how their passwords are stored; and derivations run at
/// most one per core at a time, so a flood of wrong passwords cannot take every core from
/// other requests.
PasswordCheck CheckSignInPassword(std::string_view stored, bool found, std::string_view password);

/// One block (32 bytes) of PBKDF2 with HMAC-SHA256.
std::string DerivePbkdf2Sha256(std::string_view password, std::string_view salt, int iterations);

/// PBKDF2 rounds run by this process so far (what a sign-in costs, seen without a clock).
std::uint64_t Pbkdf2RoundsSpent();

/// Same length and bytes, compared without stopping early.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

/// Standard Base64 with '=' padding; decoding is strict (std::nullopt-free: false on any
/// character outside the alphabet or bad padding).
std::string Base64Encode(std::string_view bytes);
bool Base64Decode(std::string_view text, std::string& bytes);

}  // namespace vardok
