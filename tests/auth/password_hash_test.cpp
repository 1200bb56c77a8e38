/*
 * Checks password storage from the derived key up to the stored string: key derivation against
 * published vectors, then the making and verifying of stored values, then the Base64 codec and the
 * byte comparison. A hashed value has four fields parted by '$': scheme, iteration count, salt and
 * key, the last two in Base64. Verification gives two results, the match as its return value and a
 * rehash flag through a reference, and the tests look at both.
 */
#include "auth/password_hash.h"

#include <gtest/gtest.h>

namespace vardok {
namespace {

// The loop variable is unsigned so that a byte of 0x80 or more stays positive and both indexes
// stay within 0 to 15: 0xac gives 'a' and 'c'.
std::string Hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

TEST(Pbkdf2Sha256, KnownVectors) {
    // RFC 7914 section 11, first 32 bytes of each derived key
    EXPECT_EQ(Hex(DerivePbkdf2Sha256("passwd", "salt", 1)),
              "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc");
    EXPECT_EQ(Hex(DerivePbkdf2Sha256("Password", "NaCl", 80000)),
              "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56");
}

TEST(PasswordHash, HashesVerifyAndDiffer) {
    const std::string a = HashPassword("пароль-1");
    const std::string b = HashPassword("пароль-1");
    EXPECT_NE(a, b);
    // 21 characters of scheme and count, 24 of Base64 for a 16-byte salt, one '$' and 44 for a
    // 32-byte key make 90.
    EXPECT_EQ(a.size(), 90u);
    EXPECT_EQ(a.rfind("pbkdf2_sha256$100000$", 0), 0u);
    bool rehash = true;
    EXPECT_TRUE(VerifyPassword(a, "пароль-1", rehash));
    EXPECT_FALSE(rehash);
    EXPECT_FALSE(VerifyPassword(b, "пароль-2", rehash));
}

TEST(PasswordHash, StoredValues) {
    struct Case {
        const char* stored;
        const char* typed;
        bool match;
        // Expected only where a plain-text value matched; a matching hash of 1000 iterations does
        // not ask for it.
        bool rehash;
    };
    // clang-format off
    const Case cases[] = {
        // made by another PBKDF2-HMAC-SHA256 implementation over the UTF-8 bytes
        {"pbkdf2_sha256$100000$AAECAwQFBgcICQoLDA0ODw==$BxzE3jvn4WwA/B+MgrFs6VijPBc38CiP8T7t/ubwX7Q=", "пароль-1",
         true, false},
        {"pbkdf2_sha256$1000$AAECAwQFBgcICQoLDA0ODw==$Tvsru20utY6o3q7VRBeuL9h/1QqKhWhwk2PaYNRWBgY=", "secret", true,
         false},
        {"pbkdf2_sha256$1000$AAECAwQFBgcICQoLDA0ODw==$Tvsru20utY6o3q7VRBeuL9h/1QqKhWhwk2PaYNRWBgY=", "Secret", false,
         false},
        {"pbkdf2_sha256$abc$AAECAwQFBgcICQoLDA0ODw==$Tvsru20utY6o3q7VRBeuL9h/1QqKhWhwk2PaYNRWBgY=", "secret", false,
         false},
        {"pbkdf2_sha256$0$AAECAwQFBgcICQoLDA0ODw==$Tvsru20utY6o3q7VRBeuL9h/1QqKhWhwk2PaYNRWBgY=", "secret", false,
         false},
        {"pbkdf2_sha256$1000$AAECAwQFBgcICQoLDA0ODw==", "secret", false, false},
        {"pbkdf2_sha256$1000$AAECAwQFBgcICQoLDA0ODw==$Tvsru20utY6o3q7VRBeuL9h/1QqKhWhwk2PaYNRWBgY=$", "secret", false,
         false},
        // characters outside the alphabet, and a key of the wrong length
        {"pbkdf2_sha256$1000$AAECAwQFBgcICQoLDA0ODw==$Tvsru20utY6o3q7VRBeuL9h/1QqKhWhwk2PaYNRWBg!=", "secret", false,
         false},
        {"pbkdf2_sha256$1000$AAECAwQFBgcICQoLDA0ODw==$Tvsru20utY6o3q7VRBeuL9h/1QqKhWhwk2PaYNRW", "secret", false,
         false},
        // legacy plain text
        {"qwerty", "qwerty", true, true},
        {"qwerty", "QWERTY", false, false},
        {"PBKDF2_SHA256$1$x$y", "PBKDF2_SHA256$1$x$y", true, true},
        {"", "", true, true},
    };
    // clang-format on
    for (const auto& c : cases) {
        // Starts as the opposite of the expected value, so a call that leaves the flag unwritten
        // fails.
        bool rehash = !c.rehash;
        EXPECT_EQ(VerifyPassword(c.stored, c.typed, rehash), c.match) << c.stored;
        EXPECT_EQ(rehash, c.rehash) << c.stored;
    }
}

TEST(Base64, RoundTripAndStrictDecode) {
    // Lengths 0 to 6 meet each remainder of 3, so no, two and one '=' of padding are all decoded.
    for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
        std::string back;
        ASSERT_TRUE(Base64Decode(Base64Encode(s), back));
        EXPECT_EQ(back, s);
    }
    EXPECT_EQ(Base64Encode("foobar"), "Zm9vYmFy");
    std::string out;
    for (const char* bad : {"Zm9", "Zm9v=", "Z=9v", "Zm=v", "Zm 9", "Zm9v\n"})
        EXPECT_FALSE(Base64Decode(bad, out)) << bad;
}

TEST(ConstantTimeEquals, LengthAndBytes) {
    EXPECT_TRUE(ConstantTimeEquals("abc", "abc"));
    EXPECT_FALSE(ConstantTimeEquals("abc", "abd"));
    EXPECT_FALSE(ConstantTimeEquals("abc", "abcd"));
    EXPECT_TRUE(ConstantTimeEquals("", ""));
}

}  // namespace
}  // namespace vardok
