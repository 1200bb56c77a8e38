#pragma once
// The file and process calls that differ between Linux and Windows. Paths are UTF-8 texts
// everywhere in the service; on Windows they reach the system as UTF-16, so folder names in
// any script work. One implementation file per platform (files_posix.cpp, files_windows.cpp).

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>

namespace vardok {

/// A UTF-8 text as a file system path, and back.
std::filesystem::path PathFromUtf8(std::string_view text);
std::string PathToUtf8(const std::filesystem::path& path);

/// The full path of the running executable; empty when the system cannot tell.
std::string RunningExecutablePath();

/// An environment variable's value as UTF-8, or nullptr when it is not set. The pointer stays
/// valid until the next call for the same name.
const char* EnvironmentValue(const char* name);

/// The local date and time at that moment.
std::tm LocalTimeAt(std::time_t moment);

/// Writes the bytes to standard output in one call where the system allows; errors are ignored.
void WriteStandardOutput(std::string_view bytes);

/// Appends the bytes to the file (created when missing) while other writers are locked out;
/// readers are not. False when the file cannot be opened or written.
bool AppendToFileLocked(const std::string& path, std::string_view bytes);

/// Appends to one file at a time like AppendToFileLocked, but keeps it open between calls
/// where the system allows (Linux), where each write lands whole between other writers'. A call
/// with another path switches files; a file moved away or deleted is noticed within the
/// recheck interval and the next write recreates it under its name. Not thread-safe.
class AppendOnlyFile {
public:
    explicit AppendOnlyFile(std::chrono::milliseconds recheck) : recheck_(recheck) {}
    ~AppendOnlyFile() { Close(); }
    AppendOnlyFile(const AppendOnlyFile&) = delete;
    AppendOnlyFile& operator=(const AppendOnlyFile&) = delete;

    bool Append(const std::string& path, std::string_view bytes);
    void Close();

private:
    std::chrono::milliseconds recheck_;
    std::string path_;
    std::intptr_t handle_ = -1;
    std::chrono::steady_clock::time_point checked_{};
};

/// Creates or truncates the file and writes the bytes; false with the system's reason.
bool WriteWholeFile(const std::string& path, std::string_view bytes, std::string& error);

/// fopen for reading in binary mode; nullptr when the file cannot be opened.
std::FILE* OpenFileForReading(const std::string& path);

/// Flushes a file's contents to disk.
bool SyncFile(const std::string& path);
/// Flushes a directory's entries to disk where the system needs that (not on Windows).
void SyncDirectory(const std::string& path);

/// Renames from to to, replacing an existing to in one step.
bool ReplaceFile(const std::string& from, const std::string& to);

}  // namespace vardok
