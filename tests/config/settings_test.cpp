/*
 * Checks how service and maintenance settings are put together from defaults, a settings file,
 * environment variables and command-line options, each later source winning over the earlier ones.
 * The table tests describe a case as file text, variables, options and the expected result. The
 * fixture's Run writes the text to a temporary file, hands all sources to the loader through
 * SettingsSources and compares the outcome, so neither the real environment nor the real command
 * line plays a part there. Messages in the tables are compared word for word, so new wording in
 * the loader has to be matched here. The last test works on the process's own command line and
 * VARDOK_CONFIG instead, and has to clean up both.
 */
#include "config/settings.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <ostream>

#include "config/command_line.h"
#include "config/ini_file.h"
#include "support/test_env.h"
#include "support/text.h"

namespace vardok {

// GoogleTest finds this by argument-dependent lookup when EXPECT_EQ on two records fails. It
// therefore has to stay in namespace vardok: inside the unnamed namespace below it would not be
// found. A field missing from this list could make two records differ while their printed forms
// look the same, so a new setting needs an entry here.
void PrintTo(const ServiceSettings& s, std::ostream* os) {
    *os << "port=" << s.port << " bind=" << s.bind << " dbhost=" << s.dbhost << " dbport=" << s.dbport
        << " dbname=" << s.dbname << " dbuser=" << s.dbuser << " dbpassword=" << s.dbpassword << " pool=" << s.pool
        << " tokenhours=" << s.tokenhours << " logdir=" << s.logdir << " maxbody=" << s.maxbody
        << " trustproxy=" << s.trustproxy << " requiretls=" << s.requiretls << " maxconnections=" << s.maxconnections
        << " minpassword=" << s.minpassword << " trustedproxies=" << s.trustedproxies
        << " statementtimeout=" << s.statementtimeout << " dbprepare=" << s.dbprepare;
    // Each warning goes on a line of its own, as they are whole sentences and a record can hold
    // several.
    for (const auto& warning : s.warnings) *os << "\n  warning: " << warning;
}

namespace {

// The whole message, compared exactly. It names all three places a password can come from, so
// renaming the key, the variable or the option changes this text too.
const std::string kNoPassword =
    "no database password is set: Vardok.ini [db] password, the VARDOK_DB_PASSWORD variable or --dbpassword";
// Expected when requiretls is on and trustproxy is off. The port is checked earlier, so a case
// with a bad port as well never gets this far.
const std::string kRequireTls =
    "requiretls=1 requires trustproxy=1: the TLS flag comes from the proxy in the X-Forwarded-Proto header, "
    "and without trusting it there is nothing to check";

// One table row, filled in by position, so the order of the members matters to every table below.
// Rows may leave out the last member: a successful load is then expected to give the defaults plus
// the password. When message is set, expect is not called at all.
struct SettingsCase {
    const char* name;
    // Empty means that no file is written, so such a row tests a missing settings file and not an
    // empty one.
    std::string ini;
    // A name that is absent here counts as unset, while a name with an empty text is a variable
    // that is set to nothing. The loader gets to see the difference.
    std::map<std::string, std::string> env;
    std::vector<std::string> args;  // without the executable
    std::string message;            // empty: loading succeeds
    // Turns the defaults (with dbpassword "pw") into the expected record.
    std::function<void(ServiceSettings&)> expect = [](ServiceSettings&) {};
};

// Holds the temporary settings file that the tests share. GoogleTest builds a new fixture for each
// test, but the path is the same throughout one process.
class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes running side by side from overwriting each other's
        // file.
        ini_ = std::filesystem::temp_directory_path() / ("vardok-settings-" + std::to_string(::getpid()) + ".ini");
    }
    // Also runs after a failed assertion. A file that is not there is no error for remove, and an
    // empty folder is removed as well.
    void TearDown() override { std::filesystem::remove(ini_); }

    // Loads one case and checks the message, the result and, on success, the whole record. Only
    // EXPECT checks are used, so a failing row does not keep the later rows of its table from
    // running.
    void Run(const SettingsCase& c) {
        SCOPED_TRACE(c.name);
        // The row before may have left its file behind, and a row without file text would then
        // read that one instead of finding none.
        std::filesystem::remove(ini_);
        // Binary mode keeps the bytes as written, which the cases on line endings and encodings
        // depend on. The stream is a temporary, so the file is flushed and closed at the end of
        // this statement, before the loader opens it.
        if (!c.ini.empty()) std::ofstream(ini_, std::ios::binary) << c.ini;
        SettingsSources sources;
        sources.iniPath = ini_.string();
        // The pointer returned points into the case's own map, so it stays valid as long as the
        // case does. An unset name gives nullptr and an empty variable gives a pointer to an empty
        // string.
        sources.environment = [&c](const char* name) -> const char* {
            const auto it = c.env.find(name);
            return it == c.env.end() ? nullptr : it->second.c_str();
        };
        // The first element takes the place of the executable; the options of the case follow it.
        sources.arguments = {"vardok"};
        sources.arguments.insert(sources.arguments.end(), c.args.begin(), c.args.end());

        ServiceSettings settings;
        DefaultSettings(settings);
        // A leftover text shows whether the loader clears the message on success: rows that expect
        // success compare it with an empty string.
        std::string message = "stale";
        const bool ok = LoadSettingsFrom(settings, message, sources);
        EXPECT_EQ(message, c.message);
        EXPECT_EQ(ok, c.message.empty());
        // After a refused load the contents of the record are not checked, only the message.
        if (!ok) return;
        ServiceSettings expected;
        DefaultSettings(expected);
        // Loading needs a password, so nearly every row supplies this one. Rows with another
        // password overwrite it in expect, which runs afterwards.
        expected.dbpassword = "pw";
        c.expect(expected);
        EXPECT_EQ(settings, expected);
    }

