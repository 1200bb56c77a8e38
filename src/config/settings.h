#pragma once
// Start-up settings: defaults, then the settings file beside the executable, then
// VARDOK_* environment variables, then command-line options.

#include <string>

namespace vardok {

struct ServiceSettings {
    int port = 8080;
    std::string bind;  // empty: every interface
    std::string dbhost = "127.0.0.1";
    int dbport = 5432;
    std::string dbname = "crm_main";
    std::string dbuser = "zorvika";
    std::string dbpassword;
    int pool = 4;
    int tokenhours = 336;
    std::string logdir;
    int maxbody = 65536;
    bool trustproxy = false;
    bool requiretls = false;
    int maxconnections = 64;
    int minpassword = 0;
    // Peers whose X-Forwarded-* headers are believed: addresses or CIDR ranges, comma-separated.
    std::string trustedproxies = "127.0.0.1,::1";
};

/// Fills the record with the built-in defaults; logdir is the "log" directory beside the executable.
void DefaultSettings(ServiceSettings& settings);

/// Overlays the settings file, the environment and the command line (see CommandLine())
/// and checks the result. On false, message holds the reason and the record must not be used.
bool LoadSettings(ServiceSettings& settings, std::string& message);

/// The settings file: the executable's path with its extension replaced by ".ini".
std::string SettingsFilePath();

}  // namespace vardok
