#include "config/log.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <process.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "support/files.h"

namespace vardok {
namespace {

std::string TodayFile(const std::string& dir) {
    const std::tm tm = LocalTimeAt(std::time(nullptr));
    char name[64];
    std::strftime(name, sizeof name, "vardok-%Y-%m-%d.log", &tm);
    return dir + "/" + name;
}

// What the action writes to standard output (the pipe holds it: a few short lines).
std::string CaptureStandardOutput(const std::function<void()>& action) {
#ifdef _WIN32
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, nullptr, 0)) return "<no pipe>";
    const HANDLE saved = GetStdHandle(STD_OUTPUT_HANDLE);
    SetStdHandle(STD_OUTPUT_HANDLE, writeEnd);
    action();
    SetStdHandle(STD_OUTPUT_HANDLE, saved);
    CloseHandle(writeEnd);
    std::string text;
    char buffer[4096];
    DWORD n = 0;
    while (ReadFile(readEnd, buffer, sizeof buffer, &n, nullptr) && n > 0) text.append(buffer, n);
    CloseHandle(readEnd);
    return text;
#else
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0) return "<no pipe>";
    const int saved = ::dup(STDOUT_FILENO);
    ::dup2(pipeEnds[1], STDOUT_FILENO);
    action();
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    ::close(pipeEnds[1]);
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(pipeEnds[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    ::close(pipeEnds[0]);
    return text;
#endif
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() / ("vardok-log-" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir_);
        SetConsoleLogging(false);
    }
    void TearDown() override {
        LogClose();
        SetConsoleLogging(true);
        std::filesystem::remove_all(dir_);
    }
    std::filesystem::path dir_;
};

TEST_F(LogTest, LinesBeforeOpenReachNoFile) {
    LogInfo("до открытия");
    EXPECT_FALSE(std::filesystem::exists(dir_));
}

TEST_F(LogTest, LineLayoutAndRequestText) {
    const std::string dir = (dir_ / "nested" / "deeper").string();
    LogOpen(dir);
    LogInfo("готов принимать запросы");
    LogWarning("POST /api/v1/incoming: invalid input syntax");
    LogError("база недоступна: x");
    LogRequest("POST", "/api/v1/incoming/17/scan", 200, 38, 5, "с 192.168.1.20");
    LogRequest("GET", "/api/v1/health", 200, 0, 0, "");
    const std::string text = ReadAll(TodayFile(dir));
    const std::string stamp = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})";
    const std::regex expected(stamp + "  INFO   готов принимать запросы\r\n" + stamp +
                              "  WARN   POST /api/v1/incoming: invalid input syntax\r\n" + stamp +
                              "  ОШИБКА  база недоступна: x\r\n" + stamp +
                              "  ЗАПРОС  POST /api/v1/incoming/17/scan -> 200 за 38 мс, пользователь 5, "
                              "с 192.168.1.20\r\n" +
                              stamp + "  ЗАПРОС  GET /api/v1/health -> 200 за 0 мс\r\n");
    EXPECT_TRUE(std::regex_match(text, expected)) << text;
}

TEST_F(LogTest, ConcurrentLinesStayWhole) {
    LogOpen(dir_.string());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) LogInfo("thread " + std::to_string(t) + " line " + std::to_string(i));
        });
    for (auto& th : threads) th.join();
    std::istringstream in(ReadAll(TodayFile(dir_.string())));
    std::string line;
    int count = 0;
    const std::regex shape(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}  INFO   thread \d line \d+\r)");
    while (std::getline(in, line)) {
        EXPECT_TRUE(std::regex_match(line, shape)) << line;
        ++count;
    }
    EXPECT_EQ(count, 800);
}