    // Filled in by SetUp and not by a constructor, so the path is known in test bodies but still
    // empty while the fixture is being built.
    std::filesystem::path ini_;
};

// The smallest file that loads. It is a plain pointer, so rows that append to it wrap it in
// std::string first. Rows that append another [db] section open that section twice, and the
// expected records rely on the keys of both being taken.
const char* kPw = "[db]\npassword=pw\n";

// An empty text means different things by source. An empty variable counts as unset and keeps the
// file's password, while --dbpassword with an empty argument replaces it with nothing, and the
// load fails. The option as the very last argument has no value to give, so the file's password
// stays.
TEST_F(SettingsTest, DefaultsAndPassword) {
    // clang-format off
    const std::vector<SettingsCase> cases = {
        {"only the password: every default", kPw, {}, {}, ""},
        {"password from the environment", "", {{"VARDOK_DB_PASSWORD", "pw"}}, {}, ""},
        {"password from the command line", "", {}, {"--dbpassword", "pw"}, ""},
        {"no password anywhere", "", {}, {}, kNoPassword},
        {"no settings file, empty variable is unset", "", {{"VARDOK_DB_PASSWORD", ""}}, {}, kNoPassword},
        {"empty variable keeps the file's password", kPw, {{"VARDOK_DB_PASSWORD", ""}}, {}, ""},
        {"--dbpassword \"\" empties the file's password", kPw, {}, {"--dbpassword", ""}, kNoPassword},
        {"--dbpassword as the last argument supplies nothing", kPw, {}, {"--dbpassword"}, ""},
        {"an empty password key in the file", "[db]\npassword=\n", {{"VARDOK_DB_PASSWORD", "pw"}}, {}, ""},
    };
    // clang-format on
    for (const auto& c : cases) Run(c);
}

// Values out of range are either refused or moved to the nearest bound. Ports 0, 70000 and -5 end
// the load, but pool=100 becomes 32 and pool=0 becomes 1, maxconnections goes from 2 to 4 and from
// 10000 to 4096, and a statement timeout of -3 becomes 0. The checks run in the order password,
// port, requiretls, and only the first failure is reported. Database ports are either one for all
// hosts or one per host, so two ports for three hosts are refused.
TEST_F(SettingsTest, ChecksAndClamps) {
    // clang-format off
    const std::vector<SettingsCase> cases = {
        {"port 0", std::string(kPw) + "[server]\nport=0\n", {}, {}, "invalid port: 0"},
        {"port 70000", kPw, {}, {"--port", "70000"}, "invalid port: 70000"},
        {"negative port", kPw, {{"VARDOK_PORT", "-5"}}, {}, "invalid port: -5"},
        {"port bounds", kPw, {}, {"--port", "65535"}, "", [](auto& e) { e.port = 65535; }},
        {"pool 100", std::string(kPw) + "[server]\npool=100\n", {}, {}, "", [](auto& e) { e.pool = 32; }},
        {"pool 0", std::string(kPw) + "[server]\npool=0\n", {}, {}, "", [](auto& e) { e.pool = 1; }},
        {"maxconnections 2", std::string(kPw) + "[server]\nmaxconnections=2\n", {}, {}, "",
         [](auto& e) { e.maxconnections = 4; }},
        {"maxconnections 10000", kPw, {}, {"--maxconnections", "10000"}, "", [](auto& e) { e.maxconnections = 4096; }},
        {"requiretls without trustproxy", std::string(kPw) + "[server]\nrequiretls=1\ntrustproxy=0\n", {}, {},
         kRequireTls},
        {"requiretls with trustproxy", std::string(kPw) + "[server]\nrequiretls=1\ntrustproxy=1\n", {}, {}, "",
         [](auto& e) { e.requiretls = e.trustproxy = true; }},
        {"statement deadline from the file", std::string(kPw) + "[db]\nstatementtimeout=5\n", {}, {}, "",
         [](auto& e) { e.statementtimeout = 5; }},
        {"statement deadline: variable over file, option over both",
         std::string(kPw) + "[db]\nstatementtimeout=5\n", {{"VARDOK_DB_STATEMENTTIMEOUT", "7"}},
         {"--dbstatementtimeout", "9"}, "", [](auto& e) { e.statementtimeout = 9; }},
        {"statement deadline 0 is none, below 0 is 0", kPw, {{"VARDOK_DB_STATEMENTTIMEOUT", "-3"}}, {}, "",
         [](auto& e) { e.statementtimeout = 0; }},
        {"prepared statements off in the file", std::string(kPw) + "[db]\nprepare=0\n", {}, {}, "",
         [](auto& e) { e.dbprepare = false; }},
        {"prepared statements: variable over file, option over both", std::string(kPw) + "[db]\nprepare=0\n",
         {{"VARDOK_DB_PREPARE", "1"}}, {"--dbprepare", "0"}, "", [](auto& e) { e.dbprepare = false; }},
        {"prepared statements back on from the variable", std::string(kPw) + "[db]\nprepare=0\n",
         {{"VARDOK_DB_PREPARE", "1"}}, {}, "", [](auto& e) { e.dbprepare = true; }},
        {"the password is checked first", "[server]\nport=0\n", {}, {}, kNoPassword},
        {"the port before requiretls", std::string(kPw) + "[server]\nport=0\nrequiretls=1\n", {}, {},
         "invalid port: 0"},
        {"database hosts and ports as lists, blanks dropped", std::string(kPw) + "[db]\nhost=a, b\nport=5432 ,5433\n",
         {}, {}, "", [](auto& e) { e.dbhost = "a,b", e.dbport = "5432,5433"; }},
        {"one database port for every host", kPw, {{"VARDOK_DB_HOST", "a,b,c"}}, {"--dbport", "6432"}, "",
         [](auto& e) { e.dbhost = "a,b,c", e.dbport = "6432"; }},
        {"database port 0", kPw, {{"VARDOK_DB_PORT", "5432,0"}}, {"--dbhost", "a,b"},
         "the VARDOK_DB_PORT variable ([db] port): \"5432,0\" is not a port from 1 to 65535, or one per database "
         "host (5432,5433)"},
        {"two ports for three hosts", kPw, {}, {"--dbhost", "a,b,c", "--dbport", "1,2"},
         "the database port list \"1,2\" names 2 ports for 3 hosts: give one port, or one per host"},
        {"an empty host in the list", kPw, {}, {"--dbhost", "a,,b"}, "invalid database host list: \"a,,b\" (an empty name)"},
    };
    // clang-format on
    for (const auto& c : cases) Run(c);
}

