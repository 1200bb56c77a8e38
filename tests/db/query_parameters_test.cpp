/*
 * Checks how a Query turns SQL with named parameters into the positional form PostgreSQL takes,
 * and how it reports bad or missing values. The first test walks a table of input texts and
 * compares both the rewritten SQL and the list of names behind the $n numbers. The second binds
 * values and checks the text of the exceptions. The fixture supplies a connection that stays
 * closed, so a wrong result here comes from translation or binding and not from a server.
 */
#include "db/query.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace vardok {
namespace {

struct Case {
    const char* sql;
    const char* positional;
    // In order of first use, with the spelling first seen and no repeats: the name at index 0
    // belongs to $1, the one at index 1 to $2.
    std::vector<std::string> names;
};

class QueryParametersTest : public ::testing::Test {
protected:
    // Must stay above connection_, which is built from it: members are initialised in the order
    // they are declared.
    ServiceSettings settings_;
    PgConnection connection_{settings_};  // never opened: translation and binding need no server
};

// Colons inside literals, quoted identifiers, dollar quotes, comments, slices and casts must come
// through untouched. Backslash handling is the subtle pair: in E'\' :a' the backslash escapes the
// quote and :a stays literal text, while in the plain 'x\' the literal ends at that quote and the
// following :a is a parameter.
TEST_F(QueryParametersTest, NamedParametersBecomePositional) {
    // clang-format off
    const Case cases[] = {
        {"SELECT 1 AS n", "SELECT 1 AS n", {}},
        {"SELECT :a, :b, :a", "SELECT $1, $2, $1", {"a", "b"}},
        {"SELECT :Id + :id", "SELECT $1 + $1", {"Id"}},
        {"SELECT :x::int, x::text, :y::text[]", "SELECT $1::int, x::text, $2::text[]", {"x", "y"}},
        {"SELECT a[1:2], :_p1", "SELECT a[1:2], $1", {"_p1"}},
        {"SELECT ':a', 'it''s :b', :c", "SELECT ':a', 'it''s :b', $1", {"c"}},
        {R"(SELECT E'\' :a', e'\\', :b)", R"(SELECT E'\' :a', e'\\', $1)", {"b"}},
        {R"(SELECT 'x\', :a)", R"(SELECT 'x\', $1)", {"a"}},
        {R"(SELECT "col:a", "q""uo:b" AS ":c", :d)", R"(SELECT "col:a", "q""uo:b" AS ":c", $1)", {"d"}},
        {"SELECT $$ :a $$, $fn$ :b $x$ :c $fn$, :d", "SELECT $$ :a $$, $fn$ :b $x$ :c $fn$, $1", {"d"}},
        {"SELECT $1, a$b, :c", "SELECT $1, a$b, $1", {"c"}},
        {"SELECT 1 -- :a\n, :b", "SELECT 1 -- :a\n, $1", {"b"}},
        {"SELECT /* :a /* :b */ :c */ :d", "SELECT /* :a /* :b */ :c */ $1", {"d"}},
        {"SELECT 'open :a", "SELECT 'open :a", {}},
        {"SELECT :", "SELECT :", {}},
        {"SELECT :1, :ид", "SELECT :1, :ид", {}},
        {"INSERT INTO tbl_api_session (token, idperson, expiredate, absolutedate, createdby) "
         "VALUES (:token, :idperson, localtimestamp + (:hours || ' hours')::interval, "
         "localtimestamp + (:maxdays || ' days')::interval, :idperson) RETURNING expiredate, absolutedate",
         "INSERT INTO tbl_api_session (token, idperson, expiredate, absolutedate, createdby) "
         "VALUES ($1, $2, localtimestamp + ($3 || ' hours')::interval, "
         "localtimestamp + ($4 || ' days')::interval, $2) RETURNING expiredate, absolutedate",
         {"token", "idperson", "hours", "maxdays"}},
        {"SELECT value FROM tbl_settingsbase WHERE deldate IS NULL AND code = :code",
         "SELECT value FROM tbl_settingsbase WHERE deldate IS NULL AND code = $1", {"code"}},
    };
    // clang-format on
    for (const Case& c : cases) {
        const Query query(connection_, c.sql);
        // Streaming the input text identifies the failing row, as the rows carry no name of their
        // own.
        EXPECT_EQ(query.PositionalSql(), c.positional) << c.sql;
        EXPECT_EQ(query.ParameterNames(), c.names) << c.sql;
    }
}

TEST_F(QueryParametersTest, UnknownOrUnboundParametersAreErrors) {
    Query query(connection_, "SELECT :a, :b, :a");
    try {
        // FAIL() returns from the test body, so the handler below sees only what BindInt throws.
        query.BindInt("c", 1);
        FAIL() << "an unknown name was accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "parameter \"c\" not found");
    }
    // The failed bind above leaves the query usable. This one value covers both uses of :a, so b
    // is the only name left without a value.
    query.BindInt("A", 1);  // names match without regard to ASCII case
    try {
        // The expected message is about b and not about the connection, so the missing value has
        // to be noticed before the closed connection matters.
        query.Open();
        FAIL() << "ran with a parameter unbound";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "parameter \"b\" has no value");
    }
}

}  // namespace
}  // namespace vardok
