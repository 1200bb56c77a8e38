// The service host as a process under a stand-in for systemd: the test binds the datagram
// socket named by NOTIFY_SOCKET and reads what the service reports there.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/version.h"
#include "support/child_process.h"
#include "support/own_database.h"
#include "support/test_env.h"

namespace vardok {
namespace {

namespace fs = std::filesystem;

const std::string kNoPassword =
    "no database password is set: Vardok.ini [db] password, the VARDOK_DB_PASSWORD variable or --dbpassword";

std::string DbIni(const ServiceSettings& db) {
    return "[db]\nhost=" + db.dbhost + "\nport=" + db.dbport + "\ndatabase=" + db.dbname + "\nuser=" + db.dbuser +
           "\npassword=" + db.dbpassword + "\n";
}

// A listener on loopback that holds its port for the test's lifetime.
struct HeldPort {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int port = 0;
    HeldPort() {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd, 1);
        socklen_t len = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
    }
    ~HeldPort() { ::close(fd); }
};

int FreePort() {
    HeldPort held;
    return held.port;
}

class ServiceHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // AF_UNIX paths are short: keep the directory name brief.
        dir_ = fs::temp_directory_path() / ("vsvc-" + std::to_string(::getpid()) + "-" + info->name()).substr(0, 40);
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        const fs::path built = test::ExecutablePathForTests();
        ASSERT_TRUE(fs::exists(built)) << built << " is not built";
        fs::copy_file(built, dir_ / "vardok");

