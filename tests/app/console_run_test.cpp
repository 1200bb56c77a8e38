// The console run as a process: a copy of the built executable in a directory of its
// own, so that its settings file is the one the test writes.
#include <gtest/gtest.h>

#include <signal.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/test_env.h"

// posix_spawn takes the environment as an argument, and POSIX leaves the declaration of environ to
// the program. It has to stand outside the namespace, or it would name a different variable.
extern char** environ;

namespace vardok {
namespace {

namespace fs = std::filesystem;

const std::string kNoPassword =
    "Не удалось прочитать настройки: no database password is set: Vardok.ini [db] password, "
    "the VARDOK_DB_PASSWORD variable or --dbpassword\r\n";
const std::string kRequireTls =
    "Не удалось прочитать настройки: requiretls=1 requires trustproxy=1: the TLS flag comes from the proxy "
    "in the X-Forwarded-Proto header, and without trusting it there is nothing to check\r\n";
// Goes with exit code 1, whereas the settings errors above end with 2.
const std::string kNotAvailable = "command not available in this build\r\n";
const std::string kNoServiceManager = "Диспетчер служб недоступен — работаю как обычное приложение.\r\n";

// Returns the bytes unchanged, CRLF included. A file that cannot be opened gives an empty string,
// so polling for text simply finds nothing yet.
std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// pid_ ties the steps together: Start sets it, Wait clears it once the child has been collected,
// and TearDown takes a positive value to mean that a child is left.
class ConsoleRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = fs::temp_directory_path() /
               ("vardok-run-" + std::to_string(::getpid()) + "-" + info->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        const fs::path built = test::ExecutablePathForTests();
        ASSERT_TRUE(fs::exists(built)) << built << " is not built";
        fs::copy_file(built, dir_ / "vardok");
    }
    void TearDown() override {
        // Reached with a child when Wait ran out of time or a failed assertion ended the test
        // early. waitpid after the kill collects the process, so it is gone before its directory
        // is removed.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        fs::remove_all(dir_);
    }

    void WriteIni(const std::string& text) { std::ofstream(dir_ / "vardok.ini", std::ios::binary) << text; }

    // Starts the copy with the given arguments; the environment is ours without any VARDOK_
    // variable or systemd's NOTIFY_SOCKET, plus extra.
    void Start(const std::vector<std::string>& args, const std::vector<std::string>& extra = {}) {
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string_view var(*e);
            // A VARDOK_DB_PASSWORD in the developer's own environment would otherwise change the
            // outcome of the no-password cases.
            if (var.starts_with("VARDOK_") || var.starts_with("NOTIFY_SOCKET=")) continue;
            env.emplace_back(var);
        }
        // Added after the filter, so the VARDOK_ and NOTIFY_SOCKET values a test passes itself do
        // reach the child.
        env.insert(env.end(), extra.begin(), extra.end());
        std::vector<std::string> argv = {(dir_ / "vardok").string()};
        argv.insert(argv.end(), args.begin(), args.end());

        // These arrays point into the strings of argv and env, so neither vector may change until
        // posix_spawn returns. Both lists end with a null pointer, as exec requires.
        std::vector<char*> argp, envp;
        for (auto& a : argv) argp.push_back(a.data());
        argp.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string out = (dir_ / "out.txt").string();
        // O_TRUNC drops the output of the run before, so Output() shows the latest run alone.
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // The actions are carried out in the order they were added: standard output already is the
        // file here, so standard error joins it.
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        // The child starts with the signals as a shell would give them, whatever this process blocks.
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t none, stops;
        sigemptyset(&none);
        sigemptyset(&stops);
        sigaddset(&stops, SIGINT);
        sigaddset(&stops, SIGTERM);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &stops);
        // The mask and the default set take effect just through these flags. Both are needed,
        // since a blocked signal and an ignored one are separate states and a child inherits
        // either.
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        const int rc = posix_spawn(&pid_, argp[0], &actions, &attr, argp.data(), envp.data());
        // Released before the assertion, because a failed ASSERT leaves the function at once.
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&actions);
        // posix_spawn returns the error number itself, so rc and not errno goes to strerror.
        ASSERT_EQ(rc, 0) << std::strerror(rc);
    }

    // The exit code, or -1 when the process did not end in time (it is killed then).
    int Wait(std::chrono::seconds limit = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        int status = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            // WNOHANG makes waitpid return 0 while the child is running, which lets the loop keep
            // to its deadline.
            const pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                // Once collected, the number may be given to another process, which TearDown must
                // not kill.
                pid_ = 0;
                // A child ended by a signal gives -1, so the 0 expected after SIGTERM or SIGINT
                // also shows that the program handled the signal and exited by itself.
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }

    int Run(const std::vector<std::string>& args, const std::vector<std::string>& extra = {}) {
        Start(args, extra);
        return Wait();
    }

    std::string Output() const { return ReadFile(dir_ / "out.txt"); }

    // Everything in the log directory's daily files, in name order.
    std::string LogText(const fs::path& logDir) const {
        std::vector<fs::path> files;
        // With an error code, a folder that does not exist gives an empty listing instead of an
        // exception; WaitForLog may look before the child has created it.
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(logDir, ec)) files.push_back(entry.path());
        // The directory listing has no defined order. Sorting makes the joined text follow the
        // file names, which the position comparison in the stop test relies on.
        std::sort(files.begin(), files.end());
        std::string text;
        for (const auto& f : files) text += ReadFile(f);
        return text;
    }

    bool WaitForLog(const fs::path& logDir, const std::string& needle) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            if (LogText(logDir).find(needle) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    fs::path dir_;
    pid_t pid_ = 0;
};

