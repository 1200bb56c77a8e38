// Windows' own messages reach the log as UTF-8 whatever the ANSI code page: Boost.System
// formats the ones behind a port that cannot be taken or a refused connection. ctest runs
// this once more under a Russian locale, where wine gives the messages in Russian and the
// ANSI code page is cp1251, as on the servers the service runs on.
#include <gtest/gtest.h>

#include <windows.h>

#include <boost/system/error_code.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/log.h"
#include "support/files.h"
#include "support/wide_text.h"

namespace vardok {
namespace {

// The system's text for the code, as Boost.System shortens it: without the line break and
// the final full stop.
std::string SystemText(DWORD code) {
    wchar_t* buffer = nullptr;
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
        MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring text = n && buffer ? std::wstring(buffer, n) : std::wstring();
    if (buffer) LocalFree(buffer);
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n')) text.pop_back();
    if (!text.empty() && text.back() == L'.') text.pop_back();
    return WideToUtf8(text);
}

TEST(SystemMessages, ReachTheLogAsUtf8) {
    const auto dir =
        std::filesystem::temp_directory_path() / ("vardok-messages-" + std::to_string(GetCurrentProcessId()));
    std::filesystem::remove_all(dir);
    SetConsoleLogging(false);
    LogOpen(PathToUtf8(dir));
    std::string expected;
    const DWORD codes[] = {ERROR_ACCESS_DENIED, ERROR_FILE_NOT_FOUND, ERROR_INVALID_PARAMETER, WSAECONNREFUSED};
    for (const DWORD code : codes) {
        const std::string text = SystemText(code);
        ASSERT_FALSE(text.empty()) << code;
        const std::string message =
            boost::system::error_code(static_cast<int>(code), boost::system::system_category()).message();
        EXPECT_EQ(message, text) << code;
        LogError("порт занять не удалось: " + message);
        expected += "  ОШИБКА  порт занять не удалось: " + text + "\r\n";
    }
    LogClose();
    SetConsoleLogging(true);

    std::string log;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        log += ss.str();
    }
    std::filesystem::remove_all(dir);
    // Without the time stamps, the file holds the system's words unchanged.
    std::string lines;
    for (std::size_t start = 0; start < log.size();) {
        const std::size_t end = log.find('\n', start);
        lines += log.substr(start + 19, end - start - 19 + 1);
        start = end + 1;
    }
    EXPECT_EQ(lines, expected);
}

}  // namespace
}  // namespace vardok
