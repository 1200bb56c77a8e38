// The maintenance commands as processes: the built executable with its options.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/own_database.h"
#include "support/test_env.h"
#include "support/text.h"

namespace vardok {
namespace {

namespace fs = std::filesystem;

// Each test works in its own temporary folder, and output_ holds what the latest Run printed, so
// it has to be checked before the next Run.
class MaintenanceTest : public ::testing::Test {
protected:
    // The folder name joins the process id and the test name, so runs in parallel don't share
    // files. Ids get reused, so a leftover folder is removed first; remove_all doesn't fail when
    // there is none. The fatal assertion on the executable keeps the test body from running
    // without it.
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = fs::temp_directory_path() / ("vardok-maint-" + std::to_string(::getpid()) + "-" + info->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        exe_ = test::ExecutablePathForTests();
        ASSERT_TRUE(fs::exists(exe_)) << exe_ << " is not built";
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Starts whatever exe_ names at that moment, waits for its exit code and returns it. Variables
    // in env are given per run, so one run's key or password does not carry over to the next.
    int Run(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
        return test::RunChild(exe_, args, env, (dir_ / "out.txt").string(), output_);
    }
    std::string P(const std::string& name) const { return (dir_ / name).string(); }

    fs::path dir_;
    std::string exe_;
    std::string output_;
};

// The table is one story told in order over the same db file. The missing-file case must come
// before "defaults" creates the file. The next write then adds a second entry, which takes the
// (main) mark from CRM, and "show" reads both back. Reordering or dropping a row changes what
// later rows print.
TEST_F(MaintenanceTest, ProfileFileCommands) {
    const std::string db = P("DBConnect.db");
    const std::string plain = P("plain.db");
    // code is the expected exit code and output the whole expected console text, compared exactly.
    // In this table 2 goes with a missing option and 3 with a file that can't be opened or
    // written.
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> env;
        int code;
        std::string output;
    };
    // clang-format off
    const std::vector<Case> cases = {
        {"no path", {"--make-dbconnect", "--server", "s"}, {}, 2, "Не задан --path (куда положить DBConnect.db)\r\n"},
        {"path as the last argument", {"--make-dbconnect", "--server", "s", "--path"}, {}, 2,
         "Не задан --path (куда положить DBConnect.db)\r\n"},
        {"no server", {"--make-dbconnect", "--path", db}, {}, 2, "Не задан --server (адрес PostgreSQL)\r\n"},
        {"show without path", {"--show-dbconnect"}, {}, 2, "Не задан --path\r\n"},
        {"show a missing file", {"--show-dbconnect", "--path", db}, {}, 3, "no such file: " + db + "\r\n"},
        {"defaults", {"--make-dbconnect", "--path", db, "--server", "db.example"}, {}, 0,
         "Записано в " + db + "\r\n  the file is encrypted\r\n  CRM  db.example:5432/crm_main  (main)\r\n"},
        {"a port that is not a number",
         {"--MAKE-DBCONNECT", "--path", db, "--server", "10.0.0.2", "--caption", "Резерв", "--db", "crm2", "--dbport",
          "abc"},
         {},
         0,
         "Записано в " + db +
             "\r\n  the file is encrypted\r\n  CRM  db.example:5432/crm_main\r\n  Резерв  10.0.0.2:5432/crm2  (main)\r\n"},
        {"show", {"--show-dbconnect", "--path", db}, {}, 0,
         db + ":\r\n  the file is encrypted\r\n  CRM  db.example:5432/crm_main\r\n  Резерв  10.0.0.2:5432/crm2  (main)\r\n"},
        {"another key from the environment", {"--show-dbconnect", "--path", db}, {"VARDOK_DBCONNECT_KEY=other"}, 3,
         "file is encrypted or is not a database\r\n"},
        {"write with another key", {"--make-dbconnect", "--path", db, "--server", "x", "--dbconnectkey", "other"}, {}, 3,
         "Не удалось записать " + db + ": file is encrypted or is not a database\r\n"},
        {"plain", {"--make-dbconnect", "--path", plain, "--server", "s", "--dbport", "6432", "--plain"}, {}, 0,
         "ВНИМАНИЕ: файл пишется без шифрования (--plain, только для проверки)\r\nЗаписано в " + plain +
             "\r\n  the file is NOT encrypted (old format)\r\n  CRM  s:6432/crm_main  (main)\r\n"},
        {"the first command switch wins", {"--show-dbconnect", "--make-dbconnect", "--test-db"}, {}, 2,
         "Не задан --path (куда положить DBConnect.db)\r\n"},
    };
    // clang-format on
    for (const auto& c : cases) {
        // Names the failing row in the report, since the expectations share the same two lines.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Run(c.args, c.env), c.code);
        EXPECT_EQ(output_, c.output);
    }
    // a key from the settings file beside the executable
    fs::copy_file(exe_, dir_ / "vardok");
    // The unnamed stream is destroyed at the end of the statement, so the file is flushed and
    // closed before the child process reads it.
    std::ofstream(dir_ / "vardok.ini") << "[dbconnect]\nkey=from-the-file\n";
    // From here Run starts the copy in dir_, which finds the vardok.ini beside it. The copy has to
    // be made before this assignment, while exe_ still names the built program.
    exe_ = P("vardok");
    const std::string keyed = P("keyed.db");
    EXPECT_EQ(Run({"--make-dbconnect", "--path", keyed, "--server", "s"}), 0) << output_;
    // The variable outranks the settings file: with the key from vardok.ini the same command
    // returns 0, as the next line shows, while a different key gives 3.
    EXPECT_EQ(Run({"--show-dbconnect", "--path", keyed}, {"VARDOK_DBCONNECT_KEY=5F07A3D914E6B0C27D58E19A40F3C6B2"}), 3);
    EXPECT_EQ(Run({"--show-dbconnect", "--path", keyed}), 0) << output_;
    // saved as Notepad's "Unicode" it still names the key; saved in a code page it is refused
    // rather than read as no key at all
    std::ofstream(dir_ / "vardok.ini", std::ios::binary)
        << "\xFF\xFE" + Utf16LeBytes("[dbconnect]\r\nkey=from-the-file\r\n");
    // Success depends on the key being decoded from UTF-16 correctly, because keyed.db was written
    // with that key and a wrong one ends with 3.
    EXPECT_EQ(Run({"--show-dbconnect", "--path", keyed}), 0) << output_;
    std::ofstream(dir_ / "vardok.ini", std::ios::binary)
        << "[dbconnect]\r\n; \xCA\xEB\xFE\xF7\r\nkey=from-the-file\r\n";
    EXPECT_EQ(Run({"--show-dbconnect", "--path", keyed}), 2);
    EXPECT_TRUE(output_.starts_with("Не удалось прочитать настройки: the settings file ")) << output_;
    // The start and the end are matched separately because the path between them contains the
    // temporary folder.
    EXPECT_TRUE(
        output_.ends_with("vardok.ini is not UTF-8 text (line 2): save it as UTF-8, or as Unicode (UTF-16) "
                          "with a byte-order mark\r\n"))
        << output_;
}

// What --out must hold for a report: UTF-16LE with a byte-order mark, every line ended by CR LF.
std::string OutBytes(const std::string& consoleText) { return "\xFF\xFE" + Utf16LeBytes(consoleText); }

// Checks the exit codes of --test-db: 0 for a usable database, 1 for a failed check, 2 for a
// missing address, 3 for a report that can't be written. The console text and the --out file must
// carry the same report.
TEST_F(MaintenanceTest, TestDbReports) {
    VARDOK_REQUIRE_DB();
    // a database of its own: refreshing others' copies ends the sessions on the demo database
    const ServiceSettings db = test::OwnDatabase();
    const std::string port = db.dbport;
    const std::string description =
        db.dbhost + ":" + port + ", база «" + db.dbname + "», пользователь «" + db.dbuser + "»";
    // Counts the people not marked as deleted, the number the report has to show. It is read once,
    // so nothing may change that table while the test runs.
    const std::string staff = test::Psql(db, "select count(*) from tbl_person where deldate is null");
    // With no staff the command adds a warning about an empty database, and the exact comparisons
    // with success would then fail.
    ASSERT_NE(staff, "0");
    const std::string success = "Подключение есть.\r\n\r\n" + description + "\r\nСотрудников в базе: " + staff + "\r\n";

    // --server wins over --dbhost
    EXPECT_EQ(Run({"--test-db", "--dbhost", "no-such-host.invalid", "--server", db.dbhost, "--dbport", port, "--db",
                   db.dbname, "--dbuser", db.dbuser, "--dbpassword", db.dbpassword, "--out", P("report.txt")}),
              0);
    EXPECT_EQ(output_, success);
    EXPECT_EQ(test::ReadWholeFile(P("report.txt")), OutBytes(success));

    // the fallback password is a setting
    EXPECT_EQ(Run({"--test-db", "--server", db.dbhost, "--dbport", port, "--db", db.dbname, "--dbuser", db.dbuser},
                  {"VARDOK_TESTDB_PASSWORD=" + db.dbpassword}),
              0);
    EXPECT_EQ(output_, success);

    // a bad password
    EXPECT_EQ(Run({"--test-db", "--server", db.dbhost, "--dbport", port, "--db", db.dbname, "--dbuser", db.dbuser,
                   "--dbpassword", "wrong", "--out", P("bad.txt")}),
              1);
    // Only the fixed opening is compared, since the reason that follows comes from the database
    // connection.
    EXPECT_TRUE(output_.starts_with("Подключиться не удалось.\r\n\r\n" + description + "\r\n\r\n")) << output_;
    // PostgreSQL words this message itself, so the match needs a server whose messages are in
    // English.
    EXPECT_NE(output_.find("password authentication failed"), std::string::npos) << output_;
    // The file is compared with the console text of the same run, as the reason can't be predicted
    // word for word.
    EXPECT_EQ(test::ReadWholeFile(P("bad.txt")), OutBytes(output_));

    // a server without the CRM's tables
    EXPECT_EQ(Run({"--test-db", "--server", db.dbhost, "--dbport", port, "--db", "postgres", "--dbuser", db.dbuser,
                   "--dbpassword", db.dbpassword}),
              1);
    // The login works here and only reading the staff table fails, yet the code is 1, as for a
    // refused connection; the text tells the two apart.
    EXPECT_TRUE(
        output_.starts_with("Сервер отвечает, но это не база Kestrova: таблица сотрудников не читается.\r\n\r\n" +
                            db.dbhost + ":" + port + ", база «postgres»"))
        << output_;
    EXPECT_TRUE(output_.ends_with("\r\n\r\nРазверните базу (db/install/deploy-db.sh) и повторите проверку.\r\n"))
        << output_;
    EXPECT_NE(output_.find("tbl_person"), std::string::npos) << output_;

    // an empty server address; the report file is replaced
    EXPECT_EQ(Run({"--test-db", "--dbhost", "h", "--server", "", "--out", P("report.txt")}), 2);
    EXPECT_EQ(output_, "Не задан адрес сервера (--server).\r\n");
    EXPECT_EQ(test::ReadWholeFile(P("report.txt")), OutBytes(output_));

    // a report file that cannot be written fails the command with the file code, whatever the
    // check found: a missing folder is not a database that cannot be reached
    EXPECT_EQ(Run({"--test-db", "--server", db.dbhost, "--dbport", port, "--db", db.dbname, "--dbuser", db.dbuser,
                   "--dbpassword", db.dbpassword, "--out", P("no-dir/r.txt")}),
              3);
    // The report still reaches the console in full before the write error, and 3 replaces the 0
    // the check alone would give.
    EXPECT_TRUE(output_.starts_with(success + "Не удалось записать " + P("no-dir/r.txt") + ": ")) << output_;
    EXPECT_EQ(Run({"--test-db", "--server", db.dbhost, "--dbport", port, "--db", db.dbname, "--dbuser", db.dbuser,
                   "--dbpassword", "wrong", "--out", P("no-dir/r.txt")}),
              3);
    // Here the check itself would give 1, and the file error again takes precedence.
    EXPECT_NE(output_.find("\r\nНе удалось записать " + P("no-dir/r.txt") + ": "), std::string::npos) << output_;
}

TEST_F(MaintenanceTest, TestDbWarnsAboutAnEmptyDatabase) {
    VARDOK_REQUIRE_DB();
    const ServiceSettings empty = test::FreshDatabase("vardok_testdb_empty");
    // Marks the remaining people as deleted, each by their own id, which brings the count to 0.
    // This must run on a database where no other test counts staff.
    test::Psql(empty, "update tbl_person set deldate = localtimestamp, delidperson = idperson where deldate is null");
    // An empty database is a warning and not a failure: the connection and the table both work, so
    // the code stays 0.
    EXPECT_EQ(Run({"--test-db", "--server", empty.dbhost, "--dbport", empty.dbport, "--db", empty.dbname, "--dbuser",
                   empty.dbuser, "--dbpassword", empty.dbpassword}),
              0);
    EXPECT_TRUE(
        output_.ends_with("\r\nСотрудников в базе: 0\r\n\r\nБаза пустая: войти будет некому. Проверьте, что "
                          "наполнение (db/install/020_content.sql) применено.\r\n"))
        << output_;
}

}  // namespace
}  // namespace vardok
