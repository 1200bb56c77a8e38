/*
 * Turns query rows into JSON text by appending to one string. Keys are quoted once per call, then
 * each value is written by its column's category: numbers and booleans bare, the rest quoted. Only
 * the array form moves the query; the others read the current row in place.
 */
#include "db/json_rows.h"

#include <charconv>
#include <vector>

#include "support/json_text.h"
#include "support/text.h"

namespace vardok {

namespace {

void AppendFieldValue(std::string& out, const Query& query, int index) {
    // An index outside the columns, such as -1, gives null just as a NULL value does.
    if (index < 0 || index >= query.FieldCount() || query.IsNull(index)) {
        out += "null";
        return;
    }
    const std::string_view raw = query.RawValue(index);
    switch (query.Category(index)) {
        case FieldCategory::Integer: out += raw; return;  // already plain decimal
        case FieldCategory::Number: {
            // Stays 0 when from_chars can parse nothing.
            double value = 0;
            std::from_chars(raw.data(), raw.data() + raw.size(), value);
            out += JsonNumber(value);
            return;
        }
        case FieldCategory::Boolean: out += raw == "t" ? "true" : "false"; return;
        case FieldCategory::DateTime: AppendJsonQuoted(out, IsoDateTime(raw)); return;
        // A date skips IsoDateTime and is quoted as received.
        case FieldCategory::Date:
        case FieldCategory::Text: break;
    }
    AppendJsonQuoted(out, raw);
}

// "name": for every column, worked out once for all the rows.
std::vector<std::string> MemberNames(const Query& query) {
    std::vector<std::string> names;
    const int count = query.FieldCount();
    names.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        std::string name;
        AppendJsonQuoted(name, LowerAscii(query.FieldName(i)));
        name += ':';
        names.push_back(std::move(name));
    }
    return names;
}

// names must come from MemberNames on the same query, since position i picks both key and value.
void AppendRowObject(std::string& out, const Query& query, const std::vector<std::string>& names) {
    out += '{';
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ',';
        out += names[i];
        AppendFieldValue(out, query, static_cast<int>(i));
    }
    out += '}';
}

}  // namespace

std::string JsonFieldValue(const Query& query, int index) {
    std::string out;
    AppendFieldValue(out, query, index);
    return out;
}

std::string JsonRowObject(const Query& query) {
    std::string out;
    AppendRowObject(out, query, MemberNames(query));
    return out;
}

std::string JsonRowsArray(Query& query) {
    std::string out = "[";
    const std::vector<std::string> names = MemberNames(query);
    bool first = true;
    // Rows already passed are left out; with none left the result is [].
    while (!query.Eof()) {
        if (!first) out += ',';
        first = false;
        AppendRowObject(out, query, names);
        query.Next();
    }
    out += ']';
    return out;
}

}  // namespace vardok