// Integers and booleans lose surrounding blanks in variables and options, and an empty one
// supplies nothing. Texts are kept as given: the blanks around a bind address from a variable
// survive, and an empty --db does clear the database name. In the file the blanks around a value
// are dropped for texts too.
TEST_F(SettingsTest, ValueParsingBySource) {
    // Here trustproxy is on, while its default is off. A row in which a later source supplies
    // nothing usable can thus be told from one that fell back to the default.
    const std::string file = std::string(kPw) + "[server]\nport=8181\ntrustproxy=1\n";
    // clang-format off
    const std::vector<SettingsCase> cases = {
        {"file boolean yes is true", std::string(kPw) + "[server]\ntrustproxy=yes\n", {}, {}, "",
         [](auto& e) { e.trustproxy = true; }},
        {"file boolean 2 is true", std::string(kPw) + "[server]\ntrustproxy=2\n", {}, {}, "",
         [](auto& e) { e.trustproxy = true; }},
        {"file boolean 0x1 is true", std::string(kPw) + "[server]\ntrustproxy=0x1\n", {}, {}, "",
         [](auto& e) { e.trustproxy = true; }},
        {"variable true is true", kPw, {{"VARDOK_TRUSTPROXY", "true"}}, {}, "", [](auto& e) { e.trustproxy = true; }},
        {"variable 2 is true as in the file", file, {{"VARDOK_TRUSTPROXY", "2"}}, {}, "",
         [](auto& e) { e.port = 8181, e.trustproxy = true; }},
        {"--trustproxy 0 overrides the file", file, {}, {"--trustproxy", "0"}, "", [](auto& e) { e.port = 8181; }},
        {"--trustproxy \"\" keeps the file's", file, {}, {"--trustproxy", ""}, "",
         [](auto& e) { e.port = 8181, e.trustproxy = true; }},
        {"--trustproxy \" off\" is false, blanks removed", file, {}, {"--trustproxy", " off"}, "",
         [](auto& e) { e.port = 8181; }},
        {"variable blanks are removed from integers", kPw, {{"VARDOK_PORT", " 9090 "}}, {}, "",
         [](auto& e) { e.port = 9090; }},
        {"variable 90a keeps the file's port", file, {{"VARDOK_PORT", "90a"}}, {}, "",
         [](auto& e) {
             // A malformed variable leaves the whole file in force, so both of its values are
             // expected beside the warning.
             e.port = 8181, e.trustproxy = true;
             // The warning names the source, the section and key, the rejected text and the value
             // that applies instead.
             e.warnings = {"the VARDOK_PORT variable ([server] port): \"90a\" is not an integer; "
                           "ignored, the value in use is 8181"};
         }},
        {"option blanks are removed from integers", kPw, {}, {"--pool", " 7 "}, "", [](auto& e) { e.pool = 7; }},
        {"file integer not an integer, an empty one is none",
         std::string(kPw) + "[server]\ntokenhours=12h\nminpassword=\n", {}, {}, "",
         [this](auto& e) {
             // The text is rejected as a whole: 12h is not read as 12, and the default of 336
             // stays. The empty minpassword in the same file gives no warning. The path is part of
             // the warning, which is why this lambda captures the fixture.
             e.warnings = {"the settings file " + ini_.string() + ", [server] tokenhours: \"12h\" is not an integer; "
                           "ignored, the value in use is 336"};
         }},
        {"outside 32 bits", kPw, {{"VARDOK_TOKENHOURS", "2147483648"}}, {"--minpassword", "-2147483648"}, "",
         [](auto& e) {
             // The lowest 32-bit value, still accepted. It is written as a subtraction because
             // 2147483648 does not fit an int, so the plain negative literal would have a wider
             // type.
             e.minpassword = -2147483647 - 1;
             // One above the highest 32-bit value, 2147483647. It is reported as unreadable and
             // does not wrap round to a negative number.
             e.warnings = {"the VARDOK_TOKENHOURS variable ([server] tokenhours): \"2147483648\" is not an integer; "
                           "ignored, the value in use is 336"};
         }},
        {"$ hexadecimal everywhere, 0x only in the file",
         std::string(kPw) + "[server]\nport=0x2382\nmaxbody=$400\n",
         {{"VARDOK_POOL", "$10"}, {"VARDOK_PORT", "0x8"}},
         {"--tokenhours", "$30", "--dbstatementtimeout", "0x10"},
         "",
         [](auto& e) {
             // 0x2382 is 2*4096 + 3*256 + 8*16 + 2 = 9090, and $400, $10 and $30 are 1024, 16 and
             // 48. The dollar form is thus read from file, variable and option alike.
             e.port = 9090, e.maxbody = 1024, e.pool = 16, e.tokenhours = 48;
             // The 0x form is turned down outside the file, so the port stays at the file's 9090
             // and the statement timeout at its default of 30. Warnings are expected in the order
             // of the sources, the variable before the option.
             e.warnings = {"the VARDOK_PORT variable ([server] port): \"0x8\" is not an integer; "
                           "ignored, the value in use is 9090",
                           "the --dbstatementtimeout option ([db] statementtimeout): \"0x10\" is not an integer; "
                           "ignored, the value in use is 30"};
         }},
        {"texts are taken exactly", "[db]\npassword = p w \nhost=db.local\ndatabase=crm\nuser=u\nport=6543\n",
         {{"VARDOK_BIND", " 10.0.0.1 "}}, {"--db", ""}, "",
         [](auto& e) { e.dbpassword = "p w", e.dbhost = "db.local", e.dbname = "", e.dbuser = "u", e.dbport = "6543",
                       e.bind = " 10.0.0.1 "; }},
        {"maxbody only from the file", std::string(kPw) + "[server]\nmaxbody=1000\n", {{"VARDOK_MAXBODY", "5"}},
         {"--maxbody", "5"}, "", [](auto& e) { e.maxbody = 1000; }},
        {"an option as the very last argument", kPw, {}, {"--port"}, ""},
        {"options ignore ASCII case", kPw, {}, {"--PORT", "9191"}, "", [](auto& e) { e.port = 9191; }},
    };
    // clang-format on
    for (const auto& c : cases) Run(c);
}

