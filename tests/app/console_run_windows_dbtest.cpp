// The console run as Windows administrators meet it: vardok.exe in a folder with a Cyrillic
// name and a blank, its settings file as Notepad saves it, and the console events delivered
// the way Windows delivers them. For Ctrl+C and Ctrl+Break the system runs the control
// handler on a thread of its own; for closing the window, log-off and shutdown it also ends
// the process as soon as the handler returns. Plain wine never ends it, so the test does
// what the system does: a thread started in the running copy at the system's own routine
// (CtrlRoutine) with the event, and TerminateProcess the moment that thread returns.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/files.h"
#include "support/sockets.h"
#include "support/test_env.h"
#include "support/text.h"

namespace vardok {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr DWORD kControlCExit = 0xC000013A;  // STATUS_CONTROL_C_EXIT, what Windows ends it with

bool WaitUntil(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// The system's routine that runs a process's console control handlers for one event.
LPTHREAD_START_ROUTINE CtrlRoutine() {
    for (const wchar_t* module : {L"kernelbase.dll", L"kernel32.dll"}) {
        if (const HMODULE handle = GetModuleHandleW(module))
            if (const FARPROC routine = GetProcAddress(handle, "CtrlRoutine"))
                return reinterpret_cast<LPTHREAD_START_ROUTINE>(reinterpret_cast<void (*)()>(routine));
    }
    return nullptr;
}

// Settings file lines that reach the test database.
std::string DbIni(const ServiceSettings& db) {
    return "[db]\r\nhost=" + db.dbhost + "\r\nport=" + db.dbport + "\r\ndatabase=" + db.dbname +
           "\r\nuser=" + db.dbuser + "\r\npassword=" + db.dbpassword + "\r\n";
}

class WindowsConsoleRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / PathFromUtf8("Склад Сервис " + std::to_string(GetCurrentProcessId()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        const fs::path built = PathFromUtf8(test::ExecutablePathForTests());
        ASSERT_TRUE(fs::exists(built)) << built << " is not built";
        fs::copy_file(built, dir_ / "vardok.exe");
    }
    void TearDown() override {
        child_.Wait(0ms);
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    // As Notepad's "Unicode" saves it.
    void WriteIni(const std::string& text) { WriteIniBytes("\xFF\xFE" + Utf16LeBytes(text)); }
    void WriteIniBytes(const std::string& bytes) { std::ofstream(dir_ / "vardok.ini", std::ios::binary) << bytes; }

    void Start(const std::vector<std::string>& args = {}) {
        child_.Start(PathToUtf8(dir_ / "vardok.exe"), args, {}, PathToUtf8(dir_ / "out.txt"));
    }
    int Run(const std::vector<std::string>& args = {}) {
        Start(args);
        return child_.Wait(60s);
    }
    std::string Output() const { return test::ReadWholeFile(PathToUtf8(dir_ / "out.txt")); }

    std::string LogText(const std::string& logDir) const { return test::FolderText(dir_ / PathFromUtf8(logDir)); }

    fs::path dir_;
    test::ChildProcess child_;
};

// Each event stops the run and the log ends with "остановлен", also when the process is ended
// the moment the handler returns. The settings file is UTF-16 with a Cyrillic log folder.
TEST_F(WindowsConsoleRunTest, ConsoleEventsAsWindowsDeliversThemEndTheRunCleanly) {
    VARDOK_REQUIRE_DB();
    const LPTHREAD_START_ROUTINE routine = CtrlRoutine();
    ASSERT_NE(routine, nullptr) << "no CtrlRoutine in this system";
    const ServiceSettings db = test::DbSettings();
    struct Case {
        const char* name;
        DWORD event;
        bool endedBySystem;
    };
    // clang-format off
    const Case cases[] = {
        {"close the window", CTRL_CLOSE_EVENT, true},
        {"log-off", CTRL_LOGOFF_EVENT, true},
        {"shutdown", CTRL_SHUTDOWN_EVENT, true},
        {"Ctrl+Break", CTRL_BREAK_EVENT, false},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string logDir = std::string("Журнал работы ") + c.name;
        WriteIni(DbIni(db) + "[server]\r\nbind=127.0.0.1\r\npool=2\r\nport=" + std::to_string(test::FreePort()) +
                 "\r\nlogdir=" + logDir + "\r\n");
        Start();
        ASSERT_TRUE(WaitUntil(
            [&] { return LogText(logDir).find("  INFO   готов принимать запросы\r\n") != std::string::npos; }, 60s))
            << Output();

        const HANDLE process = child_.Handle();
        const HANDLE thread = CreateRemoteThread(process, nullptr, 0, routine,
                                                 reinterpret_cast<void*>(static_cast<ULONG_PTR>(c.event)), 0, nullptr);
        ASSERT_NE(thread, nullptr) << GetLastError();
        EXPECT_EQ(WaitForSingleObject(thread, 60000), WAIT_OBJECT_0);
        CloseHandle(thread);
        if (c.endedBySystem) TerminateProcess(process, kControlCExit);
        const int code = child_.Wait(60s);
        if (!c.endedBySystem) {
            EXPECT_EQ(code, 0) << Output();
        }

        const std::string log = LogText(logDir);
        // Every event is tried even when one fails.
        const auto stopping = log.find("  INFO   остановка по сигналу консоли\r\n");
        const auto stopped = log.find("  INFO   остановлен\r\n");
        EXPECT_NE(stopping, std::string::npos) << log;
        EXPECT_NE(stopped, std::string::npos) << log;
        if (stopping != std::string::npos && stopped != std::string::npos) {
            EXPECT_LT(stopping, stopped);
        }
    }
}

// The settings file is read by its byte-order mark; text in the ANSI code page is refused
// at start with the bad-settings code, naming the file.
TEST_F(WindowsConsoleRunTest, SettingsFileEncodings) {
    // UTF-8 with a mark, an unusable log folder: the run gets as far as opening the log
    const std::string blocked = "Файл вместо папки";
    std::ofstream(dir_ / PathFromUtf8(blocked)) << "x";
    WriteIniBytes("\xEF\xBB\xBF[db]\r\npassword=пароль\r\n[server]\r\nlogdir=" + blocked + "\\журнал\r\n");
    EXPECT_EQ(Run(), 1);
    EXPECT_TRUE(Output().starts_with("Сбой: ")) << Output();
    EXPECT_NE(Output().find(blocked + "\\журнал"), std::string::npos) << Output();

    // "Журнал" in cp1251
    WriteIniBytes("[db]\r\npassword=pw\r\n[server]\r\nlogdir=\xC6\xF3\xF0\xED\xE0\xEB\r\n");
    EXPECT_EQ(Run(), 2);
    const std::string output = Output();
    EXPECT_TRUE(output.starts_with("Не удалось прочитать настройки: the settings file ")) << output;
    EXPECT_TRUE(output.ends_with("Склад Сервис " + std::to_string(GetCurrentProcessId()) +
                                 "\\vardok.ini is not UTF-8 text (line 4): save it as UTF-8, or as Unicode "
                                 "(UTF-16) with a byte-order mark\r\n"))
        << output;
    EXPECT_FALSE(fs::exists(dir_ / "log"));
}

}  // namespace
}  // namespace vardok
