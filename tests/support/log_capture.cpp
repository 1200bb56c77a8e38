#include "support/log_capture.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "config/log.h"

namespace vardok::test {

LogCapture::LogCapture() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vardok-logcap-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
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
