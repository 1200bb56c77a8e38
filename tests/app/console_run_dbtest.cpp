// The console run as a process: a copy of the built executable in a directory of its
// own, so that its settings file is the one the test writes.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/version.h"
#include "support/child_process.h"
#include "support/sockets.h"
#include "support/test_env.h"

namespace vardok {
namespace {

namespace fs = std::filesystem;

// Compared with the whole output, so the wording and the closing CRLF have to match the program
// byte for byte.
const std::string kNoPassword =
    "Не удалось прочитать настройки: no database password is set: Vardok.ini [db] password, "
    "the VARDOK_DB_PASSWORD variable or --dbpassword\r\n";
const std::string kRequireTls =
    "Не удалось прочитать настройки: requiretls=1 requires trustproxy=1: the TLS flag comes from the proxy "
    "in the X-Forwarded-Proto header, and without trusting it there is nothing to check\r\n";
// Comes out ahead of the settings error, so a case that expects both joins this line with
// kNoPassword in that order.
const std::string kNoServiceManager = "Диспетчер служб недоступен — работаю как обычное приложение.\r\n";

// Settings file lines that reach the test database.
std::string DbIni(const ServiceSettings& db) {
    // Ends with a newline, so a caller can append its [server] section directly.
    return "[db]\nhost=" + db.dbhost + "\nport=" + db.dbport + "\ndatabase=" + db.dbname + "\nuser=" + db.dbuser +
           "\npassword=" + db.dbpassword + "\n";
}

// Each test works in its own directory, which holds the executable copy, vardok.ini and out.txt. A
// test has one child at a time: Start replaces child_, and Wait and TearDown act on the latest
// one.
class ConsoleRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The process id keeps test processes running side by side apart, and the test name does
        // the same for tests within one process.
        dir_ = fs::temp_directory_path() / ("vardok-run-" + std::to_string(::getpid()) + "-" + info->name());
        // A directory left by an earlier process with the same id would make the copy below fail,
        // because copy_file does not overwrite by default.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        const fs::path built = test::ExecutablePathForTests();
        ASSERT_TRUE(fs::exists(built)) << built << " is not built";
        fs::copy_file(built, dir_ / "vardok");
    }
    void TearDown() override {
        child_.reset();  // kills the child when it still runs
        // Removed after the child is gone, so that nothing is still writing into the directory.
        fs::remove_all(dir_);
    }

    // The temporary stream is closed at the end of the statement, so the text is in the file
    // before a child can be started.
    void WriteIni(const std::string& text) { std::ofstream(dir_ / "vardok.ini", std::ios::binary) << text; }

    // Starts the copy with the given arguments (see ChildProcess for its environment and signals).
    void Start(const std::vector<std::string>& args, const std::vector<std::string>& extra = {}) {
        child_ = std::make_unique<test::ChildProcess>();
        child_->Start((dir_ / "vardok").string(), args, extra, (dir_ / "out.txt").string());
    }

    // The exit code, or -1 when the process did not end in time (it is killed then).
    int Wait(std::chrono::seconds limit = std::chrono::seconds(10)) { return child_->Wait(limit); }

    // For runs that should end by themselves. A hang comes back as -1, which differs from each
    // exit code the tests expect, so it shows up as a failed comparison.
    int Run(const std::vector<std::string>& args, const std::vector<std::string>& extra = {}) {
        Start(args, extra);
        return Wait();
    }

    std::string Output() const { return test::FileText(dir_ / "out.txt"); }

    // Everything in the log directory's daily files, in name order.
    std::string LogText(const fs::path& logDir) const { return test::FolderText(logDir); }

