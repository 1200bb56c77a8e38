#include "support/log_capture.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "config/log.h"

namespace vardok::test {

LogCapture::LogCapture() {
    // A folder of its own that no earlier or parallel test process holds: create_directory
    // is false when the name is taken, and then the next one is tried.
    static std::atomic<unsigned> counter{0};
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    for (int attempt = 0;; ++attempt) {
        dir_ = std::filesystem::temp_directory_path() /
               ("vardok-logcap-" + std::to_string(stamp) + "-" + std::to_string(counter++));
        if (std::filesystem::create_directory(dir_)) break;
        if (attempt == 100) throw std::runtime_error("no fresh log folder under " + dir_.parent_path().string());
    }
    SetConsoleLogging(false);
    LogOpen(dir_.string());
}

LogCapture::~LogCapture() {
    LogClose();
    SetConsoleLogging(true);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

std::string LogCapture::Text() const {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) files.push_back(entry.path());
    std::sort(files.begin(), files.end());  // a test running over midnight spans two files
    std::string text;
    for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        text += ss.str();
    }
    return text;
}

}  // namespace vardok::test
