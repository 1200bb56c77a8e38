#pragma once
// What the EAN lookup service tells us about a barcode, and the lenient readers
// that turn its JSON reply into these records. A reply that is odd in any way
// still reads: wrong types, nulls and stray elements fall back to defaults.

#include <string>
#include <string_view>
#include <vector>

#include "support/json_value.h"

namespace vardok {

/// One part number of a match; kind is "oem", "replacement", "newnumber" or "utility".
struct EanNumber {
    std::string kind;
    std::string brand;  // empty for utility numbers
    std::string number;
};

/// One property of a match; a kept entry always has a value, the title may be empty.
struct EanAttribute {
    std::string title;
    std::string value;
};

/// One document of a match; a kept entry has a name or an address.
struct EanDocument {
    std::string name;
    std::string type;
    std::string url;
};

/// One vehicle the part fits; a kept entry always has a name.
struct EanVehicle {
    std::string name;
    std::string years;  // the service's display form of the production years
    std::string schemaUrl;
    std::string modificationId;
    int yearFrom = 0;
    int yearTo = 0;
    std::string linkageType;
};

/// A part that fits thousands of vehicles still costs a bounded record.
inline constexpr int MaxVehiclesPerMatch = 200;
/// A reply of thousands of matches still costs a bounded result and a bounded answer to the phone.
inline constexpr int MaxMatchesPerReply = 100;

/// One candidate product for the barcode.
struct EanMatch {
    std::string title;
    std::string brand;
    std::string articleNumber;
    std::string description;
    std::string state;
    std::string imageUrl;
    int supplierId = 0;
    std::vector<EanNumber> numbers;  // oem, replacements, new numbers, utility numbers, in that order
    std::vector<EanVehicle> vehicles;
    std::vector<EanAttribute> attributes;
    std::vector<EanDocument> documents;
    bool vehiclesTruncated = false;  // the service said so, or the list was cut at MaxVehiclesPerMatch
    int vehiclesTotal = 0;           // how many vehicles the service knows for the part
};

/// The whole answer of one look-up.
struct EanLookupResult {
    std::string ean;
    std::string source;
    bool cached = false;
    int matchCount = 0;
    std::string confidence;  // "high", "medium", "low" or empty
    bool verified = false;
    bool autoImport = false;
    std::string productUrl;
    std::string countryName;
    std::string countryCode;
    std::string imageUrl;
    std::string rawJson;  // the reply text as received
    std::vector<EanMatch> matches;

    /// True when the confidence is given and is not "high" (any letter case).
    bool NeedsReview() const;
};

// Field readers. The object may be null; a missing key or JSON null gives the default.

/// A string's content, a number as written, "true"/"false"; objects and arrays give "".
std::string ReplyText(const JsonValue* object, std::string_view key);
/// True exactly when ReplyText is "true" in any letter case (so the number 1 is false).
bool ReplyFlag(const JsonValue* object, std::string_view key);
/// ReplyText as a whole 32-bit decimal integer; anything else (12.5, 1998.0, words) gives 0.
int ReplyInt(const JsonValue* object, std::string_view key);
/// The value under the key when it is an array, else null.
const JsonValue* ReplyArray(const JsonValue* object, std::string_view key);
/// The value under the key when it is an object, else null.
const JsonValue* ReplyObject(const JsonValue* object, std::string_view key);

/// Makes an address the service gave relative to itself absolute against baseUrl
/// (which has no trailing "/"); "http://" and "https://" addresses stay as they are.
std::string ResolveServiceUrl(std::string_view baseUrl, std::string_view address);

/// A match is worth showing when it has a title or an article number.
bool IsUsableMatch(const EanMatch& match);

/// Appends the kept entries of an array of {brand, number} objects (array may be null).
void ReadNumberList(const JsonValue* array, std::string_view kind, std::vector<EanNumber>& numbers);
/// Appends the kept entries of an array of plain values as numbers of kind "utility".
void ReadUtilityNumbers(const JsonValue* array, std::vector<EanNumber>& numbers);

/// Reads one match object.
EanMatch ReadMatch(const JsonValue& match, std::string_view baseUrl);

/// Fills result (from its defaults) with the reply object; replyText is kept as rawJson,
/// digits stand in for a blank "ean". The first MaxMatchesPerReply usable matches are kept.
void ReadLookupReply(const JsonValue& reply, std::string_view replyText, std::string_view baseUrl,
                     std::string_view digits, EanLookupResult& result);

}  // namespace vardok
