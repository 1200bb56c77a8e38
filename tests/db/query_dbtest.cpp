/*
 * Runs the query layer against a live PostgreSQL server: parameters and getters, rows as JSON,
 * server errors, prepared statements, timeouts, grouped round trips, deferred checks and
 * transactions. The fixture opens a pool of one connection on the tests' own database; a test
 * leases it, creates queries on the lease, binds, runs and reads them. Because the connection is
 * the same one, temporary tables and prepared statements of one step are still there in the next.
 * Where the query interface cannot show what happened, the tests look at pg_prepared_statements,
 * at the log, at the pool's round-trip counter, or ask through libpq directly.
 */
#include "db/lease.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <functional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "db/json_rows.h"
#include "db/pg_support.h"
#include "support/api_session.h"
#include "support/log_capture.h"
#include "support/own_database.h"
#include "support/test_env.h"

namespace vardok {
namespace {

class QueryTest : public ::testing::Test {
protected:
    void SetUp() override {
        VARDOK_REQUIRE_DB();
        ServiceSettings settings = test::OwnDatabase();
        settings.pool = 1;
        std::string error;
        // A fatal failure here keeps the test body from running on a pool that did not open.
        ASSERT_TRUE(pool_.Open(settings, error)) << error;
    }
    // Runs after a failed or skipped SetUp too, and after tests that have closed the pool
    // themselves, so Close has to accept a pool that is not open.
    void TearDown() override { pool_.Close(); }

