/*
 * Turns the JSON reply of the barcode look-up into plain records. ReadLookupReply drives the work:
 * it resets the result, copies the scalar fields, then passes the elements of "matches" through
 * ReadMatch or, without such an array, reads a single product from the top level. JSON fields are
 * fetched through the Reply readers, so a missing key ends as an empty string, 0, false or a null
 * pointer and not as a failure. Lists are filtered as they are read. The fallbacks for picture,
 * count and barcode run last because they depend on what the earlier steps left empty.
 */
#include "ean/ean_reply.h"

#include "support/json_text.h"
#include "support/json_value.h"
#include "support/text.h"

namespace vardok {

namespace {

// A null object gives null just as a missing key does, so the readers can be chained without a
// check between them.
const JsonValue* Member(const JsonValue* object, std::string_view key) { return object ? object->Find(key) : nullptr; }

// The trimmed text is copied while the temporary string from ReplyText still lives; a view of it
// would dangle after this statement.
std::string Trimmed(const JsonValue* object, std::string_view key) { return std::string(Trim(ReplyText(object, key))); }

}  // namespace

// A missing confidence does not ask for review, but an unknown word does, just like "medium" or
// "low".
bool EanLookupResult::NeedsReview() const { return !confidence.empty() && !EqualsNoCaseAscii(confidence, "high"); }

std::string ReplyText(const JsonValue* object, std::string_view key) {
    const JsonValue* value = Member(object, key);
    return value ? JsonValueText(*value) : std::string();
}

// Comparing the text lets the string "True" count as well as the JSON literal. Nothing is trimmed
// here, so "true" with a space before it reads as false.
bool ReplyFlag(const JsonValue* object, std::string_view key) {
    return EqualsNoCaseAscii(ReplyText(object, key), "true");
}

// A missing value, an unreadable one and a real 0 look the same to the caller.
int ReplyInt(const JsonValue* object, std::string_view key) { return ParseInt32(ReplyText(object, key)).value_or(0); }

// Because a wrong type becomes null, a "matches" that is an object or JSON null sends
// ReadLookupReply to its flat branch, while an empty array does not.
const JsonValue* ReplyArray(const JsonValue* object, std::string_view key) {
    const JsonValue* value = Member(object, key);
    return value && value->IsArray() ? value : nullptr;
}

const JsonValue* ReplyObject(const JsonValue* object, std::string_view key) {
    const JsonValue* value = Member(object, key);
    return value && value->IsObject() ? value : nullptr;
}

std::string ResolveServiceUrl(std::string_view baseUrl, std::string_view address) {
    const std::string_view trimmed = Trim(address);
    // A blank address has to stay empty: joined to the base it would pass the later emptiness
    // tests as a real picture or document.
    if (trimmed.empty()) return {};
    // the scheme test is exact on purpose: "HTTP://x" is treated as a path of the service
    if (trimmed.starts_with("http://") || trimmed.starts_with("https://")) return std::string(trimmed);
    std::string url(baseUrl);
    // Exactly one slash ends up between the two: "img/1.png" and "/img/1.png" both become the base
    // plus "/img/1.png".
    if (!trimmed.starts_with('/')) url += '/';
    url += trimmed;
    return url;
}

// A brand, a picture or a description alone is not enough. In the flat shape only the title can
// satisfy this, since no article number is read there.
bool IsUsableMatch(const EanMatch& match) { return !Trim(match.title).empty() || !Trim(match.articleNumber).empty(); }

void ReadNumberList(const JsonValue* array, std::string_view kind, std::vector<EanNumber>& numbers) {
    if (!array || !array->IsArray()) return;
    for (const JsonValue& item : array->items) {
        if (!item.IsObject()) continue;
        EanNumber number{std::string(kind), Trimmed(&item, "brand"), Trimmed(&item, "number")};
        // Half an entry is kept, a brand without a number or the reverse; NumberText prints
        // whichever is there.
        if (number.brand.empty() && number.number.empty()) continue;
        numbers.push_back(std::move(number));
    }
}

void ReadUtilityNumbers(const JsonValue* array, std::vector<EanNumber>& numbers) {
    if (!array || !array->IsArray()) return;
    for (const JsonValue& item : array->items) {
        if (item.IsNull()) continue;
        // Elements are bare values, so 123 and "123" both give the number "123". An object or
        // array gives empty text and is dropped by the next check.
        std::string number(Trim(JsonValueText(item)));
        if (number.empty()) continue;
        numbers.push_back(EanNumber{"utility", {}, std::move(number)});
    }
}

// Reads the whole object without judging it; the caller decides with IsUsableMatch whether to keep
// the result.
EanMatch ReadMatch(const JsonValue& object, std::string_view baseUrl) {
    const JsonValue* m = &object;
    EanMatch match;
    match.title = Trimmed(m, "title");
    match.brand = Trimmed(m, "brand");
    match.articleNumber = Trimmed(m, "articleNumber");
    match.description = Trimmed(m, "description");
    match.state = Trimmed(m, "state");
    match.imageUrl = ResolveServiceUrl(baseUrl, ReplyText(m, "imageUrl"));
    match.supplierId = ReplyInt(m, "supplierId");

    // Each call appends, so the order of these four is the order of match.numbers, and a number
    // present in two lists appears twice. The kind words must match those in kNumberSections of
    // part_card.cpp, or the card leaves the numbers out.
    ReadNumberList(ReplyArray(m, "oem"), "oem", match.numbers);
    ReadNumberList(ReplyArray(m, "replacements"), "replacement", match.numbers);
    ReadNumberList(ReplyArray(m, "newNumbers"), "newnumber", match.numbers);
    ReadUtilityNumbers(ReplyArray(m, "utilityNumbers"), match.numbers);

    if (const JsonValue* list = ReplyArray(m, "attributes")) {
        for (const JsonValue& item : list->items) {
            if (!item.IsObject()) continue;
            EanAttribute attribute{Trimmed(&item, "title"), Trimmed(&item, "value")};
            if (!attribute.value.empty()) match.attributes.push_back(std::move(attribute));
        }
    }

    if (const JsonValue* list = ReplyArray(m, "documents")) {
        for (const JsonValue& item : list->items) {
            if (!item.IsObject()) continue;
            EanDocument document{Trimmed(&item, "name"), Trimmed(&item, "type"),
                                 ResolveServiceUrl(baseUrl, ReplyText(&item, "url"))};
            if (!document.name.empty() || !document.url.empty()) match.documents.push_back(std::move(document));
        }
    }

    if (const JsonValue* list = ReplyArray(m, "vehicles")) {
        for (const JsonValue& item : list->items) {
            if (!item.IsObject()) continue;
            // The cap counts kept vehicles, not elements. A list of exactly 200 named vehicles
            // leaves the flag false; one more object after them sets it and ends the loop.
            if (match.vehicles.size() >= static_cast<std::size_t>(MaxVehiclesPerMatch)) {
                match.vehiclesTruncated = true;
                break;
            }
            EanVehicle vehicle;
            vehicle.name = Trimmed(&item, "name");
            if (vehicle.name.empty()) continue;
            vehicle.years = Trimmed(&item, "years");
            vehicle.schemaUrl = ResolveServiceUrl(baseUrl, ReplyText(&item, "schemaUrl"));
            vehicle.modificationId = Trimmed(&item, "modificationId");
            vehicle.yearFrom = ReplyInt(&item, "yearFrom");
            vehicle.yearTo = ReplyInt(&item, "yearTo");
            vehicle.linkageType = Trimmed(&item, "linkageType");
            match.vehicles.push_back(std::move(vehicle));
        }
    }

    // the reply's own false never clears a cut made above
    if (ReplyFlag(m, "vehiclesTruncated")) match.vehiclesTruncated = true;
    // This is the service's own figure, not the size of the kept list, and it is 0 when the
    // service gives none.
    match.vehiclesTotal = ReplyInt(m, "vehiclesTotal");
    return match;
}

void ReadLookupReply(const JsonValue& reply, std::string_view replyText, std::string_view baseUrl,
                     std::string_view digits, EanLookupResult& result) {
    const JsonValue* r = &reply;
    // A reused result must not mix two answers. The reset also means that replyText and digits
    // must not be views into result itself, since their text would be gone before it is copied.
    result = EanLookupResult{};
    result.rawJson.assign(replyText);
    result.ean = ReplyText(r, "ean");
    result.source = ReplyText(r, "source");
    result.cached = ReplyFlag(r, "cached");
    result.confidence = Trimmed(r, "confidence");
    result.verified = ReplyFlag(r, "verified");
    result.autoImport = ReplyFlag(r, "autoImport");
    result.matchCount = ReplyInt(r, "matchCount");

    // An array, even an empty one, selects this branch, and then productUrl and the country fields
    // stay empty.
    if (const JsonValue* list = ReplyArray(r, "matches")) {
        for (const JsonValue& item : list->items) {
            if (result.matches.size() >= static_cast<std::size_t>(MaxMatchesPerReply)) break;
            if (!item.IsObject()) continue;
            EanMatch match = ReadMatch(item, baseUrl);
            if (IsUsableMatch(match)) result.matches.push_back(std::move(match));
        }
    } else {
        // the flat shape: one product described at the top level
        EanMatch match;
        match.title = Trimmed(r, "title");
        match.description = Trimmed(r, "description");
        if (IsUsableMatch(match)) result.matches.push_back(std::move(match));
        // Only trimmed, while the picture's address below is also resolved against baseUrl. That
        // picture goes to the result, so the flat match's own imageUrl stays empty.
        result.productUrl = Trimmed(r, "productUrl");
        if (const JsonValue* country = ReplyObject(r, "gs1Country")) {
            result.countryName = Trimmed(country, "name");
            result.countryCode = Trimmed(country, "code");
        }
        if (const JsonValue* image = ReplyObject(r, "image"))
            result.imageUrl = ResolveServiceUrl(baseUrl, ReplyText(image, "imageUrl"));
    }

    // Only the first kept match can lend its picture; later ones are not searched.
    if (result.imageUrl.empty() && !result.matches.empty()) result.imageUrl = result.matches.front().imageUrl;
    // A count given by the service stands even when fewer matches are kept: 250 announced and 100
    // stored stays 250. Only 0 is replaced by the stored number.
    if (result.matchCount == 0) result.matchCount = static_cast<int>(result.matches.size());
    if (Trim(result.ean).empty()) result.ean.assign(digits);
}

}  // namespace vardok