        socket_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string path = (dir_ / "notify").string();
        ASSERT_LT(path.size(), sizeof addr.sun_path);
        std::copy(path.begin(), path.end(), addr.sun_path);
        ASSERT_EQ(::bind(socket_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        notifyEnv_ = "NOTIFY_SOCKET=" + path;
    }
    void TearDown() override {
        ::close(socket_);
        fs::remove_all(dir_);
    }

    void WriteIni(const std::string& text) { std::ofstream(dir_ / "vardok.ini", std::ios::binary) << text; }

    // The next datagram, or "" when none comes within the limit.
    std::string Receive(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        pollfd pfd{socket_, POLLIN, 0};
        if (::poll(&pfd, 1, static_cast<int>(limit.count())) <= 0) return {};
        char buf[4096];
        const ssize_t n = ::recv(socket_, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    }

    // Every datagram until none comes for a moment.
    std::vector<std::string> Drain() {
        std::vector<std::string> all;
        for (std::string m; !(m = Receive(std::chrono::milliseconds(300))).empty();) all.push_back(m);
        return all;
    }

    std::string LogText(const fs::path& logDir) const { return test::FolderText(logDir); }

    void Start(const std::vector<std::string>& args, std::vector<std::string> env = {}) {
        env.push_back(notifyEnv_);
        child_.Start((dir_ / "vardok").string(), args, env, (dir_ / "out.txt").string());
    }

    fs::path dir_;
    int socket_ = -1;
    std::string notifyEnv_;
    test::ChildProcess child_;
};

TEST_F(ServiceHostTest, StartUpFailuresEndWithTheirCodes) {
    VARDOK_REQUIRE_DB();
    // a database of its own: refreshing others' copies ends the sessions on the demo database
    const ServiceSettings db = test::OwnDatabase();
    ServiceSettings wrong = db;
    wrong.dbpassword = "not-the-password";
    HeldPort held;

    struct Case {
        const char* name;
        std::string ini;
        int code;
        std::string logDir;
        std::string failure;          // the last STATUS and the ERROR log line
        std::string unitLogDir = {};  // the unit's LogsDirectory=, when it has one
    };
    // clang-format off
    const std::vector<Case> cases = {
        {"settings", "[server]\nlogdir=logs-settings\n", 2, "log", "настройки не прочитаны: " + kNoPassword},
        // under the written unit the folder beside the program is read-only: the unit's log directory serves
        {"settings, under the unit", "[server]\nlogdir=logs-settings\n", 2, "unit-log",
         "настройки не прочитаны: " + kNoPassword, "unit-log"},
        {"database, under the unit", DbIni(wrong), 3, "unit-log-db", "база недоступна: ", "unit-log-db"},
        // a log directory in the settings still counts
        {"database", DbIni(wrong) + "[server]\nlogdir=logs-db\n", 3, "logs-db", "база недоступна: ", "unit-log-db"},
        {"port", DbIni(db) + "[server]\nbind=127.0.0.1\npool=1\nlogdir=logs-port\nport=" + std::to_string(held.port) + "\n",
         4, "logs-port", "порт занять не удалось: "},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteIni(c.ini);
        std::vector<std::string> env;
        if (!c.unitLogDir.empty()) env.push_back("LOGS_DIRECTORY=" + (dir_ / c.unitLogDir).string());
        Start({"--service", "--name", "vardok-test"}, env);
        EXPECT_EQ(child_.Wait(), c.code) << test::ReadWholeFile((dir_ / "out.txt").string());
        const auto messages = Drain();
        ASSERT_GE(messages.size(), 2u);
        EXPECT_EQ(messages.front(), "STATUS=служба запускается");
        EXPECT_TRUE(messages.back().starts_with("STATUS=" + c.failure)) << messages.back();
        EXPECT_EQ(messages.back().find('\n'), std::string::npos) << messages.back();
        for (const auto& m : messages) EXPECT_EQ(m.find("READY=1"), std::string::npos) << m;
        EXPECT_NE(LogText(dir_ / c.logDir).find("  ОШИБКА  " + c.failure), std::string::npos)
            << LogText(dir_ / c.logDir);
    }
}

TEST_F(ServiceHostTest, ReadyThenStopOnTerm) {
    VARDOK_REQUIRE_DB();
    // a database of its own: refreshing others' copies ends the sessions on the demo database
    const ServiceSettings db = test::OwnDatabase();
    const int port = FreePort();
    WriteIni(DbIni(db) + "[server]\nbind=127.0.0.1\npool=1\nlogdir=logs\nport=" + std::to_string(port) + "\n");
    Start({"--service"});

    const std::string starting = "служба запускается, версия " + VersionLabel() + ", порт " + std::to_string(port) +
                                 ", база " + db.dbhost + "/" + db.dbname;
    EXPECT_EQ(Receive(), "STATUS=служба запускается");
    EXPECT_EQ(Receive(), "STATUS=" + starting);
    ASSERT_EQ(Receive(), "READY=1\nSTATUS=служба готова принимать запросы");
    ASSERT_EQ(::kill(child_.Pid(), SIGTERM), 0);
    EXPECT_EQ(Receive(), "STOPPING=1\nSTATUS=получена команда остановки от диспетчера служб");
    EXPECT_EQ(child_.Wait(), 0);
    EXPECT_EQ(Drain(), std::vector<std::string>{"STATUS=служба остановлена"});

    const std::string log = LogText(dir_ / "logs");
    std::size_t at = 0;
    for (const std::string& line :
         {"  INFO   " + starting + "\r\n", std::string("  INFO   служба готова принимать запросы\r\n"),
          std::string("  INFO   получена команда остановки от диспетчера служб\r\n"),
          std::string("  INFO   служба остановлена\r\n")}) {
        const auto found = log.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "\n" << log;
        at = found;
    }
}

TEST_F(ServiceHostTest, WithoutSystemdTheServiceCommandsReportTheManager) {
    // Only where no system bus runs, as in the build container: the real "cannot be reached" path.
    if (fs::exists("/run/dbus/system_bus_socket")) GTEST_SKIP() << "a system bus is running here";
    for (const auto* command : {"--install-service", "--uninstall-service"}) {
        SCOPED_TRACE(command);
        test::ChildProcess child;
        child.Start((dir_ / "vardok").string(), {command, "--name", "vardok-test"}, {"VARDOK_UNITDIR=" + dir_.string()},
                    (dir_ / "out.txt").string());
        EXPECT_EQ(child.Wait(), 5);
        const std::string out = test::ReadWholeFile((dir_ / "out.txt").string());
        EXPECT_TRUE(out.starts_with("Не удалось открыть диспетчер служб: ")) << out;
        EXPECT_TRUE(out.ends_with(")\r\nЗапустите команду от имени администратора.\r\n")) << out;
        EXPECT_FALSE(fs::exists(dir_ / "vardok-test.service"));
    }
}

}  // namespace
}  // namespace vardok
