// The Windows service host under the real service control manager: registration with its
// description and failure actions, start to RUNNING, stop to STOPPED with the exit codes,
// removal. The executable is a copy in a folder of its own, beside its own settings file.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/http_client.h"
#include "support/sockets.h"
#include "support/test_env.h"

namespace vardok {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Owns one service control manager handle and closes it at the end of the scope. Copying is
// deleted so that no handle is closed twice. Prompt closing matters here: a service marked for
// deletion disappears only after its last open handle is gone, so a handle kept too long would
// hold up Gone().
class ScHandle {
public:
    explicit ScHandle(SC_HANDLE handle = nullptr) : handle_(handle) {}
    ~ScHandle() {
        if (handle_) CloseServiceHandle(handle_);
    }
    ScHandle(const ScHandle&) = delete;
    ScHandle& operator=(const ScHandle&) = delete;
    SC_HANDLE get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }

private:
    SC_HANDLE handle_;
};

// GoogleTest calls TearDown even when SetUp ended early through a skip or a failed ASSERT, so
// cleanup has to cope with fields that were never filled.
class WindowsServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        VARDOK_REQUIRE_DB();
        // The process ID separates runs that overlap: process 4120 uses the service VardokTest4120
        // and the folder vardok-service-4120.
        name_ = "VardokTest" + std::to_string(GetCurrentProcessId());
        dir_ = fs::temp_directory_path() / ("vardok-service-" + std::to_string(GetCurrentProcessId()));
        // Process IDs are reused, so an earlier run may have left this folder. It has to be empty,
        // because copy_file below throws when its target exists.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        const fs::path built = test::ExecutablePathForTests();
        ASSERT_TRUE(fs::exists(built)) << built << " is not built";
        exe_ = dir_ / "vardok.exe";
        fs::copy_file(built, exe_);
        // Held by pointer because a ScHandle cannot be reassigned. It stays null until this line,
        // which is what TearDown tests first.
        manager_ = std::make_unique<ScHandle>(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
        ASSERT_TRUE(*manager_) << GetLastError();
    }
    void TearDown() override {
        if (manager_ && *manager_) {
            // Whatever the test left behind: stopped and removed.
            const ScHandle service(OpenServiceW(manager_->get(), Wide(name_).c_str(), SERVICE_ALL_ACCESS));
            if (service) {
                SERVICE_STATUS status{};
                // The result is ignored on purpose: a service that is already stopped refuses the
                // control, and the wait below then ends at once.
                ControlService(service.get(), SERVICE_CONTROL_STOP, &status);
                test::WaitUntil([&] { return State().dwCurrentState == SERVICE_STOPPED; }, 30s);
                // This only marks the service. It goes once it is stopped and its handles are
                // closed, the one in this block included.
                DeleteService(service.get());
            }
        }
        manager_.reset();
        // With an error code remove_all reports a failure instead of throwing, so a file still in
        // use does not fail the test.
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    // Widens char by char, which is right for ASCII only. The service names built in these tests
    // keep to that.
    static std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

    // The stream is a temporary, so the file is flushed and closed when the statement ends, before
    // a service can read it. The logdir value must match the folder LogText() reads.
    void WriteIni(const ServiceSettings& db, int port) {
        std::ofstream(dir_ / "vardok.ini", std::ios::binary)
            << "[db]\nhost=" << db.dbhost << "\nport=" << db.dbport << "\ndatabase=" << db.dbname
            << "\nuser=" << db.dbuser << "\npassword=" << db.dbpassword
            << "\n[server]\nbind=127.0.0.1\npool=2\nport=" << port << "\nlogdir=log\n";
    }

    int Run(const std::vector<std::string>& args, std::string& output) {
        return test::RunChild(exe_.string(), args, {}, (dir_ / "out.txt").string(), output);
    }

    // The manager refuses a second service under a display name in use: each test has its own.
    int Install(std::string& output) {
        return Run({"--install-service", "--name", name_, "--display", name_ + " display"}, output);
    }

    // Gives state 0 when the service cannot be opened or queried. Real states begin at 1
    // (SERVICE_STOPPED), so a failure never satisfies a wait. The handle is opened anew for each
    // call, so polling does not keep a deleted service alive.
    SERVICE_STATUS State() {
        SERVICE_STATUS status{};
        const ScHandle service(OpenServiceW(manager_->get(), Wide(name_).c_str(), SERVICE_QUERY_STATUS));
        if (!service || !QueryServiceStatus(service.get(), &status)) status.dwCurrentState = 0;
        return status;
    }

    // True means the manager accepted the start, not that the service is RUNNING; callers poll
    // State() for that.
    bool Start() {
        const ScHandle service(OpenServiceW(manager_->get(), Wide(name_).c_str(), SERVICE_START));
        return service && StartServiceW(service.get(), 0, nullptr);
    }

    // Like Start(), returns before the change is complete: the service may still be stopping.
    bool Stop() {
        const ScHandle service(OpenServiceW(manager_->get(), Wide(name_).c_str(), SERVICE_STOP));
        SERVICE_STATUS status{};
        return service && ControlService(service.get(), SERVICE_CONTROL_STOP, &status);
    }

    // Stricter than a 0 from State(): only the "does not exist" error counts, so a refused access
    // is not taken for a removal.
    bool Gone() {
        const ScHandle service(OpenServiceW(manager_->get(), Wide(name_).c_str(), SERVICE_QUERY_STATUS));
        return !service && GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST;
    }

    std::string LogText() const { return test::FolderText(dir_ / "log"); }

    std::string name_;
    fs::path dir_;
    fs::path exe_;
    std::unique_ptr<ScHandle> manager_;
};

