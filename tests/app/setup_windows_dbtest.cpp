// The Windows setup (packaging/windows/vardok.nsi, built with NSIS) run the way an administrator
// runs it silently: installation into Program Files, the service registered but not started
// while vardok.ini holds no password, started against the test cluster once it does, an upgrade
// by a setup of a higher version over the running service, and the uninstaller, which keeps the
// settings, the log and DBConnect.db unless told to remove them.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/http_client.h"
#include "support/sockets.h"
#include "support/test_env.h"
#include "support/wide_text.h"

namespace vardok {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const wchar_t* kService = L"Vardok";
const wchar_t* kUninstallKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Vardok";

// The service's state: 0 when it is not registered.
DWORD ServiceState() {
    const SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!manager) return 0;
    DWORD state = 0;
    if (const SC_HANDLE service = OpenServiceW(manager, kService, SERVICE_QUERY_STATUS)) {
        SERVICE_STATUS status{};
        if (QueryServiceStatus(service, &status)) state = status.dwCurrentState;
        CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
    return state;
}

bool StartService() {
    const SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!manager) return false;
    bool started = false;
    if (const SC_HANDLE service = OpenServiceW(manager, kService, SERVICE_START)) {
        started = StartServiceW(service, 0, nullptr) != 0;
        CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
    return started;
}

bool StopService() {
    const SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!manager) return false;
    bool stopping = false;
    if (const SC_HANDLE service = OpenServiceW(manager, kService, SERVICE_STOP)) {
        SERVICE_STATUS status{};
        stopping = ControlService(service, SERVICE_CONTROL_STOP, &status) != 0;
        CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
    return stopping;
}

// A value of the installed program's entry in "Apps and features"; empty when there is none.
std::string UninstallValue(const wchar_t* name) {
    wchar_t value[512] = {};
    DWORD size = sizeof value;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, kUninstallKey, name, RRF_RT_REG_SZ, nullptr, value, &size) != ERROR_SUCCESS)
        return {};
    return WideToUtf8(value);
}

class WindowsSetupTest : public ::testing::Test {
protected:
    void SetUp() override {
        VARDOK_REQUIRE_DB();
        // Built beside vardok.exe: this version's and a higher one's (tests/CMakeLists.txt).
        versions_ = {VARDOK_TEST_VERSION, std::string(VARDOK_TEST_VERSION) + "+trial"};
        setup_ = std::string(VARDOK_BINARY_DIR) + "/vardok-" + versions_[0] + "-setup.exe";
        upgrade_ = std::string(VARDOK_BINARY_DIR) + "/vardok-" + versions_[1] + "-setup.exe";
        if (!fs::exists(setup_) || !fs::exists(upgrade_)) GTEST_SKIP() << "no setup was built (makensis missing)";
        wchar_t programFiles[MAX_PATH] = {};
        ASSERT_NE(GetEnvironmentVariableW(L"ProgramW6432", programFiles, MAX_PATH), 0u);
        dir_ = fs::path(programFiles) / "Vardok";
        work_ = fs::temp_directory_path() / ("vardok-setup-" + std::to_string(GetCurrentProcessId()));
        fs::create_directories(work_);
        Clean();
    }
    void TearDown() override {
        if (!dir_.empty()) Clean();
        std::error_code ignored;
        if (!work_.empty()) fs::remove_all(work_, ignored);
    }

    // Whatever an earlier try left: the service and the folder gone.
    void Clean() {
        if (fs::exists(dir_ / "uninstall.exe")) {
            std::string output;
            Run((dir_ / "uninstall.exe").string(), {"/S", "/PURGE"}, output);
            test::WaitUntil([&] { return !fs::exists(dir_ / "uninstall.exe"); }, 60s);
        }
        if (const SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS)) {
            if (const SC_HANDLE service = OpenServiceW(manager, kService, SERVICE_ALL_ACCESS)) {
                SERVICE_STATUS status{};
                ControlService(service, SERVICE_CONTROL_STOP, &status);
                test::WaitUntil([] { return ServiceState() == SERVICE_STOPPED; }, 30s);
                DeleteService(service);
                CloseServiceHandle(service);
            }
            CloseServiceHandle(manager);
        }
        test::WaitUntil([] { return ServiceState() == 0; }, 30s);
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    // A setup stops and starts the service under wine: minutes are its limit, not seconds.
    int Run(const std::string& exe, const std::vector<std::string>& args, std::string& output) {
        test::ChildProcess child;
        child.Start(exe, args, {}, (work_ / "out.txt").string());
        const int code = child.Wait(std::chrono::minutes(3));
        output = test::ReadWholeFile((work_ / "out.txt").string());
        return code;
    }

    // The uninstaller hands over to a copy of itself and returns at once: done is when it has
    // removed itself.
    bool Uninstall(const std::vector<std::string>& args) {
        std::string output;
        if (Run((dir_ / "uninstall.exe").string(), args, output) != 0) return false;
        return test::WaitUntil(
            [&] { return !fs::exists(dir_ / "uninstall.exe") && UninstallValue(L"DisplayName").empty(); }, 120s);
    }

    int HealthStatus(int port) {
        test::HttpClient client("127.0.0.1", static_cast<unsigned short>(port));
        if (!client.Connected()) return 0;
        return client.Request("GET", "/api/v1/health").status;
    }

    std::string LogText() const { return test::FolderText(dir_ / "log"); }

