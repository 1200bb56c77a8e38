/*
 * Implements the file and process calls on POSIX descriptors. WriteAll carries the output of the
 * writing functions and SyncPath that of the two flushing ones. AppendOnlyFile holds one
 * descriptor between calls, together with the path it was opened under and the time it was last
 * checked. WriteWholeFile does not flush, so replacing a file durably takes WriteWholeFile,
 * SyncFile, ReplaceFile and then SyncDirectory on the folder.
 */
#include "support/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace vardok {

namespace {

bool WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            // A signal that arrived before anything was written is no failure; the same bytes are
            // tried again.
            if (errno == EINTR) continue;
            return false;
        }
        // Without this, a write that makes no progress would loop forever.
        if (n == 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool SyncPath(const std::string& path, int flags) {
    // O_CLOEXEC keeps the descriptor from leaking into programs started by exec.
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

std::filesystem::path PathFromUtf8(std::string_view text) { return std::filesystem::path(text); }

std::string PathToUtf8(const std::filesystem::path& path) { return path.string(); }

std::string RunningExecutablePath() {
    std::error_code ec;
    // The error_code overload reports a missing or unreadable link through ec instead of throwing.
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : self.string();
}

const char* EnvironmentValue(const char* name) { return std::getenv(name); }

std::tm LocalTimeAt(std::time_t moment) {
    std::tm tm{};
    // localtime_r fills the caller's structure, so threads do not share a static buffer as with
    // localtime.
    localtime_r(&moment, &tm);
    return tm;
}

void WriteStandardOutput(std::string_view bytes) { WriteAll(STDOUT_FILENO, bytes); }

bool AppendToFileLocked(const std::string& path, std::string_view bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    ::flock(fd, LOCK_EX);  // other writers wait; readers are not locked out
    // The lock ends when the descriptor is closed, so closing has to follow the last write.
    const bool ok = WriteAll(fd, bytes);
    ::close(fd);
    return ok;
}

bool AppendOnlyFile::Append(const std::string& path, std::string_view bytes) {
    const auto now = std::chrono::steady_clock::now();
    // Within the recheck interval and for the same path this costs no system call beyond the write
    // itself.
    if (handle_ >= 0 && (path != path_ || now - checked_ >= recheck_)) {
        checked_ = now;
        // Still the file under that name? Rotated away or deleted, it gets a new one.
        struct stat held {
        }, named{};
        // Device and inode together identify a file. After a rotation the name leads to another
        // inode or to none, so the old descriptor is closed and the open below recreates the file.
        const bool same = path == path_ && ::fstat(static_cast<int>(handle_), &held) == 0 &&
                          ::stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
                          held.st_ino == named.st_ino;
        if (!same) Close();
    }
    if (handle_ < 0) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0) return false;
        handle_ = fd;
        path_ = path;
        checked_ = now;
    }
    const int fd = static_cast<int>(handle_);
    // One write() to a file opened for appending lands whole at its end, never inside another
    // writer's line (the kernel holds the file for it), so a line needs no lock of its own;
    // only a short write (a full disk, a signal) finishes under the lock.
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n == static_cast<ssize_t>(bytes.size())) return true;
    // If 40 of 100 bytes went out, the remaining 60 follow under the lock; after an error all of
    // them are tried again.
    if (n > 0) bytes.remove_prefix(static_cast<std::size_t>(n));
    ::flock(fd, LOCK_EX);
    const bool ok = WriteAll(fd, bytes);
    ::flock(fd, LOCK_UN);
    return ok;
}

void AppendOnlyFile::Close() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    // Resetting the handle makes a second Close harmless; otherwise it could close an unrelated
    // file that was given the same number.
    handle_ = -1;
    path_.clear();
}

bool WriteWholeFile(const std::string& path, std::string_view bytes, std::string& error) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    if (!WriteAll(fd, bytes)) {
        // The reason is copied before close, which may overwrite errno.
        error = std::strerror(errno);
        ::close(fd);
        return false;
    }
    // Some file systems report a delayed write error only at close, so its result counts as part
    // of the write.
    if (::close(fd) != 0) {
        error = std::strerror(errno);
        return false;
    }
    return true;
}

std::FILE* OpenFileForReading(const std::string& path) { return std::fopen(path.c_str(), "rb"); }

bool SyncFile(const std::string& path) { return SyncPath(path, O_RDONLY); }

void SyncDirectory(const std::string& path) { SyncPath(path, O_RDONLY | O_DIRECTORY); }

// rename replaces the target atomically but fails when the two paths are on different file
// systems.
bool ReplaceFile(const std::string& from, const std::string& to) { return ::rename(from.c_str(), to.c_str()) == 0; }

}  // namespace vardok