// A value that cannot be read never disappears without a word: where a defence hangs on it,
// or it picks the database server, the start ends naming the source; otherwise a warning
// names it and the value in use instead.
TEST_F(SettingsTest, UnreadableValues) {
    // SetUp has already run, so the path is known here. Rows append the section and key straight
    // after the comma and blank.
    const std::string at = "the settings file " + ini_.string() + ", ";
    // Shared by strict and lenient keys. For trustproxy and requiretls it ends the refusal
    // message; for prepare a note on the value in use follows, and loading goes on.
    const std::string boolean = " is not a boolean (1 or 0, true or false, yes or no, on or off)";
    // Database ports are strict even when a later source has a good value: 5432x in the file ends
    // the load although the variable says 6432.
    const std::string port = "a port from 1 to 65535, or one per database host (5432,5433)";
    // Opens the [server] section after the password, so a row only has to append its keys.
    const std::string server = std::string(kPw) + "[server]\n";
    // clang-format off
    const std::vector<SettingsCase> cases = {
        {"requiretls in the file", server + "trustproxy=1\nrequiretls=enabled\n", {}, {},
         at + "[server] requiretls: \"enabled\"" + boolean},
        {"trustproxy from the variable", kPw, {{"VARDOK_TRUSTPROXY", "ja"}}, {},
         "the VARDOK_TRUSTPROXY variable ([server] trustproxy): \"ja\"" + boolean},
        {"requiretls from the option", kPw, {}, {"--requiretls", "y"},
         "the --requiretls option ([server] requiretls): \"y\"" + boolean},
        {"trusted proxies", server + "trustedproxies=10.0.0.1, 10.0.0.0/33\n", {}, {},
         at + "[server] trustedproxies: \"10.0.0.1, 10.0.0.0/33\" is not a comma-separated list of IP addresses "
              "and CIDR ranges (\"10.0.0.0/33\" is neither)"},
        {"trusted proxies from the option", kPw, {}, {"--trustedproxies", "proxy.local"},
         "the --trustedproxies option ([server] trustedproxies): \"proxy.local\" is not a comma-separated list of "
         "IP addresses and CIDR ranges (\"proxy.local\" is neither)"},
        {"minpassword", kPw, {{"VARDOK_MINPASSWORD", "eight"}}, {},
         "the VARDOK_MINPASSWORD variable ([server] minpassword): \"eight\" is not an integer"},
        {"maxbody", server + "maxbody=64k\n", {}, {}, at + "[server] maxbody: \"64k\" is not an integer"},
        {"maxconnections", kPw, {}, {"--maxconnections", "many"},
         "the --maxconnections option ([server] maxconnections): \"many\" is not an integer"},
        {"dbport", kPw, {}, {"--dbport", "abc"}, "the --dbport option ([db] port): \"abc\" is not " + port},
        {"dbport 0x only in the file", kPw, {}, {"--dbport", "0x10"},
         "the --dbport option ([db] port): \"0x10\" is not " + port},
        {"a later source does not excuse an earlier one", std::string(kPw) + "[db]\nport=5432x\n",
         {{"VARDOK_DB_PORT", "6432"}}, {}, at + "[db] port: \"5432x\" is not " + port},
        {"a long value is cut short", server + "maxbody=" + std::string(100, '9') + "\n", {}, {},
         at + "[server] maxbody: \"" + std::string(80, '9') + "…\" is not an integer"},
        {"lenient keys are passed over with the value in use", server + "port=80a\npool=0x2\n[db]\nprepare=maybe\n",
         {{"VARDOK_POOL", "lots"}}, {"--port", "9090"}, "",
         [&at, &boolean](auto& e) {
             // The option gives the port. The pool comes from the file's 0x2, since the variable
             // holding "lots" is passed over.
             e.port = 9090, e.pool = 2;
             // Each warning quotes the value that finally applies and not the one in force when
             // the bad text was met. The file's port 80a is therefore reported with 9090, which
             // only the command line supplies later. The order is the file's warnings first, then
             // the variable's.
             e.warnings = std::vector<std::string>{
                 at + "[server] port: \"80a\" is not an integer; ignored, the value in use is 9090",
                 at + "[db] prepare: \"maybe\"" + boolean + "; ignored, the value in use is 1",
                 "the VARDOK_POOL variable ([server] pool): \"lots\" is not an integer; ignored, the value in use is 2",
             };
         }},
        {"blank integers and booleans supply nothing", server + "minpassword=\ntrustproxy=\n",
         {{"VARDOK_MINPASSWORD", " "}, {"VARDOK_REQUIRETLS", " "}}, {"--dbport", " ", "--maxconnections", ""}, ""},
    };
    // clang-format on
    for (const auto& c : cases) Run(c);
}

