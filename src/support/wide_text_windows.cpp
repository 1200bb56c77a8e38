/*
 * Converts text between UTF-8 and UTF-16 in two passes, one to measure and one to fill, and words
 * system error codes through the same conversion.
 */
#include "support/wide_text.h"

#include <windows.h>

namespace vardok {

std::wstring Utf8ToWide(std::string_view text) {
    // The API fails on a zero length, so empty text is answered here.
    if (text.empty()) return {};
    const int size = static_cast<int>(text.size());
    // With the length given, no terminator is counted: the two bytes of "é" give n = 1.
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), size, out.data(), n);
    return out;
}

std::string WideToUtf8(std::wstring_view text) {
    if (text.empty()) return {};
    const int size = static_cast<int>(text.size());
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), size, out.data(), n, nullptr, nullptr);
    return out;
}

std::string SystemErrorText(unsigned long code) {
    wchar_t* buffer = nullptr;
    // The system allocates the message and stores its address in buffer, hence the cast; it is
    // copied before LocalFree releases it.
    const DWORD n =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring text = n && buffer ? std::wstring(buffer, n) : std::wstring();
    if (buffer) LocalFree(buffer);
    while (!text.empty() && (text.back() <= L' ' || text.back() == L'.')) text.pop_back();
    // A failed lookup and a message of only blanks and dots both end here.
    if (text.empty()) return "error " + std::to_string(code);
    return WideToUtf8(text);
}

}  // namespace vardok