    // The log is written by another process, so the folder is read again every 20 ms for up to 10
    // seconds. On false the caller decides what to report.
    bool WaitForLog(const fs::path& logDir, const std::string& needle) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            if (LogText(logDir).find(needle) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    fs::path dir_;
    std::unique_ptr<test::ChildProcess> child_;
};

// Starts that have to stop before any database is reached, so this test runs without one. Each
// case gives the settings text, the arguments and the extra environment, and expects an exact exit
// code and output.
TEST_F(ConsoleRunTest, CommandsAndFailedStarts) {
    struct Case {
        const char* name;
        std::string ini;
        std::vector<std::string> args;
        std::vector<std::string> env;
        int code;
        std::string output;
    };
    // clang-format off
    const std::vector<Case> cases = {
        {"no password", "", {}, {}, 2, kNoPassword},
        {"empty variable is no password", "", {}, {"VARDOK_DB_PASSWORD="}, 2, kNoPassword},
        {"requiretls without trustproxy", "[db]\npassword=pw\n[server]\nrequiretls=1\ntrustproxy=0\n", {}, {}, 2,
         kRequireTls},
        {"port out of range", "", {"--dbpassword", "pw", "--port", "70000"}, {}, 2,
         "Не удалось прочитать настройки: invalid port: 70000\r\n"},
        {"switch in upper case", "", {"--TEST-DB", "--server", ""}, {}, 2, "Не задан адрес сервера (--server).\r\n"},
        {"one dash is no switch", "", {"-test-db"}, {}, 2, kNoPassword},
        {"no dashes is no switch", "", {"test-db"}, {}, 2, kNoPassword},
        {"several switches", "", {"--service", "--test-db", "--show-dbconnect", "--server", ""}, {}, 2,
         "Не задан --path\r\n"},
        {"--service outside the service manager", "", {"--service", "--name", "x"}, {}, 2,
         kNoServiceManager + kNoPassword},
        {"a defence setting unreadable", "[db]\npassword=pw\n[server]\ntrustproxy=1\nrequiretls=enabled\n", {}, {},
         2,
         "Не удалось прочитать настройки: the settings file " + (dir_ / "vardok.ini").string() +
             ", [server] requiretls: \"enabled\" is not a boolean (1 or 0, true or false, yes or no, on or off)\r\n"},
        {"a database port unreadable", "[db]\npassword=pw\n", {"--dbport", "abc"}, {}, 2,
         "Не удалось прочитать настройки: the --dbport option ([db] port): \"abc\" is not a port from 1 to 65535, "
         "or one per database host (5432,5433)\r\n"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Written for each case, even when the text is empty, so that the settings of the case
        // before do not carry over.
        WriteIni(c.ini);
        EXPECT_EQ(Run(c.args, c.env), c.code);
        // Equality rather than a search: an additional line in the output fails the case too.
        EXPECT_EQ(Output(), c.output);
    }

    // A settings file that is there but cannot be read: the run and the commands stop on it.
    fs::remove(dir_ / "vardok.ini");
    // A directory under the file's name exists but cannot be read as a file. Unlike removed
    // permissions, this also works when the tests run as root.
    fs::create_directory(dir_ / "vardok.ini");
    // Just the beginning of the message is compared; the reason that follows the colon is left
    // open.
    const std::string unreadable =
        "Не удалось прочитать настройки: the settings file " + (dir_ / "vardok.ini").string() + " cannot be read: ";
    // The first list is an ordinary run, the other two are commands. Each carries the argument it
    // would otherwise complain about (--path, --server), so the settings file is what stops it.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--dbpassword", "pw"}, {"--show-dbconnect", "--path", "x.db"}, {"--test-db", "--server", "x"}}) {
        SCOPED_TRACE(args.front());
        EXPECT_EQ(Run(args), 2);
        EXPECT_TRUE(Output().starts_with(unreadable)) << Output();
    }
}

// One full run per signal: start, wait until requests are accepted, check the start-up lines, send
// the signal, then expect exit code 0 and the two closing log lines in order.
TEST_F(ConsoleRunTest, StopSignalEndsTheRunCleanly) {
    VARDOK_REQUIRE_DB();
    const ServiceSettings db = test::DbSettings();
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        // A log folder for each signal. With a shared one, the second round would find the first
        // round's ready line and send its signal before the new process is up.
        const fs::path logDir = dir_ / ("logs-" + std::to_string(signal));
        // The same number goes into the settings file and into the start and listening lines
        // expected below.
        const int port = test::FreePort();
        // pool=2 has to come back as "соединений 2" in the start line. The unreadable tokenhours
        // costs a warning and leaves 336 in use, while an unreadable requiretls in the test above
        // stops the start with code 2.
        WriteIni(DbIni(db) + "[server]\nbind=127.0.0.1\npool=2\nport=" + std::to_string(port) +
                 "\nlogdir=" + logDir.filename().string() + "\ntokenhours=14d\n");
        Start({});
        // The ready line is awaited first so that the signal meets a running service and the
        // start-up lines checked next are already in the log.
        ASSERT_TRUE(WaitForLog(logDir, "  INFO   готов принимать запросы\r\n")) << Output();
        EXPECT_NE(LogText(logDir).find("  WARN   настройка не прочитана: the settings file " +
                                       (dir_ / "vardok.ini").string() +
                                       ", [server] tokenhours: \"14d\" is not an integer; ignored, the value in use "
                                       "is 336\r\n"),
                  std::string::npos)
            << LogText(logDir);
        const std::string started = "  INFO   Vardok запускается, версия " + VersionLabel() + ", порт " +
                                    std::to_string(port) + ", база " + db.dbhost + "/" + db.dbname +
                                    ", соединений 2\r\n";
        EXPECT_NE(LogText(logDir).find(started), std::string::npos) << LogText(logDir);
        EXPECT_NE(Output().find("Vardok слушает http://0.0.0.0:" + std::to_string(port) +
                                "/api/v1  (Ctrl+C для остановки)\r\n"),
                  std::string::npos)
            << Output();
        ASSERT_EQ(::kill(child_->Pid(), signal), 0);
        EXPECT_EQ(Wait(), 0) << Output();
        // Read again after the process has ended, so that the closing lines are included.
        const std::string log = LogText(logDir);
        const auto stopping = log.find("  INFO   остановка по сигналу консоли\r\n");
        const auto stopped = log.find("  INFO   остановлен\r\n");
        // Both positions must be real before they are compared: npos is the largest value, so a
        // missing "остановлен" would otherwise pass the EXPECT_LT.
        ASSERT_NE(stopping, std::string::npos) << log;
        ASSERT_NE(stopped, std::string::npos) << log;
        EXPECT_LT(stopping, stopped);
    }
}

