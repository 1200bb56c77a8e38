/*
 * Exercises the profile file functions on real SQLite files: plain and encrypted writing, listing,
 * reading, and conversion of a plain file to an encrypted one. The fixture gives a test an empty
 * directory and a path where no file exists yet, so the first write creates the file and later
 * calls build on what earlier ones left. Results are read back through the functions themselves
 * and, where the tests need a second witness, through the sqlite3 or sqlcipher command-line tools.
 * When a tool is missing, the test skips from the point that needs it.
 */
#include "db/profile_file.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/settings.h"
#include "support/child_process.h"
#include "support/test_env.h"

namespace vardok {
namespace {

namespace fs = std::filesystem;

// Taken from default-constructed settings instead of being repeated here, so a changed default
// reaches both the calls and the sqlcipher script.
const std::string kKey = MaintenanceSettings{}.dbconnectkey;
// SQLite's words for a file that opens neither as plain nor with the key given.
const std::string kNotADatabase = "file is encrypted or is not a database";

#ifdef _WIN32
// The sqlite3 and sqlcipher tools are Linux programs: a Windows process cannot run them.
bool HaveTool(const std::string&) { return false; }
#else
// The shell's command -v exits with 0 only when the name resolves; its output is discarded because
// the status alone answers the question.
bool HaveTool(const std::string& name) { return test::RunCommand("command -v " + name + " >/dev/null") == 0; }
#endif

// Runs SQL through a command-line tool on the file; returns the tool's exit status.
int Tool(const std::string& tool, const fs::path& file, const std::string& sql, std::string& output) {
    // The SQL travels through a script file on standard input, so its quotes and line breaks never
    // meet the shell. The script lies beside the database and has to be gone before a test counts
    // the directory's entries.
    const fs::path script = file.string() + ".sql";
    // The temporary stream closes at the end of this statement, which flushes the script before
    // the tool reads it.
    std::ofstream(script, std::ios::binary) << sql;
    output.clear();
    // Both paths stand in single quotes, so they must not contain one themselves.
    const int rc = test::RunCommand(tool + " -batch '" + file.string() + "' < '" + script.string() + "'", &output);
    fs::remove(script);
    return rc;
}

// The database is the same for all profiles, hence /crm_main in the listings. conforchat is not
// set here; the file then holds 1 for it.
ConnectionProfile Profile(const std::string& caption, const std::string& server, bool isDefault, int port = 5432) {
    ConnectionProfile p;
    p.caption = caption;
    p.server = server;
    p.database = "crm_main";
    p.port = port;
    p.isDefault = isDefault;
    return p;
}

// EXPECT instead of ASSERT, because a function that returns a value cannot use the fatal form.
// After a failure the error is reported and the caller goes on with the lines it got.
std::vector<std::string> Describe(const fs::path& path) {
    std::vector<std::string> lines;
    std::string error;
    EXPECT_TRUE(DescribeProfileFile(path.string(), kKey, lines, error)) << error;
    return lines;
}

class ProfileFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The process id and the test name together keep tests that run at the same time in
        // separate processes from sharing a file.
        dir_ = fs::temp_directory_path() / ("vardok-profile-" + std::to_string(::getpid()) + "-" + info->name());
        // A crashed run may have left a directory of the same name, and its file would make the
        // first write an addition instead of a creation.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        path_ = dir_ / "DBConnect.db";
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path dir_;
    fs::path path_;
};

TEST_F(ProfileFileTest, EncryptedFileCreateListAndReplace) {
    std::string error;
    ASSERT_TRUE(WriteProfileEncrypted(path_.string(), Profile("CRM", "db.example", true), kKey, error)) << error;
    // A line is the caption, two spaces, server:port/database, and a mark on the default profile.
    EXPECT_EQ(Describe(path_),
              (std::vector<std::string>{"the file is encrypted", "CRM  db.example:5432/crm_main  (main)"}));

    // a second caption with the default flag takes the flag over
    ASSERT_TRUE(WriteProfileEncrypted(path_.string(), Profile("Reserve", "10.0.0.2", true, 6432), kKey, error));
    // CRM loses its mark although only Reserve was written: after a write at most one row carries
    // the flag.
    EXPECT_EQ(Describe(path_), (std::vector<std::string>{"the file is encrypted", "CRM  db.example:5432/crm_main",
                                                         "Reserve  10.0.0.2:6432/crm_main  (main)"}));

    // the same caption again replaces its row
    ASSERT_TRUE(WriteProfileEncrypted(path_.string(), Profile("CRM", "db2.example", false), kKey, error));
    // The row is not changed in place: CRM now comes after Reserve, and the tool's listing by id
    // below shows the same order.
    EXPECT_EQ(Describe(path_),
              (std::vector<std::string>{"the file is encrypted", "Reserve  10.0.0.2:6432/crm_main  (main)",
                                        "CRM  db2.example:5432/crm_main"}));

    // no key, or another key: the file does not open
    std::vector<std::string> lines;
    EXPECT_FALSE(DescribeProfileFile(path_.string(), "another key", lines, error));
    EXPECT_EQ(error, kNotADatabase);
    // a plain writer cannot add to it either
    EXPECT_FALSE(WriteProfilePlain(path_.string(), Profile("X", "x", false), error));
    EXPECT_EQ(error, kNotADatabase);
    // An empty key is refused with a message of its own, not with SQLite's words.
    EXPECT_FALSE(WriteProfileEncrypted(path_.string(), Profile("X", "x", false), "", error));
    EXPECT_EQ(error, "the profile file key is empty");

    if (!HaveTool("sqlcipher")) GTEST_SKIP() << "no sqlcipher tool";
    std::string out;
    ASSERT_EQ(Tool("sqlcipher", path_,
                   "PRAGMA key = '" + kKey +
                       "';\n"
                       "select type || ' ' || name from sqlite_master where name not like 'sqlite%' order by name;\n"
                       "select konfcaption, servername, databasename, port, def, conforchat from tbl_params_konf "
                       "order by id;\n",
                   out),
              0)
        << out;
    EXPECT_EQ(out,
              "table tbl_params_konf\n"
              "trigger trg_tbl_params_konf_insert\n"
              "trigger trg_tbl_params_konf_update\n"
              "Reserve|10.0.0.2|crm_main|6432|1|1\n"
              "CRM|db2.example|crm_main|5432|0|1\n");
    // Without the key the same file is unreadable to the tool. Its exit status is ignored here;
    // the message is what counts.
    Tool("sqlcipher", path_, "select count(*) from tbl_params_konf;\n", out);
    EXPECT_NE(out.find("not a database"), std::string::npos) << out;
}

TEST_F(ProfileFileTest, PlainFileIsConvertedWithoutLosingRows) {
    std::string error;
    for (const auto* caption : {"A", "B", "C"})
        ASSERT_TRUE(WriteProfilePlain(path_.string(), Profile(caption, std::string("srv-") + caption, true), error))
            << error;
    // the plain writer never replaces by caption
    ASSERT_TRUE(WriteProfilePlain(path_.string(), Profile("A", "srv-A2", false), error));
    std::string out;
    if (HaveTool("sqlite3")) {
        ASSERT_EQ(Tool("sqlite3", path_, "select group_concat(konfcaption || def, ',') from tbl_params_konf;\n", out),
                  0)
            << out;
        // A, B and C were each written as the default and each took the flag from the one before,
        // so C alone shows 1. The second A came without the flag and left C's in place.
        EXPECT_EQ(out, "A0,B0,C1,A0\n");
        ASSERT_EQ(Tool("sqlite3", path_, "delete from tbl_params_konf where servername = 'srv-A2';\n", out), 0) << out;
    } else {
        // The listings below expect the extra row to be gone, which only the tool can do here, so
        // the rest is skipped.
        GTEST_SKIP() << "no sqlite3 tool";
    }

    // listing does not touch the file
    const std::string before = test::ReadWholeFile(path_.string());
    EXPECT_EQ(Describe(path_),
              (std::vector<std::string>{"the file is NOT encrypted (old format)", "A  srv-A:5432/crm_main",
                                        "B  srv-B:5432/crm_main", "C  srv-C:5432/crm_main  (main)"}));
    EXPECT_EQ(test::ReadWholeFile(path_.string()), before);

    // Writing with a key to a plain file converts it as well: the three old rows keep their order
    // and C its flag, and D joins at the end.
    ASSERT_TRUE(WriteProfileEncrypted(path_.string(), Profile("D", "srv-D", false), kKey, error)) << error;
    EXPECT_EQ(Describe(path_),
              (std::vector<std::string>{"the file is encrypted", "A  srv-A:5432/crm_main", "B  srv-B:5432/crm_main",
                                        "C  srv-C:5432/crm_main  (main)", "D  srv-D:5432/crm_main"}));
    EXPECT_FALSE(fs::exists(path_.string() + ".new"));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);  // nothing beside it

