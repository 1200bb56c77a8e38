#include "support/files.h"

#include <windows.h>
// windows.h maps ReplaceFile to ReplaceFileW; ours is vardok::ReplaceFile.
#undef ReplaceFile
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "support/wide_text.h"

namespace vardok {

namespace {

bool WriteAll(HANDLE handle, std::string_view bytes) {
    while (!bytes.empty()) {
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        if (!WriteFile(handle, bytes.data(), chunk, &written, nullptr) || written == 0) return false;
        bytes.remove_prefix(written);
    }
    return true;
}

}  // namespace

std::filesystem::path PathFromUtf8(std::string_view text) { return std::filesystem::path(Utf8ToWide(text)); }

std::string PathToUtf8(const std::filesystem::path& path) { return WideToUtf8(path.wstring()); }

std::string RunningExecutablePath() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return {};
        if (n < buffer.size()) {
            buffer.resize(n);
            return WideToUtf8(buffer);
        }
        buffer.resize(buffer.size() * 2);
    }
}

const char* EnvironmentValue(const char* name) {
    static std::mutex mutex;
    static std::map<std::string, std::string> values;
    const wchar_t* value = _wgetenv(Utf8ToWide(name).c_str());
    if (!value) return nullptr;
    std::lock_guard<std::mutex> guard(mutex);
    std::string& slot = values[name];
    slot = WideToUtf8(value);
    return slot.c_str();
}

std::tm LocalTimeAt(std::time_t moment) {
    std::tm tm{};
    localtime_s(&tm, &moment);
    return tm;
}

void WriteStandardOutput(std::string_view bytes) {
    // The console shows the UTF-8 bytes as text only with its output code page switched.
    static std::once_flag prepared;
    std::call_once(prepared, [] { SetConsoleOutputCP(CP_UTF8); });
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (out == nullptr || out == INVALID_HANDLE_VALUE) return;
    WriteAll(out, bytes);
}

bool AppendToFileLocked(const std::string& path, std::string_view bytes) {
    // Other writers are denied while the file is open; readers are not. A writer that finds
    // it busy tries again for a moment rather than lose the line.
    HANDLE file = INVALID_HANDLE_VALUE;
    for (int attempt = 0; attempt < 50; ++attempt) {
        file = CreateFileW(Utf8ToWide(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE || GetLastError() != ERROR_SHARING_VIOLATION) break;
        Sleep(10);
    }
    if (file == INVALID_HANDLE_VALUE) return false;
    const bool ok = WriteAll(file, bytes);
    CloseHandle(file);
    return ok;
}

// The log's lock here is the share mode of an open file: kept open, it would shut other
// writers out for the whole day, so every line opens the file afresh.
bool AppendOnlyFile::Append(const std::string& path, std::string_view bytes) { return AppendToFileLocked(path, bytes); }

void AppendOnlyFile::Close() {}

bool WriteWholeFile(const std::string& path, std::string_view bytes, std::string& error) {
    const HANDLE file = CreateFileW(Utf8ToWide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = SystemErrorText(GetLastError());
        return false;
    }
    if (!WriteAll(file, bytes)) {
        error = SystemErrorText(GetLastError());
        CloseHandle(file);
        return false;
    }
    if (!CloseHandle(file)) {
        error = SystemErrorText(GetLastError());
        return false;
    }
    return true;
}

std::FILE* OpenFileForReading(const std::string& path) { return _wfopen(Utf8ToWide(path).c_str(), L"rb"); }

bool SyncFile(const std::string& path) {
    const HANDLE file = CreateFileW(Utf8ToWide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    const bool ok = FlushFileBuffers(file) != 0;
    CloseHandle(file);
    return ok;
}

void SyncDirectory(const std::string&) {}  // NTFS keeps a rename durable by itself

bool ReplaceFile(const std::string& from, const std::string& to) {
    return MoveFileExW(Utf8ToWide(from).c_str(), Utf8ToWide(to).c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

}  // namespace vardok
