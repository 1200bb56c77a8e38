#include "config/settings.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>

#include "config/command_line.h"
#include "config/ini_file.h"
#include "support/files.h"
#include "support/text.h"

namespace vardok {

namespace {

// Integers: optional sign and decimal digits or "$" hex; the file also takes "0x" hex.
// A value that is not an integer leaves the setting as it was.

void FileInt(const IniFile& ini, std::string_view section, std::string_view key, int& target) {
    if (const auto value = ini.Value(section, key))
        if (const auto number = ParseInt32(*value, true, true)) target = *number;
}

void FileText(const IniFile& ini, std::string_view section, std::string_view key, std::string& target) {
    if (auto value = ini.Value(section, key)) target = std::move(*value);
}

void FileBool(const IniFile& ini, std::string_view section, std::string_view key, bool& target) {
    if (const auto value = ini.Value(section, key))
        if (const auto number = ParseInt32(*value, true, true)) target = *number != 0;
}

// An environment variable that is unset or empty supplies nothing.
std::optional<std::string_view> EnvValue(const SettingsSources& sources, const char* name) {
    if (!sources.environment) return std::nullopt;
    const char* value = sources.environment(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string_view(value);
}

void EnvInt(const SettingsSources& sources, const char* name, int& target) {
    if (const auto value = EnvValue(sources, name))
        if (const auto number = ParseInt32(Trim(*value), true)) target = *number;
}

void EnvText(const SettingsSources& sources, const char* name, std::string& target) {
    if (const auto value = EnvValue(sources, name)) target = *value;
}

void EnvBool(const SettingsSources& sources, const char* name, bool& target) {
    if (const auto value = EnvValue(sources, name)) target = *value == "1";
}

void ArgInt(const SettingsSources& sources, std::string_view name, int& target) {
    std::string value;
    if (FindOption(sources.arguments, name, value))
        if (const auto number = ParseInt32(Trim(value), true)) target = *number;
}

// An option's text is taken as given, the empty text included.
void ArgText(const SettingsSources& sources, std::string_view name, std::string& target) {
    std::string value;
    if (FindOption(sources.arguments, name, value)) target = std::move(value);
}

void ArgBool(const SettingsSources& sources, std::string_view name, bool& target) {
    std::string value;
    if (FindOption(sources.arguments, name, value) && !value.empty()) target = value == "1";
}

}  // namespace

void DefaultSettings(ServiceSettings& settings) {
    settings = ServiceSettings{};
    settings.logdir = ExecutableDir() + "log";
}

bool LoadSettingsFrom(ServiceSettings& s, std::string& message, const SettingsSources& sources) {
    message.clear();

    IniFile ini;
    if (!IniFile::Load(sources.iniPath, ini, message)) return false;
    FileInt(ini, "server", "port", s.port);
    FileText(ini, "server", "bind", s.bind);
    FileInt(ini, "server", "pool", s.pool);
    FileInt(ini, "server", "tokenhours", s.tokenhours);
    FileInt(ini, "server", "maxbody", s.maxbody);
    FileText(ini, "server", "logdir", s.logdir);
    FileBool(ini, "server", "trustproxy", s.trustproxy);
    FileBool(ini, "server", "requiretls", s.requiretls);
    FileInt(ini, "server", "maxconnections", s.maxconnections);
    FileInt(ini, "server", "minpassword", s.minpassword);
    FileText(ini, "db", "host", s.dbhost);
    FileInt(ini, "db", "port", s.dbport);
    FileText(ini, "db", "database", s.dbname);
    FileText(ini, "db", "user", s.dbuser);
    FileText(ini, "db", "password", s.dbpassword);
    FileText(ini, "server", "trustedproxies", s.trustedproxies);
    FileInt(ini, "db", "statementtimeout", s.statementtimeout);
    FileBool(ini, "db", "prepare", s.dbprepare);

    EnvInt(sources, "VARDOK_PORT", s.port);
    EnvInt(sources, "VARDOK_POOL", s.pool);
    EnvInt(sources, "VARDOK_TOKENHOURS", s.tokenhours);
    EnvText(sources, "VARDOK_BIND", s.bind);
    EnvText(sources, "VARDOK_LOGDIR", s.logdir);
    EnvText(sources, "VARDOK_DB_HOST", s.dbhost);
    EnvInt(sources, "VARDOK_DB_PORT", s.dbport);
    EnvText(sources, "VARDOK_DB_NAME", s.dbname);
    EnvText(sources, "VARDOK_DB_USER", s.dbuser);
    EnvText(sources, "VARDOK_DB_PASSWORD", s.dbpassword);
    EnvBool(sources, "VARDOK_TRUSTPROXY", s.trustproxy);
    EnvBool(sources, "VARDOK_REQUIRETLS", s.requiretls);
    EnvInt(sources, "VARDOK_MINPASSWORD", s.minpassword);
    EnvText(sources, "VARDOK_TRUSTEDPROXIES", s.trustedproxies);
    EnvInt(sources, "VARDOK_DB_STATEMENTTIMEOUT", s.statementtimeout);
    EnvBool(sources, "VARDOK_DB_PREPARE", s.dbprepare);

    ArgBool(sources, "trustproxy", s.trustproxy);
    ArgBool(sources, "requiretls", s.requiretls);
    ArgInt(sources, "minpassword", s.minpassword);
    ArgInt(sources, "maxconnections", s.maxconnections);
    ArgInt(sources, "port", s.port);
    ArgInt(sources, "pool", s.pool);
    ArgInt(sources, "tokenhours", s.tokenhours);
    ArgText(sources, "bind", s.bind);
    ArgText(sources, "logdir", s.logdir);
    ArgText(sources, "dbhost", s.dbhost);
    ArgInt(sources, "dbport", s.dbport);
    ArgText(sources, "db", s.dbname);
    ArgText(sources, "dbuser", s.dbuser);
    ArgText(sources, "dbpassword", s.dbpassword);
    ArgText(sources, "trustedproxies", s.trustedproxies);
    ArgInt(sources, "dbstatementtimeout", s.statementtimeout);
    ArgBool(sources, "dbprepare", s.dbprepare);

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
    const SettingsSources sources{SettingsFilePath(), [](const char* name) { return EnvironmentValue(name); },
                                  CommandLine()};
    return LoadSettingsFrom(settings, message, sources);
}

bool LoadMaintenanceSettingsFrom(MaintenanceSettings& s, std::string& message, const SettingsSources& sources) {
    message.clear();
    IniFile ini;
    if (!IniFile::Load(sources.iniPath, ini, message)) return false;
    FileText(ini, "dbconnect", "key", s.dbconnectkey);
    FileText(ini, "dbconnect", "testpassword", s.testdbpassword);
    FileText(ini, "service", "unitdir", s.unitdir);
    EnvText(sources, "VARDOK_DBCONNECT_KEY", s.dbconnectkey);
    EnvText(sources, "VARDOK_TESTDB_PASSWORD", s.testdbpassword);
    EnvText(sources, "VARDOK_UNITDIR", s.unitdir);
    ArgText(sources, "dbconnectkey", s.dbconnectkey);
    ArgText(sources, "testdbpassword", s.testdbpassword);
    ArgText(sources, "unitdir", s.unitdir);
    return true;
}

bool LoadMaintenanceSettings(MaintenanceSettings& settings, std::string& message) {
    const SettingsSources sources{SettingsFilePath(), [](const char* name) { return EnvironmentValue(name); },
                                  CommandLine()};
    return LoadMaintenanceSettingsFrom(settings, message, sources);
}

std::string SettingsFilePath() {
    std::filesystem::path path = PathFromUtf8(ExecutablePath());
    path.replace_extension(".ini");
    return PathToUtf8(path);
}

}  // namespace vardok
