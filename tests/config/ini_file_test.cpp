/*
 * Exercises the settings reader at three levels: parsing text into sections and keys, loading a
 * file from disk, and decoding raw bytes to UTF-8. Parsing is lenient, skipping junk lines and
 * taking invalid UTF-8 as bytes. Decoding is strict and refuses such bytes with a message naming
 * the encoding. Loading separates a missing file, which succeeds with no values, from one that
 * exists but cannot be read, which fails with an error.
 */
#include "config/ini_file.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace vardok {
namespace {

struct Lookup {
    const char* section;
    const char* key;
    // Nothing means the key is absent, while "" means it is there with an empty value, as with
    // "bind=".
    std::optional<std::string> value;
};

struct IniCase {
    const char* name;
    std::string text;
    std::vector<Lookup> lookups;
};

// Each text is parsed once and then asked for several keys. A ';' or '#' starts a comment at the
// line's start or after a blank: "user=u ;a ;b" gives "u", but "password=a;b#c" is kept whole.
// With port=1, port=2 and a later [SERVER] holding port=3, the answer is 1, while pool=5 from the
// repeated section still counts.
TEST(IniFileTest, ReadsSectionsAndKeys) {
    // clang-format off
    const std::vector<IniCase> cases = {
        {"plain with blanks and CRLF",
         "[server]\r\n port = 9090 \r\nbind=\r\n\r\n[ db ]\r\nhost=db.local\r\n",
         {{"server", "port", "9090"}, {"server", "bind", ""}, {"db", "host", "db.local"}, {"db", "port", {}},
          {"other", "port", {}}}},
        {"names ignore ASCII case", "[Server]\nPORT=1\n", {{"SERVER", "port", "1"}, {"server", "Port", "1"}}},
        {"first duplicate wins, also across a repeated header",
         "[server]\nport=1\nport=2\n[db]\nhost=a\n[SERVER]\nport=3\npool=5\n",
         {{"server", "port", "1"}, {"server", "pool", "5"}, {"db", "host", "a"}}},
        {"BOM and comments", "\xEF\xBB\xBF[server]\n;port=1\n#port=2\nport=3\n", {{"server", "port", "3"}}},
        {"value keeps its own '=' and inner blanks", "[db]\npassword=a=b c\n", {{"db", "password", "a=b c"}}},
        {"garbage lines and keys before any section are skipped",
         "port=1\njunk line\n[unclosed\n=novalue\n[server]\nnonsense\nport=2\n",
         {{"server", "port", "2"}, {"", "port", {}}}},
        {"invalid UTF-8 is taken as bytes", "[server]\nlogdir=\xFF\xFE\xC0/\n\xE2\x82=1\n",
         {{"server", "logdir", "\xFF\xFE\xC0/"}, {"server", "\xE2\x82", "1"}}},
        {"no sections at all", "a=1\nb=2", {{"", "a", {}}}},
        {"a comment after a value and a blank",
         "[server]\nport=8090 ; proxy\npool=8\t#x\nbind= ;nothing\n[db]\npassword=a;b#c\nuser=u ;a ;b\n",
         {{"server", "port", "8090"}, {"server", "pool", "8"}, {"server", "bind", ""},
          {"db", "password", "a;b#c"}, {"db", "user", "u"}}},
        {"CR-only, CR LF and LF endings mixed", "[server]\rport=1\r\n[db]\rhost=h\n\ruser=u\r",
         {{"server", "port", "1"}, {"db", "host", "h"}, {"db", "user", "u"}}},
        {"empty text", "", {{"server", "port", {}}}},
    };
    // clang-format on
    for (const auto& c : cases) {
        const IniFile ini = IniFile::Parse(c.text);
        for (const auto& l : c.lookups)
            EXPECT_EQ(ini.Value(l.section, l.key), l.value) << c.name << ": [" << l.section << "] " << l.key;
    }
}

// A load that must succeed: a missing file is an empty ini, not an error.
IniFile Loaded(const std::filesystem::path& path) {
    IniFile ini;
    std::string error;
    EXPECT_TRUE(IniFile::Load(path.string(), ini, error)) << error;
    EXPECT_EQ(error, "");
    return ini;
}

TEST(IniFileTest, LoadsFileAndToleratesMissingOne) {
    // The process id in the name keeps test processes running at the same time off each other's
    // file.
    const auto path = std::filesystem::temp_directory_path() / ("vardok-ini-" + std::to_string(::getpid()) + ".ini");
    {
        // The inner block closes the stream, so the text is on disk before it is loaded; binary
        // mode keeps the CR LF as written.
        std::ofstream out(path, std::ios::binary);
        out << "[db]\r\npassword=secret\r\n";
    }
    EXPECT_EQ(Loaded(path).Value("db", "password"), "secret");
    std::filesystem::remove(path);
    EXPECT_EQ(Loaded(path).Value("db", "password"), std::nullopt);
    // The file is gone by now, so even the parent of this path is missing, and that too counts as
    // a missing file.
    EXPECT_EQ(Loaded(path / "below-a-missing-folder.ini").Value("db", "password"), std::nullopt);

    // There but unreadable: a folder by that name.
    IniFile ini;
    std::string error;
    const auto folder = std::filesystem::temp_directory_path();
    EXPECT_FALSE(IniFile::Load(folder.string(), ini, error));
    // Only the start of the message is compared, leaving the reason after the colon open.
    EXPECT_TRUE(error.starts_with("the settings file " + folder.string() + " cannot be read: ")) << error;
}

TEST(IniFileTest, DecodesByByteOrderMark) {
    struct Case {
        const char* name;
        // Bytes containing NUL are given an explicit length, since a plain literal would end at
        // the first one. Я is U+042F, hence '/' (0x2F) then 0x04 in little-endian order and the
        // reverse in big-endian. The pair D83D DE00 becomes U+1F600, four bytes in UTF-8.
        std::string bytes;
        std::optional<std::string> text;  // nothing: refused
        std::string problem;
    };
    // clang-format off
    const std::vector<Case> cases = {
        {"UTF-8", "a=Я\n", "a=Я\n", ""},
        {"UTF-8 mark dropped", "\xEF\xBB\xBF" "a=Я", "a=Я", ""},
        {"UTF-16LE", std::string("\xFF\xFE" "a\0=\0/\x04", 8), "a=Я", ""},
        {"UTF-16BE", std::string("\xFE\xFF\0a\0=\x04/", 8), "a=Я", ""},
        {"UTF-16LE surrogate pair", std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6), "\xF0\x9F\x98\x80", ""},
        {"just a mark", "\xFF\xFE", "", ""},
        {"empty", "", "", ""},
        {"cp1251 on line 2", "a=1\r\nb=\xDF\r\n", std::nullopt, "is not UTF-8 text (line 2)"},
        {"cp1251 on line 3 of CR-only lines", "a=1\rb=2\r\nc=\xDF\r", std::nullopt, "is not UTF-8 text (line 3)"},
        {"NUL without a mark", std::string("a\0=\0", 4), std::nullopt, "is not UTF-8 text (line 1)"},
        {"overlong UTF-8", "\xC0\xAF", std::nullopt, "is not UTF-8 text (line 1)"},
        {"cut-off UTF-16LE", "\xFF\xFE" "a", std::nullopt, "is not UTF-16LE text"},
        {"low surrogate first", std::string("\xFF\xFE\x00\xDC\x41\x00", 6), std::nullopt, "is not UTF-16LE text"},
        {"high surrogate at the end", std::string("\xFE\xFF\xD8\x3D", 4), std::nullopt, "is not UTF-16BE text"},
    };
    // clang-format on
    for (const auto& c : cases) {
        // Filled beforehand so that inputs decoding to nothing, the empty one and the lone mark,
        // must really clear it.
        std::string text = "stale";
        std::string problem;
        EXPECT_EQ(IniFile::Decode(c.bytes, text, problem), c.text.has_value()) << c.name;
        // After a refusal the content of the output text is left unchecked.
        if (c.text) {
            EXPECT_EQ(text, *c.text) << c.name;
        }
        EXPECT_EQ(problem, c.problem) << c.name;
    }
}

}  // namespace
}  // namespace vardok