// How administrators write booleans and comments, and files saved with old line endings.
TEST_F(SettingsTest, BooleanWordsCommentsAndLineEndings) {
    // Both flags go together because requiretls is refused without trustproxy. In the rows below,
    // a semicolon or hash starts a comment only after a blank or tab, so the password a;b#c stays
    // whole. CR, LF and CRLF each end a line even when mixed in one file, and the last line needs
    // no ending.
    const auto secured = [](auto& e) { e.requiretls = e.trustproxy = true; };
    // clang-format off
    const std::vector<SettingsCase> cases = {
        {"true", std::string(kPw) + "[server]\nrequiretls=true\ntrustproxy=TRUE\n", {}, {}, "", secured},
        {"yes and on", std::string(kPw) + "[server]\nrequiretls=Yes\ntrustproxy=on\n", {}, {}, "", secured},
        {"words from variables and options", kPw, {{"VARDOK_REQUIRETLS", "true"}}, {"--trustproxy", "YES"}, "",
         secured},
        {"false, no and off", std::string(kPw) + "[server]\nrequiretls=false\ntrustproxy=On\n[db]\nprepare=No\n",
         {{"VARDOK_TRUSTPROXY", "OFF"}}, {}, "", [](auto& e) { e.dbprepare = false; }},
        {"a comment after a blank", std::string(kPw) + "[server]\nport=8090 ; the proxy's\npool=8\t# eight\n",
         {}, {}, "", [](auto& e) { e.port = 8090, e.pool = 8; }},
        {"no blank, no comment", "[db]\npassword=a;b#c\n", {}, {}, "", [](auto& e) { e.dbpassword = "a;b#c"; }},
        {"CR-only line endings", "[db]\rpassword=pw\r[server]\rport=8090\rrequiretls=1\rtrustproxy=1\r", {}, {}, "",
         [&secured](auto& e) { e.port = 8090, secured(e); }},
        {"line endings mixed", "[db]\r\npassword=pw\r[server]\nport=8090\r\n\rpool=3", {}, {}, "",
         [](auto& e) { e.port = 8090, e.pool = 3; }},
    };
    // clang-format on
    for (const auto& c : cases) Run(c);
}

