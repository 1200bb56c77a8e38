#include "config/ini_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <unistd.h>

namespace vardok {
namespace {

struct Lookup {
    const char* section;
    const char* key;
    std::optional<std::string> value;
};

struct IniCase {
    const char* name;
    std::string text;
    std::vector<Lookup> lookups;
};

TEST(IniFileTest, ReadsSectionsAndKeys) {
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
        {"empty text", "", {{"server", "port", {}}}},
    };
    for (const auto& c : cases) {
        const IniFile ini = IniFile::Parse(c.text);
        for (const auto& l : c.lookups)
            EXPECT_EQ(ini.Value(l.section, l.key), l.value) << c.name << ": [" << l.section << "] " << l.key;
    }
}

TEST(IniFileTest, LoadsFileAndToleratesMissingOne) {
    const auto path = std::filesystem::temp_directory_path() / ("vardok-ini-" + std::to_string(::getpid()) + ".ini");
    {
        std::ofstream out(path, std::ios::binary);
        out << "[db]\r\npassword=secret\r\n";
    }
    EXPECT_EQ(IniFile::Load(path.string()).Value("db", "password"), "secret");
    std::filesystem::remove(path);
    EXPECT_EQ(IniFile::Load(path.string()).Value("db", "password"), std::nullopt);
    EXPECT_EQ(IniFile::Load(std::filesystem::temp_directory_path().string()).Value("db", "password"), std::nullopt);
}

}  // namespace
}  // namespace vardok
