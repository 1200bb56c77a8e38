#pragma once
// Start-up settings: defaults, then the settings file (the one --config or VARDOK_CONFIG names,
// else the one beside the executable), then VARDOK_* environment variables, then command-line
// options.

#include <functional>
#include <string>
#include <vector>

namespace vardok {

struct ServiceSettings {
    int port = 8080;
    std::string bind;  // empty: every interface
    // One host, or several separated by commas (a primary and its standbys: the service uses
    // whichever takes writes), with one port for all or one per host ("5432,5433").
    std::string dbhost = "127.0.0.1";
    std::string dbport = "5432";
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
    // Longest a single statement may run, in seconds (sent to the server as statement_timeout);
    // 0: no limit. A statement stuck behind a lock otherwise holds its connection for good.
    int statementtimeout = 30;
    // Each connection prepares a statement once and then only executes it. Off for a
    // transaction-pooling PgBouncer older than 1.21, which cannot carry prepared statements.
    bool dbprepare = true;

    // Values that could not be read and were passed over, each naming where it stood and the
    // value used instead; written to the log once it is open.
    std::vector<std::string> warnings;

    bool operator==(const ServiceSettings&) const = default;
};

/// Fills the record with the built-in defaults; logdir is the "log" directory beside the executable.
void DefaultSettings(ServiceSettings& settings);

/// Overlays the settings file, the environment and the command line (see CommandLine())
/// and checks the result. On false, message holds the reason and the record must not be used:
/// besides the checks of the whole, a settings file that is there but cannot be read, and a
/// value that cannot be read of a setting a defence hangs on (requiretls, trustproxy,
/// trustedproxies, minpassword, maxbody, maxconnections) or that picks the database server
/// (dbport). Other unreadable values are passed over and listed in warnings.
bool LoadSettings(ServiceSettings& settings, std::string& message);

/// What LoadSettingsFrom overlays on the defaults.
struct SettingsSources {
    std::string iniPath;
    /// The value of an environment variable, or nullptr when it is unset.
    std::function<const char*(const char*)> environment;
    /// The command line; arguments[0] is the executable and is never read.
    std::vector<std::string> arguments;
};

/// LoadSettings with the sources given instead of the process's own.
bool LoadSettingsFrom(ServiceSettings& settings, std::string& message, const SettingsSources& sources);

/// Settings of the maintenance and service commands. They come from the same sources as
/// ServiceSettings but are never checked as a whole, so a command runs without a database password.
struct MaintenanceSettings {
    /// Key text of the encrypted connection-profile file.
    std::string dbconnectkey = "5F07A3D914E6B0C27D58E19A40F3C6B2";
    /// The password --test-db tries when no --dbpassword is given.
    std::string testdbpassword = "kvrotne48260x";
    /// Where --install-service writes the systemd unit.
    std::string unitdir = "/etc/systemd/system";

    bool operator==(const MaintenanceSettings&) const = default;
};

/// False, with the reason in message, only when the settings file cannot be decoded or a named
/// one is missing: a command must not go on with a key or folder other than the one the file names.
bool LoadMaintenanceSettings(MaintenanceSettings& settings, std::string& message);
bool LoadMaintenanceSettingsFrom(MaintenanceSettings& settings, std::string& message, const SettingsSources& sources);

/// The settings file: the one named by --config PATH, else by the VARDOK_CONFIG variable (made
/// absolute), else the executable's path with its extension replaced by ".ini".
std::string SettingsFilePath();

/// The settings file named by --config or VARDOK_CONFIG (absolute), or empty when neither names
/// one; namedBy, when given, receives which of the two did.
std::string NamedSettingsFile(std::string* namedBy = nullptr);

/// False, with the reason in message, when a named settings file does not exist or is not a
/// file (LoadSettings and LoadMaintenanceSettings check it first); true when none is named.
bool NamedSettingsFileExists(std::string& message);

}  // namespace vardok
