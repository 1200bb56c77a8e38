#include "config/log.h"

#include <atomic>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>

#include "support/files.h"
#include "support/text.h"

namespace vardok {

namespace {

struct LogState {
    std::string directory;
    std::atomic<bool> enabled{false};
    std::unique_ptr<std::mutex> fileLock;
    // Kept open between lines; a moved-away file is noticed within a second.
    AppendOnlyFile file{std::chrono::seconds(1)};
    std::atomic<bool> console{true};
};

LogState& State() {
    static LogState state;
    return state;
}

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

void AppendHex(std::string& line, unsigned char c) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    line.append("\\x").push_back(kHex[c >> 4]);
    line.push_back(kHex[c & 0x0F]);
}

// Client text (a decoded path, a login, a key) reaches log lines; a CR LF in it would
// start a forged line of its own. Control bytes never occur inside a UTF-8 sequence,
// so escaping them leaves every character whole. A byte that is not UTF-8 (a message in
// some code page) is escaped as well: the file and the console stay UTF-8 throughout.
void AppendEscaped(std::string& line, std::string_view text, bool controls) {
    while (!text.empty()) {
        const auto c = static_cast<unsigned char>(text.front());
        const std::size_t n = Utf8SequenceLength(text);
        if (n == 0) {
            AppendHex(line, c);
            text.remove_prefix(1);
            continue;
        }
        if (n > 1 || !controls || !IsControl(c)) {
            line.append(text.substr(0, n));
        } else if (c == '\r') {
            line.append("\\r");
        } else if (c == '\n') {
            line.append("\\n");
        } else if (c == '\t') {
            line.append("\\t");
        } else {
            AppendHex(line, c);
        }
        text.remove_prefix(n);
    }
}

}  // namespace

void LogOpen(const std::string& directory) {
    auto& state = State();
    state.directory = directory;
    if (!state.fileLock) state.fileLock = std::make_unique<std::mutex>();
    std::filesystem::create_directories(PathFromUtf8(directory));  // throws filesystem_error, a system_error
    state.enabled = true;
}

void LogClose() {
    auto& state = State();
    state.enabled = false;
    if (state.fileLock) {
        std::lock_guard<std::mutex> guard(*state.fileLock);
        state.file.Close();
    }
    state.fileLock.reset();
}

void LogInfo(std::string_view text) { LogLine("INFO ", text); }

void LogWarning(std::string_view text) { LogLine("WARN ", text); }

void LogError(std::string_view text) { LogLine("ОШИБКА", text); }

void LogRequest(std::string_view method, std::string_view path, int status, int elapsedMs, int personId,
                std::string_view extra) {
    std::string line;
    line.reserve(method.size() + path.size() + extra.size() + 64);
    line.append(method).append(" ").append(path).append(" -> ").append(std::to_string(status));
    line.append(" за ").append(std::to_string(elapsedMs)).append(" мс");
    if (personId > 0) line.append(", пользователь ").append(std::to_string(personId));
    if (!extra.empty()) line.append(", ").append(extra);
    LogLine("ЗАПРОС", line);
}

namespace {

// A line's time stamp and the day that names its file. Converting the time takes a lock of the
// whole process (the time zone's), so each thread converts a second once and reuses the texts.
struct Stamp {
    std::time_t second = -1;
    char time[32] = {};
    char day[16] = {};
};

const Stamp& StampNow() {
    thread_local Stamp stamp;
    const std::time_t now = std::time(nullptr);
    if (now != stamp.second) {
        const std::tm tm = LocalTimeAt(now);
        std::strftime(stamp.time, sizeof stamp.time, "%Y-%m-%d %H:%M:%S", &tm);
        std::strftime(stamp.day, sizeof stamp.day, "%Y-%m-%d", &tm);
        stamp.second = now;
    }
    return stamp;
}

}  // namespace

void LogLine(std::string_view level, std::string_view text) {
    const Stamp& stamp = StampNow();
    std::string line;
    line.reserve(text.size() + level.size() + 32);
    line.append(stamp.time).append("  ");
    AppendEscaped(line, level, true);
    line.append("  ");
    AppendEscaped(line, text, true);
    ConsoleLine(line);

    auto& state = State();
    if (!state.enabled || !state.fileLock) return;
    std::string name = state.directory;
    if (!name.empty() && name.back() != '/' && name.back() != std::filesystem::path::preferred_separator)
        name += std::filesystem::path::preferred_separator;
    name.append("vardok-").append(stamp.day).append(".log");
    // Written unbuffered, so readers see every line at once; the name carries the day.
    line.append("\r\n");
    std::lock_guard<std::mutex> guard(*state.fileLock);
    state.file.Append(name, line);
}

void ConsoleLine(std::string_view text) {
    if (!State().console) return;
    std::string bytes;
    bytes.reserve(text.size() + 2);
    // The line breaks of a report stay; only what is not UTF-8 is escaped.
    AppendEscaped(bytes, text, false);
    bytes.append("\r\n");
    WriteStandardOutput(bytes);
}

void SetConsoleLogging(bool enabled) { State().console = enabled; }

}  // namespace vardok
