#pragma once
// JSON text written front to back: quoting, numbers, and JsonObject for whole answers. Pure
// text work, shared by the answers and the rows read from the database.

#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>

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
    requires(!std::same_as<Integer, bool>) JsonObject& Value(Integer value) {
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

}  // namespace vardok
