/*
 * Fixes how JSON text becomes a JsonValue, how the readers turn its members into typed values, and
 * how it is written back as text. ParseJson refuses bad input with a reason or repairs lone
 * surrogates. The readers fall back to the caller's default when a member is absent or does not
 * fit, and JsonText output must survive another parse unchanged.
 */
#include "support/json_value.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "support/json_text.h"

namespace vardok {
namespace {

// What a request body's strings become: a lone surrogate escape reads as U+FFFD (as broken
// raw bytes do), U+0000 anywhere in a string or key refuses the body.
TEST(JsonValue, StringEscapes) {
    // U+FFFD, the replacement character, as its three UTF-8 bytes.
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        std::string json;
        bool ok;
        std::string text;
    };
    // clang-format off
    const Case cases[] = {
        {R"(["\udc00"])", true, fffd},
        {R"(["\ud800"])", true, fffd},
        {R"(["\uD800x"])", true, fffd + "x"},
        {R"(["a\udfffb"])", true, "a" + fffd + "b"},
        {R"(["\udc00\ud800"])", true, fffd + fffd},
        {R"(["\ud800\ud800\udc00"])", true, fffd + "\xF0\x90\x80\x80"},
        {R"(["\ud83d\ude00"])", true, "\xF0\x9F\x98\x80"},
        {R"(["\u0416\u00e9"])", true, "\xD0\x96\xC3\xA9"},
        {R"(["\\udc00"])", true, "\\udc00"},  // an escaped backslash, not an escape
        {R"(["\\\udc00"])", true, "\\" + fffd},
        {R"(["petrov\u0000x"])", false, ""},
        {R"(["\u0000"])", false, ""},
        {R"(["\udc0"])", false, ""},  // a broken escape stays broken
        {std::string("[\"a\0b\"]", 7), false, ""},
    };
    // clang-format on
    for (const auto& c : cases) {
        JsonValue value;
        std::string error;
        ASSERT_EQ(ParseJson(c.json, value, error), c.ok) << c.json << " " << error;
        // A refused text has no value to look at.
        if (!c.ok) continue;
        ASSERT_EQ(value.items.size(), 1u) << c.json;
        EXPECT_EQ(value.items[0].text, c.text) << c.json;
    }
}

TEST(JsonValue, KeysAreReadLikeStrings) {
    JsonValue value;
    std::string error;
    ASSERT_TRUE(ParseJson(R"({"\udc00":1,"login":"\ud800"})", value, error)) << error;
    ASSERT_EQ(value.members.size(), 2u);
    EXPECT_EQ(value.members[0].first, "\xEF\xBF\xBD");
    ASSERT_NE(value.Find("login"), nullptr);
    EXPECT_EQ(value.Find("login")->text, "\xEF\xBF\xBD");
    EXPECT_FALSE(ParseJson(R"({"log\u0000in":"petrov"})", value, error));
    EXPECT_NE(error.find("U+0000"), std::string::npos) << error;
}

// The defaults are chosen so that a refusal shows: -1 comes back where the member cannot be read
// as a number.
TEST(JsonReaders, TypedValuesFromText) {
    JsonValue body;
    std::string error;
    ASSERT_TRUE(ParseJson(R"({"i":12,"s":"12","f":12.0,"abc":"12abc","t":true,"n":null,"c":"2,5",
        "big":"1,234.5","b1":"TRUE","b2":1,"b3":"yes","b4":"0","dup":1,"dup":2,"pad":" 7 "})",
                          body, error))
        << error;
    EXPECT_EQ(JsonGetInt(&body, "i", -1), 12);
    EXPECT_EQ(JsonGetInt(&body, "s", -1), 12);
    // 12.0 is not taken as an integer although its value is whole, and "12abc" is refused rather
    // than read up to the letters.
    EXPECT_EQ(JsonGetInt(&body, "f", -1), -1);
    EXPECT_EQ(JsonGetInt(&body, "abc", -1), -1);
    EXPECT_EQ(JsonGetInt(&body, "t", -1), -1);
    EXPECT_EQ(JsonGetInt(&body, "n", -1), -1);
    // Blanks around a number in a string are ignored here, while JsonGetString keeps them.
    EXPECT_EQ(JsonGetInt(&body, "pad", -1), 7);
    // With a repeated key the first one counts.
    EXPECT_EQ(JsonGetInt(&body, "dup", -1), 1);
    EXPECT_EQ(JsonGetInt(&body, "I", -1), -1);  // keys are case-sensitive
    EXPECT_EQ(JsonGetFloat(&body, "f", 0), 12.0);
    // A comma serves as the decimal point in "2,5". "1,234.5" has both signs and is refused, so it
    // is not misread as 1.234.
    EXPECT_EQ(JsonGetFloat(&body, "c", 0), 2.5);
    EXPECT_EQ(JsonGetFloat(&body, "big", -1), -1);
    // The number's text comes back as it was written, "12.0" and not "12".
    EXPECT_EQ(JsonGetString(&body, "f", "d"), "12.0");
    EXPECT_EQ(JsonGetString(&body, "t", "d"), "true");
    EXPECT_EQ(JsonGetString(&body, "pad", "d"), " 7 ");
    // null counts as absent: the default is returned, and JsonHas below says false.
    EXPECT_EQ(JsonGetString(&body, "n", "d"), "d");
    EXPECT_TRUE(JsonGetBool(&body, "t", false));
    EXPECT_TRUE(JsonGetBool(&body, "b1", false));
    EXPECT_TRUE(JsonGetBool(&body, "b2", false));
    EXPECT_TRUE(JsonGetBool(&body, "b3", true));
    // The default is true, so false can only come from reading "0".
    EXPECT_FALSE(JsonGetBool(&body, "b4", true));
    EXPECT_FALSE(JsonHas(&body, "n"));
    EXPECT_FALSE(JsonHas(nullptr, "i"));
    EXPECT_EQ(JsonGetInt(nullptr, "i", 5), 5);
}

