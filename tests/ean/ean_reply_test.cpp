/*
 * Pins down how parsed JSON becomes a lookup result, with no network or database involved. Small
 * helpers parse a literal and pass it to the code under test with a fixed base URL and default
 * request digits. The tests rise from single field readers through whole replies, in the catalogue
 * or the flat shape, to the details of one match. A common thread is leniency: a value that is
 * missing or of the wrong type is expected to give an empty string, zero, false or a dropped
 * entry, not an error.
 */
#include "ean/ean_reply.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vardok {
namespace {

constexpr std::string_view kBase = "http://ean.test:3001/svc";

JsonValue Parse(std::string_view text) {
    JsonValue value;
    std::string error;
    EXPECT_TRUE(ParseJson(text, value, error)) << error << " in " << text;
    return value;
}

EanLookupResult ReadReply(const std::string& text, std::string_view digits = "4006381333931") {
    const JsonValue reply = Parse(text);
    EanLookupResult result;
    ReadLookupReply(reply, text, kBase, digits, result);
    return result;
}

EanMatch ReadOneMatch(const std::string& text) { return ReadMatch(Parse(text), kBase); }

// n vehicle objects named v1..vn, as a JSON array body.
std::string Vehicles(int n) {
    std::string out;
    for (int i = 1; i <= n; ++i) out += (i > 1 ? "," : "") + std::string(R"({"name":"v)") + std::to_string(i) + "\"}";
    return out;
}

// Text keeps the source spelling, untrimmed, so 1e3 and 1998.0 stay as they are. A flag is true
// for JSON true or for the word as a string, but not for 1. An integer needs plain digits with an
// optional minus, quoted or not: 2147483648 is one above the int maximum and gives 0. Keys are
// case-sensitive, and the first of two equal keys wins.
TEST(EanReplyFields, ReadersTakeTheValueAsWritten) {
    struct Case {
        const char* json;
        std::string text;
        bool flag;
        int integer;
    };
    // clang-format off
    const Case cases[] = {
        {R"({"v":"True"})", "True", true, 0},
        {R"({"v":"TRUE"})", "TRUE", true, 0},
        {R"({"v":true})", "true", true, 0},
        {R"({"v":false})", "false", false, 0},
        {R"({"v":1})", "1", false, 1},
        {R"({"v":1998})", "1998", false, 1998},
        {R"({"v":"1998"})", "1998", false, 1998},
        {R"({"v":-42})", "-42", false, -42},
        {R"({"v":1998.0})", "1998.0", false, 0},
        {R"({"v":12.5})", "12.5", false, 0},
        {R"({"v":1e3})", "1e3", false, 0},
        {R"({"v":2147483648})", "2147483648", false, 0},
        {R"({"v":" 7"})", " 7", false, 0},
        {R"({"v":"seven"})", "seven", false, 0},
        {R"({"v":null})", "", false, 0},
        {R"({"v":[1]})", "", false, 0},
        {R"({"v":{"a":1}})", "", false, 0},
        {R"({"w":"x"})", "", false, 0},
        {R"({"v":"first","v":"second"})", "first", false, 0},
        {R"({"V":"other case"})", "", false, 0},
        {R"(["v"])", "", false, 0},
    };
    // clang-format on
    for (const Case& c : cases) {
        const JsonValue object = Parse(c.json);
        EXPECT_EQ(ReplyText(&object, "v"), c.text) << c.json;
        EXPECT_EQ(ReplyFlag(&object, "v"), c.flag) << c.json;
        EXPECT_EQ(ReplyInt(&object, "v"), c.integer) << c.json;
    }
    // A null object reads as an empty one, so the result of ReplyObject can be passed on without a
    // check in between.
    EXPECT_EQ(ReplyText(nullptr, "v"), "");
    EXPECT_FALSE(ReplyFlag(nullptr, "v"));
    EXPECT_EQ(ReplyInt(nullptr, "v"), 0);
}

TEST(EanReplyFields, ArrayAndObjectOnlyOfTheirKind) {
    const JsonValue object = Parse(R"({"a":[],"o":{},"s":"[]","n":null})");
    EXPECT_NE(ReplyArray(&object, "a"), nullptr);
    EXPECT_EQ(ReplyArray(&object, "o"), nullptr);
    EXPECT_EQ(ReplyArray(&object, "s"), nullptr);
    EXPECT_EQ(ReplyArray(&object, "n"), nullptr);
    EXPECT_NE(ReplyObject(&object, "o"), nullptr);
    EXPECT_EQ(ReplyObject(&object, "a"), nullptr);
    EXPECT_EQ(ReplyObject(&object, "missing"), nullptr);
    EXPECT_EQ(ReplyObject(nullptr, "o"), nullptr);
}

TEST(EanReplyFields, ServiceAddressesAreMadeAbsolute) {
    // clang-format off
    const std::pair<const char*, std::string> cases[] = {
        {"img/1.jpg", "http://ean.test:3001/svc/img/1.jpg"},
        {"/img/1.jpg", "http://ean.test:3001/svc/img/1.jpg"},
        {"  img/1.jpg  ", "http://ean.test:3001/svc/img/1.jpg"},
        {"https://cdn.test/1.jpg", "https://cdn.test/1.jpg"},
        {" http://cdn.test/1.jpg ", "http://cdn.test/1.jpg"},
        {"HTTPS://cdn.test/1.jpg", "http://ean.test:3001/svc/HTTPS://cdn.test/1.jpg"},
        {"", ""},
        {"   ", ""},
    };
    // clang-format on
    for (const auto& [address, expected] : cases) EXPECT_EQ(ResolveServiceUrl(kBase, address), expected) << address;
}

// Six entries go in and two are kept. A match needs a title or an article number, so the one with
// just a brand is dropped along with the string, the number and the null. The count then comes
// from what was kept.
TEST(EanReply, CatalogueKeepsUsableMatchesAndCountsThem) {
    const auto r = ReadReply(R"({"status":"ok","source":" tecdoc ","confidence":" medium ","matches":[
        {"title":"Фильтр масляный","brand":"BOSCH","imageUrl":"img/1.jpg"},
        {"title":"  ","articleNumber":" ","brand":"NONAME"},
        "stray", 7, null,
        {"articleNumber":"0 986 452 041"}]})");
    ASSERT_EQ(r.matches.size(), 2u);
    EXPECT_EQ(r.matches[0].title, "Фильтр масляный");
    EXPECT_EQ(r.matches[1].articleNumber, "0 986 452 041");
    EXPECT_EQ(r.matchCount, 2);
    EXPECT_EQ(r.source, " tecdoc ");
    EXPECT_EQ(r.confidence, "medium");
    EXPECT_EQ(r.imageUrl, "http://ean.test:3001/svc/img/1.jpg");
    EXPECT_TRUE(r.NeedsReview());

    // A positive count sent by the service wins over the single match kept; a zero falls back to
    // the number kept.
    EXPECT_EQ(ReadReply(R"({"matchCount":5,"matches":[{"title":"a"}]})").matchCount, 5);
    EXPECT_EQ(ReadReply(R"({"matchCount":"0","matches":[{"title":"a"}]})").matchCount, 1);
}

