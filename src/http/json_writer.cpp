/*
 * Writes parsed JSON values back to text and reads typed members out of a request object. The
 * typed readers share one lookup that folds a missing object, a missing key and JSON null into
 * "absent", then work on the value's text, so a number and a string holding the same characters
 * read alike. Text that does not convert yields the caller's default instead of an error.
 */
#include "http/json_writer.h"

#include "support/text.h"

namespace vardok {

std::string JsonErrorBody(std::string_view code, std::string_view message) {
    JsonObject body;
    body.Key("error").BeginObject().Key("code").Value(code).Key("message").Value(message).EndObject();
    return body.Take();
}

std::string JsonValueText(const JsonValue& value) {
    switch (value.kind) {
        case JsonValue::Kind::String:
        case JsonValue::Kind::Number: return value.text;
        case JsonValue::Kind::True: return "true";
        case JsonValue::Kind::False: return "false";
        // Null and containers both give empty text; JsonText is the one that serialises them.
        default: return {};
    }
}

namespace {

// Parsed values nest at most as deep as the parser allows, so recursion stays shallow.
void AppendJsonText(std::string& out, const JsonValue& value) {
    switch (value.kind) {
        case JsonValue::Kind::Null: out += "null"; break;
        case JsonValue::Kind::True: out += "true"; break;
        case JsonValue::Kind::False: out += "false"; break;
        // The digits are copied without conversion, so 1.0 stays 1.0 and long numbers lose no
        // precision.
        case JsonValue::Kind::Number: out += value.text; break;
        case JsonValue::Kind::String: AppendJsonQuoted(out, value.text); break;
        case JsonValue::Kind::Array:
            out += '[';
            for (std::size_t i = 0; i < value.items.size(); ++i) {
                if (i > 0) out += ',';
                AppendJsonText(out, value.items[i]);
            }
            out += ']';
            break;
        case JsonValue::Kind::Object:
            out += '{';
            for (std::size_t i = 0; i < value.members.size(); ++i) {
                if (i > 0) out += ',';
                AppendJsonQuoted(out, value.members[i].first);
                out += ':';
                AppendJsonText(out, value.members[i].second);
            }
            out += '}';
            break;
    }
}

}  // namespace

std::string JsonText(const JsonValue& value) {
    std::string out;
    AppendJsonText(out, value);
    return out;
}

namespace {
// Find stops at the first match, so in {"a":null,"a":5} the key "a" counts as absent.
const JsonValue* Lookup(const JsonValue* object, std::string_view key) {
    if (!object) return nullptr;
    const JsonValue* value = object->Find(key);
    return (value && !value->IsNull()) ? value : nullptr;
}
}  // namespace

bool JsonHas(const JsonValue* object, std::string_view key) { return Lookup(object, key) != nullptr; }

// The default covers just an absent value: an empty string, array or object gives "", not the
// default.
std::string JsonGetString(const JsonValue* object, std::string_view key, std::string_view defaultValue) {
    const JsonValue* value = Lookup(object, key);
    return value ? JsonValueText(*value) : std::string(defaultValue);
}

// A fractional number such as 12.0 is kept as written, is no integer, and so gives the default.
int JsonGetInt(const JsonValue* object, std::string_view key, int defaultValue) {
    const JsonValue* value = Lookup(object, key);
    if (!value) return defaultValue;
    return ParseInt32(Trim(JsonValueText(*value)), /*allowHex=*/true).value_or(defaultValue);
}

double JsonGetFloat(const JsonValue* object, std::string_view key, double defaultValue) {
    const JsonValue* value = Lookup(object, key);
    if (!value) return defaultValue;
    std::string text(Trim(JsonValueText(*value)));
    // Accepts a decimal comma in strings, so "1,5" reads as 1.5; a JSON number cannot contain one.
    for (char& c : text)
        if (c == ',') c = '.';
    return ParseDouble(text).value_or(defaultValue);
}

// The words match in any ASCII case, and 1 or 0 may be a number or a string. Anything else, such
// as "yes" or 2, gives the default rather than false.
bool JsonGetBool(const JsonValue* object, std::string_view key, bool defaultValue) {
    const JsonValue* value = Lookup(object, key);
    if (!value) return defaultValue;
    const std::string text(Trim(JsonValueText(*value)));
    if (EqualsNoCaseAscii(text, "true") || text == "1") return true;
    if (EqualsNoCaseAscii(text, "false") || text == "0") return false;
    return defaultValue;
}

}  // namespace vardok
