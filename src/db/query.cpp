/*
 * Runs SQL written with :name parameters over a PgConnection and reads the rows back as C++
 * values. The constructor rewrites the text once to $1, $2 and sizes the parameter arrays; binding
 * fills them, and a run sends them and keeps the result with the cursor on its first row. A result
 * can also be delivered beforehand, when the statement shared a round trip with others, and the
 * next run takes it instead of sending. Values stay in the server's text form until a getter
 * converts them by the column's type.
 */
#include "db/query.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "db/lease.h"
#include "support/text.h"

namespace vardok {

namespace {

// Type OIDs from pg_type.
constexpr Oid kBoolOid = 16;
constexpr Oid kInt8Oid = 20;
constexpr Oid kInt2Oid = 21;
constexpr Oid kInt4Oid = 23;
constexpr Oid kTextOid = 25;
constexpr Oid kFloat4Oid = 700;
constexpr Oid kFloat8Oid = 701;
constexpr Oid kDateOid = 1082;
constexpr Oid kTimestampOid = 1114;
constexpr Oid kNumericOid = 1700;

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsNameStart(char c) { return IsAsciiLetter(c) || c == '_'; }
bool IsNameChar(char c) { return IsNameStart(c) || IsDigit(c); }
// What PostgreSQL lets into an unquoted identifier or keyword (UTF-8 bytes included).
bool IsSqlWordChar(char c) { return IsNameChar(c) || c == '$' || static_cast<unsigned char>(c) >= 0x80; }
// A dollar sign is left out here, since it is what closes the tag.
bool IsDollarTagChar(char c) { return IsNameChar(c) || static_cast<unsigned char>(c) >= 0x80; }

// End of a quoted run starting at `open` ('...' or "..."); a doubled quote stays inside,
// and with backslashEscapes so does any character after a backslash.
std::size_t SkipQuoted(std::string_view sql, std::size_t open, bool backslashEscapes) {
    const char quote = sql[open];
    std::size_t i = open + 1;
    while (i < sql.size()) {
        if (backslashEscapes && sql[i] == '\\') {
            // A backslash as the last character takes i past the end; the loop then stops and
            // sql.size() is returned.
            i += 2;
        } else if (sql[i] == quote) {
            // 'it''s' is one run: the pair in the middle is stepped over and the last quote ends
            // it.
            if (i + 1 < sql.size() && sql[i + 1] == quote)
                i += 2;
            else
                return i + 1;
        } else {
            ++i;
        }
    }
    return sql.size();
}

std::size_t SkipBlockComment(std::string_view sql, std::size_t open) {
    int depth = 0;
    std::size_t i = open;
    while (i < sql.size()) {
        if (sql.compare(i, 2, "/*") == 0) {
            ++depth;
            i += 2;
        } else if (sql.compare(i, 2, "*/") == 0) {
            i += 2;
            if (--depth == 0) return i;
        } else {
            ++i;
        }
    }
    return sql.size();
}

// End of a dollar-quoted body starting at `open`, or `open` when no tag starts there.
std::size_t SkipDollarQuoted(std::string_view sql, std::size_t open) {
    std::size_t i = open + 1;
    // $$ has an empty tag and skips this check. $fn$ must begin like a name, so $1 fails here and
    // stays ordinary text.
    if (i < sql.size() && sql[i] != '$') {
        if (!(IsNameStart(sql[i]) || static_cast<unsigned char>(sql[i]) >= 0x80)) return open;
        while (i < sql.size() && IsDollarTagChar(sql[i])) ++i;
        if (i >= sql.size() || sql[i] != '$') return open;
    }
    // The tag holds both of its dollar signs, so $a$ x $b$ y $a$ ends at the second $a$ and the
    // $b$ inside is only text.
    const std::string_view tag = sql.substr(open, i + 1 - open);
    const std::size_t close = sql.find(tag, i + 1);
    return close == std::string_view::npos ? sql.size() : close + tag.size();
}

// Copies sql to out with each :name replaced by $n, numbered by first appearance: "select :a::int,
// :B, :A" becomes "select $1::int, $2, $1", with names a and B. Quoted text, comments and
// dollar-quoted bodies are passed over whole, so a colon inside them is never a parameter. names
// must come in empty, since it is searched and added to but not cleared.
void TranslateNamedParameters(std::string_view sql, std::string& out, std::vector<std::string>& names) {
    out.clear();
    out.reserve(sql.size() + 8);
    std::size_t copied = 0;  // sql[copied, i) still to append
    std::size_t i = 0;
    while (i < sql.size()) {
        const char c = sql[i];
        std::size_t end = i + 1;
        if (c == '\'') {
            // Backslashes escape only in E'...'. The E has to stand alone: in like'x' the e ends a
            // word, so that string is read without escapes.
            const bool escapes =
                i > 0 && (sql[i - 1] == 'E' || sql[i - 1] == 'e') && (i < 2 || !IsSqlWordChar(sql[i - 2]));
            end = SkipQuoted(sql, i, escapes);
        } else if (c == '"') {
            end = SkipQuoted(sql, i, false);
        } else if (c == '-' && sql.compare(i, 2, "--") == 0) {
            const std::size_t eol = sql.find('\n', i);
            end = eol == std::string_view::npos ? sql.size() : eol + 1;
        } else if (c == '/' && sql.compare(i, 2, "/*") == 0) {
            end = SkipBlockComment(sql, i);
        } else if (c == '$' && (i == 0 || !IsSqlWordChar(sql[i - 1]))) {
            // A dollar sign after a word character belongs to the identifier, as in a$b. The max
            // moves on by one character when no tag starts here; otherwise end would equal i and
            // the loop would not advance.
            end = std::max(SkipDollarQuoted(sql, i), i + 1);
        } else if (c == ':') {
            // Both colons of a cast are taken together, or the second one in x::int would start a
            // parameter named int. A colon before anything but a name start, as in the slice
            // [1:2], stays as it is.
            if (i + 1 < sql.size() && sql[i + 1] == ':') {
                end = i + 2;
            } else if (i + 1 < sql.size() && IsNameStart(sql[i + 1])) {
                end = i + 2;
                while (end < sql.size() && IsNameChar(sql[end])) ++end;
                const std::string_view name = sql.substr(i + 1, end - i - 1);
                std::size_t index = 0;
                while (index < names.size() && !EqualsNoCaseAscii(names[index], name)) ++index;
                if (index == names.size()) names.emplace_back(name);
                out.append(sql.substr(copied, i - copied));
                out.push_back('$');
                char digits[16];
                out.append(digits, std::to_chars(digits, digits + sizeof digits, index + 1).ptr);
                copied = end;
            }
        }
        i = end;
    }
    out.append(sql.substr(copied));
}

std::runtime_error Error(std::string text) { return std::runtime_error(std::move(text)); }

}  // namespace

// names, values, types, pointers and bound run in parallel: index i is parameter $(i+1). They get
// their size once, in the Query constructor, and must not grow later, because pointers holds
// addresses of the text inside values.
struct Query::Impl {
    Impl(Query& q, PgConnection& c) : self(q), connection(c) {}

