/*
 * Gathers the build's version, commit, date and platform into one record and formats it as a short
 * label or as separate lines.
 */
#include "app/version.h"

#include "build_info.h"

namespace vardok {

namespace {

// The platform this build is for, named as the packages name it.
std::string Platform() {
#ifdef _WIN32
    // Chosen at compile time, so it names the build's target.
    std::string platform = "windows-";
#else
    std::string platform = "linux-";
#endif
#if defined(__x86_64__) || defined(_M_X64)
    return platform + "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
    return platform + "aarch64";
#else
    return platform + "unknown";
#endif
}

}  // namespace

const BuildInfo& ThisBuild() {
    // Built once, on first use; the reference stays valid until the program exits.
    static const BuildInfo info{VARDOK_BUILD_VERSION, VARDOK_BUILD_COMMIT, VARDOK_BUILD_DATE, Platform()};
    return info;
}

std::string VersionLabel() { return ThisBuild().version + " (" + ThisBuild().commit + ")"; }

std::vector<std::string> VersionLines() {
    const BuildInfo& b = ThisBuild();
    return {"Vardok " + b.version, "commit: " + b.commit, "built: " + b.date, "platform: " + b.platform};
}

}  // namespace vardok