    std::string setup_, upgrade_;
    std::vector<std::string> versions_;
    fs::path dir_, work_;
};

TEST_F(WindowsSetupTest, InstallConfigureUpgradeUninstall) {
    std::string output;

    // A silent installation: the program, a sample vardok.ini, the service registered; without a
    // password in the settings the service is not started.
    ASSERT_EQ(Run(setup_, {"/S"}, output), 0) << output;
    for (const char* file : {"vardok.exe", "vardok.ini", "vardok.ini.sample", "openapi.yaml", "uninstall.exe"})
        EXPECT_TRUE(fs::exists(dir_ / file)) << file;
    EXPECT_EQ(UninstallValue(L"DisplayVersion"), versions_[0]);
    EXPECT_EQ(UninstallValue(L"InstallLocation"), dir_.string());
    EXPECT_EQ(ServiceState(), static_cast<DWORD>(SERVICE_STOPPED));
    {
        const std::string sample = test::FileText(dir_ / "vardok.ini");
        EXPECT_NE(sample.find("\r\n[db]\r\n"), std::string::npos) << sample;  // Notepad's line ends
        EXPECT_EQ(sample, test::FileText(dir_ / "vardok.ini.sample"));
    }
    ASSERT_EQ(Run((dir_ / "vardok.exe").string(), {"--version"}, output), 0) << output;
    EXPECT_EQ(output.substr(0, output.find('\r')), "Vardok " + versions_[0]);
    EXPECT_NE(output.find("\r\nplatform: windows-x86_64\r\n"), std::string::npos) << output;

    // The administrator sets the database and starts the service.
    const ServiceSettings db = test::DbSettings();
    const int port = test::FreePort();
    const std::string settings = "; edited by hand\r\n[db]\r\nhost=" + db.dbhost + "\r\nport=" + db.dbport +
                                 "\r\ndatabase=" + db.dbname + "\r\nuser=" + db.dbuser +
                                 "\r\npassword=" + db.dbpassword +
                                 "\r\n[server]\r\nbind=127.0.0.1\r\npool=1\r\nport=" + std::to_string(port) + "\r\n";
    std::ofstream(dir_ / "vardok.ini", std::ios::binary) << settings;
    std::ofstream(dir_ / "DBConnect.db", std::ios::binary) << "profiles";
    ASSERT_TRUE(StartService()) << GetLastError();
    ASSERT_TRUE(test::WaitUntil([] { return ServiceState() == SERVICE_RUNNING; }, 60s)) << LogText();
    EXPECT_EQ(HealthStatus(port), 200);

    // An upgrade over the running service: stopped, replaced, started again; the settings stay.
    ASSERT_EQ(Run(upgrade_, {"/S"}, output), 0) << output;
    EXPECT_EQ(UninstallValue(L"DisplayVersion"), versions_[1]);
    EXPECT_EQ(test::FileText(dir_ / "vardok.ini"), settings);
    ASSERT_TRUE(test::WaitUntil([] { return ServiceState() == SERVICE_RUNNING; }, 60s)) << LogText();
    EXPECT_EQ(HealthStatus(port), 200);
    {
        // one stop between two starts
        const std::string log = LogText();
        const auto first = log.find("  INFO   служба запускается, версия ");
        const auto stopped = log.find("  INFO   служба остановлена\r\n", first);
        const auto second = log.find("  INFO   служба запускается, версия ", stopped);
        EXPECT_NE(second, std::string::npos) << log;
    }

    // A stopped service stays stopped through an upgrade (the same setup once more).
    ASSERT_TRUE(StopService()) << GetLastError();
    ASSERT_TRUE(test::WaitUntil([] { return ServiceState() == SERVICE_STOPPED; }, 60s)) << LogText();
    ASSERT_EQ(Run(upgrade_, {"/S"}, output), 0) << output;
    EXPECT_EQ(ServiceState(), static_cast<DWORD>(SERVICE_STOPPED));

    // A silent uninstallation: the service and the program go, the settings, log and profiles stay.
    ASSERT_TRUE(Uninstall({"/S"})) << "the uninstaller did not finish";
    EXPECT_TRUE(test::WaitUntil([] { return ServiceState() == 0; }, 30s));
    EXPECT_FALSE(fs::exists(dir_ / "vardok.exe"));
    EXPECT_FALSE(fs::exists(dir_ / "vardok.ini.sample"));
    EXPECT_EQ(test::FileText(dir_ / "vardok.ini"), settings);
    EXPECT_EQ(test::FileText(dir_ / "DBConnect.db"), "profiles");
    EXPECT_FALSE(LogText().empty());

    // Installed again, the kept settings start the service at once; /PURGE then takes everything.
    ASSERT_EQ(Run(setup_, {"/S"}, output), 0) << output;
    EXPECT_EQ(test::FileText(dir_ / "vardok.ini"), settings);
    EXPECT_EQ(ServiceState(), static_cast<DWORD>(SERVICE_RUNNING));
    EXPECT_EQ(HealthStatus(port), 200);
    ASSERT_TRUE(Uninstall({"/S", "/PURGE"})) << "the uninstaller did not finish";
    EXPECT_TRUE(test::WaitUntil([] { return ServiceState() == 0; }, 30s));
    EXPECT_TRUE(test::WaitUntil([&] { return !fs::exists(dir_); }, 30s)) << "left: " << dir_;
}

}  // namespace
}  // namespace vardok
