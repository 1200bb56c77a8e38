/*
 * Keeps one process-wide argument list, looks up switches and options in it, and works out where
 * the executable lies. SetCommandLine has to come first, as lookups before it see an empty list;
 * no lock guards the list, so it belongs before other threads start.
 */
#include "config/command_line.h"

#include <filesystem>
#include <system_error>

#include "support/files.h"
#include "support/text.h"

namespace vardok {

namespace {
std::vector<std::string>& Args() {
    static std::vector<std::string> args;
    return args;
}

bool IsSwitch(const std::string& arg, std::string_view name) {
    // The length test also makes reading arg[0] and arg[1] valid. "--Port" matches "port";
    // "--port=80" does not.
    return arg.size() == name.size() + 2 && arg[0] == '-' && arg[1] == '-' &&
           EqualsNoCaseAscii(std::string_view(arg).substr(2), name);
}
}  // namespace

void SetCommandLine(std::vector<std::string> args) { Args() = std::move(args); }

const std::vector<std::string>& CommandLine() { return Args(); }

bool HasSwitch(std::string_view name) {
    const auto& args = Args();
    for (std::size_t i = 1; i < args.size(); ++i)
        if (IsSwitch(args[i], name)) return true;
    return false;
}

bool FindOption(std::string_view name, std::string& value) { return FindOption(Args(), name, value); }

bool FindOption(const std::vector<std::string>& args, std::string_view name, std::string& value) {
    // Stops before the last argument, which has no value after it; i + 1 also avoids wrapping on
    // an empty list.
    for (std::size_t i = 1; i + 1 < args.size(); ++i) {
        if (IsSwitch(args[i], name)) {
            value = args[i + 1];
            return true;
        }
    }
    return false;
}

std::string OptionValue(std::string_view name, std::string_view defaultValue) {
    std::string value;
    if (FindOption(name, value)) return value;
    return std::string(defaultValue);
}

std::string ExecutablePath() {
    std::error_code ec;
    if (std::string self = RunningExecutablePath(); !self.empty()) return self;
    const auto& args = Args();
    // A relative args[0] is resolved against the current directory, so this fallback depends on
    // that not having changed since start.
    if (!args.empty()) return PathToUtf8(std::filesystem::absolute(PathFromUtf8(args[0]), ec));
    return PathToUtf8(std::filesystem::current_path(ec) / "vardok");
}

std::string ExecutableDir() {
    auto dir = PathToUtf8(PathFromUtf8(ExecutablePath()).parent_path());
    // parent_path of "/vardok" is "/", which already ends in a separator and must not get a
    // second.
    if (dir.empty() || dir.back() != std::filesystem::path::preferred_separator)
        dir += std::filesystem::path::preferred_separator;
    return dir;
}

}  // namespace vardok