// Without a matches array the top level itself is read as the one match. Trimming touches the ends
// only, so the three spaces inside the title survive, and verified stays false because 1 is not a
// true flag.
TEST(EanReply, FlatShapeGivesOneMatchAndTheProductFields) {
    const std::string text = R"({"ean":"4006381333931","cached":"true","verified":1,"autoImport":true,
        "title":"  Масло   моторное 5W-30  ","description":" синтетика ","productUrl":" https://shop.test/p/1 ",
        "gs1Country":{"name":" Германия ","code":" DE "},"image":{"imageUrl":"/img/p1.png"}})";
    const auto r = ReadReply(text);
    ASSERT_EQ(r.matches.size(), 1u);
    EXPECT_EQ(r.matches[0].title, "Масло   моторное 5W-30");
    EXPECT_EQ(r.matches[0].description, "синтетика");
    EXPECT_EQ(r.productUrl, "https://shop.test/p/1");
    EXPECT_EQ(r.countryName, "Германия");
    EXPECT_EQ(r.countryCode, "DE");
    EXPECT_EQ(r.imageUrl, "http://ean.test:3001/svc/img/p1.png");
    EXPECT_EQ(r.matchCount, 1);
    EXPECT_TRUE(r.cached);
    EXPECT_FALSE(r.verified);
    EXPECT_TRUE(r.autoImport);
    EXPECT_EQ(r.rawJson, text);

    // a flat reply without a title has nothing usable but still carries its other fields
    const auto untitled = ReadReply(R"({"title":" ","productUrl":"https://shop.test/p/2","matches":{"title":"x"}})");
    // An object under matches is not an array, so the reply is still flat and the inner title is
    // not picked up.
    EXPECT_TRUE(untitled.matches.empty());
    EXPECT_EQ(untitled.matchCount, 0);
    EXPECT_EQ(untitled.productUrl, "https://shop.test/p/2");
}

