#include "app/entry.h"

#include "config/command_line.h"

namespace vardok {

int RunEntry(std::vector<std::string> args) {
    SetCommandLine(std::move(args));
    return RunConsole();
}

int RunConsole() { return 0; }

}  // namespace vardok