    Query& self;
    PgConnection& connection;
    PooledConnection* lease = nullptr;  // whose deferred check goes with this statement
    PgResultPtr fetched;                // what came back for it with others (RunTogether)
    // Kept apart from fetched because a null result is an answer too: the connection failed.
    bool hasFetched = false;
    std::string positional;
    std::vector<std::string> names;
    std::vector<std::string> values;
    std::vector<Oid> types;
    std::vector<const char*> pointers;  // null for SQL NULL
    std::vector<bool> bound;
    PgResultPtr result;
    // Runs from 0 to rows; equal to rows means past the end.
    int row = 0;
    int rows = 0;
    int fields = 0;

    std::size_t Param(std::string_view name) const {
        for (std::size_t i = 0; i < names.size(); ++i)
            if (EqualsNoCaseAscii(names[i], name)) return i;
        throw Error("parameter \"" + std::string(name) + "\" not found");
    }

    // The text is copied, so the caller's view may go away after the call. Binding a name again
    // replaces its value and must set the pointer anew, as the string may have moved its buffer.
    // An empty text and NULL differ only in the pointer: one points to "", the other is null.
    void Bind(std::string_view name, Oid type, std::string_view text, bool isNull) {
        const std::size_t i = Param(name);
        values[i].assign(text);
        types[i] = type;
        pointers[i] = isNull ? nullptr : values[i].c_str();
        bound[i] = true;
    }

