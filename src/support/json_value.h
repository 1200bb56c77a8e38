#pragma once
// JSON read: a parsed value that keeps numbers as the text they were written with, so that
// readers decide what a number means (12.0 is not an integer), and the typed readers of an
// object's members. The writer is support/json_text.h.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vardok {

class JsonValue {
public:
    enum class Kind { Null, False, True, Number, String, Array, Object };

    JsonValue();  // defaulted after the class: clang 14 cannot do it while members' pair type is incomplete

    Kind kind = Kind::Null;
    std::string text;                                        // a string's content, or a number as written
    std::vector<JsonValue> items;                            // array elements
    std::vector<std::pair<std::string, JsonValue>> members;  // object members in document order

    bool IsNull() const { return kind == Kind::Null; }
    bool IsBool() const { return kind == Kind::True || kind == Kind::False; }
    bool IsNumber() const { return kind == Kind::Number; }
    bool IsString() const { return kind == Kind::String; }
    bool IsArray() const { return kind == Kind::Array; }
    bool IsObject() const { return kind == Kind::Object; }

    /// The first member with this exact key, or nullptr (also when this is not an object).
    const JsonValue* Find(std::string_view key) const;
};

inline JsonValue::JsonValue() = default;

/// Parses exactly one JSON value (UTF-8, validated); anything else is an error.
/// Nesting is bounded so that hostile input cannot exhaust the stack.
bool ParseJson(std::string_view text, JsonValue& out, std::string& error);

/// The same, keeping at most maxArrayItems elements of every array (the rest are checked and
/// dropped), so that an outside reply of many small elements costs a bounded tree.
bool ParseJson(std::string_view text, JsonValue& out, std::string& error, std::size_t maxArrayItems);

// Readers of the request body object (which may be absent); the first of duplicate keys counts,
// JSON null counts as absent.
bool JsonHas(const JsonValue* object, std::string_view key);
std::string JsonGetString(const JsonValue* object, std::string_view key, std::string_view defaultValue);
int JsonGetInt(const JsonValue* object, std::string_view key, int defaultValue);
double JsonGetFloat(const JsonValue* object, std::string_view key, double defaultValue);
bool JsonGetBool(const JsonValue* object, std::string_view key, bool defaultValue);

/// The value written back as compact JSON: strings quoted afresh, numbers as written, members
/// and items in document order. What the parser accepted always comes out as valid JSON.
std::string JsonText(const JsonValue& value);

/// The value's text as the readers see it: a string's content, a number as written,
/// "true"/"false"; containers give the empty text.
std::string JsonValueText(const JsonValue& value);

}  // namespace vardok
