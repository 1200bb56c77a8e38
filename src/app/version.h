#pragma once
// What this build is: the project's version, the commit it was built from and the day, and the
// platform it was built for. Printed by --version and written into the start-up line.

#include <string>
#include <vector>

namespace vardok {

struct BuildInfo {
    std::string version;   // "1.0.0"
    std::string commit;    // short hash, "unknown" for a build outside git
    std::string date;      // "2025-05-20", UTC
    std::string platform;  // "linux-x86_64", "windows-x86_64"
};

const BuildInfo& ThisBuild();

/// "1.0.0 (abc1234)": the version and commit as the start-up line names them.
std::string VersionLabel();

/// What --version prints: "Vardok 1.0.0", "commit: ...", "built: ...", "platform: ...".
std::vector<std::string> VersionLines();

}  // namespace vardok
