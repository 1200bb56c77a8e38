/*
 * Runs a program through CreateProcessW, building by hand the single command line and the
 * environment block that Windows expects. Start keeps the process handle, which Wait or the
 * destructor closes; a null handle means no child. Text arrives as UTF-8 and is widened before it
 * reaches the system.
 */
#include "support/child_process.h"

#include <windows.h>

#include <algorithm>
#include <cwchar>
#include <cwctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "support/wide_text.h"

namespace vardok::test {

namespace {

// One argument as the C runtime's command-line parser reads it back.
std::wstring QuoteArgument(const std::wstring& arg) {
    // An empty argument needs quotes too, or it would vanish from the command line.
    if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are special only in front of a quote, so they are counted until the next
        // character is known. One backslash before a quote becomes 1 * 2 + 1 = 3 and then the
        // quote; before a letter it stays one.
        out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    // The closing quote follows, so trailing backslashes are doubled to keep them from escaping
    // it.
    out.append(backslashes * 2, L'\\');
    return out + L"\"";
}

// Windows ignores letter case in the names of environment variables.
bool StartsWithNoCase(std::wstring_view text, std::wstring_view prefix) {
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(),
                      [](wchar_t a, wchar_t b) { return std::towupper(a) == std::towupper(b); });
}

HANDLE OpenInheritable(const std::wstring& path, DWORD access, DWORD disposition) {
    // TRUE makes the handle inheritable, without which the child could not use it. The share flags
    // let others read, write or delete the file while it is open.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                       disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

ChildProcess::~ChildProcess() {
    if (process_) {
        TerminateProcess(process_, 1);
        WaitForSingleObject(process_, 5000);
        CloseHandle(process_);
    }
}

void ChildProcess::Start(const std::string& exe, const std::vector<std::string>& args,
                         const std::vector<std::string>& extra, const std::string& outputPath) {
    // The environment block: ours without VARDOK_ variables or NOTIFY_SOCKET, plus extra.
    std::wstring env;
    if (wchar_t* block = GetEnvironmentStringsW()) {
        // The block is a row of zero-terminated strings closed by an empty one, so each step skips
        // the text and its terminator.
        for (const wchar_t* e = block; *e != L'\0'; e += std::wcslen(e) + 1) {
            const std::wstring_view var(e);
            if (StartsWithNoCase(var, L"VARDOK_") || StartsWithNoCase(var, L"NOTIFY_SOCKET=")) continue;
            env.append(var);
            env += L'\0';
        }
        FreeEnvironmentStringsW(block);
    }
    for (const auto& e : extra) {
        env += Utf8ToWide(e);
        env += L'\0';
    }
    // The extra zero closes the block: A=1 and B=2 are stored as A=1, zero, B=2, zero, zero.
    env += L'\0';

    std::wstring commandLine = QuoteArgument(Utf8ToWide(exe));
    for (const auto& a : args) commandLine += L" " + QuoteArgument(Utf8ToWide(a));

    const HANDLE output = OpenInheritable(Utf8ToWide(outputPath), GENERIC_WRITE, CREATE_ALWAYS);
    if (output == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot create " + outputPath);
    // Reading from the NUL device gives end of file at once, so a child that reads its input does
    // not hang.
    const HANDLE input = OpenInheritable(L"NUL", GENERIC_READ, OPEN_EXISTING);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input;
    startup.hStdOutput = output;
    startup.hStdError = output;
    PROCESS_INFORMATION info{};
    const std::wstring program = Utf8ToWide(exe);
    // The command line is passed as a writable buffer because CreateProcessW may modify it. TRUE
    // hands over the inheritable handles, and the flag says that the environment is wide text.
    const BOOL started = CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                        CREATE_UNICODE_ENVIRONMENT, env.data(), nullptr, &startup, &info);
    // Read before the handles are closed, since those calls may change the last error.
    const DWORD error = GetLastError();
    // The child has its own copies by now; keeping ours would hold the output file open.
    CloseHandle(output);
    if (input != INVALID_HANDLE_VALUE) CloseHandle(input);
    if (!started) throw std::runtime_error("CreateProcess failed for " + exe + ": error " + std::to_string(error));
    CloseHandle(info.hThread);
    process_ = info.hProcess;
    pid_ = static_cast<pid_t>(info.dwProcessId);
}

int ChildProcess::Wait(std::chrono::milliseconds limit) {
    if (!process_) return -1;
    int code = -1;
    if (WaitForSingleObject(process_, static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0) {
        DWORD exitCode = 0;
        if (GetExitCodeProcess(process_, &exitCode)) code = static_cast<int>(exitCode);
    } else {
        // Termination is asynchronous, so wait up to five seconds for it to finish. The code stays
        // -1.
        TerminateProcess(process_, 1);
        WaitForSingleObject(process_, 5000);
    }
    CloseHandle(process_);
    // Keeps the destructor from ending or closing the same handle again.
    process_ = nullptr;
    pid_ = 0;
    return code;
}

int RunChild(const std::string& exe, const std::vector<std::string>& args, const std::vector<std::string>& extra,
             const std::string& outputPath, std::string& output) {
    ChildProcess child;
    child.Start(exe, args, extra, outputPath);
    const int code = child.Wait();
    output = ReadWholeFile(outputPath);
    return code;
}

std::string ReadWholeFile(const std::string& path) {
    // Going through a wide path keeps names outside the ANSI code page readable.
    std::ifstream in(std::filesystem::path(Utf8ToWide(path)), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace vardok::test
