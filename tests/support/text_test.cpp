/*
 * Pins the text helpers to exact results: UTF-16 lengths, prefixes and bytes worked out from UTF-8
 * input, UTF-8 checking and repair, quoting of command words, and strict parsing of numbers and
 * timestamps. The tests share no state, so they can run in any order. Where cases sit in a struct
 * table, the input is streamed into the failure message to show which row broke.
 */
#include "support/text.h"

#include <gtest/gtest.h>

namespace vardok {
namespace {

TEST(Text, Utf16LengthCountsCodeUnits) {
    EXPECT_EQ(Utf16Length(""), 0u);
    EXPECT_EQ(Utf16Length("abc"), 3u);
    // Each Cyrillic letter takes two bytes in UTF-8 but one UTF-16 unit, so a byte count would
    // give 12.
    EXPECT_EQ(Utf16Length("Привет"), 6u);
    EXPECT_EQ(Utf16Length("a\xF0\x9F\x98\x80"), 3u);  // U+1F600 takes a surrogate pair
}

TEST(Text, Utf16PrefixNeverSplitsACharacter) {
    struct Case {
        const char* text;
        // An upper limit in UTF-16 units, not bytes: 2 units of Cyrillic keep 4 bytes. A character
        // that does not fit whole is dropped, so the result may be shorter than the limit.
        std::size_t units;
        const char* expected;
    };
    // clang-format off
    const Case cases[] = {
        {"abcdef", 3, "abc"},
        {"Привет", 2, "Пр"},
        {"ab\xF0\x9F\x98\x80", 3, "ab"},  // the pair would need units 3 and 4
        {"ab\xF0\x9F\x98\x80", 4, "ab\xF0\x9F\x98\x80"},
        {"short", 200, "short"},
        {"abc", 0, ""},
    };
    // clang-format on
    for (const auto& c : cases) EXPECT_EQ(Utf16Prefix(c.text, c.units), c.expected) << c.text << " " << c.units;
}

TEST(Text, Utf16LeBytes) {
    // The explicit length keeps the embedded zero bytes; without it the expected string would end
    // after "A".
    EXPECT_EQ(Utf16LeBytes("A\r\n"), std::string("A\0\r\0\n\0", 6));
    EXPECT_EQ(Utf16LeBytes("Пё"), std::string("\x1F\x04\x51\x04", 4));
    // 0x1F600 - 0x10000 = 0xF600, which splits into D83D and DE00, each stored low byte first.
    EXPECT_EQ(Utf16LeBytes("\xF0\x9F\x98\x80"), std::string("\x3D\xD8\x00\xDE", 4));  // surrogate pair
    // An invalid byte becomes U+FFFD.
    EXPECT_EQ(Utf16LeBytes("\xFF"), std::string("\xFD\xFF", 2));
}

TEST(Text, Utf8Validation) {
    EXPECT_TRUE(IsValidUtf8("plain Кириллица \xF0\x9F\x98\x80"));
    EXPECT_FALSE(IsValidUtf8("\xC0\xAF"));          // overlong
    EXPECT_FALSE(IsValidUtf8("\xED\xA0\x80"));      // surrogate
    EXPECT_FALSE(IsValidUtf8("\xF4\x90\x80\x80"));  // above U+10FFFF
    EXPECT_FALSE(IsValidUtf8("abc\xD0"));           // cut short
    // The result is a byte offset: two ASCII bytes and a two-byte letter precede the bad byte.
    EXPECT_EQ(FindInvalidUtf8("ab\xD0\x9F\xFF"), 4u);
    EXPECT_EQ(FindInvalidUtf8("Пё"), std::string_view::npos);
}

TEST(Text, CommandWords) {
    struct Case {
        const char* text;
        const char* shell;
        const char* cmd;
    };
    // clang-format off
    const Case cases[] = {
        {"Vardok", "Vardok", "Vardok"},
        {"Склад-2", "Склад-2", "Склад-2"},
        {"Vardok Sklad 2", "'Vardok Sklad 2'", "\"Vardok Sklad 2\""},
        {"a&b", "'a&b'", "\"a&b\""},
        {"it's", "'it'\\''s'", "it's"},
        {"$HOME", "'$HOME'", "$HOME"},
        {"", "''", "\"\""},
    };
    // clang-format on
    for (const auto& c : cases) {
        // A single quote cannot be escaped inside single quotes, so the quoting closes, adds \'
        // and reopens. Empty text still needs quotes, or the argument would vanish.
        EXPECT_EQ(ShellWord(c.text), c.shell) << c.text;
        EXPECT_EQ(CmdWord(c.text), c.cmd) << c.text;
    }
}

TEST(Text, ParseInt32) {
    struct Case {
        const char* text;
        bool hex;
        // Matters on top of hex: "0x10" gives 16 with both flags set and nothing with hex alone,
        // which accepts only the $ prefix.
        bool hex0x;
        std::optional<int> expected;
    };
    // clang-format off
    const Case cases[] = {
        {"42", false, false, 42},      {"-7", false, false, -7},        {"+5", false, false, 5},
        {"2147483647", false, false, 2147483647}, {"2147483648", false, false, std::nullopt},
        {"-2147483648", false, false, -2147483647 - 1}, {"90a", false, false, std::nullopt},
        {"", false, false, std::nullopt}, {" 1", false, false, std::nullopt}, {"$1F", true, false, 31},
        {"$1F", false, false, std::nullopt}, {"0x10", true, true, 16}, {"0x10", true, false, std::nullopt},
        {"12.0", true, false, std::nullopt},
    };
    // clang-format on
    for (const auto& c : cases) EXPECT_EQ(ParseInt32(c.text, c.hex, c.hex0x), c.expected) << c.text;
}

TEST(Text, ParseDouble) {
    EXPECT_EQ(ParseDouble("2.5"), 2.5);
    EXPECT_EQ(ParseDouble("-1e3"), -1000.0);
    EXPECT_EQ(ParseDouble("1.234.5"), std::nullopt);
    // Refused although strtod would accept it.
    EXPECT_EQ(ParseDouble("inf"), std::nullopt);
    EXPECT_EQ(ParseDouble("+-1"), std::nullopt);
    EXPECT_EQ(ParseDouble(""), std::nullopt);
}

// Each invalid byte gets its own U+FFFD (EF BF BD), so a three-byte surrogate yields three.
TEST(Text, RepairUtf8KeepsCharactersAndMendsEveryOtherByte) {
    EXPECT_EQ(RepairUtf8("ok тест"), "ok тест");
    EXPECT_EQ(RepairUtf8("a\xC3"), "a\xEF\xBF\xBD");
    EXPECT_EQ(RepairUtf8("\xED\xA0\x80x"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDx");  // a surrogate
    EXPECT_EQ(RepairUtf8("\xF0\x9F\x98\x80"), "\xF0\x9F\x98\x80");
    // a truncated character, a stray continuation byte and an overlong form, each byte on its own
    EXPECT_EQ(RepairUtf8("\xE2\x82x\x80\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBDx\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Text, IsoDateTimeOfTheDatabaseForm) {
    EXPECT_EQ(IsoDateTime("2026-03-01 09:15:02.123456"), "2026-03-01T09:15:02");
    EXPECT_EQ(IsoDateTime("2026-03-01 09:15:02"), "2026-03-01T09:15:02");
    // Text outside the exact form comes back unchanged, including a five-digit year or a trailing
    // era.
    for (const char* other : {"infinity", "2026-03-01 09:15:02 BC", "12026-03-01 09:15:02", "2026-03-01", ""})
        EXPECT_EQ(IsoDateTime(other), other);
}

}  // namespace
}  // namespace vardok
