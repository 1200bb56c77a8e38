#pragma once
// The service log: every line goes to the console and, between LogOpen and
// LogClose, to the daily file "vardok-yyyy-mm-dd.log" in the log directory. A directory
// removed meanwhile is made again; a file that still cannot be written is reported on the
// console once per directory and day.

#include <string>
#include <string_view>

namespace vardok {

/// Creates the directory (with its parents) and starts writing files there.
/// Throws std::system_error when the directory cannot be created.
void LogOpen(const std::string& directory);
void LogClose();

void LogInfo(std::string_view text);
/// Something went wrong that is not the service's fault (a client's mistake the database refused).
void LogWarning(std::string_view text);
void LogError(std::string_view text);
/// "METHOD path -> status за N мс[, пользователь id][, extra]"
void LogRequest(std::string_view method, std::string_view path, int status, int elapsedMs, int personId,
                std::string_view extra);
/// The common writer: time stamp, two blanks, level word, two blanks, text.
void LogLine(std::string_view level, std::string_view text);

/// Prints text + CR LF to standard output in one write.
void ConsoleLine(std::string_view text);

/// Turns console output off or on (tests and benchmarks that write many lines).
void SetConsoleLogging(bool enabled);

}  // namespace vardok
