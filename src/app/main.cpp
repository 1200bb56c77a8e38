#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>

#include <shellapi.h>  // after windows.h, which it needs

#include "support/wide_text.h"
#endif

#include "app/entry.h"

int main(int argc, char** argv) {
#ifdef _WIN32
    // argv holds the arguments in the ANSI code page; the wide command line holds them whole.
    std::vector<std::string> args;
    int count = 0;
    if (wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count)) {
        for (int i = 0; i < count; ++i) args.push_back(vardok::WideToUtf8(wide[i]));
        LocalFree(wide);
    } else {
        args.assign(argv, argv + argc);
    }
#else
    std::vector<std::string> args(argv, argv + argc);
#endif
    return vardok::RunEntry(std::move(args));
}