// What goes on to the database is the parsed value written back: the same JSON, with the
// parser's repairs and no raw escapes the database could refuse.
TEST(JsonText, WritesBackWhatWasParsed) {
    struct Case {
        const char* input;
        const char* written;
    };
    // clang-format off
    const Case cases[] = {
        {" { \"a\" : [ 1 , 2.50 , -0 , 1e-999999 ] , \"b\" : { } } ", R"({"a":[1,2.50,-0,1e-999999],"b":{}})"},
        {R"({"a":1,"a":2})", R"({"a":1,"a":2})"},  // duplicates kept, in order: the reader decides
        {R"({"t":true,"f":false,"n":null,"e":[],"s":""})", R"({"t":true,"f":false,"n":null,"e":[],"s":""})"},
        {R"({"q":"\"\\\/\b\n\u0001","u":"\u0436\ud83d\ude00"})", "{\"q\":\"\\\"\\\\/\\b\\n\\u0001\",\"u\":\"ж\xF0\x9F\x98\x80\"}"},
        {R"({"lone":"\ud800x","low":"\udc00"})", "{\"lone\":\"\uFFFDx\",\"low\":\"\uFFFD\"}"},
        {R"([[[["deep"]]]])", R"([[[["deep"]]]])"},
        {"\"text\"", "\"text\""},
    };
    // clang-format on
    for (const auto& c : cases) {
        JsonValue value;
        std::string error;
        ASSERT_TRUE(ParseJson(c.input, value, error)) << c.input << ": " << error;
        const std::string written = JsonText(value);
        EXPECT_EQ(written, c.written) << c.input;
        // Writing is stable: parsing the written text and writing it again must change nothing.
        JsonValue again;
        ASSERT_TRUE(ParseJson(written, again, error)) << written;
        EXPECT_EQ(JsonText(again), written);
    }
}

TEST(ParseJson, ExactlyOneValue) {
    // The text with a zero byte is given its length of 4, so the parser sees the bytes after "{}"
    // and must refuse them. C0 AF is an overlong form of the slash, which is not valid UTF-8.
    struct Case {
        std::string text;
        bool ok;
    };
    // clang-format off
    const Case cases[] = {
        {"{}", true}, {" [1, 2] ", true}, {"\"x\"", true}, {"null", true}, {"1e5", true},
        {"", false}, {"{} {}", false}, {"{", false}, {"{\"a\":1,}", false}, {std::string("{}\0x", 4), false},
        {"\"\xC0\xAF\"", false}, {"[01]", false}, {"NaN", false},
    };
    // clang-format on
    for (const auto& c : cases) {
        JsonValue v;
        std::string error;
        EXPECT_EQ(ParseJson(c.text, v, error), c.ok) << c.text;
    }
    JsonValue v;
    std::string error;
    EXPECT_FALSE(ParseJson(std::string(100000, '['), v, error));  // bounded nesting, no stack overflow
}

}  // namespace
}  // namespace vardok