    // an encrypted file is left as it is
    bool converted = true;
    // converted starts as true, so finding false afterwards shows that the call set it.
    ASSERT_TRUE(ReEncryptProfileFile(path_.string(), kKey, converted, error)) << error;
    EXPECT_FALSE(converted);
}

TEST_F(ProfileFileTest, ReadRulesOfOlderFiles) {
    if (!HaveTool("sqlite3")) GTEST_SKIP() << "no sqlite3 tool";
    std::string error;
    // This write is only there to create the table with its triggers; the seed row is deleted
    // straight away.
    ASSERT_TRUE(WriteProfilePlain(path_.string(), Profile("seed", "s", false), error)) << error;
    std::string out;
    // The ports count from 1 to 6 in the order of insertion, so checking them below also checks
    // the order of reading.
    ASSERT_EQ(Tool("sqlite3", path_,
                   "delete from tbl_params_konf;\n"
                   "insert into tbl_params_konf(konfcaption, servername, databasename, port, def, conforchat) values\n"
                   " ('text true', 's', 'd', 1, 'true', null),\n"
                   " ('upper', 's', 'd', 2, 'TRUE', 7),\n"
                   " ('text one', 's', 'd', 3, '1', 0),\n"
                   " ('yes', 's', 'd', 4, 'yes', 2),\n"
                   " ('null', 's', 'd', 5, null, null),\n"
                   " ('zero', 's', 'd', 6, 0, 3);\n",
                   out),
              0)
        << out;
    std::vector<ConnectionProfile> rows;
    bool unencrypted = false;
    ASSERT_TRUE(ReadProfileFile(path_.string(), kKey, rows, unencrypted, error)) << error;
    EXPECT_TRUE(unencrypted);
    // converting keeps every row; the triggers leave the last flagged one as the default
    ConnectionProfile added = Profile("added", "s", false);
    ASSERT_TRUE(WriteProfileEncrypted(path_.string(), added, kKey, error)) << error;
    std::vector<ConnectionProfile> converted;
    ASSERT_TRUE(ReadProfileFile(path_.string(), kKey, converted, unencrypted, error)) << error;
    EXPECT_FALSE(unencrypted);
    ASSERT_EQ(converted.size(), rows.size() + 1);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(converted[i].caption, rows[i].caption);
        EXPECT_EQ(converted[i].conforchat, rows[i].conforchat);
        // Index 2 is 'text one', the last of three flagged rows; 'text true' and 'upper' lose the
        // flag on the way.
        EXPECT_EQ(converted[i].isDefault, i == 2) << rows[i].caption;
    }
    struct Expect {
        const char* caption;
        bool isDefault;
        int conforchat;
    };
    // The words true and TRUE and the text 1 count as the default; yes, NULL and 0 do not. A NULL
    // conforchat reads as 1, while a stored 0 stays 0. Three defaults at once are reported as they
    // stand, since reading does not reduce them.
    const Expect expected[] = {{"text true", true, 1}, {"upper", true, 7}, {"text one", true, 0},
                               {"yes", false, 2},      {"null", false, 1}, {"zero", false, 3}};
    // Fatal, because the loop below uses the row index on the expected array as well.
    ASSERT_EQ(rows.size(), std::size(expected));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(expected[i].caption);
        EXPECT_EQ(rows[i].caption, expected[i].caption);
        EXPECT_EQ(rows[i].port, static_cast<int>(i) + 1);
        EXPECT_EQ(rows[i].isDefault, expected[i].isDefault);
        EXPECT_EQ(rows[i].conforchat, expected[i].conforchat);
    }
}