// Three failed starts that are told apart by exit code: 3 for the database, 4 for the port and 2
// for the settings.
TEST_F(ConsoleRunTest, UnreachableDatabaseAndTakenPort) {
    VARDOK_REQUIRE_DB();
    const ServiceSettings db = test::DbSettings();

    // A copy with just the password changed, so the host, port and database name stay the ones the
    // other runs connect with.
    ServiceSettings wrong = db;
    wrong.dbpassword = "not-the-password";
    WriteIni(DbIni(wrong) + "[server]\nlogdir=logs\n");
    EXPECT_EQ(Run({}), 3);
    EXPECT_NE(Output().find("База недоступна: "), std::string::npos) << Output();
    // The failure is reported in two places, with a capital letter on the console and in lower
    // case after the level in the log, hence the separate searches.
    EXPECT_NE(LogText(dir_ / "logs").find("  ОШИБКА  база недоступна: "), std::string::npos);

    // a port held by a listener of our own
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address leaves the port at 0, which makes the kernel choose a free one at bind.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    // getsockname takes the buffer size from len and writes the chosen port into addr. The port is
    // in network byte order, so ntohs converts it before it goes into the settings file.
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    // The database settings are right this time, so the run gets as far as the port. A second log
    // folder keeps the lines of the failed login out of the search below.
    WriteIni(DbIni(db) +
             "[server]\nbind=127.0.0.1\npool=1\nlogdir=logs2\nport=" + std::to_string(ntohs(addr.sin_port)) + "\n");
    // The listener has to stay open until this run is over; closing it earlier would free the port
    // and let the program start.
    EXPECT_EQ(Run({}), 4);
    ::close(fd);
    EXPECT_NE(Output().find("Порт занять не удалось: "), std::string::npos) << Output();
    EXPECT_NE(LogText(dir_ / "logs2").find("  ОШИБКА  порт занять не удалось: "), std::string::npos);

    // An IPv4 prefix has at most 32 bits, so /99 is refused as a settings error although the
    // database is reachable.
    WriteIni(DbIni(db) + "[server]\ntrustedproxies=10.0.0.0/99\n");
    EXPECT_EQ(Run({}), 2);
    EXPECT_TRUE(Output().starts_with("Не удалось прочитать настройки: ")) << Output();
}

