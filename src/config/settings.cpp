#include "config/settings.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <string_view>

#include "config/command_line.h"
#include "config/ini_file.h"
#include "support/files.h"
#include "support/text.h"

namespace vardok {

namespace {

// Integers: optional sign and decimal digits or "$" hex; the file also takes "0x" hex.
// A value that is not an integer leaves the setting as it was.

// One setting and where it may come from: the file's section and key, an environment
// variable, a command-line option (each may be absent), and the field it fills.
template <class Settings>
struct Descriptor {
    std::string_view section;
    std::string_view key;       // empty: not read from the file
    const char* variable;       // null: no environment variable
    std::string_view option;    // empty: no command-line option
    std::variant<int Settings::*, bool Settings::*, std::string Settings::*> field;
};

void FromFile(const IniFile& ini, std::string_view section, std::string_view key, int& target) {
    if (const auto value = ini.Value(section, key))
        if (const auto number = ParseInt32(*value, true, true)) target = *number;
}

void FromFile(const IniFile& ini, std::string_view section, std::string_view key, std::string& target) {
    if (auto value = ini.Value(section, key)) target = std::move(*value);
}

void FromFile(const IniFile& ini, std::string_view section, std::string_view key, bool& target) {
    if (const auto value = ini.Value(section, key))
        if (const auto number = ParseInt32(*value, true, true)) target = *number != 0;
}

// An environment variable that is unset or empty supplies nothing.
void FromVariable(std::string_view value, int& target) {
    if (const auto number = ParseInt32(Trim(value), true)) target = *number;
}

void FromVariable(std::string_view value, std::string& target) { target = value; }

void FromVariable(std::string_view value, bool& target) { target = value == "1"; }

// An option's text is taken as given, the empty text included (but an empty flag says nothing).
void FromOption(std::string value, int& target) {
    if (const auto number = ParseInt32(Trim(value), true)) target = *number;
}

void FromOption(std::string value, std::string& target) { target = std::move(value); }

void FromOption(std::string value, bool& target) {
    if (!value.empty()) target = value == "1";
}

// The file first, then the environment, then the command line: a later source overrides.
template <class Settings, std::size_t N>
bool Load(const Descriptor<Settings> (&table)[N], Settings& s, std::string& message, const SettingsSources& sources) {
    IniFile ini;
    if (!IniFile::Load(sources.iniPath, ini, message)) return false;
    for (const auto& d : table)
        if (!d.key.empty()) std::visit([&](auto field) { FromFile(ini, d.section, d.key, s.*field); }, d.field);
    for (const auto& d : table) {
        if (!d.variable || !sources.environment) continue;
        const char* value = sources.environment(d.variable);
        if (value == nullptr || *value == '\0') continue;
        std::visit([&](auto field) { FromVariable(value, s.*field); }, d.field);
    }
    for (const auto& d : table) {
        std::string value;
        if (!d.option.empty() && FindOption(sources.arguments, d.option, value))
            std::visit([&](auto field) { FromOption(std::move(value), s.*field); }, d.field);
    }
    return true;
}

using S = ServiceSettings;
const Descriptor<S> kServiceSettings[] = {
    // section   key                 variable                       option                field
    {"server", "port",             "VARDOK_PORT",                 "port",               &S::port},
    {"server", "bind",             "VARDOK_BIND",                 "bind",               &S::bind},
    {"server", "pool",             "VARDOK_POOL",                 "pool",               &S::pool},
    {"server", "tokenhours",       "VARDOK_TOKENHOURS",           "tokenhours",         &S::tokenhours},
    {"server", "maxbody",          nullptr,                       "",                   &S::maxbody},
    {"server", "logdir",           "VARDOK_LOGDIR",               "logdir",             &S::logdir},
    {"server", "trustproxy",       "VARDOK_TRUSTPROXY",           "trustproxy",         &S::trustproxy},
    {"server", "requiretls",       "VARDOK_REQUIRETLS",           "requiretls",         &S::requiretls},
    {"server", "maxconnections",   nullptr,                       "maxconnections",     &S::maxconnections},
    {"server", "minpassword",      "VARDOK_MINPASSWORD",          "minpassword",        &S::minpassword},
    {"server", "trustedproxies",   "VARDOK_TRUSTEDPROXIES",       "trustedproxies",     &S::trustedproxies},
    {"db",     "host",             "VARDOK_DB_HOST",              "dbhost",             &S::dbhost},
    {"db",     "port",             "VARDOK_DB_PORT",              "dbport",             &S::dbport},
    {"db",     "database",         "VARDOK_DB_NAME",              "db",                 &S::dbname},
    {"db",     "user",             "VARDOK_DB_USER",              "dbuser",             &S::dbuser},
    {"db",     "password",         "VARDOK_DB_PASSWORD",          "dbpassword",         &S::dbpassword},
    {"db",     "statementtimeout", "VARDOK_DB_STATEMENTTIMEOUT",  "dbstatementtimeout", &S::statementtimeout},
    {"db",     "prepare",          "VARDOK_DB_PREPARE",           "dbprepare",          &S::dbprepare},
};

using M = MaintenanceSettings;
const Descriptor<M> kMaintenanceSettings[] = {
    {"dbconnect", "key",          "VARDOK_DBCONNECT_KEY",   "dbconnectkey",   &M::dbconnectkey},
    {"dbconnect", "testpassword", "VARDOK_TESTDB_PASSWORD", "testdbpassword", &M::testdbpassword},
    {"service",   "unitdir",      "VARDOK_UNITDIR",         "unitdir",        &M::unitdir},
};

}  // namespace

void DefaultSettings(ServiceSettings& settings) {
    settings = ServiceSettings{};
    settings.logdir = ExecutableDir() + "log";
}

bool LoadSettingsFrom(ServiceSettings& s, std::string& message, const SettingsSources& sources) {
    message.clear();

    if (!Load(kServiceSettings, s, message, sources)) return false;

    if (s.dbpassword.empty()) {
        // The text names Vardok.ini whatever the executable is called.
        message = std::string("no database password is set: Vardok.ini [db] password, ") +
                  "the VARDOK_DB_PASSWORD variable or --dbpassword";
        return false;
    }
    if (s.port < 1 || s.port > 65535) {
        message = "invalid port: " + std::to_string(s.port);
        return false;
    }
    s.pool = std::clamp(s.pool, 1, 32);
    s.maxconnections = std::clamp(s.maxconnections, 4, 4096);
    s.statementtimeout = std::clamp(s.statementtimeout, 0, 86400);
    // Rooted means a root folder or a drive: on Windows "\logs" and "D:\logs" are not relative either.
    if (!s.logdir.empty() && !PathFromUtf8(s.logdir).has_root_path()) s.logdir = ExecutableDir() + s.logdir;
    if (s.requiretls && !s.trustproxy) {
        message = std::string("requiretls=1 requires trustproxy=1: the TLS flag comes from the proxy ") +
                  "in the X-Forwarded-Proto header, and without trusting it there is nothing to check";
        return false;
    }
    return true;
}

bool LoadSettings(ServiceSettings& settings, std::string& message) {
    if (!NamedSettingsFileExists(message)) return false;
    const SettingsSources sources{SettingsFilePath(), [](const char* name) { return EnvironmentValue(name); },
                                  CommandLine()};
    return LoadSettingsFrom(settings, message, sources);
}

bool LoadMaintenanceSettingsFrom(MaintenanceSettings& s, std::string& message, const SettingsSources& sources) {
    message.clear();
    return Load(kMaintenanceSettings, s, message, sources);
}

bool LoadMaintenanceSettings(MaintenanceSettings& settings, std::string& message) {
    if (!NamedSettingsFileExists(message)) return false;
    const SettingsSources sources{SettingsFilePath(), [](const char* name) { return EnvironmentValue(name); },
                                  CommandLine()};
    return LoadMaintenanceSettingsFrom(settings, message, sources);
}

std::string NamedSettingsFile(std::string* namedBy) {
    std::string path;
    const char* by = "--config";
    if (!FindOption(CommandLine(), "config", path) || path.empty()) {
        const char* variable = EnvironmentValue("VARDOK_CONFIG");
        path = variable != nullptr ? variable : "";
        by = "VARDOK_CONFIG";
    }
    if (path.empty()) return {};
    if (namedBy != nullptr) *namedBy = by;
    // Absolute, so a service registered from here and every message name the same file.
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(PathFromUtf8(path), ec);
    return ec ? path : PathToUtf8(absolute);
}

bool NamedSettingsFileExists(std::string& message) {
    std::string by;
    const std::string path = NamedSettingsFile(&by);
    if (path.empty()) return true;
    // A mistyped name must not start the service on the defaults.
    std::error_code ec;
    const auto status = std::filesystem::status(PathFromUtf8(path), ec);
    if (!std::filesystem::exists(status))
        message = "the settings file " + path + " named by " + by + " does not exist";
    else if (!std::filesystem::is_regular_file(status))
        message = "the settings file " + path + " named by " + by + " is not a file";
    else
        return true;
    return false;
}

std::string SettingsFilePath() {
    if (std::string named = NamedSettingsFile(); !named.empty()) return named;
    std::filesystem::path path = PathFromUtf8(ExecutablePath());
    path.replace_extension(".ini");
    return PathToUtf8(path);
}

}  // namespace vardok
