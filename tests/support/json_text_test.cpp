/*
 * Pins down the exact text that the JSON writing helpers produce: quoted strings, numbers and
 * whole objects built by chained calls. The expected values are compared character by character,
 * so key order, commas and the choice of escapes are all part of the contract. The nested case is
 * also parsed back, to show that the text is valid JSON.
 */
#include "support/json_text.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstddef>
#include <limits>
#include <string>

#include "support/json_value.h"

namespace vardok {
namespace {

TEST(JsonQuote, EscapesControlsQuotesAndBackslashOnly) {
    EXPECT_EQ(JsonQuote(""), "\"\"");
    EXPECT_EQ(JsonQuote("a\tb\"c\\d\x01"), R"("a\tb\"c\\d\u0001")");
    EXPECT_EQ(JsonQuote("\b\f\n\r\x1F"), R"("\b\f\n\r\u001F")");
    // The slash, Cyrillic letters and 0x7F pass through unchanged.
    EXPECT_EQ(JsonQuote("Склад / 7\x7F"), "\"Склад / 7\x7F\"");
    EXPECT_EQ(JsonQuote("\xE2\x80\xA8"), "\"\xE2\x80\xA8\"");  // U+2028 stays
}

TEST(JsonNumber, FourPlacesHalfAwayFromZero) {
    struct Case {
        double value;
        const char* text;
    };
    // clang-format off
    const Case cases[] = {
        {12, "12"}, {12.5, "12.5"}, {0.125, "0.125"}, {3.14159, "3.1416"}, {1.00004, "1"},
        {1.00005, "1.0001"}, {0.5, "0.5"}, {-2.25, "-2.25"}, {0.00004, "0"}, {-0.00004, "0"},
        {-0.0, "0"}, {9.99995, "10"}, {-1.00005, "-1.0001"}, {123456789.0, "123456789"}, {2.675, "2.675"},
    };
    // clang-format on
    for (const auto& c : cases) EXPECT_EQ(JsonNumber(c.value), c.text) << c.value;
}

TEST(JsonNumber, IgnoresTheLocale) {
    const char* old = std::setlocale(LC_ALL, nullptr);
    // Copied, because a later setlocale call may overwrite the string the pointer refers to.
    std::string saved = old ? old : "C";
    // Both locales write the decimal point as a comma, which would break JSON. On a machine with
    // neither installed the check is skipped.
    if (std::setlocale(LC_ALL, "ru_RU.UTF-8") || std::setlocale(LC_ALL, "de_DE.UTF-8")) {
        EXPECT_EQ(JsonNumber(12.5), "12.5");
    }
    // The locale belongs to the whole process, so tests that run later would otherwise inherit it.
    std::setlocale(LC_ALL, saved.c_str());
}

TEST(JsonObject, KeysInOrderCommasAndEscaping) {
    JsonObject empty;
    EXPECT_EQ(empty.Take(), "{}");

    // The view covers only the first character of "ab", so the expected "a" shows that the length
    // is respected. Keys are escaped like values.
    JsonObject o;
    // clang-format off
    o.Key("s").Value("a\"b\\c\n\x01")
        .Key("std").Value(std::string("Склад / 7"))
        .Key("view").Value(std::string_view("ab", 1))
        .Key("key \"quoted\"\t").Value("")
        .Key("t").Value(true)
        .Key("f").Value(false)
        .Key("n").Null()
        .Key("raw").Raw(R"([{"x":1}])")
        .Key("e").BeginObject().EndObject()
        .Key("a").BeginArray().EndArray();
    // clang-format on
    EXPECT_EQ(o.Take(), R"({"s":"a\"b\\c\n\u0001","std":"Склад / 7","view":"a","key \"quoted\"\t":"",)"
                        R"("t":true,"f":false,"n":null,"raw":[{"x":1}],"e":{},"a":[]})");
}

TEST(JsonObject, IntegersOfEveryWidth) {
    // The largest unsigned value, 18446744073709551615, fits neither a signed 64-bit integer nor a
    // double exactly, so it shows that unsigned values keep their own path.
    JsonObject o;
    // clang-format off
    o.Key("int").Value(-42)
        .Key("zero").Value(0)
        .Key("size").Value(std::size_t{7})
        .Key("max").Value(std::numeric_limits<unsigned long long>::max())
        .Key("min").Value(std::numeric_limits<long long>::min())
        .Key("short").Value(static_cast<short>(-7));
    // clang-format on
    EXPECT_EQ(o.Take(), R"({"int":-42,"zero":0,"size":7,"max":18446744073709551615,)"
                        R"("min":-9223372036854775808,"short":-7})");
}

TEST(JsonObject, NestedObjectsAndArrays) {
    JsonObject o;
    o.Key("first").Value(1).Key("list").BeginArray();
    // The calls are split over several statements: o itself remembers which levels are open and
    // whether a comma is due. The second pass must give ,{"i":1,"inner":[1,null]} with a comma
    // before the brace but none after it.
    for (int i = 0; i < 2; ++i) {
        o.BeginObject().Key("i").Value(i);
        o.Key("inner").BeginArray().Value(i).Null().EndArray();
        o.EndObject();
    }
    o.EndArray();
    o.Key("values").BeginArray().Value("x").Raw("2.5").Value(false);
    o.BeginArray().EndArray().BeginObject().EndObject().EndArray();
    // Closing right after opening, several levels deep, must give [[]] with no stray comma, and
    // "last" must still get its comma afterwards.
    o.Key("deep").BeginObject().Key("a").BeginObject().Key("b").BeginArray().BeginArray().EndArray().EndArray();
    o.EndObject().EndObject();
    o.Key("last").Value("end");
    const std::string text = o.Take();
    EXPECT_EQ(text, R"({"first":1,"list":[{"i":0,"inner":[0,null]},{"i":1,"inner":[1,null]}],)"
                    R"("values":["x",2.5,false,[],{}],"deep":{"a":{"b":[[]]}},"last":"end"})");
    JsonValue parsed;
    std::string error;
    EXPECT_TRUE(ParseJson(text, parsed, error)) << error;
}

}  // namespace
}  // namespace vardok