    // A bound NULL counts as a value; only a name that was never bound throws.
    void CheckBound() const {
        for (std::size_t i = 0; i < names.size(); ++i)
            if (!bound[i]) throw Error("parameter \"" + names[i] + "\" has no value");
    }

    // Everything in it points into this object, so it holds only while the query lives and no
    // parameter is bound again.
    PgStatement Statement() const {
        return {&positional, static_cast<int>(names.size()), types.data(), pointers.data()};
    }

    // Gets one result, from an earlier delivery or by sending the statement, and throws unless it
    // succeeded. Parameters keep their values afterwards, so the query can be run again after
    // changing just some of them.
    void Run() {
        CheckBound();
        // A check deferred on the lease travels with this statement in one round trip.
        if (!hasFetched && lease && lease->HasDeferredCheck()) lease->RunTogether({&self});
        // From here on a failure leaves the query without result or rows, not with those of the
        // previous run.
        result.reset();
        rows = fields = row = 0;
        PgResultPtr r;
        if (hasFetched) {
            hasFetched = false;
            r = std::move(fetched);
            // Skipped by the server after an earlier statement of its round failed: alone it may
            // well run, unless that failure aborted an explicit transaction.
            if (r && PQresultStatus(r.get()) == PGRES_PIPELINE_ABORTED) {
                // An idle connection means the failure ended with the round's implicit
                // transaction, so the statement can go again. Otherwise the explicit transaction
                // is aborted and the server would refuse it. 25P02 is the SQLSTATE for that, and
                // it does not count as passing.
                PGconn* conn = connection.Handle();
                if (conn && PQtransactionStatus(conn) != PQTRANS_IDLE)
                    throw DatabaseError("the statement was skipped: an earlier statement of its transaction failed",
                                        "25P02");
                r = RunAlone();
            }
        } else {
            r = RunAlone();
        }
        // A null result counts as failed; the message then comes from the connection.
        if (!Succeeded(r.get())) ThrowPgError(connection.Handle(), r.get());
        result = std::move(r);
        // A command that returns no rows, such as a plain UPDATE, gives 0 for both, so Eof() holds
        // at once.
        rows = PQntuples(result.get());
        fields = PQnfields(result.get());
    }

    PgResultPtr RunAlone() {
        const PgStatement s = Statement();
        return connection.Execute(*s.sql, s.count, s.types, s.values);
    }

    static bool Succeeded(const PGresult* r) {
        const ExecStatusType status = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
        return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
    }

    const PGresult* Result() const {
        if (!result) throw Error("the query has not been run");
        return result.get();
    }

    // An exact match wins over one that ignores case, so columns "id" and "ID" in one result can
    // both be reached. Among equal names the first is taken.
    int Column(std::string_view name) const {
        const PGresult* res = Result();
        for (int i = 0; i < fields; ++i)
            if (name == PQfname(res, i)) return i;
        for (int i = 0; i < fields; ++i)
            if (EqualsNoCaseAscii(name, PQfname(res, i))) return i;
        throw Error("column \"" + std::string(name) + "\" not found");
    }

    void CheckIndex(int index) const {
        // Called for its check alone: a query that was not run reports that, not a wrong index.
        Result();
        if (index < 0 || index >= fields) throw Error("column index " + std::to_string(index) + " out of range");
    }

    // Off the rows (empty result, past the end) every value reads as NULL.
    bool Null(int index) const { return row >= rows || PQgetisnull(result.get(), row, index); }

    // NULL and an empty string both give an empty view; only Null() tells them apart.
    std::string_view Raw(int index) const {
        if (Null(index)) return {};
        return {PQgetvalue(result.get(), row, index), static_cast<std::size_t>(PQgetlength(result.get(), row, index))};
    }

