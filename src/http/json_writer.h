#pragma once
// JSON texts for the answers, written front to back by JsonObject, and the typed readers
// of the parsed request body.

#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>

#include "http/json_value.h"

namespace vardok {

/// The JSON string literal of the text, with its quotes; '/' and non-ASCII stay as they are.
std::string JsonQuote(std::string_view text);
/// JsonQuote appended to out.
void AppendJsonQuoted(std::string& out, std::string_view text);
/// At most four decimals, rounded half away from zero, trailing zeros dropped, never "-0".
std::string JsonNumber(double value);

/// One JSON object written front to back into a single string, so an answer's keys read in
/// the order they are sent and every string is escaped by AppendJsonQuoted:
///
///     JsonObject answer;
///     answer.Key("result").Value("ok").Key("count").Value(n).Key("items").Raw(rowsJson);
///     answer.Key("person").BeginObject().Key("fio").Value(fio).EndObject();
///     RespondOk(response, answer.Take());
///
/// Inside an array values follow one another without keys. Commas are placed by the writer;
/// balancing BeginObject/BeginArray with their End is the caller's part.
class JsonObject {
public:
    JsonObject() : text_("{") {}

    JsonObject& Key(std::string_view key);
    /// A string.
    JsonObject& Value(std::string_view text);
    JsonObject& Value(const char* text) { return Value(std::string_view(text)); }
    JsonObject& Value(bool value);
    template <std::integral Integer>
        requires(!std::same_as<Integer, bool>)
    JsonObject& Value(Integer value) {
        if constexpr (std::is_signed_v<Integer>)
            return Signed(value);
        else
            return Unsigned(value);
    }
    /// Fractions are written in more than one form (JsonNumber's four places, fifteen digits
    /// for quantities): the caller picks one and passes its text to Raw.
    JsonObject& Value(double) = delete;
    JsonObject& Null();
    /// A JSON text written as it is (rows from json_rows, a formatted number).
    JsonObject& Raw(std::string_view json);

    JsonObject& BeginObject();
    JsonObject& EndObject();
    JsonObject& BeginArray();
    JsonObject& EndArray();

    /// Closes the outer object and gives the text away; the writer is spent afterwards.
    std::string Take();

private:
    JsonObject& Signed(long long value);
    JsonObject& Unsigned(unsigned long long value);
    // A value or an opening bracket: after an earlier element of the same container comes a comma.
    void Separate() {
        if (needComma_) text_ += ',';
    }

    std::string text_;
    bool needComma_ = false;
};

/// {"error":{"code":...,"message":...}}
std::string JsonErrorBody(std::string_view code, std::string_view message);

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
