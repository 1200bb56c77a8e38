#include "config/settings.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "config/command_line.h"
#include "config/ini_file.h"
#include "support/files.h"
#include "support/ip_ranges.h"
#include "support/text.h"

namespace vardok {

namespace {

// Integers: optional sign and decimal digits or "$" hex; the file also takes "0x" hex.
// Booleans: 1 or 0 (any integer, 0 false), true/false, yes/no, on/off in any letter case.
// A blank integer or boolean supplies nothing. Any other value is unreadable: a strict
// setting stops the start over it, any other setting is passed over with a warning.

enum class Source { file, variable, option };

// One setting and where it may come from: the file's section and key, an environment
// variable, a command-line option (each may be absent), and the field it fills.
template <class Settings>
struct Descriptor {
    std::string_view section;
    std::string_view key;     // empty: not read from the file
    const char* variable;     // null: no environment variable
    std::string_view option;  // empty: no command-line option
    std::variant<int Settings::*, bool Settings::*, std::string Settings::*> field;
    // An unreadable value stops the start: passing over it would weaken a defence or reach a
    // server nobody configured.
    bool strict = false;
    // A text with a syntax of its own: false with what was expected.
    bool (*check)(std::string_view text, std::string& expected) = nullptr;
    // A blank text supplies nothing, as for a number.
    bool blankIsNothing = false;
};

enum class Outcome { taken, nothing, unreadable };

Outcome Read(std::string_view text, Source source, int& target, std::string& expected) {
    if (source != Source::file) text = Trim(text);
    if (text.empty()) return Outcome::nothing;
    const auto number = ParseInt32(text, true, source == Source::file);
    if (!number) {
        expected = "an integer";
        return Outcome::unreadable;
    }
    target = *number;
    return Outcome::taken;
}

Outcome Read(std::string_view text, Source, std::string& target, std::string&) {
    target = text;
    return Outcome::taken;
}

Outcome Read(std::string_view text, Source source, bool& target, std::string& expected) {
    text = Trim(text);
    if (text.empty()) return Outcome::nothing;
    const auto isAnyOf = [text](std::initializer_list<std::string_view> words) {
        return std::any_of(words.begin(), words.end(), [text](auto word) { return EqualsNoCaseAscii(text, word); });
    };
    if (isAnyOf({"true", "yes", "on"})) {
        target = true;
    } else if (isAnyOf({"false", "no", "off"})) {
        target = false;
    } else if (const auto number = ParseInt32(text, true, source == Source::file)) {
        target = *number != 0;
    } else {
        expected = "a boolean (1 or 0, true or false, yes or no, on or off)";
        return Outcome::unreadable;
    }
    return Outcome::taken;
}

bool IsAddressList(std::string_view text, std::string& expected) {
    std::vector<IpRange> ranges;
    std::string bad;
    if (ParseIpRangeList(text, ranges, bad)) return true;
    expected = "a comma-separated list of IP addresses and CIDR ranges (\"" + bad + "\" is neither)";
    return false;
}

// One port, or a comma-separated list of them (one per database host).
bool IsPortList(std::string_view text, std::string& expected) {
    while (true) {
        const auto comma = text.find(',');
        const auto port = ParseInt32(Trim(text.substr(0, comma)));
        if (!port || *port < 1 || *port > 65535) {
            expected = "a port from 1 to 65535, or one per database host (5432,5433)";
            return false;
        }
        if (comma == std::string_view::npos) return true;
        text.remove_prefix(comma + 1);
    }
}

// A value as a message quotes it: long ones cut short.
std::string Quoted(std::string_view text) {
    constexpr std::size_t kShown = 80;
    std::string shown = Utf16Prefix(text, kShown);
    if (shown.size() < text.size()) shown += "…";
    return "\"" + shown + "\"";
}

template <class Settings>
std::string Where(const Descriptor<Settings>& d, Source source, const SettingsSources& sources) {
    std::string setting = "[";
    setting.append(d.section).append("] ").append(d.key);
    // Built by appending: GCC 12 takes "text" + std::string&& for an overlapping copy (-Wrestrict).
    std::string where;
    switch (source) {
        case Source::file:
            where.append("the settings file ").append(sources.iniPath).append(", ").append(setting);
            break;
        case Source::variable:
            where.append("the ").append(d.variable).append(" variable (").append(setting).append(")");
            break;
        case Source::option:
            where.append("the --").append(d.option).append(" option (").append(setting).append(")");
            break;
    }
    return where;
}

// A value passed over: written to the log at start with the value in use instead.
struct Unreadable {
    std::size_t row;
    std::string text;  // where, the value and what was expected
};

// Reads one source's text into the setting. False with the message when a strict setting's
// value is unreadable; an unreadable lenient one is noted and leaves the setting as it was.
template <class Settings>
bool Take(const Descriptor<Settings>& d, std::size_t row, Source source, std::string_view text, Settings& s,
          const SettingsSources& sources, std::string& message, std::vector<Unreadable>& passed) {
    std::string expected;
    const Outcome outcome = std::visit(
        [&](auto field) {
            auto value = s.*field;
            if (d.blankIsNothing && Trim(text).empty()) return Outcome::nothing;
            const Outcome read = Read(text, source, value, expected);
            if (read == Outcome::taken && d.check && !d.check(text, expected)) return Outcome::unreadable;
            if (read == Outcome::taken) s.*field = std::move(value);
            return read;
        },
        d.field);
    if (outcome != Outcome::unreadable) return true;
    std::string reason = Where(d, source, sources) + ": " + Quoted(text) + " is not " + expected;
    if (d.strict) {
        message = std::move(reason);
        return false;
    }
    passed.push_back({row, std::move(reason)});
    return true;
}

// The file first, then the environment, then the command line: a later source overrides.
template <class Settings, std::size_t N>
bool Load(const Descriptor<Settings> (&table)[N], Settings& s, std::string& message, const SettingsSources& sources,
          std::vector<Unreadable>& passed) {
    IniFile ini;
    if (!IniFile::Load(sources.iniPath, ini, message)) return false;
    for (std::size_t row = 0; row < N; ++row) {
        const auto& d = table[row];
        if (d.key.empty()) continue;
        if (const auto value = ini.Value(d.section, d.key))
            if (!Take(d, row, Source::file, *value, s, sources, message, passed)) return false;
    }
    for (std::size_t row = 0; row < N; ++row) {
        const auto& d = table[row];
        if (!d.variable || !sources.environment) continue;
        // An environment variable that is unset or empty supplies nothing.
        const char* value = sources.environment(d.variable);
        if (value == nullptr || *value == '\0') continue;
        if (!Take(d, row, Source::variable, value, s, sources, message, passed)) return false;
    }
    for (std::size_t row = 0; row < N; ++row) {
        const auto& d = table[row];
        // An option's text is taken as given, the empty text included.
        std::string value;
        if (!d.option.empty() && FindOption(sources.arguments, d.option, value))
            if (!Take(d, row, Source::option, value, s, sources, message, passed)) return false;
    }
    return true;
}

template <class Settings>
std::string ValueText(const Descriptor<Settings>& d, const Settings& s) {
    return std::visit(
        [&](auto field) -> std::string {
            const auto& value = s.*field;
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, bool>)
                return value ? "1" : "0";
            else if constexpr (std::is_same_v<T, int>)
                return std::to_string(value);
            else
                return Quoted(value);
        },
        d.field);
}

using S = ServiceSettings;
constexpr bool kStrict = true;
// clang-format off
const Descriptor<S> kServiceSettings[] = {
    // section key                variable                      option                field                 strict
    {"server", "port",             "VARDOK_PORT",                "port",               &S::port},
    {"server", "bind",             "VARDOK_BIND",                "bind",               &S::bind},
    {"server", "pool",             "VARDOK_POOL",                "pool",               &S::pool},
    {"server", "tokenhours",       "VARDOK_TOKENHOURS",          "tokenhours",         &S::tokenhours},
    {"server", "maxbody",          nullptr,                      "",                   &S::maxbody,          kStrict},
    {"server", "logdir",           "VARDOK_LOGDIR",              "logdir",             &S::logdir},
    {"server", "trustproxy",       "VARDOK_TRUSTPROXY",          "trustproxy",         &S::trustproxy,       kStrict},
    {"server", "requiretls",       "VARDOK_REQUIRETLS",          "requiretls",         &S::requiretls,       kStrict},
    {"server", "maxconnections",   nullptr,                      "maxconnections",     &S::maxconnections,   kStrict},
    {"server", "minpassword",      "VARDOK_MINPASSWORD",         "minpassword",        &S::minpassword,      kStrict},
    {"server", "trustedproxies",   "VARDOK_TRUSTEDPROXIES",      "trustedproxies",     &S::trustedproxies,   kStrict,
     IsAddressList},
    {"db",     "host",             "VARDOK_DB_HOST",             "dbhost",             &S::dbhost},
    {"db",     "port",             "VARDOK_DB_PORT",             "dbport",             &S::dbport,           kStrict,
     IsPortList, /*blankIsNothing=*/true},
    {"db",     "database",         "VARDOK_DB_NAME",             "db",                 &S::dbname},
    {"db",     "user",             "VARDOK_DB_USER",             "dbuser",             &S::dbuser},
    {"db",     "password",         "VARDOK_DB_PASSWORD",         "dbpassword",         &S::dbpassword},
    {"db",     "statementtimeout", "VARDOK_DB_STATEMENTTIMEOUT", "dbstatementtimeout", &S::statementtimeout},
    {"db",     "prepare",          "VARDOK_DB_PREPARE",          "dbprepare",          &S::dbprepare},
};
// clang-format on

using M = MaintenanceSettings;
// clang-format off
const Descriptor<M> kMaintenanceSettings[] = {
    {"dbconnect", "key",          "VARDOK_DBCONNECT_KEY",   "dbconnectkey",   &M::dbconnectkey},
    {"dbconnect", "testpassword", "VARDOK_TESTDB_PASSWORD", "testdbpassword", &M::testdbpassword},
    {"service",   "unitdir",      "VARDOK_UNITDIR",         "unitdir",        &M::unitdir},
};
// clang-format on

// The host and port lists as libpq takes them: blanks around the names dropped, one port for
// every host or one per host (each port was checked as it was read). False with the reason.
bool NormaliseDatabaseAddress(ServiceSettings& s, std::string& message) {
    const auto split = [](std::string_view list) {
        std::vector<std::string> items;
        while (true) {
            const auto comma = list.find(',');
            items.emplace_back(Trim(list.substr(0, comma)));
            if (comma == std::string_view::npos) return items;
            list.remove_prefix(comma + 1);
        }
    };
    const auto join = [](const std::vector<std::string>& items) {
        std::string joined;
        for (const auto& item : items) joined += (joined.empty() ? "" : ",") + item;
        return joined;
    };
    const std::vector<std::string> hosts = split(s.dbhost);
    const std::vector<std::string> ports = split(s.dbport);
    for (const auto& host : hosts) {
        if (host.empty()) {
            message = "invalid database host list: \"" + s.dbhost + "\" (an empty name)";
            return false;
        }
    }
    if (ports.size() != 1 && ports.size() != hosts.size()) {
        message = "the database port list \"" + s.dbport + "\" names " + std::to_string(ports.size()) + " ports for " +
                  std::to_string(hosts.size()) + " hosts: give one port, or one per host";
        return false;
    }
    s.dbhost = join(hosts);
    s.dbport = join(ports);
    return true;
}

}  // namespace

void DefaultSettings(ServiceSettings& settings) {
    settings = ServiceSettings{};
    settings.logdir = ExecutableDir() + "log";
}

bool LoadSettingsFrom(ServiceSettings& s, std::string& message, const SettingsSources& sources) {
    message.clear();

    std::vector<Unreadable> passed;
    if (!Load(kServiceSettings, s, message, sources, passed)) return false;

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
    if (!NormaliseDatabaseAddress(s, message)) return false;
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
    s.warnings.clear();
    for (const auto& p : passed)
        s.warnings.push_back(p.text + "; ignored, the value in use is " + ValueText(kServiceSettings[p.row], s));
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
    std::vector<Unreadable> passed;  // texts only: none is ever unreadable
    return Load(kMaintenanceSettings, s, message, sources, passed);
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