TEST_F(ProfileFileTest, NotADatabaseFailsBothWaysAndStaysUntouched) {
    // Not left empty on purpose: SQLite takes a file of zero length for a new database and would
    // write into it.
    const std::string junk(4096, 'x');
    std::ofstream(path_, std::ios::binary) << junk;
    std::string error;
    std::vector<std::string> lines;
    EXPECT_FALSE(DescribeProfileFile(path_.string(), kKey, lines, error));
    EXPECT_EQ(error, kNotADatabase);
    EXPECT_TRUE(lines.empty());
    EXPECT_FALSE(WriteProfileEncrypted(path_.string(), Profile("CRM", "s", true), kKey, error));
    EXPECT_EQ(error, kNotADatabase);
    EXPECT_FALSE(WriteProfilePlain(path_.string(), Profile("CRM", "s", true), error));
    EXPECT_EQ(error, kNotADatabase);
    EXPECT_EQ(test::ReadWholeFile(path_.string()), junk);
    EXPECT_FALSE(fs::exists(path_.string() + ".new"));

    const std::string missing = (dir_ / "none.db").string();
    EXPECT_FALSE(DescribeProfileFile(missing, kKey, lines, error));
    // Asking for a list must not create the file, which an ordinary SQLite open would do.
    EXPECT_EQ(error, "no such file: " + missing);
    EXPECT_FALSE(fs::exists(missing));
    // a file that cannot be created
    EXPECT_FALSE(WriteProfileEncrypted((dir_ / "no-dir" / "x.db").string(), Profile("CRM", "s", true), kKey, error));
    // The parent directory is missing and is not created; the text is SQLite's own.
    EXPECT_EQ(error, "unable to open database file");
}

}  // namespace
}  // namespace vardok
