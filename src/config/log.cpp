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
    // The folder and day for which the console has been told that the file cannot be written.
    std::string unwritableNoticed;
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
    state.unwritableNoticed.clear();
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

namespace {

std::string BuildLine(const Stamp& stamp, std::string_view level, std::string_view text) {
    std::string line;
    line.reserve(text.size() + level.size() + 32);
    line.append(stamp.time).append("  ");
    AppendEscaped(line, level, true);
    line.append("  ");
    AppendEscaped(line, text, true);
    return line;
}

// The line could not be written (the state's lock is held). A folder deleted while running (to
// free disk space, say) is made again as at start; when the file still cannot be written the
// console — the journal under systemd — says so once per folder and day, as the line is lost.
void FileLineFailed(LogState& state, const Stamp& stamp, const std::string& name, const std::string& line) {
    std::error_code ec;
    if (std::filesystem::create_directories(PathFromUtf8(state.directory), ec) && !ec) {
        const std::string remade =
            BuildLine(stamp, "WARN ",
                      "папки журнала " + state.directory +
                          " не было, она создана заново; строки, написанные без неё, есть только "
                          "на консоли");
        ConsoleLine(remade);
        if (state.file.Append(name, remade + "\r\n") && state.file.Append(name, line)) return;
    } else if (!ec && state.file.Append(name, line)) {
        return;  // another writer made it meanwhile
    }
    const std::string noticed = state.directory + '\n' + stamp.day;
    if (state.unwritableNoticed == noticed) return;
    state.unwritableNoticed = noticed;
    ConsoleLine(BuildLine(stamp, "ОШИБКА",
                          "журнал не пишется в файл " + name + " (" +
                              (ec ? ec.message() : std::string("файл не открывается на запись")) +
                              "): до конца дня его строки есть только на консоли"));
}

}  // namespace

void LogLine(std::string_view level, std::string_view text) {
    const Stamp& stamp = StampNow();
    std::string line = BuildLine(stamp, level, text);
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
    if (!state.file.Append(name, line)) FileLineFailed(state, stamp, name, line);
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
