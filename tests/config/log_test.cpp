#include "config/log.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace vardok {
namespace {

std::string TodayFile(const std::string& dir) {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char name[64];
    std::strftime(name, sizeof name, "vardok-%Y-%m-%d.log", &tm);
    return dir + "/" + name;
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
    LogError("база недоступна: x");
    LogRequest("POST", "/api/v1/incoming/17/scan", 200, 38, 5, "с 192.168.1.20");
    LogRequest("GET", "/api/v1/health", 200, 0, 0, "");
    const std::string text = ReadAll(TodayFile(dir));
    const std::string stamp = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})";
    const std::regex expected(stamp + "  INFO   готов принимать запросы\r\n" + stamp +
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

TEST_F(LogTest, UncreatableDirectoryThrowsAndLeavesLoggingOff) {
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "file") << "x";
    EXPECT_THROW(LogOpen((dir_ / "file" / "sub").string()), std::system_error);
    LogInfo("goes nowhere");
    EXPECT_FALSE(std::filesystem::exists(dir_ / "file" / "sub"));
}

}  // namespace
}  // namespace vardok
