/*
 * Turns database query results into JSON text. The path runs from rows to row to field: the array
 * builder walks the cursor, the object builder writes the current row's columns, and the field
 * writer picks a JSON form by column category. Just the array builder moves the cursor, so the
 * other two can be called for a row already positioned.
 */
#include "http/json_rows.h"

#include <charconv>

#include "http/json_writer.h"
#include "support/text.h"

namespace vardok {

namespace {

// Empty text passes too, so callers fix the length beforehand.
bool AllDigits(std::string_view text) {
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// PostgreSQL's ISO form "yyyy-mm-dd hh:mm:ss[.ffffff]"; BC, infinity and five-digit years do not match.
bool IsPlainIsoTimestamp(std::string_view text) {
    // Keeps the fixed indexes and substr(19) below within bounds.
    if (text.size() < 19) return false;
    if (!(AllDigits(text.substr(0, 4)) && text[4] == '-' && AllDigits(text.substr(5, 2)) && text[7] == '-' &&
          AllDigits(text.substr(8, 2)) && text[10] == ' ' && AllDigits(text.substr(11, 2)) && text[13] == ':' &&
          AllDigits(text.substr(14, 2)) && text[16] == ':' && AllDigits(text.substr(17, 2))))
        return false;
    const std::string_view rest = text.substr(19);
    // A zone suffix such as "+03" does not match, so that value is later quoted unchanged.
    return rest.empty() || (rest[0] == '.' && AllDigits(rest.substr(1)));
}

}  // namespace

std::string JsonFieldValue(const Query& query, int index) {
    // The range is tested before IsNull, so a bad index never reaches the query.
    if (index < 0 || index >= query.FieldCount() || query.IsNull(index)) return "null";
    const std::string_view raw = query.RawValue(index);
    switch (query.Category(index)) {
        case FieldCategory::Integer: return std::string(raw);  // already plain decimal
        case FieldCategory::Number: {
            double value = 0;
            std::from_chars(raw.data(), raw.data() + raw.size(), value);
            return JsonNumber(value);
        }
        case FieldCategory::Boolean: return raw == "t" ? "true" : "false";
        case FieldCategory::DateTime:
            if (IsPlainIsoTimestamp(raw)) {
                // The first 19 characters drop the fraction: "2024-03-05 14:07:09.123" becomes
                // "2024-03-05T14:07:09".
                std::string text(raw.substr(0, 19));
                text[10] = 'T';
                return JsonQuote(text);
            }
            return JsonQuote(raw);
        case FieldCategory::Date:
        case FieldCategory::Text: break;
    }
    return JsonQuote(raw);
}

std::string JsonRowObject(const Query& query) {
    std::string out = "{";
    const int count = query.FieldCount();
    for (int i = 0; i < count; ++i) {
        if (i > 0) out += ',';
        // Columns whose names differ just in ASCII case end up as duplicate keys.
        out += JsonQuote(LowerAscii(query.FieldName(i)));
        out += ':';
        out += JsonFieldValue(query, i);
    }
    out += '}';
    return out;
}

// Starts at the current row and leaves the query at its end, so a second call gives "[]", as does
// an empty result.
std::string JsonRowsArray(Query& query) {
    std::string out = "[";
    bool first = true;
    while (!query.Eof()) {
        if (!first) out += ',';
        first = false;
        out += JsonRowObject(query);
        query.Next();
    }
    out += ']';
    return out;
}

}  // namespace vardok
