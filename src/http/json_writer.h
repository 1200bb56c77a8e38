#pragma once
// The API's error body and the typed readers of the parsed request body; the JSON text
// writer itself (JsonObject, JsonQuote) is in support/json_text.h.

#include <string>
#include <string_view>

#include "http/json_value.h"
#include "support/json_text.h"

namespace vardok {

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
