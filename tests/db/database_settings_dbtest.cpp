/*
 * Checks ReadSetting against a real tbl_settingsbase: which stored rows reach the caller's string,
 * and what happens when the read fails. SetUp inserts the rows and opens a pool of a single
 * connection, and each test passes its own lease to ReadSetting. Since no second connection
 * exists, leases within a test must follow one another, never overlap.
 */
#include "db/database_settings.h"

#include <gtest/gtest.h>

#include <string>

#include "db/lease.h"
#include "support/log_capture.h"
#include "support/own_database.h"
#include "support/test_env.h"

namespace vardok {
namespace {

class ReadSettingTest : public ::testing::Test {
protected:
    void SetUp() override {
        VARDOK_REQUIRE_DB();
        settings_ = test::OwnDatabase();
        // One row for each outcome: a live value with spaces at both ends, a row with deldate set,
        // and a live row whose value is NULL.
        test::Psql(settings_,
                   "INSERT INTO tbl_settingsbase (code, value, deldate) VALUES "
                   "('VDK_URL', ' https://ean.example/api ', NULL), ('VDK_GONE', 'old', localtimestamp), "
                   "('VDK_NULL', NULL, NULL)");
        settings_.pool = 1;
        std::string error;
        ASSERT_TRUE(pool_.Open(settings_, error)) << error;
    }
    void TearDown() override { pool_.Close(); }

    ServiceSettings settings_;
    ConnectionPool pool_;
};

TEST_F(ReadSettingTest, StoredValueOrUnchanged) {
    struct Case {
        const char* code;
        const char* expected;
    };
    // clang-format off
    const Case cases[] = {
        {"VDK_URL", " https://ean.example/api "},  // exactly as stored
        {"VDK_NULL", ""},
        {"VDK_MISSING", "unchanged"},
        {"VDK_GONE", "unchanged"},
    };
    // clang-format on
    test::LogCapture log;
    PooledConnection lease(pool_);
    for (const Case& c : cases) {
        // A nonempty starting value separates the two quiet outcomes: VDK_NULL overwrites it with
        // an empty string, while a missing or deleted row leaves it alone.
        std::string value = "unchanged";
        ReadSetting(c.code, value, lease);
        EXPECT_EQ(value, c.expected) << c.code;
    }
    EXPECT_EQ(log.Text(), "");
}

TEST_F(ReadSettingTest, UsesTheCallersLeaseInsteadOfWaitingForAnother) {
    test::LogCapture log;
    PooledConnection lease(pool_, 0);  // the only connection of the pool
    std::string value;
    ReadSetting("VDK_URL", value, lease);
    EXPECT_EQ(value, " https://ean.example/api ");
    EXPECT_EQ(log.Text(), "");
}

TEST_F(ReadSettingTest, FailuresAreLoggedAndLeaveTheValue) {
    test::LogCapture log;
    // Makes the query itself fail while the connection stays usable.
    test::Psql(settings_, "ALTER TABLE tbl_settingsbase RENAME TO tbl_settingsbase_away");
    std::string value = "unchanged";
    {
        // The block returns the lease before the next one is taken; otherwise the second would
        // wait for the pool's only connection.
        PooledConnection lease(pool_);
        ReadSetting("VDK_URL", value, lease);
        EXPECT_EQ(value, "unchanged");
    }

    // a connection lost under the lease: the read fails, is logged, and the value stays
    {
        PooledConnection lease(pool_);
        // Closed after the lease was granted, so the pool has no chance to reopen it before
        // ReadSetting uses it. The code asked for next has no row in SetUp, which does not matter
        // because the read fails before any lookup.
        lease.Connection().Close();
        ReadSetting("EAN_API_KEY", value, lease);
        EXPECT_EQ(value, "unchanged");
    }

    const std::string text = log.Text();
    EXPECT_NE(text.find("ОШИБКА  настройка VDK_URL: relation \"tbl_settingsbase\" does not exist\r\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("ОШИБКА  настройка EAN_API_KEY: the database connection is not open\r\n"), std::string::npos)
        << text;
}

}  // namespace
}  // namespace vardok