TEST_F(WindowsServiceTest, InstallStartStopUninstall) {
    const ServiceSettings db = test::DbSettings();
    const int port = test::FreePort();
    WriteIni(db, port);

    std::string output;
    ASSERT_EQ(Install(output), 0) << output;
    EXPECT_NE(output.find("Служба «" + name_ + "» зарегистрирована.\r\n"), std::string::npos) << output;
    EXPECT_NE(output.find("  запуск:     sc start " + name_ + "\r\n"), std::string::npos) << output;
    // Registering twice is not an error: the code is 0 again, and the whole output is the single
    // line compared below.
    ASSERT_EQ(Install(output), 0) << output;
    EXPECT_EQ(output, "Служба «" + name_ + "» уже зарегистрирована.\r\n");

    {
        // What the manager now holds: own process, automatic start, the command line with --service.
        const ScHandle service(OpenServiceW(manager_->get(), Wide(name_).c_str(), SERVICE_QUERY_CONFIG));
        ASSERT_TRUE(service) << GetLastError();
        DWORD needed = 0;
        // Called without a buffer, this fails by design and only reports the size needed.
        QueryServiceConfigW(service.get(), nullptr, 0, &needed);
        std::vector<unsigned char> buffer(needed);
        auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
        ASSERT_TRUE(QueryServiceConfigW(service.get(), config, needed, &needed)) << GetLastError();
        EXPECT_EQ(config->dwServiceType, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
        EXPECT_EQ(config->dwStartType, static_cast<DWORD>(SERVICE_AUTO_START));
        const std::wstring command = config->lpBinaryPathName;
        // Both the path and the name are quoted, so blanks in either do not split the command
        // line.
        EXPECT_EQ(command, L"\"" + exe_.wstring() + L"\" --service --name \"" + Wide(name_) + L"\"");
    }

    ASSERT_TRUE(Start()) << GetLastError();
    ASSERT_TRUE(test::WaitUntil([&] { return State().dwCurrentState == SERVICE_RUNNING; }, 60s))
        << State().dwCurrentState << "\n"
        << LogText();
    {
        test::HttpClient client("127.0.0.1", static_cast<unsigned short>(port));
        ASSERT_TRUE(client.Connected());
        EXPECT_EQ(client.Request("GET", "/api/v1/health").status, 200);
    }
    EXPECT_NE(State().dwControlsAccepted & SERVICE_ACCEPT_STOP, 0u);

    ASSERT_TRUE(Stop()) << GetLastError();
    ASSERT_TRUE(test::WaitUntil([&] { return State().dwCurrentState == SERVICE_STOPPED; }, 60s)) << LogText();
    EXPECT_EQ(State().dwWin32ExitCode, static_cast<DWORD>(NO_ERROR));
    const std::string log = LogText();
    const auto stopping = log.find("  INFO   получена команда остановки от диспетчера служб\r\n");
    const auto stopped = log.find("  INFO   служба остановлена\r\n");
    EXPECT_NE(log.find("  INFO   служба готова принимать запросы\r\n"), std::string::npos) << log;
    // Both must be found before they are compared: npos is the largest value, so a missing second
    // line would pass the "less than" check.
    ASSERT_NE(stopping, std::string::npos) << log;
    ASSERT_NE(stopped, std::string::npos) << log;
    EXPECT_LT(stopping, stopped);

    ASSERT_EQ(Run({"--uninstall-service", "--name", name_}, output), 0) << output;
    // The manager deletes a service once its last handle is closed: that may come a little later.
    EXPECT_TRUE(test::WaitUntil([&] { return Gone(); }, 30s));
    // Needs the wait above, since a service still pending deletion can be found. Removing an
    // absent service also returns 0.
    ASSERT_EQ(Run({"--uninstall-service", "--name", name_}, output), 0) << output;
    EXPECT_EQ(output, "Служба «" + name_ + "» не найдена.\r\n");
}

// The printed hints work when pasted into cmd: a name with blanks is one argument.
TEST_F(WindowsServiceTest, HintsQuoteANameWithBlanks) {
    // Set before Install() and kept in the field, so State() and TearDown work on this service
    // too. No vardok.ini is written: registration does without one.
    name_ = "Vardok Sklad " + std::to_string(GetCurrentProcessId());
    std::string output;
    ASSERT_EQ(Install(output), 0) << output;
    EXPECT_NE(output.find("  запуск:     sc start \"" + name_ + "\"\r\n"), std::string::npos) << output;
    EXPECT_NE(output.find("  остановка:  sc stop \"" + name_ + "\"\r\n"), std::string::npos) << output;
    EXPECT_TRUE(State().dwCurrentState == SERVICE_STOPPED) << State().dwCurrentState;
}

// A start that fails ends STOPPED with the service-specific code the administrator looks up.
TEST_F(WindowsServiceTest, UnreachableDatabaseStopsWithItsCode) {
    ServiceSettings db = test::DbSettings();
    db.dbpassword += "-wrong";
    WriteIni(db, test::FreePort());
    std::string output;
    ASSERT_EQ(Install(output), 0) << output;
    ASSERT_TRUE(Start()) << GetLastError();
    ASSERT_TRUE(test::WaitUntil([&] { return State().dwCurrentState == SERVICE_STOPPED; }, 60s)) << LogText();
    // One snapshot, so both codes belong to the same status. The specific code has a meaning only
    // when the Win32 code is ERROR_SERVICE_SPECIFIC_ERROR.
    const SERVICE_STATUS status = State();
    EXPECT_EQ(status.dwWin32ExitCode, static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR));
    EXPECT_EQ(status.dwServiceSpecificExitCode, 3u);
    EXPECT_NE(LogText().find("  ОШИБКА  база недоступна: "), std::string::npos) << LogText();
}

}  // namespace
}  // namespace vardok