// A settings file that is there but cannot be read is not "no settings": the start ends,
// naming the file, for the service and for the commands alike.
TEST_F(SettingsTest, UnreadableFileStopsTheStart) {
    // The path exists but cannot be opened as a settings file, which must not be taken for a
    // missing one.
    std::filesystem::create_directory(ini_);  // a folder where the file should be
    SettingsSources sources;
    sources.iniPath = ini_.string();
    // The password is supplied here, so a loader that passed over the file would succeed and the
    // test would notice. A string literal lives for the whole program, so the pointer stays valid.
    sources.environment = [](const char* name) -> const char* {
        return std::string_view(name) == "VARDOK_DB_PASSWORD" ? "pw" : nullptr;
    };
    sources.arguments = {"vardok"};
    ServiceSettings settings;
    DefaultSettings(settings);
    std::string message;
    EXPECT_FALSE(LoadSettingsFrom(settings, message, sources));
    // Only the front is compared, because the reason after the colon depends on the system.
    EXPECT_TRUE(message.starts_with("the settings file " + ini_.string() + " cannot be read: ")) << message;
    MaintenanceSettings maintenance;
    std::string commandMessage;
    EXPECT_FALSE(LoadMaintenanceSettingsFrom(maintenance, commandMessage, sources));
    // The commands need no database password, yet they must stop on the same file with the same
    // words.
    EXPECT_EQ(commandMessage, message);
    // The folder has to go before a file can be written under the same name.
    std::filesystem::remove(ini_);
#ifndef _WIN32
    if (::geteuid() != 0) {  // root reads whatever the mode says
        std::ofstream(ini_) << kPw;
        // Taking away all permissions does not hinder TearDown: on POSIX systems, deleting a file
        // takes write access to its folder and not to the file itself.
        std::filesystem::permissions(ini_, std::filesystem::perms::none);
        EXPECT_FALSE(LoadSettingsFrom(settings, message, sources));
        EXPECT_EQ(message, "the settings file " + ini_.string() + " cannot be read: Permission denied");
    }
#endif
}

TEST_F(SettingsTest, PrecedenceAndLogDirectory) {
    // Each source has its own value for a key, so the result shows which one won. The database
    // name is set only here and has to survive in all three precedence rows. In the last of them
    // bind has no option, so the variable's value stays, and the empty --trustedproxies clears the
    // list instead of keeping an earlier one.
    const std::string file = std::string(kPw) +
                             "[server]\nport=1111\nbind=file\ntrustedproxies=10.0.0.0/8\n"
                             "[db]\nhost=filehost\nport=1\ndatabase=filedb\nuser=fileuser\n";
    // clang-format off
    const std::map<std::string, std::string> env = {
        {"VARDOK_PORT", "2222"},         {"VARDOK_BIND", "env"},       {"VARDOK_DB_HOST", "envhost"},
        {"VARDOK_DB_PORT", "2"},         {"VARDOK_DB_USER", "envuser"}, {"VARDOK_TRUSTEDPROXIES", "192.168.0.1"},
        {"VARDOK_DB_PASSWORD", "envpw"},
    };
    // clang-format on
    // clang-format off
    const std::vector<SettingsCase> cases = {
        {"file alone", file, {}, {}, "",
         [](auto& e) { e.port = 1111, e.bind = "file", e.trustedproxies = "10.0.0.0/8", e.dbhost = "filehost",
                       e.dbport = "1", e.dbname = "filedb", e.dbuser = "fileuser"; }},
        {"environment over file", file, env, {}, "",
         [](auto& e) { e.port = 2222, e.bind = "env", e.trustedproxies = "192.168.0.1", e.dbhost = "envhost",
                       e.dbport = "2", e.dbname = "filedb", e.dbuser = "envuser", e.dbpassword = "envpw"; }},
        {"command line over both", file, env,
         {"--port", "3333", "--dbhost", "arghost", "--trustedproxies", "", "--dbport", "3", "--dbuser", "arguser"},
         "",
         [](auto& e) { e.port = 3333, e.bind = "env", e.trustedproxies = "", e.dbhost = "arghost", e.dbport = "3",
                       e.dbname = "filedb", e.dbuser = "arguser", e.dbpassword = "envpw"; }},
        {"relative logdir from the file", std::string(kPw) + "[server]\nlogdir=logs\n", {}, {}, "",
         [](auto& e) { e.logdir = ExecutableDir() + "logs"; }},
        {"rooted logdir stays", kPw, {{"VARDOK_LOGDIR", "/var/log/vardok"}}, {}, "",
         [](auto& e) { e.logdir = "/var/log/vardok"; }},
#ifdef _WIN32
        {"a drive letter is rooted", kPw, {}, {"--logdir", "D:\\logs"}, "", [](auto& e) { e.logdir = "D:\\logs"; }},
#else
        {"a drive letter is not rooted here", kPw, {}, {"--logdir", "D:\\logs"}, "",
         [](auto& e) { e.logdir = ExecutableDir() + "D:\\logs"; }},
#endif
        {"empty logdir stays empty", std::string(kPw) + "[server]\nlogdir=\n", {}, {}, "",
         [](auto& e) { e.logdir = ""; }},
    };
    // clang-format on
    for (const auto& c : cases) Run(c);
}