    // Goes by the column's declared type, not by the value, so it works on an empty result too.
    // Types not listed, such as varchar or timestamptz, are read as text.
    FieldCategory Category(int index) const {
        switch (PQftype(Result(), index)) {
            case kInt2Oid:
            case kInt4Oid:
            case kInt8Oid: return FieldCategory::Integer;
            case kNumericOid:
            case kFloat4Oid:
            case kFloat8Oid: return FieldCategory::Number;
            case kBoolOid: return FieldCategory::Boolean;
            case kDateOid: return FieldCategory::Date;
            case kTimestampOid: return FieldCategory::DateTime;
            default: return FieldCategory::Text;
        }
    }

    [[noreturn]] void Unconvertible(int index, const char* what) const {
        throw Error("column \"" + std::string(PQfname(result.get(), index)) + "\": \"" + std::string(Raw(index)) +
                    "\" is not " + what);
    }

    // Callers handle NULL first, since its empty text would throw here for an integer column.
    // Besides integers it takes booleans as 1 or 0, fractional numbers rounded, and text that is
    // wholly an integer.
    std::int64_t Integer(int index, std::int64_t min, std::int64_t max) const {
        const std::string_view raw = Raw(index);
        std::int64_t value = 0;
        switch (Category(index)) {
            case FieldCategory::Boolean: return raw == "t" ? 1 : 0;
            case FieldCategory::Number: {
                const double d = Float(index);
                // Written as a negated range so that NaN, which fails every comparison, is refused
                // as well. After it llround rounds halves away from zero: 2.5 gives 3 and -2.5
                // gives -3.
                if (!(d >= static_cast<double>(min) && d <= static_cast<double>(max)))
                    Unconvertible(index, "an integer");
                return std::llround(d);
            }
            default: {
                const std::string_view text = Trim(raw);
                const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
                // The whole text has to be used up: "12abc" stops at the a and throws, as does a
                // date such as 2024-01-02, which stops after 2024.
                if (ec != std::errc() || end != text.data() + text.size() || text.empty() || value < min || value > max)
                    Unconvertible(index, "an integer");
                return value;
            }
        }
    }

    double Float(int index) const {
        const std::string_view raw = Raw(index);
        switch (Category(index)) {
            case FieldCategory::Boolean: return raw == "t" ? 1.0 : 0.0;
            case FieldCategory::Integer:
            case FieldCategory::Number: {
                // float8 and numeric also print "NaN", "Infinity", "-Infinity", which from_chars reads.
                double value = 0;
                const auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), value);
                // A numeric too large for a double, such as one of 400 digits, ends here as well,
                // through ec.
                if (ec != std::errc() || end != raw.data() + raw.size()) Unconvertible(index, "a number");
                return value;
            }
            default: {
                const auto value = ParseDouble(Trim(raw));
                if (!value) Unconvertible(index, "a number");
                return *value;
            }
        }
    }
};

Query::Query(PgConnection& connection, std::string sql) : impl_(std::make_unique<Impl>(*this, connection)) {
    // Needs to come first: the number of distinct names found sets the size of the arrays below.
    TranslateNamedParameters(sql, impl_->positional, impl_->names);
    const std::size_t n = impl_->names.size();
    impl_->values.resize(n);
    // Type 0 stands until a value is bound; bound, not the type, records whether that happened.
    impl_->types.assign(n, 0);
    impl_->pointers.assign(n, nullptr);
    impl_->bound.assign(n, false);
}

Query::~Query() = default;

void Query::BindText(std::string_view name, std::string_view value) { impl_->Bind(name, kTextOid, value, false); }

void Query::BindInt(std::string_view name, int value) {
    char buf[16];
    // The longest int, -2147483648, has 11 characters, so to_chars cannot run out of room.
    impl_->Bind(name, kInt4Oid, std::string_view(buf, std::to_chars(buf, buf + sizeof buf, value).ptr - buf), false);
}

void Query::BindBool(std::string_view name, bool value) { impl_->Bind(name, kBoolOid, value ? "t" : "f", false); }

void Query::BindFloat(std::string_view name, double value) {
    // Shortest text that reads back as the same double; float8 input accepts inf and nan too.
    char buf[32];
    // The longest such text has 24 characters, as in -2.2250738585072014e-308, so buf holds it.
    impl_->Bind(name, kFloat8Oid, std::string_view(buf, std::to_chars(buf, buf + sizeof buf, value).ptr - buf), false);
}

// Type 0 leaves it to the server to infer the parameter's type from its place in the statement.
void Query::BindNull(std::string_view name) { impl_->Bind(name, 0, {}, true); }

