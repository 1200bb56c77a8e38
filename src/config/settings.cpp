#include "config/settings.h"

#include <filesystem>

#include "config/command_line.h"

namespace vardok {

void DefaultSettings(ServiceSettings& settings) {
    settings = ServiceSettings{};
    settings.logdir = ExecutableDir() + "log";
}

std::string SettingsFilePath() {
    std::filesystem::path path(ExecutablePath());
    path.replace_extension(".ini");
    return path.string();
}

}  // namespace vardok