// The settings file as Windows editors save it: UTF-8 with or without a byte-order mark, or
// "Unicode" (UTF-16 with one). Text in any other encoding is refused rather than read as
// defaults or as folders of replacement characters.
TEST_F(SettingsTest, FileEncodings) {
    const std::string body = "[db]\r\npassword=пароль\r\n[server]\r\nlogdir=Журнал работы\r\n";
    // One expectation for all the encodings: the same text has to give the same record however it
    // was saved. The folder name is relative and so ends up below the executable's folder.
    const auto read = [](ServiceSettings& e) {
        e.dbpassword = "пароль";
        e.logdir = ExecutableDir() + "Журнал работы";
    };
    // The big-endian form is made by swapping the two bytes of each UTF-16 unit. The byte-order
    // mark is added in the row and is not part of this string.
    std::string be = Utf16LeBytes(body);
    for (std::size_t i = 0; i + 1 < be.size(); i += 2) std::swap(be[i], be[i + 1]);
    const std::string refused = "the settings file " + ini_.string() + " ";
    // Refusals over the encoding end with this advice; the one for size does not, as saving the
    // file differently would not help. Rows with zero bytes in the middle pass std::string a
    // length, since otherwise the text would stop at the first zero.
    const std::string hint = ": save it as UTF-8, or as Unicode (UTF-16) with a byte-order mark";
    // clang-format off
    const std::vector<SettingsCase> cases = {
        {"UTF-8 without a byte-order mark", body, {}, {}, "", read},
        {"UTF-8 with a byte-order mark", "\xEF\xBB\xBF" + body, {}, {}, "", read},
        {"UTF-16LE with a byte-order mark", "\xFF\xFE" + Utf16LeBytes(body), {}, {}, "", read},
        {"UTF-16BE with a byte-order mark", "\xFE\xFF" + be, {}, {}, "", read},
        {"a character beyond the first plane", "\xFF\xFE" + Utf16LeBytes(std::string(kPw) + "[server]\nbind=\xF0\x9F\x98\x80\n"),
         {}, {}, "", [](auto& e) { e.bind = "\xF0\x9F\x98\x80"; }},
        // "Журнал" in the Windows Cyrillic code page, the password coming from the environment
        {"the ANSI code page", "[server]\r\nlogdir=\xC6\xF3\xF0\xED\xE0\xEB\r\n", {{"VARDOK_DB_PASSWORD", "pw"}},
         {}, refused + "is not UTF-8 text (line 2)" + hint},
        {"UTF-16LE without a byte-order mark", Utf16LeBytes(body), {{"VARDOK_DB_PASSWORD", "pw"}}, {},
         refused + "is not UTF-8 text (line 1)" + hint},
        {"a UTF-8 byte-order mark over other bytes", "\xEF\xBB\xBF" + std::string(kPw) + "x=\xFF\n", {}, {},
         refused + "is not UTF-8 text (line 3)" + hint},
        {"an odd byte count after a UTF-16LE mark", "\xFF\xFE" + Utf16LeBytes(kPw) + "x", {}, {},
         refused + "is not UTF-16LE text" + hint},
        {"an unpaired surrogate after a UTF-16BE mark", std::string("\xFE\xFF\xD8\x00\x00\x41", 6), {}, {},
         refused + "is not UTF-16BE text" + hint},
        {"a NUL character in UTF-16", "\xFF\xFE" + Utf16LeBytes(kPw) + std::string("\0\0", 2), {}, {},
         refused + "is not UTF-16LE text" + hint},
        {"larger than a settings file can be", std::string(kPw) + std::string(IniFile::kMaxFileBytes, ';'), {}, {},
         refused + "is larger than 1 MiB: not a settings file"},
    };
    // clang-format on
    for (const auto& c : cases) Run(c);

    // The commands that read the file refuse it the same way.
    std::ofstream(ini_, std::ios::binary) << "[dbconnect]\nkey=\xCA\xEB\xFE\xF7\n";
    SettingsSources sources;
    sources.iniPath = ini_.string();
    sources.arguments = {"vardok"};
    MaintenanceSettings s;
    std::string message;
    EXPECT_FALSE(LoadMaintenanceSettingsFrom(s, message, sources));
    EXPECT_EQ(message, refused + "is not UTF-8 text (line 2)" + hint);
    // Opening the stream empties the file first, so nothing of the refused text remains in front
    // of the mark.
    std::ofstream(ini_, std::ios::binary) << "\xFF\xFE" + Utf16LeBytes("[dbconnect]\r\nkey=Ключ\r\n");
    EXPECT_TRUE(LoadMaintenanceSettingsFrom(s, message, sources));
    EXPECT_EQ(message, "");
    EXPECT_EQ(s.dbconnectkey, "Ключ");
}

TEST_F(SettingsTest, MaintenanceSettingsBySource) {
    // These defaults come with the type itself, unlike those of ServiceSettings, which
    // DefaultSettings fills in. The values are spelled out here so that a changed default does not
    // go unnoticed.
    MaintenanceSettings defaults;
    EXPECT_EQ(defaults.dbconnectkey, "5F07A3D914E6B0C27D58E19A40F3C6B2");
    EXPECT_EQ(defaults.testdbpassword, "kvrotne48260x");
    EXPECT_EQ(defaults.unitdir, "/etc/systemd/system");

    // file, then environment, then command line; a database password is not needed
    std::ofstream(ini_, std::ios::binary) << "[dbconnect]\nkey=file-key\ntestpassword=file-pw\n[service]\nunitdir=/f\n";
    std::map<std::string, std::string> env = {
        {"VARDOK_TESTDB_PASSWORD", "env-pw"}, {"VARDOK_UNITDIR", "/e"}, {"VARDOK_DBCONNECT_KEY", ""}};
    SettingsSources sources;
    sources.iniPath = ini_.string();
    sources.environment = [&env](const char* name) -> const char* {
        const auto it = env.find(name);
        return it == env.end() ? nullptr : it->second.c_str();
    };
    // unitdir is given in all three sources, as /f, /e and /a, and the option wins. The test
    // password is in the file and a variable, and the key effectively only in the file, so each
    // source supplies one of the three results.
    sources.arguments = {"vardok", "--unitdir", "/a"};
    MaintenanceSettings s;
    std::string message = "stale";
    EXPECT_TRUE(LoadMaintenanceSettingsFrom(s, message, sources));
    EXPECT_EQ(message, "");
    EXPECT_EQ(s.dbconnectkey, "file-key");  // an empty variable supplies nothing
    EXPECT_EQ(s.testdbpassword, "env-pw");
    EXPECT_EQ(s.unitdir, "/a");
}

