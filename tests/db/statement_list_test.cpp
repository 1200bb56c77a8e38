/*
 * Pins the exact text of the service's SQL statements and checks, without a database, that the
 * sources and the benchmark script still agree with it. One table holds the expected texts by
 * name. The first test compares it with the statement lists the endpoint and settings code
 * returns, in both directions. The second rewrites some of the texts the way the benchmark needs
 * them and compares the result with the SQL lines read from bench/lib.sh. Changing a statement
 * therefore means changing its source and the table together, and the script too if the benchmark
 * sends it.
 */
#include "db/statement_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "endpoints/sign_in.h"
#include "auth/tokens.h"
#include "endpoints/sessions.h"
#include "db/database_settings.h"
#include "endpoints/catalogue.h"
#include "endpoints/idempotency.h"
#include "endpoints/incoming.h"
#include "endpoints/products.h"
#include "endpoints/scan.h"
#include "endpoints/shop.h"
#include "endpoints/stock.h"

namespace vardok {
namespace {

// Every statement as the CRM database receives it, on one line. The sources lay the same bytes
// out one clause per line; a layout that changes one blank fails here.
constexpr NamedStatement kSentTexts[] = {
    // products.cpp
    {"kProductsByBarSql",
     "SELECT p.idproduct, p.productname, p.productnamefull, p.bar, p.marka,       p.shifr, p.taxpercent, p.isfloat, p.idgroup,       (SELECT value FROM api_pricein_last(p.idproduct))    AS lastpricein,       (SELECT idpricein FROM api_pricein_last(p.idproduct)) AS idpricein,       COALESCE((SELECT sum(g.mass) FROM tbl_goods g                  WHERE g.idproduct = p.idproduct AND g.deldate IS NULL), 0) AS stockqty  FROM tbl_product p WHERE p.deldate IS NULL AND p.bar = :bar ORDER BY p.idproduct"},
    {"kProductCardSql",
     "SELECT p.idproduct, p.productname, p.productnamefull, p.bar, p.marka,       p.shifr, p.serialnumber, p.texxarakter, p.taxpercent, p.isfloat,       p.massa, p.grossweght, p.idgroup,       (SELECT value FROM api_pricein_last(p.idproduct)) AS lastpricein  FROM tbl_product p WHERE p.idproduct = :id AND p.deldate IS NULL"},
    {"kProductStockSql",
     "SELECT idstock, stockname, place, condition, qty  FROM vw_api_stock WHERE idproduct = :id ORDER BY stockname, place"},
    {"kBarInUseSql", "SELECT idproduct, productname FROM tbl_product WHERE bar = :bar AND deldate IS NULL LIMIT 1"},
    {"kCreateProductSql",
     "SELECT api_product_create(:name, :fullname, :sn, :bar, :descr, :isfloat,                          :idgroup, :tax, :gross, :massa, :marka, :shifr,                          :person) AS idproduct"},
    {"kBarcodeLockSql", "SELECT pg_advisory_xact_lock(:space, :key)"},
    {"kCreateFromEanSql",
     "SELECT api_product_create(:name, :fullname, '', :bar, :descr, false,                          0, 0, 0, 0, :marka, :shifr, :person) AS idproduct"},
    // scan.cpp
    {"kScanSql",
     "SELECT result, idincoming, idproduct, linemass, idpricein, pricein, deleted  FROM api_incoming_scan(:iddoc, :bar, :idproduct, :mass, :pricein,                         :place, :condition, :dateexp, :tax, :cur, :person)"},
    {"kCandidatesSql",
     "SELECT idproduct, productname, marka, shifr FROM tbl_product WHERE bar = :bar AND deldate IS NULL ORDER BY idproduct"},
    // incoming.cpp
    {"kDocumentCheckSql",
     "SELECT t.codevalue FROM tbl_incomingmain m  LEFT JOIN tbl_typelist t ON t.idtypelist = m.status WHERE m.idincomingmain = :id AND m.deldate IS NULL"},
    {"kTypeListIdSql",
     "SELECT idtypelist FROM tbl_typelist WHERE typelistcode = :list AND codevalue = :code AND deldate IS NULL LIMIT 1"},
    {"kDocumentSql",
     "SELECT m.idincomingmain, m.name, m.dnumber, m.description, m.status,       ts.codevalue AS statuscode, ts.name AS statusname,       m.idstock, s.name AS stockname,       m.idkontragent, k.org_s AS partnername,       m.dateincoming, m.dateregistration, m.amount, m.idcurrency,       m.tl_type, top.codevalue AS operationcode,       m.createidperson, p.fio AS createperson  FROM tbl_incomingmain m  LEFT JOIN tbl_typelist ts  ON ts.idtypelist  = m.status  LEFT JOIN tbl_typelist top ON top.idtypelist = m.tl_type  LEFT JOIN tbl_stock s      ON s.idstock      = m.idstock  LEFT JOIN tbl_kontragent k ON k.kontragentid = m.idkontragent  LEFT JOIN tbl_person p     ON p.idperson     = m.createidperson WHERE m.idincomingmain = :id AND m.deldate IS NULL"},
    {"kLinesSql",
     "SELECT i.idincoming, i.idproduct, p.productname, p.marka, p.shifr,       i.bar, i.mass, i.pricein, i.taxpercent, i.place, i.condition,       tc.name AS conditionname, i.dateexpiration, i.status,       i.idpricein, (i.mass * i.pricein) AS linesum  FROM tbl_incoming i  LEFT JOIN tbl_product  p  ON p.idproduct  = i.idproduct  LEFT JOIN tbl_typelist tc ON tc.idtypelist = i.condition WHERE i.idincomingmain = :id AND i.deldate IS NULL ORDER BY i.idincoming"},
    {"kListSql",
     "SELECT m.idincomingmain, m.name, m.dnumber, m.dateincoming, m.amount,       m.status, t.codevalue AS statuscode, t.name AS statusname,       m.idstock, s.name AS stockname, k.org_s AS partnername,       (SELECT count(*) FROM tbl_incoming i         WHERE i.idincomingmain = m.idincomingmain AND i.deldate IS NULL) AS lines  FROM tbl_incomingmain m  LEFT JOIN tbl_typelist t   ON t.idtypelist   = m.status  LEFT JOIN tbl_stock s      ON s.idstock      = m.idstock  LEFT JOIN tbl_kontragent k ON k.kontragentid = m.idkontragent WHERE m.deldate IS NULL   AND m.dateincoming >= localtimestamp - (:days || ' days')::interval ORDER BY m.dateincoming DESC, m.idincomingmain DESC LIMIT :limit"},
    {"kDefaultCurrencySql", "SELECT idcurrency FROM api_scan_defaults()"},
    {"kCreateSql",
     "SELECT api_incoming_create(:name, :descr, :dnumber, :status, 0,                           :idstock, :idkontragent, localtimestamp,                           COALESCE(:dateincoming::timestamp, localtimestamp),                           0, 16777215, :idcurrency, current_date,                           :tltype, 0, :person) AS id"},
    {"kSetStatusSql", "SELECT api_incoming_set_status(:id, :status, :person) AS oldstatus"},
    {"kLineDocumentSql", "SELECT idincomingmain FROM tbl_incoming WHERE idincoming = :id AND deldate IS NULL"},
    {"kUpdateLineSql",
     "SELECT idincoming, mass, deleted  FROM api_incoming_update_line(:id, :mass, :pricein, :place, :condition,                                :dateexp, :tax, :person)"},
    {"kDeleteLineSql", "SELECT api_incoming_del_line(:id, :person) AS done"},
    // stock.cpp
    {"kStockSql",
     "SELECT idproduct, productname, bar, marka, shifr, idstock, stockname,       place, condition, qty, priceinmin, priceinmax, idcurrency  FROM vw_api_stock WHERE (:idstock = 0 OR idstock = :idstock)   AND (:search = '' OR productname ILIKE :like OR bar ILIKE :like        OR COALESCE(shifr,'') ILIKE :like OR COALESCE(marka,'') ILIKE :like) ORDER BY productname, stockname, place LIMIT :limit"},
    {"kPartsPageSql", "SELECT * FROM api_parts_by_vehicle(:idmod, :analogs, :year) LIMIT :limit"},
    {"kPartsCountSql", "SELECT count(*) AS total FROM api_parts_by_vehicle(:idmod, :analogs, :year)"},
    // catalogue.cpp
    {"kMakesSql", "SELECT idvehiclemake, name  FROM tbl_vehicle_make WHERE deldate IS NULL ORDER BY sortorder, name"},
    {"kModelsSql",
     "SELECT idvehiclemodel, name, yearsraw  FROM tbl_vehicle_model WHERE deldate IS NULL AND idvehiclemake = :idmake ORDER BY name"},
    {"kModificationsSql",
     "SELECT idvehiclemodification, name, yearsraw, powerhp, powerkw,       capacitycc, enginecode, fueltype, bodytype  FROM tbl_vehicle_modification WHERE deldate IS NULL AND idvehiclemodel = :idmodel ORDER BY name"},
    {"stocks", "SELECT idstock, name FROM tbl_stock WHERE deldate IS NULL ORDER BY name"},
    {"currencies",
     "SELECT idcurrency, name, charcode, sign FROM tbl_currency WHERE deldate IS NULL ORDER BY idcurrency"},
    {"statuses",
     "SELECT idtypelist, codevalue, name FROM tbl_typelist WHERE typelistcode = 'TL_STATUS_GOODS' AND deldate IS NULL   AND COALESCE(retired, false) = false ORDER BY sortorder"},
    {"operations",
     "SELECT idtypelist, codevalue, name FROM tbl_typelist WHERE typelistcode = 'TL_STOCK_OPERATION' AND deldate IS NULL   AND COALESCE(retired, false) = false ORDER BY sortorder"},
    {"conditions",
     "SELECT idtypelist, codevalue, name FROM tbl_typelist WHERE typelistcode = 'TL_PRODUCT_CONDITION' AND deldate IS NULL   AND COALESCE(retired, false) = false ORDER BY sortorder"},
    {"partners",
     "SELECT kontragentid AS idkontragent, org_s AS name FROM tbl_kontragent WHERE deldate IS NULL ORDER BY org_s LIMIT 500"},
    {"kDefaultsSql",
     "SELECT place, condition, status, mass, expirationdays, idcurrency,       deletezeroincoming  FROM api_scan_defaults()"},
    // shop.cpp
    {"kShopSql", "SELECT shop.api(:method, :path, CAST(:query AS jsonb), CAST(:body AS jsonb))::text AS r"},
    // login.cpp
    {"kLockoutSql", "SELECT locked, retryafter, byfield FROM api_login_locked(:login, :addr)"},
    {"kPersonSql",
     "SELECT idperson, fio, login_user, password_user, active  FROM tbl_person WHERE delidperson IS NULL AND login_user = :login"},
    {"kRehashSql", "UPDATE tbl_person SET password_user = :pwd WHERE idperson = :id"},
    {"kSessionInsertSql",
     "INSERT INTO tbl_api_session (token, idperson, device, appversion,                             lastaddress, expiredate, absolutedate, createidperson) VALUES (:token, :idperson, :device, :version, :addr,         localtimestamp + (:hours || ' hours')::interval,         localtimestamp + (COALESCE(NULLIF(api_setting('API_TOKEN_MAX_DAYS'), '')::integer, 30)                           || ' days')::interval,         :idperson) RETURNING expiredate, absolutedate"},
    {"kAttemptSql", "SELECT api_login_record(:login, :addr, :ok, :reason, :device) AS id"},
    // sessions.cpp
    {"kCloseSessionSql",
     "UPDATE tbl_api_session   SET deldate = localtimestamp, delidperson = idperson WHERE token = :token AND deldate IS NULL"},
    {"kSessionsSql",
     "SELECT idapisession, device, appversion, lastaddress,       createdate, lastdate, expiredate, absolutedate,       (token = :token) AS current  FROM tbl_api_session WHERE idperson = :idperson AND deldate IS NULL   AND expiredate > localtimestamp   AND (absolutedate IS NULL OR absolutedate > localtimestamp) ORDER BY lastdate DESC"},
    {"kRevokeSql", "SELECT api_sessions_revoke(:idperson, :keep) AS revoked"},
    {"kTouchSessionSql",
     "UPDATE tbl_api_session s   SET lastdate = localtimestamp,       lastaddress = :addr,       expiredate = localtimestamp + (:hours || ' hours')::interval WHERE s.token = :token   AND s.deldate IS NULL   AND s.expiredate > localtimestamp   AND (s.absolutedate IS NULL OR s.absolutedate > localtimestamp) RETURNING s.idperson"},
    {"kPersonActiveSql", "SELECT active FROM tbl_person WHERE idperson = :id AND delidperson IS NULL"},
    // database_settings.cpp
    {"kSettingSql", "SELECT value FROM tbl_settingsbase WHERE deldate IS NULL AND code = :code"},
    // idempotency.cpp
    {"kKeyLockSql", "SELECT pg_try_advisory_xact_lock(:space, :key) AS free"},
    {"kBeginSql", "SELECT result, status, response FROM api_request_begin(:person, :key, :method, :path)"},
    {"kFinishSql", "SELECT api_request_finish(:person, :key, :status, :response) AS done"},
    {"kCleanupSql", "SELECT api_request_cleanup_stale(5) AS n"},
};

// Indexes the table by name for both tests. The views in the map point at string literals, which
// live as long as the program, so returning the map by value is fine.
std::map<std::string_view, std::string_view> SentTexts() {
    std::map<std::string_view, std::string_view> texts;
    // emplace leaves an existing entry alone and returns false in second, so a repeated name is
    // reported and the first text is kept. EXPECT is needed here because the ASSERT macros return
    // without a value and do not compile in a function that returns one.
    for (const auto& statement : kSentTexts)
        EXPECT_TRUE(texts.emplace(statement.name, statement.sql).second) << statement.name << " twice";
    return texts;
}

// bench/lib.sh sends the same statements through pgbench: under its own variable names where
// one script needs two values the service binds under one name, and with NULL written where
// the service binds none (pgbench has no NULL value).
struct BenchUse {
    // Has to match a name in kSentTexts; BenchSendsTheServiceTexts stops at the first one that
    // does not.
    std::string_view name;
    // The parameter is written without its colon, the replacement exactly as it should appear.
    // {"id", ":doc"} thus turns :id into :doc, and {"mass", "NULL"} turns :mass into NULL with no
    // colon left over.
    std::vector<std::pair<std::string_view, std::string_view>> renames;  // parameter -> text sent instead
};

// Returns a reference to one static vector, so the begin() and end() taken from two separate calls
// in EverySourceSendsItsFixedText belong to the same container.
const std::vector<BenchUse>& BenchUses() {
    // An empty rename list means the script sends the service's text unchanged. The renames keep
    // apart what the service calls by one name: :id is a person in kPersonActiveSql but a document
    // in kDocumentCheckSql, so they become :idperson and :doc.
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
    return uses;
}

// The text with the named parameters of renames written as given; casts (::type) and longer
// names that start alike stay.
std::string Renamed(std::string_view sql, const std::vector<std::pair<std::string_view, std::string_view>>& renames) {
    std::string out;
    // The header has no increment because each pass moves i itself: past a whole parameter when it
    // was replaced, by one character otherwise.
    for (std::size_t i = 0; i < sql.size();) {
        bool replaced = false;
        // Looking back one character rules out the second colon of a cast. In "(:days || '
        // days')::interval" the first colon of :: does get in, but the name after it is empty and
        // matches no rename, so both colons are copied. The i == 0 test keeps the look back inside
        // the text.
        if (sql[i] == ':' && (i == 0 || sql[i - 1] != ':')) {
            // Will end up one past the last letter, digit or underscore of the name. The cast to
            // unsigned char matters because isalnum is undefined for negative values, which a
            // plain char may hold for bytes outside ASCII.
            std::size_t end = i + 1;
            while (end < sql.size() && (std::isalnum(static_cast<unsigned char>(sql[end])) || sql[end] == '_')) ++end;
            // The first matching entry wins. When none matches, the colon and then the name are
            // copied one character at a time by the line at the bottom of the loop.
            for (const auto& [from, to] : renames) {
                // Compares the whole name and not a prefix. For ":id AND" with the colon at i, end
                // is i + 3 and the length is 2, giving "id"; for ":idproduct" the name is
                // "idproduct", which a rename of id leaves alone.
                if (sql.substr(i + 1, end - i - 1) == from) {
                    out += to;
                    // Resumes after the old name. The replacement is already in out and is not
                    // scanned again, so a new :idperson cannot be renamed a second time.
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

// Checks both directions: a statement in a source needs an equal text in the table, and a text in
// the table needs a user. The failures are non-fatal, so one run shows all the statements that
// differ.
TEST(Statements, EverySourceSendsItsFixedText) {
    const std::map<std::string_view, std::string_view> sent = SentTexts();
    // The string is only a label for failure messages; the lookup goes by statement name alone.
    const std::pair<const char*, StatementList> families[] = {
        {"products", ProductStatements()},
        {"scan", ScanStatements()},
        {"incoming", IncomingStatements()},
        {"stock", StockStatements()},
        {"catalogue", CatalogueStatements()},
        {"shop", ShopStatements()},
        {"login", SignInStatements()},
        {"sessions", SessionStatements()},
        {"database settings", DatabaseSettingStatements()},
        {"idempotency", IdempotencyStatements()},
    };
    // Shared by all families, so a name must be unique across them and not just within one list.
    // The leftover check at the end reads it too.
    std::set<std::string_view> listed;
    for (const auto& [family, statements] : families) {
        for (const auto& statement : statements) {
            // Recorded before the lookup, so the name counts as listed even when its text turns
            // out to be missing or different.
            EXPECT_TRUE(listed.insert(statement.name).second) << family << ": " << statement.name << " twice";
            const auto it = sent.find(statement.name);
            if (it == sent.end()) {
                ADD_FAILURE() << family << ": " << statement.name << " has no fixed text here";
                // There is no text to compare with, and reading it->second at end() would be
                // undefined.
                continue;
            }
            // Compares every character, runs of blanks included: "p.marka, p.shifr" does not equal
            // "p.marka,       p.shifr", though the server would treat them alike.
            EXPECT_EQ(statement.sql, it->second) << family << ": " << statement.name;
        }
    }
    // and no fixed text here is left over
    for (const auto& [name, sql] : sent) {
        // The families above are not the only reason to keep a text. One that BenchUses() names is
        // needed by the other test even if no family in this list has it.
        const bool benched = std::any_of(BenchUses().begin(), BenchUses().end(),
                                         [&](const BenchUse& use) { return use.name == name; });
        // Fails for a text with neither kind of user, such as one left behind after its statement
        // was removed or renamed in the source.
        EXPECT_TRUE(listed.count(name) || benched) << name << " is neither listed by a source nor sent by the bench";
    }
}

// The SQL lines of the bench scripts' here-documents, pgbench's meta commands (\\set) left out.
std::set<std::string> BenchScriptLines() {
    // Built from the source directory the build passes in, so the test does not depend on the
    // directory it is started from.
    const std::string path = std::string(VARDOK_SOURCE_DIR) + "/bench/lib.sh";
    std::ifstream in(path);
    // Does not stop the test. If the file cannot be opened the set stays empty, and the caller
    // then also reports each expected text as lacking.
    EXPECT_TRUE(in) << path;
    // A set, because several scripts may send the same statement. How often a line occurs and in
    // what order is therefore not checked.
    std::set<std::string> lines;
    // True between the line that opens a here-document and its closing SQL line; shell code
    // outside is ignored.
    bool inside = false;
    for (std::string line; std::getline(in, line);) {
        // getline strips only the newline. With CRLF endings the closing line would otherwise read
        // "SQL\r", the here-document would never end, and no statement would match.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // The opening line only switches the state and is not collected itself. The closing line
        // must be exactly SQL, without indentation. Each remaining line is taken as one complete
        // statement, so a statement spread over two lines in the script would match nothing.
        if (!inside)
            inside = line.find("<<'SQL'") != std::string::npos || line.find("<<SQL") != std::string::npos;
        else if (line == "SQL")
            inside = false;
        else if (!line.empty() && line[0] != '\\')
            lines.insert(line);
    }
    return lines;
}

// Keeps the benchmark measuring what the service really runs. It needs the table alone and not the
// sources, since EverySourceSendsItsFixedText ties the table to those.
TEST(Statements, BenchSendsTheServiceTexts) {
    const std::map<std::string_view, std::string_view> sent = SentTexts();
    std::set<std::string> expected;
    for (const auto& use : BenchUses()) {
        const auto it = sent.find(use.name);
        // Fatal, unlike the checks below, because the next line reads through the iterator.
        ASSERT_NE(it, sent.end()) << use.name;
        // The table holds the texts without a terminator, while the script ends each with a
        // semicolon. kPersonActiveSql, for example, is expected as "SELECT active FROM tbl_person
        // WHERE idperson = :idperson AND delidperson IS NULL;".
        expected.insert(Renamed(it->second, use.renames) + ";");
    }
    const std::set<std::string> lines = BenchScriptLines();
    // Catches a script line that was edited or added without a matching entry in BenchUses().
    for (const auto& line : lines)
        EXPECT_TRUE(expected.count(line)) << "bench/lib.sh sends what the service does not:\n" << line;
    // The reverse direction catches an entry the script no longer sends. A statement that differs
    // by one character fails in both loops, and the two messages show the script's version and the
    // expected one.
    for (const auto& text : expected)
        EXPECT_TRUE(lines.count(text)) << "bench/lib.sh lacks:\n" << text;
}

}  // namespace
}  // namespace vardok