void Query::Open() { impl_->Run(); }

void Query::ExecSQL() { impl_->Run(); }

// PQcmdTuples gives the count as text, empty for commands that have none, such as CREATE TABLE. A
// count that does not parse as an int, or a query that was not run, gives 0.
int Query::RowsAffected() const {
    if (!impl_->result) return 0;
    const auto value = ParseInt32(PQcmdTuples(impl_->result.get()));
    return value ? *value : 0;
}

bool Query::IsEmpty() const { return impl_->rows == 0; }

bool Query::Eof() const { return impl_->row >= impl_->rows; }

// Stops at rows, so calling it past the end is harmless and Eof() stays true.
void Query::Next() {
    if (impl_->row < impl_->rows) ++impl_->row;
}

int Query::RowCount() const { return impl_->rows; }

bool Query::IsNull(std::string_view column) const { return impl_->Null(impl_->Column(column)); }

std::string Query::GetString(std::string_view column) const { return std::string(impl_->Raw(impl_->Column(column))); }

// NULL gives 0, and so does a read past the last row. The column is looked up before that, so an
// unknown name throws even on an empty result.
int Query::GetInt(std::string_view column) const {
    const int index = impl_->Column(column);
    if (impl_->Null(index)) return 0;
    return static_cast<int>(impl_->Integer(index, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

std::int64_t Query::GetInt64(std::string_view column) const {
    const int index = impl_->Column(column);
    if (impl_->Null(index)) return 0;
    return impl_->Integer(index, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max());
}

bool Query::GetBool(std::string_view column) const {
    const int index = impl_->Column(column);
    if (impl_->Null(index)) return false;
    const std::string_view raw = impl_->Raw(index);
    switch (impl_->Category(index)) {
        case FieldCategory::Boolean: return raw == "t";
        // Asks for the full 64-bit range so that no integer column is refused for its size; any
        // value but 0 is true.
        case FieldCategory::Integer:
            return impl_->Integer(index, std::numeric_limits<std::int64_t>::min(),
                                  std::numeric_limits<std::int64_t>::max()) != 0;
        // Other types are judged by their text, so "TRUE" and "1" are true, while "yes" or "2"
        // throws.
        default: {
            const std::string_view text = Trim(raw);
            if (EqualsNoCaseAscii(text, "t") || EqualsNoCaseAscii(text, "true") || text == "1") return true;
            if (EqualsNoCaseAscii(text, "f") || EqualsNoCaseAscii(text, "false") || text == "0") return false;
            impl_->Unconvertible(index, "a boolean");
        }
    }
}

double Query::GetFloat(std::string_view column) const {
    const int index = impl_->Column(column);
    if (impl_->Null(index)) return 0.0;
    return impl_->Float(index);
}

int Query::FieldCount() const { return impl_->result ? impl_->fields : 0; }

std::string Query::FieldName(int index) const {
    impl_->CheckIndex(index);
    return PQfname(impl_->result.get(), index);
}

FieldCategory Query::Category(int index) const {
    impl_->CheckIndex(index);
    return impl_->Category(index);
}

bool Query::IsNull(int index) const {
    impl_->CheckIndex(index);
    return impl_->Null(index);
}

// The view points into the current result: it ends with the next run or with the query, so copy
// what has to last longer.
std::string_view Query::RawValue(int index) const {
    impl_->CheckIndex(index);
    return impl_->Raw(index);
}

const std::string& Query::PositionalSql() const { return impl_->positional; }

// Checks first, so a missing value throws here, before the statement can join others in a round.
PgStatement Query::Bound() const {
    impl_->CheckBound();
    return impl_->Statement();
}

// Stores the result without judging it: a failed or null one throws only when the query is run.
// That run uses it up, and the one after sends the statement again.
void Query::Deliver(PgResultPtr result) {
    impl_->fetched = std::move(result);
    impl_->hasFetched = true;
}

// The lease is not owned and is used at each run, so it has to outlive those runs or be set to
// null.
void Query::SetLease(PooledConnection* lease) { impl_->lease = lease; }

const std::vector<std::string>& Query::ParameterNames() const { return impl_->names; }

}  // namespace vardok