TEST(SettingsFileTest, PathIsTheExecutableWithIni) {
    const std::filesystem::path exe(ExecutablePath());
    // stem() drops the last extension, so /opt/app/tool.exe gives /opt/app/tool.ini, and a name
    // without an extension just gains one.
    EXPECT_EQ(SettingsFilePath(), (exe.parent_path() / exe.stem()).string() + ".ini");
}

// --config PATH, else VARDOK_CONFIG, else the file beside the executable; a named file must exist.
TEST(SettingsFileTest, NamedByOptionOrVariable) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("vardok-named-" + std::to_string(::getpid()));
    // A run that broke off could have left a folder behind under the same process id.
    fs::remove_all(dir);
    // Creates the outer folder on the way. The inner one has the name of a settings file but is a
    // folder, for the case that is refused as not a file.
    fs::create_directories(dir / "folder.ini");
    std::ofstream(dir / "a.ini") << kPw;
    std::ofstream(dir / "b.ini") << kPw;
    const std::string a = (dir / "a.ini").string(), b = (dir / "b.ini").string();
    const fs::path exe(ExecutablePath());
    const std::string beside = (exe.parent_path() / exe.stem()).string() + ".ini";
    // A copy of the process-wide command line, taken before the first case replaces it and put
    // back at the end.
    const std::vector<std::string> saved = CommandLine();

    // These rows go through the real command line and environment, because SettingsFilePath takes
    // no sources as arguments. A relative path after --config is resolved against the current
    // folder, unlike a relative logdir, which goes below the executable's folder.
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string variable;  // VARDOK_CONFIG; empty: unset
        std::string path;      // SettingsFilePath()
        std::string message;   // of NamedSettingsFileExists; empty: true
    };
    // clang-format off
    const Case cases[] = {
        {"neither", {}, "", beside, ""},
        {"option", {"--config", a}, "", a, ""},
        {"option in upper case", {"--CONFIG", a}, "", a, ""},
        {"variable", {}, b, b, ""},
        {"option before variable", {"--config", a}, b, a, ""},
        {"an empty option names nothing", {"--config", ""}, b, b, ""},
        {"option without a value", {"--config"}, "", beside, ""},
        {"relative to the current folder",
         {"--config", "rel.ini"},
         "",
         (fs::current_path() / "rel.ini").string(),
         "the settings file " + (fs::current_path() / "rel.ini").string() + " named by --config does not exist"},
        {"missing",
         {"--config", (dir / "no.ini").string()},
         "",
         (dir / "no.ini").string(),
         "the settings file " + (dir / "no.ini").string() + " named by --config does not exist"},
        {"missing, by the variable",
         {},
         (dir / "no.ini").string(),
         (dir / "no.ini").string(),
         "the settings file " + (dir / "no.ini").string() + " named by VARDOK_CONFIG does not exist"},
        {"a folder",
         {"--config", (dir / "folder.ini").string()},
         "",
         (dir / "folder.ini").string(),
         "the settings file " + (dir / "folder.ini").string() + " named by --config is not a file"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"vardok"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SetCommandLine(args);
        // Both branches are needed: the variable outlives a loop pass, so a row without one would
        // otherwise see the value of the row before.
        if (c.variable.empty())
            test::UnsetEnvironment("VARDOK_CONFIG");
        else
            test::SetEnvironment("VARDOK_CONFIG", c.variable);
        EXPECT_EQ(SettingsFilePath(), c.path);
        std::string message;
        EXPECT_EQ(NamedSettingsFileExists(message), c.message.empty());
        EXPECT_EQ(message, c.message);
        // The loaders refuse to go on without the named file.
        ServiceSettings settings;
        DefaultSettings(settings);
        MaintenanceSettings maintenance;
        std::string loadMessage, maintenanceMessage;
        if (!c.message.empty()) {
            EXPECT_FALSE(LoadSettings(settings, loadMessage));
            EXPECT_EQ(loadMessage, c.message);
            EXPECT_FALSE(LoadMaintenanceSettings(maintenance, maintenanceMessage));
            EXPECT_EQ(maintenanceMessage, c.message);
        } else if (c.path != beside) {
            // Reached only for the two files written above. Rows that end at the file beside the
            // executable are left out, since whether that one loads depends on what lies there.
            EXPECT_TRUE(LoadSettings(settings, loadMessage)) << loadMessage;  // the named file's password
        }
    }
    // Left set, the variable would send later loads in this process to a folder that is about to
    // be deleted.
    test::UnsetEnvironment("VARDOK_CONFIG");
    SetCommandLine(saved);
    fs::remove_all(dir);
}

}  // namespace
}  // namespace vardok