// An array under matches decides the shape: the product address, country and picture at the top
// level are ignored, and the picture comes from the first match.
TEST(EanReply, CatalogueIgnoresTheFlatKeys) {
    const auto r =
        ReadReply(R"({"title":"flat","productUrl":"https://shop.test/p","gs1Country":{"name":"DE","code":"DE"},
        "image":{"imageUrl":"/flat.png"},"matches":[{"title":"first","imageUrl":"https://cdn.test/first.png"},
        {"title":"second","imageUrl":"/second.png"}]})");
    ASSERT_EQ(r.matches.size(), 2u);
    EXPECT_EQ(r.matches[0].title, "first");
    EXPECT_EQ(r.productUrl, "");
    EXPECT_EQ(r.countryName, "");
    EXPECT_EQ(r.countryCode, "");
    EXPECT_EQ(r.imageUrl, "https://cdn.test/first.png");
}

// Blank means absent, null or whitespace. Other values are kept untrimmed, and a number is taken
// as text; its last digit differs from that of the request, which shows where the value came from.
TEST(EanReply, BlankEanIsReplacedByTheRequestDigits) {
    // clang-format off
    const std::pair<const char*, std::string> cases[] = {
        {R"({"matches":[]})", "4006381333931"},
        {R"({"ean":"  ","matches":[]})", "4006381333931"},
        {R"({"ean":null,"matches":[]})", "4006381333931"},
        {R"({"ean":" 123 ","matches":[]})", " 123 "},
        {R"({"ean":4006381333932,"matches":[]})", "4006381333932"},
    };
    // clang-format on
    for (const auto& [json, expected] : cases) EXPECT_EQ(ReadReply(json).ean, expected) << json;
}

// Case is ignored, and a word outside the usual levels, such as average, asks for review instead
// of passing as high.
TEST(EanReply, NeedsReviewUnlessConfidenceIsHighOrMissing) {
    // clang-format off
    const std::pair<const char*, bool> cases[] = {
        {"", false}, {"high", false}, {"HIGH", false}, {"medium", true}, {"low", true}, {"average", true},
    };
    // clang-format on
    for (const auto& [confidence, expected] : cases) {
        EanLookupResult r;
        r.confidence = confidence;
        EXPECT_EQ(r.NeedsReview(), expected) << confidence;
    }
}