TEST_F(ConsoleRunTest, CommandsAndFailedStarts) {
    struct Case {
        const char* name;
        std::string ini;
        std::vector<std::string> args;
        std::vector<std::string> env;
        int code;
        std::string output;
    };
    // With NOTIFY_SOCKET in the environment, --service is expected to go straight to the settings
    // error; without it, the kNoServiceManager line comes first.
    const std::vector<Case> cases = {
        {"no password", "", {}, {}, 2, kNoPassword},
        {"empty variable is no password", "", {}, {"VARDOK_DB_PASSWORD="}, 2, kNoPassword},
        {"requiretls without trustproxy", "[db]\npassword=pw\n[server]\nrequiretls=1\ntrustproxy=0\n", {}, {}, 2,
         kRequireTls},
        {"port out of range", "", {"--dbpassword", "pw", "--port", "70000"}, {}, 2,
         "Не удалось прочитать настройки: invalid port: 70000\r\n"},
        {"switch in upper case", "", {"--TEST-DB"}, {}, 1, kNotAvailable},
        {"one dash is no switch", "", {"-test-db"}, {}, 2, kNoPassword},
        {"no dashes is no switch", "", {"test-db"}, {}, 2, kNoPassword},
        {"several switches", "", {"--service", "--uninstall-service", "--install-service"}, {}, 1, kNotAvailable},
        {"--service outside the service manager", "", {"--service", "--name", "x"}, {}, 2,
         kNoServiceManager + kNoPassword},
        {"--service under systemd", "", {"--service"}, {"NOTIFY_SOCKET=/run/none"}, 2, kNoPassword},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Replaces the file for each case, so an empty text really means no settings.
        WriteIni(c.ini);
        EXPECT_EQ(Run(c.args, c.env), c.code);
        EXPECT_EQ(Output(), c.output);
    }
}

TEST_F(ConsoleRunTest, StopSignalEndsTheRunCleanly) {
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        // Named after the signal number, for example logs-15 for SIGTERM on Linux, so the start
        // line of one round cannot satisfy the wait of the next.
        const fs::path logDir = dir_ / ("logs-" + std::to_string(signal));
        WriteIni("[db]\npassword=pw\n[server]\nlogdir=" + logDir.filename().string() + "\n");
        Start({});
        ASSERT_TRUE(WaitForLog(logDir, "  INFO   Vardok запускается, порт 8080, база 127.0.0.1/crm_main, соединений 4\r\n"))
            << Output();
        ASSERT_EQ(::kill(pid_, signal), 0);
        EXPECT_EQ(Wait(), 0) << Output();
        const std::string log = LogText(logDir);
        const auto stopping = log.find("  INFO   остановка по сигналу консоли\r\n");
        const auto stopped = log.find("  INFO   остановлен\r\n");
        // Checked before the comparison, since npos for a missing last line would count as later
        // than any position.
        ASSERT_NE(stopping, std::string::npos) << log;
        ASSERT_NE(stopped, std::string::npos) << log;
        EXPECT_LT(stopping, stopped);
    }
}

TEST_F(ConsoleRunTest, UncreatableLogDirectoryIsAnEscapedError) {
    // As a plain file it cannot hold a directory, so the log path given below cannot be created.
    std::ofstream(dir_ / "plain-file") << "x";
    WriteIni("[db]\npassword=pw\n");
    EXPECT_EQ(Run({"--logdir", (dir_ / "plain-file" / "log").string()}), 1);
    const std::string output = Output();
    EXPECT_TRUE(output.starts_with("Сбой: ")) << output;
    // Looked for in the console output, as the log directory does not exist.
    EXPECT_NE(output.find("  ОШИБКА  необработанное исключение: "), std::string::npos) << output;
}

}  // namespace
}  // namespace vardok
