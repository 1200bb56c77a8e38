#include "db/statement_list.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/tokens.h"
#include "db/database_settings.h"
#include "db/lease.h"
#include "endpoints/catalogue.h"
#include "endpoints/idempotency.h"
#include "endpoints/incoming.h"
#include "endpoints/products.h"
#include "endpoints/scan.h"
#include "endpoints/sessions.h"
#include "endpoints/shop.h"
#include "endpoints/sign_in.h"
#include "endpoints/stock.h"
#include "support/own_database.h"
#include "support/test_env.h"

namespace vardok {
namespace {

// Every fixed statement the service sends, by the family that lists it.
const std::vector<std::pair<std::string, StatementList>>& Families() {
    // clang-format off
    static const std::vector<std::pair<std::string, StatementList>> families = {
        {"tokens", TokenStatements()},
        {"sign-in", SignInStatements()},
        {"sessions", SessionStatements()},
        {"database settings", DatabaseSettingStatements()},
        {"idempotency", IdempotencyStatements()},
        {"products", ProductStatements()},
        {"scan", ScanStatements()},
        {"incoming", IncomingStatements()},
        {"stock", StockStatements()},
        {"catalogue", CatalogueStatements()},
        {"shop", ShopStatements()},
    };
    // clang-format on
    return families;
}

std::map<std::string_view, std::string_view> ByName() {
    std::map<std::string_view, std::string_view> texts;
    for (const auto& [family, statements] : Families())
        for (const auto& statement : statements)
            EXPECT_TRUE(texts.emplace(statement.name, statement.sql).second)
                << family << ": " << statement.name << " twice";
    return texts;
}

// Each statement is prepared against the stand-in database as the service would send it: a
// typo, a column or function the database does not have, a parameter it cannot type fails here.
TEST(Statements, EveryFixedStatementPreparesAgainstTheDatabase) {
    VARDOK_REQUIRE_DB();
    ServiceSettings settings = test::OwnDatabase();
    settings.pool = 1;
    ConnectionPool pool;
    std::string error;
    ASSERT_TRUE(pool.Open(settings, error)) << error;
    PooledConnection lease(pool);
    for (const auto& [family, statements] : Families()) {
        for (const auto& statement : statements) {
            const QueryHolder query = lease.CreateQuery(std::string(statement.sql));
            const PgResultPtr prepared(PQprepare(lease.Connection().Handle(), "", query->PositionalSql().c_str(),
                                                 static_cast<int>(query->ParameterNames().size()), nullptr));
            EXPECT_EQ(PQresultStatus(prepared.get()), PGRES_COMMAND_OK)
                << family << ": " << statement.name << ": " << PgErrorMessage(nullptr, prepared.get());
        }
    }
}

// Every statement constant in src/ is listed by its family, so none escapes the test above.
TEST(Statements, EveryConstantIsListed) {
    const std::map<std::string_view, std::string_view> listed = ByName();
    const std::regex constant(R"(constexpr const char\* (k\w+Sql) =)");
    const std::filesystem::path src = std::filesystem::path(VARDOK_SOURCE_DIR) / "src";
    for (const auto& entry : std::filesystem::recursive_directory_iterator(src)) {
        if (entry.path().extension() != ".cpp") continue;
        std::ifstream in(entry.path());
        std::stringstream text;
        text << in.rdbuf();
        const std::string source = text.str();
        for (std::sregex_iterator it(source.begin(), source.end(), constant), end; it != end; ++it)
            EXPECT_TRUE(listed.count((*it)[1].str())) << entry.path().string() << ": " << (*it)[1] << " is not listed";
    }
}

// bench/lib.sh sends the same statements through pgbench: under its own variable names where
// one script needs two values the service binds under one name, and with NULL written where
// the service binds none (pgbench has no NULL value).
struct BenchUse {
    std::string_view name;
    std::vector<std::pair<std::string_view, std::string_view>> renames;  // parameter -> text sent instead
};

const std::vector<BenchUse>& BenchUses() {
    // clang-format off
    static const std::vector<BenchUse> uses = {
        {"kTouchSessionSql", {}},
        {"kPersonActiveSql", {{"id", ":idperson"}}},
        {"kSessionsSql", {}},
        {"kStockSql", {}},
        {"stocks", {}},
        {"currencies", {}},
        {"statuses", {}},
        {"operations", {}},
        {"conditions", {}},
        {"partners", {}},
        {"kDefaultsSql", {}},
        {"kBeginSql", {{"person", ":idperson"}}},
        {"kDocumentCheckSql", {{"id", ":doc"}}},
        {"kScanSql",
         {{"iddoc", ":doc"}, {"person", ":idperson"}, {"idproduct", "NULL"}, {"mass", "NULL"}, {"pricein", "NULL"},
          {"place", "NULL"}, {"condition", "NULL"}, {"dateexp", "NULL"}, {"tax", "NULL"}, {"cur", "NULL"}}},
        {"kDocumentSql", {{"id", ":doc"}}},
        {"kLinesSql", {{"id", ":doc"}}},
        {"kFinishSql", {{"person", ":idperson"}}},
    };
    // clang-format on
    return uses;
}

// The text with the named parameters of renames written as given; casts (::type) and longer
// names that start alike stay.
std::string Renamed(std::string_view sql, const std::vector<std::pair<std::string_view, std::string_view>>& renames) {
    std::string out;
    for (std::size_t i = 0; i < sql.size();) {
        bool replaced = false;
        if (sql[i] == ':' && (i == 0 || sql[i - 1] != ':')) {
            std::size_t end = i + 1;
            while (end < sql.size() && (std::isalnum(static_cast<unsigned char>(sql[end])) || sql[end] == '_')) ++end;
            for (const auto& [from, to] : renames) {
                if (sql.substr(i + 1, end - i - 1) == from) {
                    out += to;
                    i = end;
                    replaced = true;
                    break;
                }
            }
        }
        if (!replaced) out += sql[i++];
    }
    return out;
}

// The SQL lines of the bench scripts' here-documents, pgbench's meta commands (\set) left out.
std::set<std::string> BenchScriptLines() {
    const std::string path = std::string(VARDOK_SOURCE_DIR) + "/bench/lib.sh";
    std::ifstream in(path);
    EXPECT_TRUE(in) << path;
    std::set<std::string> lines;
    bool inside = false;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!inside)
            inside = line.find("<<'SQL'") != std::string::npos || line.find("<<SQL") != std::string::npos;
        else if (line == "SQL")
            inside = false;
        else if (!line.empty() && line[0] != '\\')
            lines.insert(line);
    }
    return lines;
}

TEST(Statements, BenchSendsTheServiceTexts) {
    const std::map<std::string_view, std::string_view> listed = ByName();
    std::set<std::string> expected;
    for (const auto& use : BenchUses()) {
        const auto it = listed.find(use.name);
        ASSERT_NE(it, listed.end()) << use.name;
        expected.insert(Renamed(it->second, use.renames) + ";");
    }
    const std::set<std::string> lines = BenchScriptLines();
    for (const auto& line : lines)
        EXPECT_TRUE(expected.count(line)) << "bench/lib.sh sends what the service does not:\n" << line;
    for (const auto& text : expected) EXPECT_TRUE(lines.count(text)) << "bench/lib.sh lacks:\n" << text;
}

}  // namespace
}  // namespace vardok