TEST(EanMatchReader, ScalarFields) {
    const auto m = ReadOneMatch(R"({"title":" Колодки ","brand":" TRW ","articleNumber":" GDB1330 ",
        "description":" передние ","state":" новый ","imageUrl":"pics/gdb.jpg","supplierId":"161"})");
    EXPECT_EQ(m.title, "Колодки");
    EXPECT_EQ(m.brand, "TRW");
    EXPECT_EQ(m.articleNumber, "GDB1330");
    EXPECT_EQ(m.description, "передние");
    EXPECT_EQ(m.state, "новый");
    EXPECT_EQ(m.imageUrl, "http://ean.test:3001/svc/pics/gdb.jpg");
    EXPECT_EQ(m.supplierId, 161);
    EXPECT_TRUE(IsUsableMatch(m));
    EXPECT_FALSE(IsUsableMatch(ReadOneMatch(R"({"brand":"TRW","description":"x","title":null})")));
}

// The output order is fixed by kind, oem, replacement, newnumber, utility, whatever the order in
// the JSON; within a list it follows the source. The first three lists take objects and drop one
// if brand and number are both blank, so MB stays without a number. Utility numbers must be
// strings or numbers: 456 is kept as text, while null, blanks and the object are skipped.
TEST(EanMatchReader, NumbersComeInListOrderWithTheirKinds) {
    const auto m = ReadOneMatch(R"({"utilityNumbers":["123",456,null,"","  ",{"n":1}," 789 "],
        "newNumbers":[{"brand":"VAG","number":"N1"}],
        "replacements":[{"brand":" ","number":" "},{"number":"R1"},"R2"],
        "oem":[{"brand":" VAG ","number":" 06A 115 561 B "},{"brand":"MB"},7]})");
    // clang-format off
    const std::vector<std::vector<std::string>> expected = {
        {"oem", "VAG", "06A 115 561 B"}, {"oem", "MB", ""},       {"replacement", "", "R1"},
        {"newnumber", "VAG", "N1"},      {"utility", "", "123"}, {"utility", "", "456"},
        {"utility", "", "789"},
    };
    // clang-format on
    ASSERT_EQ(m.numbers.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(m.numbers[i].kind, expected[i][0]) << i;
        EXPECT_EQ(m.numbers[i].brand, expected[i][1]) << i;
        EXPECT_EQ(m.numbers[i].number, expected[i][2]) << i;
    }
    EXPECT_TRUE(ReadOneMatch(R"({"oem":{"brand":"x","number":"y"},"utilityNumbers":"123"})").numbers.empty());
}

// An attribute needs a value, a document a name or an address. So an attribute with a title and a
// blank value is dropped while a value without a title stays, and a document with just a type is
// dropped. Both lists shrink from five entries to three.
TEST(EanMatchReader, AttributesAndDocumentsKeepOnlyEntriesWithContent) {
    const auto m = ReadOneMatch(R"({
        "attributes":[{"title":"Диаметр","value":" 76 мм "},{"title":"Высота","value":"  "},
                      {"value":"без резьбы"},"stray",{"title":"Цвет","value":12}],
        "documents":[{"name":" Инструкция ","type":" pdf ","url":"docs/1.pdf"},{"type":"pdf"},
                     {"url":"https://cdn.test/2.pdf"},{"name":"Схема"},[1]]})");
    ASSERT_EQ(m.attributes.size(), 3u);
    EXPECT_EQ(m.attributes[0].title, "Диаметр");
    EXPECT_EQ(m.attributes[0].value, "76 мм");
    EXPECT_EQ(m.attributes[1].title, "");
    EXPECT_EQ(m.attributes[1].value, "без резьбы");
    EXPECT_EQ(m.attributes[2].value, "12");
    ASSERT_EQ(m.documents.size(), 3u);
    EXPECT_EQ(m.documents[0].name, "Инструкция");
    EXPECT_EQ(m.documents[0].type, "pdf");
    EXPECT_EQ(m.documents[0].url, "http://ean.test:3001/svc/docs/1.pdf");
    EXPECT_EQ(m.documents[1].url, "https://cdn.test/2.pdf");
    EXPECT_EQ(m.documents[2].name, "Схема");
    EXPECT_EQ(m.documents[2].url, "");
}

