#pragma once
// A parsed JSON value that keeps numbers as the text they were written with,
// so that readers decide what a number means (12.0 is not an integer).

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
    std::string text;  // a string's content, or a number as written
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

}  // namespace vardok
