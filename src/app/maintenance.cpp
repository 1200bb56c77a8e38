/*
 * Carries out the one-shot maintenance commands: writing a connection profile file, showing one,
 * and testing a database connection. Each takes its input from command-line options, loads the
 * maintenance settings for the key or the fallback password, prints its outcome and returns an
 * exit code. Code 2 stands for missing options or unreadable settings, 3 for a file that could not
 * be written or read, and 1 for a failed database check. Writing a profile ends by reading it back
 * through the same function that the show command uses.
 */
#include "app/maintenance.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "config/command_line.h"
#include "config/log.h"
#include "config/settings.h"
#include "db/connection_pool.h"
#include "db/lease.h"
#include "db/profile_file.h"
#include "support/files.h"
#include "support/text.h"

namespace vardok {

namespace {

// Rows with a deldate are left out, and the alias n is the name TestDb reads the count by.
constexpr const char* kCountStaff = "select count(*) as n from tbl_person where deldate is null";

// Text that does not parse as a 32-bit integer silently gives the fallback: "abc" with 5432 yields
// 5432.
int PortOption(const std::string& text, int fallback) {
    const auto number = ParseInt32(text);
    return number ? *number : fallback;
}

// The report as UTF-16LE text with a byte-order mark, every line ended by CR LF.
bool SaveReport(const std::string& path, const std::string& report, std::string& error) {
    std::string text;
    std::size_t start = 0;
    // With "a\r\nb" the first pass takes "a" and moves start to 3, the second takes "b" up to the
    // end and moves start to 6, past the size of 4. The <= lets an empty report still produce one
    // line.
    while (start <= report.size()) {
        std::size_t end = report.find("\r\n", start);
        if (end == std::string::npos) end = report.size();
        text.append(report, start, end - start).append("\r\n");
        start = end + 2;
    }
    // The mark is added after the conversion because its two bytes are already UTF-16LE and are
    // not valid UTF-8 input.
    const std::string bytes = "\xFF\xFE" + Utf16LeBytes(text);
    return WriteWholeFile(path, bytes, error);
}

}  // namespace

int SettingsUnreadable(const std::string& message) {
    ConsoleLine("Не удалось прочитать настройки: " + message);
    return 2;
}

int MakeDbConnect() {
    const std::string path = OptionValue("path", "");
    if (path.empty()) {
        ConsoleLine("Не задан --path (куда положить DBConnect.db)");
        return 2;
    }
    ConnectionProfile profile;
    profile.caption = OptionValue("caption", "CRM");
    profile.server = OptionValue("server", "");
    profile.database = OptionValue("db", "crm_main");
    profile.port = PortOption(OptionValue("dbport", "5432"), 5432);
    profile.isDefault = true;
    profile.conforchat = 1;
    if (profile.server.empty()) {
        ConsoleLine("Не задан --server (адрес PostgreSQL)");
        return 2;
    }

    MaintenanceSettings settings;
    std::string error;
    // Needed even with --plain, since the read-back below is given the key in both cases. Loading
    // comes before writing, so unreadable settings leave no new file behind.
    if (!LoadMaintenanceSettings(settings, error)) return SettingsUnreadable(error);
    bool written;
    if (HasSwitch("plain")) {
        ConsoleLine("ВНИМАНИЕ: файл пишется без шифрования (--plain, только для проверки)");
        written = WriteProfilePlain(path, profile, error);
    } else {
        written = WriteProfileEncrypted(path, profile, settings.dbconnectkey, error);
    }
    if (!written) {
        ConsoleLine("Не удалось записать " + path + ": " + error);
        return 3;
    }
    ConsoleLine("Записано в " + path);

    std::vector<std::string> lines;
    // Reads the file from disk again rather than echoing the profile, so a file that cannot be
    // read back with the configured key ends in code 3. It is not removed in that case.
    if (!DescribeProfileFile(path, settings.dbconnectkey, lines, error)) {
        ConsoleLine("Записано, но прочитать обратно не удалось: " + error);
        return 3;
    }
    for (const auto& line : lines) ConsoleLine("  " + line);
    return 0;
}

int ShowDbConnect() {
    const std::string path = OptionValue("path", "");
    if (path.empty()) {
        ConsoleLine("Не задан --path");
        return 2;
    }
    MaintenanceSettings settings;
    std::string error;
    if (!LoadMaintenanceSettings(settings, error)) return SettingsUnreadable(error);
    std::vector<std::string> lines;
    if (!DescribeProfileFile(path, settings.dbconnectkey, lines, error)) {
        ConsoleLine(error);
        return 3;
    }
    // The heading waits until the file has been read, so a failure prints the error alone.
    ConsoleLine(path + ":");
    for (const auto& line : lines) ConsoleLine("  " + line);
    return 0;
}

int TestDb() {
    // Only the command line counts here; the settings sources give nothing but the fallback password.
    MaintenanceSettings maintenance;
    if (std::string message; !LoadMaintenanceSettings(maintenance, message)) return SettingsUnreadable(message);

    ServiceSettings settings;
    DefaultSettings(settings);
    // --server wins over --dbhost, and the default host applies only when both are absent.
    settings.dbhost = OptionValue("server", OptionValue("dbhost", settings.dbhost));
    // Going through a number and back replaces unusable text: --dbport=abc becomes "5432".
    settings.dbport = std::to_string(PortOption(OptionValue("dbport", settings.dbport), 5432));
    settings.dbname = OptionValue("db", "crm_main");
    settings.dbuser = OptionValue("dbuser", "zorvika");
    settings.dbpassword = OptionValue("dbpassword", maintenance.testdbpassword);
    // One connection is enough, as the check runs a single query.
    settings.pool = 1;

    std::string report;
    int code;
    if (settings.dbhost.empty()) {
        report = "Не задан адрес сервера (--server).";
        code = 2;
    } else {
        const std::string description = settings.dbhost + ":" + settings.dbport + ", база «" + settings.dbname +
                                        "», пользователь «" + settings.dbuser + "»";
        // A pool of its own, separate from ConnectionPool::Instance(), and closed on both paths
        // once it has opened.
        ConnectionPool pool;
        std::string error;
        if (!pool.Open(settings, error)) {
            report = "Подключиться не удалось.\r\n\r\n" + description + "\r\n\r\n" + error;
            code = 1;
        } else {
            try {
                int staff = 0;
                {
                    // The inner block destroys the query and then the lease before pool.Close()
                    // runs. If a call here throws, unwinding does the same before the handler
                    // closes the pool.
                    PooledConnection lease(pool);
                    auto query = lease.CreateQuery(kCountStaff);
                    query->Open();
                    staff = query->GetInt("n");
                }
                pool.Close();
                report = "Подключение есть.\r\n\r\n" + description + "\r\nСотрудников в базе: " + std::to_string(staff);
                // An empty staff table only adds a hint to the report; the code stays 0 because
                // the connection and the query both worked.
                if (staff == 0)
                    report +=
                        "\r\n\r\nБаза пустая: войти будет некому. Проверьте, что наполнение "
                        "(db/install/020_content.sql) применено.";
                code = 0;
            } catch (const std::exception& e) {
                // The exception may have skipped the Close above, so the pool is closed here
                // before the report is built.
                pool.Close();
                report = "Сервер отвечает, но это не база Kestrova: таблица сотрудников не читается.\r\n\r\n" +
                         description + "\r\n\r\n" + e.what() +
                         "\r\n\r\nРазверните базу (db/install/deploy-db.sh) и повторите проверку.";
                code = 1;
            }
        }
    }

    // Printed before the file is attempted, so the result reaches the console even when saving it
    // fails.
    ConsoleLine(report);
    const std::string out = OptionValue("out", "");
    if (!out.empty()) {
        std::string error;
        if (!SaveReport(out, report, error)) {
            // A report asked for but missing is a file failure of its own, whatever the check
            // found: a script must not take it for a database that cannot be reached.
            ConsoleLine("Не удалось записать " + out + ": " + error);
            code = 3;
        }
    }
    return code;
}

}  // namespace vardok
