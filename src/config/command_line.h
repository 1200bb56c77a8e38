#pragma once
// The process command line, kept once at start so that the entry point and the
// settings loader read the same arguments.

#include <string>
#include <string_view>
#include <vector>

namespace vardok {

/// Stores the arguments; args[0] is the executable's path and is never compared.
void SetCommandLine(std::vector<std::string> args);
const std::vector<std::string>& CommandLine();

/// True when any argument after the first equals "--" + name, ASCII case-insensitive.
bool HasSwitch(std::string_view name);

/// The argument after the first "--" + name (ASCII case-insensitive), whatever it is;
/// the default when the option is absent or is the very last argument.
std::string OptionValue(std::string_view name, std::string_view defaultValue);
/// Same, but tells absence apart from a value.
bool FindOption(std::string_view name, std::string& value);
/// FindOption over a given argument list (args[0] is never compared).
bool FindOption(const std::vector<std::string>& args, std::string_view name, std::string& value);

/// Full path of the running executable.
std::string ExecutablePath();
/// Directory of the executable, with a trailing '/'.
std::string ExecutableDir();

}  // namespace vardok
