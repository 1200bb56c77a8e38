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
