#pragma once
// UTF-8 <-> UTF-16 for the Windows API calls (the W functions). Windows only.

#ifdef _WIN32
#include <string>
#include <string_view>

namespace vardok {

/// Malformed UTF-8 becomes U+FFFD.
std::wstring Utf8ToWide(std::string_view text);
/// Unpaired surrogates become U+FFFD.
std::string WideToUtf8(std::wstring_view text);
/// Windows' own text for a system error code, in UTF-8 whatever the code page; "error N" when
/// it has none.
std::string SystemErrorText(unsigned long code);

}  // namespace vardok
#endif