// --version answers before anything is read: beside a file that cannot be decoded, and ahead
// of any other command.
TEST_F(ConsoleRunTest, VersionNamesTheBuild) {
    // The bytes C0 and C1 occur in no valid UTF-8 text, so reading this file as UTF-8 could not
    // succeed.
    WriteIni("[db]\npassword=\xC0\xC1\n");
    std::string version;
    for (const char c : std::string(VARDOK_TEST_VERSION)) {  // "1.0.0+trial" as a pattern of itself
        // Puts a backslash before each character that is not a letter or digit: "1.0.0+trial"
        // becomes "1\.0\.0\+trial". Unescaped, the dot would match any character and the plus
        // would mean repetition. The cast is needed because isalnum is undefined for negative char
        // values.
        if (!std::isalnum(static_cast<unsigned char>(c))) version += '\\';
        version += c;
    }
    // The commit is seven or more lower-case hex digits or the word unknown, and the date is
    // checked by its shape. regex_match has to cover the whole output, so extra lines fail.
    const std::regex shape("Vardok " + version +
                           "\r\ncommit: ([0-9a-f]{7,}|unknown)\r\nbuilt: 20[0-9]{2}-[01][0-9]-[0-3][0-9]\r\n"
                           "platform: linux-x86_64\r\n");
    // The second list has the switch in upper case and behind another command, and expects the
    // same answer.
    for (const auto& args : std::vector<std::vector<std::string>>{{"--version"}, {"--test-db", "--VERSION"}}) {
        SCOPED_TRACE(args.front());
        EXPECT_EQ(Run(args), 0);
        EXPECT_TRUE(std::regex_match(Output(), shape)) << Output();
    }
}

// --config and VARDOK_CONFIG name the settings file instead of the one beside the executable;
// a named file that is not there stops the start instead of running on the defaults.
TEST_F(ConsoleRunTest, NamedSettingsFile) {
    // This file is acceptable while other.ini breaks the TLS rule, so kRequireTls in the output
    // proves that the named file was read and not this one.
    WriteIni("[db]\npassword=pw\n");
    const std::string other = (dir_ / "other.ini").string();
    std::ofstream(other, std::ios::binary) << "[db]\npassword=pw\n[server]\nrequiretls=1\ntrustproxy=0\n";
    // Just a path; the file is not created. In the "option before variable" case it sits in
    // VARDOK_CONFIG, so the run would report it missing if the variable won.
    const std::string missing = (dir_ / "missing.ini").string();
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> env;
        std::string output;
    };
    // clang-format off
    const std::vector<Case> cases = {
        {"option", {"--config", other}, {}, kRequireTls},
        {"variable", {}, {"VARDOK_CONFIG=" + other}, kRequireTls},
        {"option before variable", {"--config", other}, {"VARDOK_CONFIG=" + missing}, kRequireTls},
        {"missing",
         {"--config", missing},
         {},
         "Не удалось прочитать настройки: the settings file " + missing + " named by --config does not exist\r\n"},
        {"missing, for a command",
         {"--show-dbconnect", "--path", "x", "--config", missing},
         {},
         "Не удалось прочитать настройки: the settings file " + missing + " named by --config does not exist\r\n"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The code is 2 in each case, so the output is what tells which file was used.
        EXPECT_EQ(Run(c.args, c.env), 2);
        EXPECT_EQ(Output(), c.output);
    }
}

TEST_F(ConsoleRunTest, UncreatableLogDirectoryIsAnEscapedError) {
    // A plain file stands where the parent directory would have to be, so creating "log" below it
    // fails whatever rights the test has.
    std::ofstream(dir_ / "plain-file") << "x";
    // The settings themselves are acceptable, so the run gets past them and ends with code 1
    // instead of 2.
    WriteIni("[db]\npassword=pw\n");
    EXPECT_EQ(Run({"--logdir", (dir_ / "plain-file" / "log").string()}), 1);
    const std::string output = Output();
    EXPECT_TRUE(output.starts_with("Сбой: ")) << output;
    // With no log directory there is no log file to search, so the error line is expected in the
    // console output.
    EXPECT_NE(output.find("  ОШИБКА  необработанное исключение: "), std::string::npos) << output;
}

}  // namespace
}  // namespace vardok