// Every line written stays one line of UTF-8: control characters and bytes that are not
// UTF-8 are escaped, in the file and on the console alike; UTF-8 text passes unchanged.
TEST_F(LogTest, ControlCharactersAreEscaped) {
    struct Case {
        std::string text;
        std::string written;
    };
    // clang-format off
    const Case cases[] = {
        {"путь /a\r\nподделка", "путь /a\\r\\nподделка"},
        {"tab\there", "tab\\there"},
        {std::string("nul\0" "bell\x07" "esc\x1b" " del\x7f" " end", 22), "nul\\x00bell\\x07esc\\x1B del\\x7F end"},
        {"обычный текст ~ \\n as typed", "обычный текст ~ \\n as typed"},
        // "Порт" in the Windows Cyrillic code page, a cut-off sequence, an overlong '/'
        {"code page \xCF\xEE\xF0\xF2, Я\xD0, \xC0\xAF", "code page \\xCF\\xEE\\xF0\\xF2, Я\\xD0, \\xC0\\xAF"},
    };
    // clang-format on
    LogOpen(dir_.string());
    for (const auto& c : cases) LogError(c.text);
    LogRequest("GET", "/x\n1", 404, 1, 0, "с 1.2.3.4\r");
    std::string expected;
    for (const auto& c : cases) expected += "  ОШИБКА  " + c.written + "\r\n";
    expected += "  ЗАПРОС  GET /x\\n1 -> 404 за 1 мс, с 1.2.3.4\\r\r\n";
    const std::regex stamp(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})");
    EXPECT_EQ(std::regex_replace(ReadAll(TodayFile(dir_.string())), stamp, ""), expected);

    // The console gets the same line.
    const std::string console = CaptureStandardOutput([] {
        SetConsoleLogging(true);
        LogInfo("a\r\nb");
        SetConsoleLogging(false);
    });
    EXPECT_EQ(std::regex_replace(console, stamp, ""), "  INFO   a\\r\\nb\r\n");

    // A console text keeps its line breaks; what is not UTF-8 is escaped there too.
    const std::string report = CaptureStandardOutput([] {
        SetConsoleLogging(true);
        ConsoleLine("Отчёт\r\n\r\n\xCF\xEE\tконец");
        SetConsoleLogging(false);
    });
    EXPECT_EQ(report, "Отчёт\r\n\r\n\\xCF\\xEE\tконец\r\n");
}

// Log text with the time stamps taken out.
std::string WithoutStamps(const std::string& text) {
    return std::regex_replace(text, std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})"), "");
}

// A log folder deleted while running (to free disk space, say) comes back with the next lines,
// the first of them saying so. An open file is looked at again within a second, so lines are
// written until one reaches the file.
TEST_F(LogTest, DeletedFolderIsMadeAgain) {
    const std::string dir = (dir_ / "nested" / "log").string();
    LogOpen(dir);
    LogInfo("до удаления");
    ASSERT_TRUE(std::filesystem::exists(TodayFile(dir)));
    std::filesystem::remove_all(dir_ / "nested");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int written = 0;
    while (!std::filesystem::exists(TodayFile(dir)) && std::chrono::steady_clock::now() < until) {
        LogInfo("после удаления " + std::to_string(++written));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(WithoutStamps(ReadAll(TodayFile(dir))),
              "  WARN   папки журнала " + dir +
                  " не было, она создана заново; строки, написанные без неё, есть только на консоли\r\n"
                  "  INFO   после удаления " +
                  std::to_string(written) + "\r\n");
    LogInfo("дальше как обычно");
    EXPECT_NE(ReadAll(TodayFile(dir)).find("  INFO   дальше как обычно\r\n"), std::string::npos);
}

// A folder that cannot be made again: the console hears of it once per folder and day, and
// the file resumes as soon as the folder can be made.
TEST_F(LogTest, UnwritableFolderIsReportedOnceAndResumes) {
    const std::string dir = (dir_ / "blocked" / "log").string();
    LogOpen(dir);
    LogInfo("до удаления");
    std::filesystem::remove_all(dir_ / "blocked");
    std::ofstream(dir_ / "blocked") << "a file where the folder was";
    const std::string console = WithoutStamps(CaptureStandardOutput([] {
        SetConsoleLogging(true);
        // Lines for longer than a second: an open file is looked at again by then.
        for (int i = 0; i < 4; ++i) {
            LogInfo("строка " + std::to_string(i));
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
        }
        SetConsoleLogging(false);
    }));
    const std::string notice = "  ОШИБКА  журнал не пишется в файл " + dir;
    const auto first = console.find(notice);
    EXPECT_NE(first, std::string::npos) << console;
    EXPECT_EQ(first, console.rfind(notice)) << console;
    EXPECT_NE(console.find("): до конца дня его строки есть только на консоли\r\n", first), std::string::npos)
        << console;
    EXPECT_NE(console.find("  INFO   строка 3\r\n"), std::string::npos) << console;

    std::filesystem::remove(dir_ / "blocked");
    LogInfo("папку снова можно сделать");
    EXPECT_NE(ReadAll(TodayFile(dir)).find("  INFO   папку снова можно сделать\r\n"), std::string::npos);
}

TEST_F(LogTest, UncreatableDirectoryThrowsAndLeavesLoggingOff) {
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "file") << "x";
    EXPECT_THROW(LogOpen((dir_ / "file" / "sub").string()), std::system_error);
    LogInfo("goes nowhere");
    EXPECT_FALSE(std::filesystem::exists(dir_ / "file" / "sub"));
}

}  // namespace
}  // namespace vardok