// A vehicle without a name is dropped, even if it has years. The yearTo of 2004.0 gives 0 because
// the integer reader takes no decimal point. The total is the service's own figure, 3, although
// one vehicle is kept, and that gap does not set the truncated flag.
TEST(EanMatchReader, VehicleFields) {
    const auto m = ReadOneMatch(R"({"vehicles":[{"name":" VW Golf IV 1.6 ","years":" 1998–2004 ","schemaUrl":"s/1.svg",
        "modificationId":12345,"yearFrom":"1998","yearTo":2004.0,"linkageType":" PC "},{"name":"  "},{"years":"2000"}],
        "vehiclesTotal":"3"})");
    ASSERT_EQ(m.vehicles.size(), 1u);
    const EanVehicle& v = m.vehicles[0];
    EXPECT_EQ(v.name, "VW Golf IV 1.6");
    EXPECT_EQ(v.years, "1998–2004");
    EXPECT_EQ(v.schemaUrl, "http://ean.test:3001/svc/s/1.svg");
    EXPECT_EQ(v.modificationId, "12345");
    EXPECT_EQ(v.yearFrom, 1998);
    EXPECT_EQ(v.yearTo, 0);
    EXPECT_EQ(v.linkageType, "PC");
    EXPECT_EQ(m.vehiclesTotal, 3);
    EXPECT_FALSE(m.vehiclesTruncated);
}

// Two things set the flag: the service saying so, or a further object once 200 vehicles have been
// kept. So 250 vehicles give 200 and true, while exactly 200 give 200 and false unless the service
// says true.
TEST(EanMatchReader, VehicleListIsCutAtTheLimit) {
    struct Case {
        std::string vehicles;
        // A raw JSON token spliced into the text, so a string value brings its own quotes.
        const char* flag;
        std::size_t kept;
        bool truncated;
    };
    const std::string nameless = R"({"name":" "})";
    // clang-format off
    const Case cases[] = {
        {Vehicles(250), "false", 200, true},
        {Vehicles(200), "null", 200, false},
        {Vehicles(200), "true", 200, true},
        {Vehicles(3), "\"TRUE\"", 3, true},
        // nameless entries before the limit do not count towards it, and stray values never trip it
        {nameless + "," + Vehicles(200) + ",1,\"x\",null", "false", 200, false},
        // an object after the 200th trips the limit even when it would have been dropped
        {Vehicles(200) + "," + nameless, "false", 200, true},
    };
    // clang-format on
    for (const Case& c : cases) {
        const auto m = ReadOneMatch(R"({"vehicles":[)" + c.vehicles + R"(],"vehiclesTruncated":)" + c.flag + "}");
        EXPECT_EQ(m.vehicles.size(), c.kept) << c.flag << " " << c.vehicles.size();
        EXPECT_EQ(m.vehiclesTruncated, c.truncated) << c.flag << " " << c.vehicles.size();
        if (!m.vehicles.empty()) {
            EXPECT_EQ(m.vehicles.front().name, "v1");
        }
    }
}

// No number is read in part: 12a does not become 12, nor does 1.5 become 1.
TEST(EanMatchReader, WrongTypesFallBackToDefaults) {
    const auto m = ReadOneMatch(R"({"title":["x"],"brand":{"a":1},"articleNumber":null,"supplierId":"12a",
        "oem":"x","attributes":{"title":"a","value":"b"},"documents":7,"vehicles":"many","vehiclesTotal":1.5})");
    EXPECT_EQ(m.title, "");
    EXPECT_EQ(m.brand, "");
    EXPECT_EQ(m.supplierId, 0);
    EXPECT_TRUE(m.numbers.empty());
    EXPECT_TRUE(m.attributes.empty());
    EXPECT_TRUE(m.documents.empty());
    EXPECT_TRUE(m.vehicles.empty());
    EXPECT_EQ(m.vehiclesTotal, 0);
    // An array where a match object is expected gives an empty match.
    EXPECT_TRUE(ReadOneMatch("[1,2]").title.empty());
}

}  // namespace
}  // namespace vardok