    ConnectionPool pool_;
};

TEST_F(QueryTest, LeaseComesBackWhenTheHandlerThrows) {
    EXPECT_EQ(test::ErrorOf([this] {
                  PooledConnection lease(pool_, 0);
                  const QueryHolder query = lease.CreateQuery("SELECT :n AS n");
                  // The query is bound but not run when the exception leaves. Unwinding destroys
                  // it before the lease it was created on, in the reverse order of their creation.
                  query->BindInt("n", 1);
                  throw std::runtime_error("handler failed");
              }),
              "handler failed");
    PooledConnection next(pool_, 0);  // a pool of one: only free if the first lease gave it back
    const QueryHolder query = next.CreateQuery("SELECT 1 AS n");
    // Running a statement shows that the connection came back in working order, not merely counted
    // as free.
    query->Open();
    EXPECT_EQ(query->GetInt("n"), 1);
}

TEST_F(QueryTest, BoundValuesArriveUnchanged) {
    PooledConnection lease(pool_, 0);
    // One binding serves all places of a name: :t stands here three times and :f twice. The double
    // colons of the casts must not be read as parameters called float8 or int.
    QueryHolder query = lease.CreateQuery(
        "SELECT :t AS t, :i AS i, :b AS b, :f AS f, :f = 0.30000000000000004::float8 AS same, "
        ":t || :t AS twice, :lo::int - 1 AS below");
    // The quotes, the backslash and the :x are part of the value. None of them may be taken for
    // SQL, and :x must not be looked up as a parameter.
    query->BindText("t", "Привет, 'мир' \\ :x");
    query->BindInt("i", INT_MIN);
    query->BindBool("b", true);
    // As a double the sum is 0.30000000000000004. Sent with only 15 significant digits it would
    // arrive as 0.3, and the comparison in the SELECT would give false.
    query->BindFloat("f", 0.1 + 0.2);
    query->BindInt("lo", 0);
    query->Open();
    ASSERT_FALSE(query->IsEmpty());
    EXPECT_EQ(query->GetString("t"), "Привет, 'мир' \\ :x");
    EXPECT_EQ(query->GetInt("i"), INT_MIN);
    EXPECT_TRUE(query->GetBool("b"));
    // Compared exactly, without a tolerance: the value has to survive the way there and back bit
    // for bit.
    EXPECT_EQ(query->GetFloat("f"), 0.1 + 0.2);
    EXPECT_TRUE(query->GetBool("same"));
    EXPECT_EQ(query->GetString("TWICE"), "Привет, 'мир' \\ :xПривет, 'мир' \\ :x");  // columns match without case
    EXPECT_EQ(query->GetInt("below"), -1);
    // An unknown column is an error and not an empty value, so a misspelt name cannot pass for a
    // NULL.
    EXPECT_EQ(test::ErrorOf([&] { query->GetString("nothing"); }), "column \"nothing\" not found");
}

TEST_F(QueryTest, NullBindingReachesTheDatabaseAsNull) {
    PooledConnection lease(pool_, 0);
    QueryHolder create = lease.CreateQuery("CREATE TEMP TABLE t_null (a int, b text, c boolean, d numeric)");
    create->ExecSQL();
    QueryHolder insert = lease.CreateQuery("INSERT INTO t_null VALUES (:a, :b, :c, :d), (1, 'x', true, 2.5)");
    // BindNull takes only the name, no type, so the server has to work out an integer, a text, a
    // boolean and a numeric from the statement.
    for (const char* name : {"a", "b", "c", "d"}) insert->BindNull(name);
    insert->ExecSQL();
    EXPECT_EQ(insert->RowsAffected(), 2);

    // The coalesce yields -1 only if k arrives as NULL; a 0 sent in its place would make the
    // condition false and the count 0.
    QueryHolder count = lease.CreateQuery(
        "SELECT count(*) AS n FROM t_null WHERE a IS NULL AND b IS NULL AND c IS NULL AND d IS NULL "
        "AND coalesce(:k::int, -1) = -1");
    count->BindNull("k");
    count->Open();
    EXPECT_EQ(count->GetInt("n"), 1);

    // PostgreSQL sorts NULL last in ascending order by default; NULLS FIRST puts the row of nulls
    // where the checks below start.
    QueryHolder read = lease.CreateQuery("SELECT a, b, c, d FROM t_null ORDER BY a NULLS FIRST");
    read->Open();
    EXPECT_EQ(read->RowCount(), 2);
    EXPECT_TRUE(read->IsNull("a") && read->IsNull("b") && read->IsNull("c") && read->IsNull("d"));
    // The getters turn NULL into the zero value of their type. A caller that must tell NULL from a
    // real 0 or an empty text has to ask IsNull.
    EXPECT_EQ(read->GetInt("a"), 0);
    EXPECT_EQ(read->GetString("b"), "");
    EXPECT_FALSE(read->GetBool("c"));
    EXPECT_EQ(read->GetFloat("d"), 0.0);
    read->Next();
    EXPECT_EQ(read->GetInt("a"), 1);
    EXPECT_EQ(read->GetFloat("d"), 2.5);
}

TEST_F(QueryTest, GettersConvertSensibly) {
    PooledConnection lease(pool_, 0);
    QueryHolder query = lease.CreateQuery(
        "SELECT 12.0::numeric AS num, 2.75::float8 AS near3, '12.0'::text AS numtext, ' 7 '::text AS padded, "
        "5000000000::int8 AS big, 'true'::text AS flag, 0::int4 AS zero");
    query->Open();
    // A numeric column without a fraction reads as an integer, so 12.0 gives 12. The text column
    // with the same characters is refused further down: the column's type decides, not just its
    // spelling.
    EXPECT_EQ(query->GetInt("num"), 12);
    EXPECT_EQ(query->GetInt("near3"), 3);  // a float column read as an integer rounds
    EXPECT_EQ(query->GetFloat("numtext"), 12.0);
    EXPECT_EQ(query->GetInt("padded"), 7);
    // 5000000000 is above INT_MAX, which is 2147483647. GetInt64 reads it, while GetInt below
    // throws instead of cutting it down.
    EXPECT_EQ(query->GetInt64("big"), 5000000000LL);
    EXPECT_TRUE(query->GetBool("flag"));
    EXPECT_FALSE(query->GetBool("zero"));
    EXPECT_EQ(test::ErrorOf([&] { query->GetInt("numtext"); }), "column \"numtext\": \"12.0\" is not an integer");
    EXPECT_EQ(test::ErrorOf([&] { query->GetInt("big"); }), "column \"big\": \"5000000000\" is not an integer");
}

TEST_F(QueryTest, DatabaseErrorsCarryTheServerMessageAndTheLeaseStaysUsable) {
    PooledConnection lease(pool_, 0);
    QueryHolder refused = lease.CreateQuery("DO $$BEGIN RAISE EXCEPTION 'Документ проведён: %', 17; END$$");
    // The exception text is the server's primary message alone, with the 17 filled in and without
    // a severity prefix or context lines.
    EXPECT_EQ(test::ErrorOf([&] { refused->ExecSQL(); }), "Документ проведён: 17");
    QueryHolder division = lease.CreateQuery("SELECT 1 / :zero AS n");
    division->BindInt("zero", 0);
    EXPECT_EQ(test::ErrorOf([&] { division->Open(); }), "division by zero");
    // No transaction is open, so a failed statement ends on its own and the same lease can go on
    // with the next.
    QueryHolder next = lease.CreateQuery("SELECT 2 AS n");
    next->Open();
    EXPECT_EQ(next->GetInt("n"), 2);
}

// The SQLSTATE and the detail travel with the server's message, whether the statement failed
// while being prepared or while running, so callers can tell a refused value from a failure.
TEST_F(QueryTest, DatabaseErrorsCarrySqlStateAndDetail) {
    PooledConnection lease(pool_, 0);
    struct Case {
        const char* sql;
        const char* value;
        const char* state;
        const char* message;
        const char* detail;
    };
    // clang-format off
    const Case cases[] = {
        {"SELECT 'вчера'::timestamp AS t", nullptr, "22007", "invalid input syntax for type timestamp: \"вчера\"", ""},
        {"SELECT :v::integer AS n", "x", "22P02", "invalid input syntax for type integer: \"x\"", ""},
        {"INSERT INTO tbl_incoming (idincomingmain, idproduct) VALUES (999999, 1)", nullptr, "23503",
         "insert or update on table \"tbl_incoming\" violates foreign key constraint \"tbl_incoming_idincomingmain_fkey\"",
         "Key (idincomingmain)=(999999) is not present in table \"tbl_incomingmain\"."},
        {"DO $$BEGIN RAISE EXCEPTION 'Документ проведён: %', 17; END$$", nullptr, "P0001", "Документ проведён: 17", ""},
    };
    // clang-format on
    for (const auto& c : cases) {
        // A literal is converted while the statement is parsed, so 'вчера' fails before anything
        // runs. The bound x is refused only once the value is there, and the foreign key only
        // after the row has been inserted.
        QueryHolder q = lease.CreateQuery(c.sql);
        // A null value in the table of cases means that the statement has no parameter to bind.
        if (c.value) q->BindText("v", c.value);
        // Written out instead of using ErrorOf, which gives only the message: the state and the
        // detail are read from the DatabaseError itself. An exception of another type is not
        // caught and fails the test.
        try {
            q->Open();
            ADD_FAILURE() << "no error from " << c.sql;
        } catch (const DatabaseError& e) {
            EXPECT_EQ(e.SqlState(), c.state) << c.sql;
            EXPECT_STREQ(e.what(), c.message) << c.sql;
            EXPECT_EQ(e.Detail(), c.detail) << c.sql;
        }
    }
}

TEST_F(QueryTest, EveryTypeFamilyIsWrittenAsItsCategory) {
    PooledConnection lease(pool_, 0);
    // The int8 value is 2 to the power of 53 plus 1, which a double cannot hold; written by way of
    // one it would end in 992.
    QueryHolder query = lease.CreateQuery(
        "SELECT 42::int2 AS i2, -7 AS i4, 9007199254740993::int8 AS i8, 12.50::numeric AS num, "
        "0.125::float4 AS f4, 3.14159::float8 AS f8, true AS b, false AS bf, date '2026-03-01' AS d, "
        "timestamp '2026-03-01 09:15:02.75' AS ts, timestamp '2026-03-01 09:15:02' AS ts0, "
        "timestamp '0044-03-15 12:00:00 BC' AS ts_bc, 'infinity'::timestamp AS ts_inf, "
        "time '09:15:02' AS t, interval '1 day 2 hours' AS iv, "
        "'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11'::uuid AS u, '{\"a\": [1, 2]}'::json AS j, "
        "E'tab\\t\"q\"'::text AS \"Mixed Case\", 'имя'::varchar(10) AS \"Имя\", "
        "NULL::int4 AS ni, NULL::text AS nt, NULL::bool AS nb, NULL::timestamp AS nts, NULL::numeric AS nn, "
        "NULL::date AS nd, NULL AS nu");
    query->Open();
    // 12.50 loses its trailing zero, and 3.14159 is rounded to four decimals, 3.1416. The .75 of a
    // second is cut off, not rounded up. The BC date and infinity have no ISO form and stay as the
    // server writes them. Column names come out in lower case for Latin letters only, so Имя keeps
    // its capital, and a json column is written as a string, not as a nested object.
    EXPECT_EQ(JsonRowObject(*query),
              "{\"i2\":42,\"i4\":-7,\"i8\":9007199254740993,\"num\":12.5,\"f4\":0.125,\"f8\":3.1416,"
              "\"b\":true,\"bf\":false,\"d\":\"2026-03-01\",\"ts\":\"2026-03-01T09:15:02\","
              "\"ts0\":\"2026-03-01T09:15:02\",\"ts_bc\":\"0044-03-15 12:00:00 BC\",\"ts_inf\":\"infinity\","
              "\"t\":\"09:15:02\",\"iv\":\"1 day 02:00:00\",\"u\":\"a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11\","
              "\"j\":\"{\\\"a\\\": [1, 2]}\",\"mixed case\":\"tab\\t\\\"q\\\"\",\"Имя\":\"имя\","
              "\"ni\":null,\"nt\":null,\"nb\":null,\"nts\":null,\"nn\":null,\"nd\":null,\"nu\":null}");
    // The index is one past the last column; the answer is null instead of an exception or a read
    // outside the row.
    EXPECT_EQ(JsonFieldValue(*query, query->FieldCount()), "null");  // no such field

    // Numbers beyond 64 digits are still written as plain digits.
    QueryHolder huge = lease.CreateQuery("SELECT -1e70::float8 AS f, 1e300::numeric AS n, 5e-324::float8 AS tiny");
    huge->Open();
    const std::string f = JsonFieldValue(*huge, 0), n = JsonFieldValue(*huge, 1);
    // A minus sign, a 1 and 70 zeros make 72 characters. The digit check starts at position 1 to
    // step over the sign. The numeric below is a 1 with 300 zeros, 301 in all.
    EXPECT_EQ(f.size(), 72u);
    EXPECT_EQ(f.find_first_not_of("0123456789", 1), std::string::npos) << f;
    EXPECT_EQ(n.size(), 301u);
    EXPECT_EQ(n.find_first_not_of("0123456789"), std::string::npos) << n;
    // With the four decimals kept for a fraction nothing is left of 5e-324, and the result is a
    // plain 0 without sign or exponent.
    EXPECT_EQ(JsonFieldValue(*huge, 2), "0");
}

TEST_F(QueryTest, RowsArrayWritesTheRemainingRows) {
    PooledConnection lease(pool_, 0);
    QueryHolder rows = lease.CreateQuery("SELECT g AS n, 'r' || g AS name FROM generate_series(1, :last) g");
    rows->BindInt("last", 3);
    rows->Open();
    // Moves off the first row, so the array has to begin with the current row and not with the
    // start of the result: 2 and 3 remain.
    rows->Next();
    EXPECT_EQ(JsonRowsArray(*rows), "[{\"n\":2,\"name\":\"r2\"},{\"n\":3,\"name\":\"r3\"}]");
    EXPECT_TRUE(rows->Eof());
    // Writing the array used the rows up; a second call finds none and gives an empty array, not
    // an error.
    EXPECT_EQ(JsonRowsArray(*rows), "[]");

    QueryHolder none = lease.CreateQuery("SELECT 1 AS n WHERE false");
    none->Open();
    EXPECT_TRUE(none->IsEmpty());
    EXPECT_EQ(JsonRowsArray(*none), "[]");
}

// How many statements this session holds prepared for the text.
int PreparedCount(PooledConnection& lease, const std::string& text) {
    // The view covers the current session only. Its statement column holds the text as the server
    // received it, so callers pass the positional form and not the one with :names. This query is
    // prepared too, but under a text of its own, and does not add to the count.
    QueryHolder count = lease.CreateQuery("SELECT count(*) AS n FROM pg_prepared_statements WHERE statement = :text");
    count->BindText("text", text);
    count->Open();
    return count->GetInt("n");
}

TEST_F(QueryTest, StatementsArePreparedOncePerTextAndValueTypes) {
    PooledConnection lease(pool_, 0);
    const std::string sql = "SELECT coalesce(:v::text, 'none') AS v";
    std::string positional;
    // Three values of the same type with the same text: the first round prepares the statement and
    // the other two reuse it.
    for (int round = 0; round < 3; ++round) {
        QueryHolder query = lease.CreateQuery(sql);
        query->BindInt("v", round);
        query->Open();
        EXPECT_EQ(query->GetString("v"), std::to_string(round));
        positional = query->PositionalSql();
    }
    // The text is the same as before but the value carries no type, so the statement prepared for
    // an integer does not serve it. The ::text cast in the SQL lets all three kinds of value
    // through.
    QueryHolder untyped = lease.CreateQuery(sql);
    untyped->BindNull("v");
    untyped->Open();
    EXPECT_EQ(untyped->GetString("v"), "none");
    QueryHolder text = lease.CreateQuery(sql);
    text->BindText("v", "t");
    text->Open();
    EXPECT_EQ(text->GetString("v"), "t");
    EXPECT_EQ(PreparedCount(lease, positional), 3);  // int, untyped NULL, text
}

// The names of the statements this session holds prepared.
std::vector<std::string> PreparedNames(PgConnection& connection) {
    // Asked through libpq directly, because a query made on the lease would be prepared itself and
    // add its own name to the list.
    PgResultPtr r(PQexec(connection.Handle(), "SELECT name FROM pg_prepared_statements"));
    std::vector<std::string> names;
    // The strings are copied here, since the values belong to the result and go when it is cleared
    // at the end of the function.
    for (int i = 0; i < PQntuples(r.get()); ++i) names.emplace_back(PQgetvalue(r.get(), i, 0));
    return names;
}

// For commands that return no rows: a SELECT would end with another status and fail the check. The
// assertion leaves only this helper, so the calling test goes on after a failure.
void RawExec(PgConnection& connection, const std::string& sql) {
    PgResultPtr r(PQexec(connection.Handle(), sql.c_str()));
    ASSERT_EQ(PQresultStatus(r.get()), PGRES_COMMAND_OK) << PQresultErrorMessage(r.get());
}

TEST_F(QueryTest, StatementNamesAreNeverSharedAndNeverReused) {
    PooledConnection lease(pool_, 0);
    // The query object is gone at the end of this line, but the statement prepared for it stays on
    // the session, as the count below shows.
    lease.CreateQuery("SELECT 1 AS n")->Open();
    lease.CreateQuery("SELECT 2 AS n")->Open();
    const std::vector<std::string> first = PreparedNames(lease.Connection());
    ASSERT_EQ(first.size(), 3u);  // the session settings sent ahead, and the two statements
    // Another instance of the service, on this host or another, names its statements apart.
    const std::regex form("vardok_[0-9a-f]{16}_[0-9]+");
    for (const auto& name : first) EXPECT_TRUE(std::regex_match(name, form)) << name;
    // A reopened connection starts afresh on the server but never takes a name again.
    lease.Connection().Close();
    lease.Connection().Open();
    // The same text as before the reopening. It has to be prepared again, since the server drops a
    // session's statements when it ends, and the new name must not be one of the old ones.
    lease.CreateQuery("SELECT 1 AS n")->Open();
    for (const auto& name : PreparedNames(lease.Connection()))
        EXPECT_EQ(std::count(first.begin(), first.end(), name), 0) << name;
}

TEST_F(QueryTest, WhenTheServerDoesNotKeepOurStatementsTheConnectionGoesOnUnprepared) {
    struct Case {
        const char* name;
        std::function<void(PooledConnection&)> disturb;
        const char* reason;  // the server's word for it, in the log
        const char* after;   // the first value and the column count read afterwards
    };
    // clang-format off
    const Case cases[] = {
        {"dropped behind our back (a pooler's other server connection, DISCARD ALL)",
         [](PooledConnection& lease) { RawExec(lease.Connection(), "DEALLOCATE ALL"); }, "does not exist", "1/1"},
        {"of another shape after a schema change",
         [](PooledConnection& lease) { RawExec(lease.Connection(), "ALTER TABLE t_plan ADD COLUMN b text DEFAULT 'x'"); },
         "cached plan must not change result type", "1/2"},
        {"the name about to be used already taken by someone else",
         [](PooledConnection& lease) {
             // the names count up per process: the next one follows the latest
             std::string prefix;
             unsigned long long latest = 0;
             for (const auto& name : PreparedNames(lease.Connection())) {
                 // Splits a name after its last underscore: the part up to and including it is the
                 // prefix, the rest is the number.
                 const std::size_t cut = name.rfind('_') + 1;
                 prefix = name.substr(0, cut);
                 latest = std::max(latest, std::stoull(name.substr(cut)));
             }
             // If the latest number is 7, the intruder takes 8, the one due next. It is prepared
             // by a raw command, so the counter does not move on past it.
             RawExec(lease.Connection(), "PREPARE \"" + prefix + std::to_string(latest + 1) + "\" AS SELECT 'intruder'");
         },
         "already exists", "1/1"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log;
        PooledConnection lease(pool_, 0);
        // The pool hands out the same connection again, and the case before has switched preparing
        // off on it. Ending the session also drops the temporary table, so the next case can
        // create its own.
        lease.Connection().Close();  // a fresh session, preparing again
        lease.Connection().Open();
        RawExec(lease.Connection(), "CREATE TEMP TABLE t_plan (a int)");
        RawExec(lease.Connection(), "INSERT INTO t_plan VALUES (1)");
        // Gives the first value and the number of columns, so that 1/2 means the value 1 in a row
        // of two columns. This shows whether SELECT * has picked up the column added in between.
        // The guard avoids asking for field 0 of a result without columns.
        const auto read = [&](const char* sql) {
            QueryHolder query = lease.CreateQuery(sql);
            query->BindInt("min", 0);
            query->Open();
            return query->FieldCount() == 0
                       ? std::string()
                       : std::string(query->RawValue(0)) + "/" + std::to_string(query->FieldCount());
        };
        EXPECT_EQ(read("SELECT * FROM t_plan WHERE a > :min"), "1/1");
        // Fatal, because with preparing already off the disturbance would have nothing to break
        // and the rest would prove nothing.
        ASSERT_TRUE(lease.Connection().PreparesStatements());
        c.disturb(lease);
        // Answered right all the same: the statement that failed runs again unprepared.
        EXPECT_EQ(read("SELECT * FROM t_plan WHERE a > :min"), c.after);
        // In the case of the taken name this is the read that runs into it: the text before is
        // still prepared and simply runs, while this one needs a new name.
        EXPECT_EQ(read("SELECT a FROM t_plan WHERE a > :min"), "1/1");
        EXPECT_FALSE(lease.Connection().PreparesStatements());
        // Counted after preparing has been switched off. Statements from before may remain on the
        // server; the next new text must not add one.
        const std::size_t prepared = PreparedNames(lease.Connection()).size();
        EXPECT_EQ(read("SELECT a * 2 AS a FROM t_plan WHERE a > :min"), "2/1");
        EXPECT_EQ(PreparedNames(lease.Connection()).size(), prepared);  // nothing prepared any more
        // Said once, with the server's reason.
        const std::string text = log.Text();
        // Three reads came after the disturbance, yet the message appears once: only the switch
        // itself is logged, not each statement that then runs unprepared.
        EXPECT_EQ(
            test::CountOf(text, "подготовленные запросы на этом соединении с базой отключены до переподключения: "), 1)
            << text;
        EXPECT_NE(text.find(c.reason), std::string::npos) << text;
    }
}

TEST_F(QueryTest, DeadlineAndIsoDatesTravelWithEveryStatementAndStayWithIt) {
    // Defaults set with ALTER DATABASE reach only sessions started afterwards, so the connection
    // opened by the fixture has to go first.
    pool_.Close();
    ServiceSettings settings = test::OwnDatabase();
    // Defaults of the database (or of a pooler's server connection) that must not count.
    test::Psql(settings, R"SQL(
DO $$
BEGIN
    EXECUTE format('ALTER DATABASE %I SET DateStyle = %L', current_database(), 'German, DMY');
    EXECUTE format('ALTER DATABASE %I SET statement_timeout = %L', current_database(), '100ms');
END
$$)SQL");
    settings.pool = 1;
    // One second, seen by the server as 1s below. It lies between the pause of 0.3 seconds, which
    // has to pass, and the one of 3 seconds, which has to be cut off.
    settings.statementtimeout = 1;
    for (const bool prepare : {true, false}) {
        SCOPED_TRACE(prepare ? "prepared" : "unprepared");
        settings.dbprepare = prepare;
        std::string error;
        ASSERT_TRUE(pool_.Open(settings, error)) << error;
        {
            // The block gives the lease back before the pool is closed at the end of the round.
            PooledConnection lease(pool_, 0);
            for (int round = 0; round < 2; ++round) {  // the second time the statements are prepared ones
                QueryHolder query = lease.CreateQuery(
                    "SELECT timestamp '2026-12-14 11:17:02' AS t, date '2026-12-14' AS d, "
                    "current_setting('statement_timeout') AS deadline, pg_sleep(:pause) AS slept");
                query->BindFloat("pause", 0.3);  // longer than the database's deadline, shorter than ours
                query->Open();
                // With the database's German style the date would arrive as 14.12.2026, so the ISO
                // form shows that the statement ran under its own setting.
                EXPECT_EQ(query->GetString("t"), "2026-12-14 11:17:02");
                EXPECT_EQ(query->GetString("d"), "2026-12-14");
                EXPECT_EQ(query->GetString("deadline"), "1s");
                QueryHolder stuck = lease.CreateQuery("SELECT pg_sleep(:pause) AS slept");
                stuck->BindFloat("pause", 3);
                EXPECT_EQ(test::ErrorOf([&] { stuck->Open(); }), "canceling statement due to statement timeout");
            }
            // Nothing of it stays on the session for whoever uses it next.
            for (const auto& [sql, value] :
                 {std::pair{"SHOW DateStyle", "German, DMY"}, {"SHOW statement_timeout", "100ms"}}) {
                // Sent past the query layer, which would bring its own settings along. A raw SHOW
                // sees what the session itself holds, and that must still be the database's
                // defaults.
                PgResultPtr shown(PQexec(lease.Connection().Handle(), sql));
                ASSERT_EQ(PQresultStatus(shown.get()), PGRES_TUPLES_OK);
                EXPECT_STREQ(PQgetvalue(shown.get(), 0, 0), value);
            }
        }
        pool_.Close();
    }
}

// What opening the query gives: its rows as JSON, or its error with type, SQLSTATE, message and detail.
std::string Outcome(Query& query) {
    // Success and failure both become one string, so that a query run in a group can be compared
    // with the same query run alone. Writing the array moves through the rows to the end, so a
    // query is good for one call.
    try {
        query.Open();
        return JsonRowsArray(query);
    } catch (const DatabaseError& e) {
        return std::string("DatabaseError ") + e.SqlState() + " " + e.what() + " | " + e.Detail();
    } catch (const std::exception& e) {
        // The different prefix makes an error that has lost its type and SQLSTATE show up as a
        // difference.
        return std::string("other error ") + e.what();
    }
}

TEST_F(QueryTest, StatementsRunTogetherGiveWhatEachGivesAloneInOneRoundTrip) {
    struct Case {
        const char* name;
        std::vector<const char*> sqls;  // each binds :last
    };
    // clang-format off
    const Case cases[] = {
        {"all answer",
         {"SELECT g AS n, 'r' || g AS name FROM generate_series(1, :last) g",
          "SELECT current_setting('DateStyle') AS style, date '2026-12-14' + :last AS d, "
          "current_setting('statement_timeout') AS deadline",
          "SELECT 1 AS n WHERE :last < 0"}},
        {"the second fails while running: the first answers, the third runs alone when opened",
         {"SELECT :last AS n", "SELECT 1 / (:last - 3) AS n", "SELECT :last * 2 AS n"}},
        {"the first fails before running (an unknown column), the second runs alone",
         {"SELECT nosuchcolumn FROM tbl_stock WHERE idstock > :last", "SELECT :last AS n"}},
        {"a refused value in the middle",
         {"SELECT :last AS n", "SELECT ('x' || :last)::int AS n", "SELECT idstock FROM tbl_stock WHERE idstock = :last"}},
    };
    // clang-format on
    for (const bool prepare : {true, false}) {
        // Closes the fixture's pool in the first round and that of the previous mode in the
        // second; the settings are handed over when the pool opens.
        pool_.Close();
        ServiceSettings settings = test::OwnDatabase();
        settings.pool = 1;
        settings.dbprepare = prepare;
        // An uncommon number of seconds, looked for further down in the answer of a grouped
        // statement.
        settings.statementtimeout = 7;
        std::string error;
        ASSERT_TRUE(pool_.Open(settings, error)) << error;
        PooledConnection lease(pool_, 0);
        std::vector<std::string> allAnswer;
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (prepare ? ", prepared" : ", unprepared"));
            // Makes a fresh set of queries for each use, since a query that has run already holds
            // its result. With last at 3, the divisor in the second case is 3 - 3, so that
            // statement fails while the third would give 6.
            const auto queries = [&] {
                std::vector<QueryHolder> made;
                for (const char* sql : c.sqls) {
                    made.push_back(lease.CreateQuery(sql));
                    made.back()->BindInt("last", 3);
                }
                return made;
            };
            // The yardstick: what each statement gives when it is opened by itself on the same
            // lease.
            std::vector<std::string> alone;
            for (auto& query : queries()) alone.push_back(Outcome(*query));
            // Filled only once, by the first case, in which all statements answer; the checks
            // after the loop use it.
            if (allAnswer.empty()) allAnswer = alone;
            // the second round runs statements prepared in the first
            for (int round = 0; round < 2; ++round) {
                auto together = queries();
                // The group holds bare pointers. The queries belong to together, which has to live
                // until their outcomes have been read.
                std::vector<Query*> group;
                for (auto& query : together) group.push_back(query.get());
                const std::uint64_t before = pool_.RoundTrips();
                lease.RunTogether(group);
                // Counted before the outcomes are read, because a statement that the round did not
                // get to runs by itself when it is opened and costs a trip of its own.
                EXPECT_EQ(pool_.RoundTrips() - before, 1u);
                std::vector<std::string> outcomes;
                for (auto& query : together) outcomes.push_back(Outcome(*query));
                EXPECT_EQ(outcomes, alone) << "round " << round;
            }
        }
        // The deadline of 7 seconds has to hold for a grouped statement as well as for a single
        // one.
        EXPECT_NE(allAnswer[1].find(R"("deadline":"7s")"), std::string::npos) << allAnswer[1];
        // The errors in the cases above are the statements' own and must not switch preparing off.
        EXPECT_EQ(lease.Connection().PreparesStatements(), prepare);
        if (!prepare) continue;
        // Statements the server no longer holds: the round runs again unprepared.
        test::LogCapture log;
        RawExec(lease.Connection(), "DEALLOCATE ALL");
        auto first = lease.CreateQuery(cases[0].sqls[0]);
        auto second = lease.CreateQuery(cases[0].sqls[1]);
        first->BindInt("last", 3);
        second->BindInt("last", 3);
        lease.RunTogether({first.get(), second.get()});
        // Both answers are right although neither statement was left on the server: the repeat
        // covers the whole round, not just the statement that failed.
        EXPECT_EQ(Outcome(*first), allAnswer[0]);
        EXPECT_EQ(Outcome(*second), allAnswer[1]);
        EXPECT_FALSE(lease.Connection().PreparesStatements());
        EXPECT_EQ(test::CountOf(log.Text(), "подготовленные запросы на этом соединении с базой отключены"), 1);
    }
}

TEST_F(QueryTest, ACheckLeftOnTheLeaseIsJudgedBeforeAnythingElseOnIt) {
    PooledConnection lease(pool_, 0);
    std::vector<std::string> verdicts;
    // Leaves a check on the lease whose verdict notes the value it read and, if told to refuse,
    // throws. accept is captured by value because the verdict runs after this helper has returned.
    const auto leave = [&](const char* sql, int value, bool accept) {
        auto check = lease.CreateQuery(sql);
        check->BindInt("v", value);
        // The check moves into the lease, which has to keep it until it is judged, so its values
        // must be bound before this line.
        lease.DeferCheck(std::move(check), [&verdicts, accept](Query& q) {
            verdicts.push_back(std::to_string(q.GetInt("v")));
            if (!accept) throw std::runtime_error("refused");
        });
    };
    // Gives the round trips made since its previous call. A call whose result is ignored starts
    // the count anew, so that statements outside the measured part do not count.
    auto trips = [&, last = pool_.RoundTrips()]() mutable {
        const std::uint64_t now = pool_.RoundTrips(), made = now - last;
        last = now;
        return made;
    };
    const auto exists = [&](const char* table) {
        // to_regclass answers NULL for a table that does not exist, where a select from it would
        // be an error.
        auto q = lease.CreateQuery("SELECT to_regclass(:t) IS NOT NULL AS there");
        q->BindText("t", table);
        q->Open();
        return q->GetBool("there");
    };

    // Carried by the next reads: one round trip, judged before their results are read.
    leave("SELECT :v AS v", 1, true);
    auto read = lease.CreateQuery("SELECT 2 AS n");
    trips();
    lease.RunTogether({read.get()});
    EXPECT_EQ(verdicts, std::vector<std::string>{"1"});
    read->Open();
    EXPECT_EQ(read->GetInt("n"), 2);
    // The check and the read shared the one trip. The Open in between only handed over the result
    // that was already there.
    EXPECT_EQ(trips(), 1u);
    lease.SettleDeferredCheck();  // judged already: not again
    EXPECT_EQ(verdicts.size(), 1u);

    // A refusing verdict ends it there.
    leave("SELECT :v AS v", 3, false);
    auto unread = lease.CreateQuery("SELECT 4 AS n");
    // The refusal comes out of RunTogether itself, so the caller never gets as far as opening the
    // read.
    EXPECT_EQ(test::ErrorOf([&] { lease.RunTogether({unread.get()}); }), "refused");
    EXPECT_EQ(verdicts.back(), "3");

    // A statement opened alone carries it too, in one round trip.
    leave("SELECT :v AS v", 5, true);
    auto alone = lease.CreateQuery("SELECT 6 AS n");
    trips();
    alone->Open();
    EXPECT_EQ(alone->GetInt("n"), 6);
    EXPECT_EQ(verdicts.back(), "5");
    EXPECT_EQ(trips(), 1u);

    // Outside a transaction a round of several is read-only: a change put there (beside a check,
    // or among grouped reads) fails loudly instead of reporting a success that a later failure
    // of the round would roll back. Alone it runs.
    leave("SELECT :v AS v", 70, true);
    auto change = lease.CreateQuery("CREATE TEMP TABLE t_after_check (a int)");
    EXPECT_EQ(test::ErrorOf([&] { change->ExecSQL(); }), "cannot execute CREATE TABLE in a read-only transaction");
    // The verdict was given although the change failed: the check stands first in the round and is
    // judged by its own result.
    EXPECT_EQ(verdicts.back(), "70");
    auto beside = lease.CreateQuery("SELECT 8 AS n");
    // Does not throw, although the change is refused by the server: the error is kept with its
    // query and comes out when that query is run below.
    lease.RunTogether({beside.get(), change.get()});
    beside->Open();
    try {
        change->ExecSQL();
        ADD_FAILURE() << "a change among grouped reads ran";
    } catch (const DatabaseError& e) {
        EXPECT_EQ(e.SqlState(), "25006");
    }
    EXPECT_FALSE(exists("t_after_check"));
    // The same query object, run for the third time. There is nothing beside it now, so it runs
    // outside a read-only round and the table appears.
    change->ExecSQL();
    EXPECT_TRUE(exists("t_after_check"));

    // Nothing else on the lease: SettleDeferredCheck runs it.
    leave("SELECT :v AS v", 7, false);
    EXPECT_EQ(test::ErrorOf([&] { lease.SettleDeferredCheck(); }), "refused");
    EXPECT_EQ(verdicts.back(), "7");
    // A refused check counts as settled too; if it were still on the lease, this call would throw
    // again.
    lease.SettleDeferredCheck();

    // The check's own failure surfaces as it would alone, with no verdict.
    leave("SELECT 1 / (:v - 8) AS v", 8, true);
    auto skipped = lease.CreateQuery("SELECT 9 AS n");
    EXPECT_EQ(test::ErrorOf([&] { lease.RunTogether({skipped.get()}); }), "division by zero");
    // The last verdict is still the 7 from before. With v at 8 the check divides by 8 - 8 and
    // fails, so there is no row to judge and the callback is not run.
    EXPECT_EQ(verdicts.back(), "7");
}

// A transaction takes statements along with its BEGIN and its COMMIT, and a check left on the
// lease rides with any statement inside it (a refusal rolls that statement back with it). An
// aborted transaction is rolled back on its own connection: its ROLLBACK goes without the
// settings step the aborted transaction would refuse, and the connection stays.
TEST_F(QueryTest, TransactionsCarryStatementsAndRollBackOnTheirOwnConnection) {
    PooledConnection lease(pool_, 0);
    auto trips = [&, last = pool_.RoundTrips()]() mutable {
        const std::uint64_t now = pool_.RoundTrips(), made = now - last;
        last = now;
        return made;
    };
    // The process id of the server's backend identifies the connection: a replacement opened in
    // its place would show another number.
    const auto backend = [&] {
        auto q = lease.CreateQuery("SELECT pg_backend_pid() AS pid");
        q->Open();
        return q->GetInt("pid");
    };
    const int pid = backend();
    lease.CreateQuery("CREATE TABLE tx_rows (a int)")->ExecSQL();
    const auto rows = [&] {
        auto q = lease.CreateQuery("SELECT count(*) AS n FROM tx_rows");
        q->Open();
        return q->GetInt("n");
    };

    trips();
    {
        auto first = lease.CreateQuery("INSERT INTO tx_rows VALUES (1) RETURNING a");
        // Given queries, the constructor sends them together with the BEGIN. The Open that follows
        // takes the waiting result and makes no trip.
        Transaction transaction(lease, {first.get()});
        first->Open();
        auto last = lease.CreateQuery("INSERT INTO tx_rows VALUES (2) RETURNING a");
        transaction.Commit({last.get()});
        // Read without an Open of its own: Commit has run the statement and left its row ready.
        EXPECT_EQ(last->GetInt("a"), 2);
    }
    EXPECT_EQ(trips(), 2u);  // BEGIN with the first, the last with the COMMIT
    EXPECT_EQ(rows(), 2);

    trips();
    {
        Transaction transaction(lease);
        auto change = lease.CreateQuery("INSERT INTO tx_rows VALUES (3)");
        auto check = lease.CreateQuery("SELECT 1 AS v");
        lease.DeferCheck(std::move(check), [](Query&) { throw std::runtime_error("refused"); });
        // The insert itself succeeded on the server, but the refusal comes out as its error. The
        // block then ends without a Commit, and leaving it rolls the transaction back.
        EXPECT_EQ(test::ErrorOf([&] { change->ExecSQL(); }), "refused");
    }
    EXPECT_EQ(trips(), 3u);  // BEGIN; the change with the check; ROLLBACK
    EXPECT_EQ(rows(), 2);

    // Repeated, so that anything a rollback failed to clear up would be met by the next BEGIN on
    // the same connection.
    for (int i = 0; i < 3; ++i) {
        Transaction transaction(lease);
        auto refused = lease.CreateQuery("INSERT INTO tx_rows VALUES (1 / 0)");
        EXPECT_EQ(test::ErrorOf([&] { refused->ExecSQL(); }), "division by zero");
    }
    // Idle means that neither an open nor an aborted transaction is left. Together with the
    // unchanged process id below it shows that the connection was cleaned up and not replaced.
    EXPECT_EQ(PQtransactionStatus(lease.Connection().Handle()), PQTRANS_IDLE);
    EXPECT_EQ(backend(), pid);
    EXPECT_EQ(rows(), 2);
}

TEST_F(QueryTest, NothingIsPreparedWhenTheSettingIsOff) {
    // Reopened because the fixture's pool was opened with the settings as they came, before this
    // test could change them.
    pool_.Close();
    ServiceSettings settings = test::OwnDatabase();
    settings.pool = 1;
    settings.dbprepare = false;
    std::string error;
    ASSERT_TRUE(pool_.Open(settings, error)) << error;
    PooledConnection lease(pool_, 0);
    QueryHolder query = lease.CreateQuery("SELECT :v::int + 1 AS v");
    query->BindInt("v", 1);
    query->Open();
    EXPECT_EQ(query->GetInt("v"), 2);
    QueryHolder count = lease.CreateQuery("SELECT count(*) AS n FROM pg_prepared_statements");
    count->Open();
    // With preparing on, this counting query would be in the view itself, so 0 covers it as well
    // as the query before it and the settings sent ahead.
    EXPECT_EQ(count->GetInt("n"), 0);
}

}  // namespace
}  // namespace vardok
