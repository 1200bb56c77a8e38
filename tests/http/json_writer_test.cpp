/*
 * Runs the JSON helpers on literal inputs and compares their results with exact values: the error
 * body builder, the functions that throw API errors, the typed readers, the writer and the parser.
 * The readers work on one object parsed at the start of their test, so a failed parse stops that
 * test before any value is read. The writer is checked as the second half of a round trip: text is
 * parsed, written, parsed again and written once more. No state passes from one test to another.
 */
#include "http/json_writer.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "http/api_error.h"

namespace vardok {
namespace {

// The expected bodies are raw strings, so the \n in the second one is a backslash and a letter:
// the real line break in the message must come out as that two-character escape.
TEST(JsonErrorBody, FixedShapeAndEscapedMessage) {
    EXPECT_EQ(JsonErrorBody("not_found", "нет такой точки"),
              R"({"error":{"code":"not_found","message":"нет такой точки"}})");
    EXPECT_EQ(JsonErrorBody("bad_request", "a \"b\"\nc"),
              R"({"error":{"code":"bad_request","message":"a \"b\"\nc"}})");
}

TEST(ApiErrors, RaisersCarryStatusAndCode) {
    // Each raiser is held as a plain function pointer, so one loop can call all five and compare
    // the status and code they throw.
    struct Case { void (*raise)(const std::string&); int status; const char* code; };
    const Case cases[] = {{RaiseBadRequest, 400, "bad_request"}, {RaiseUnauthorized, 401, "unauthorized"},
                          {RaiseForbidden, 403, "forbidden"},     {RaiseNotFound, 404, "not_found"},
                          {RaiseConflict, 409, "conflict"}};
    for (const auto& c : cases) {
        try {
            c.raise("текст");
            // Reached when the raiser returns normally; without it a raiser that threw nothing
            // would pass unnoticed.
            FAIL() << "did not raise";
        } catch (const EApiError& e) {
            EXPECT_EQ(e.Status(), c.status);
            EXPECT_EQ(e.Code(), c.code);
            EXPECT_STREQ(e.what(), "текст");
        }
    }
}

TEST(JsonReaders, TypedValuesFromText) {
    JsonValue body;
    std::string error;
    ASSERT_TRUE(ParseJson(R"({"i":12,"s":"12","f":12.0,"abc":"12abc","t":true,"n":null,"c":"2,5",
        "big":"1,234.5","b1":"TRUE","b2":1,"b3":"yes","b4":"0","dup":1,"dup":2,"pad":" 7 "})",
                          body, error))
        << error;
    // The default -1 matches no number in the body, so a fallback can't be mistaken for a value
    // that was read. Quoted digits count as an integer and "12abc" doesn't; 12.0 is refused
    // although its value is whole.
    EXPECT_EQ(JsonGetInt(&body, "i", -1), 12);
    EXPECT_EQ(JsonGetInt(&body, "s", -1), 12);
    EXPECT_EQ(JsonGetInt(&body, "f", -1), -1);
    EXPECT_EQ(JsonGetInt(&body, "abc", -1), -1);
    EXPECT_EQ(JsonGetInt(&body, "t", -1), -1);
    EXPECT_EQ(JsonGetInt(&body, "n", -1), -1);
    EXPECT_EQ(JsonGetInt(&body, "pad", -1), 7);
    // For a repeated key the first member wins: "dup" holds 1 and then 2, and 1 is read.
    EXPECT_EQ(JsonGetInt(&body, "dup", -1), 1);
    EXPECT_EQ(JsonGetInt(&body, "I", -1), -1);  // keys are case-sensitive
    EXPECT_EQ(JsonGetFloat(&body, "f", 0), 12.0);
    // A single comma is taken as the decimal separator, so "2,5" reads as 2.5, while "1,234.5"
    // mixes both marks and falls back to the default.
    EXPECT_EQ(JsonGetFloat(&body, "c", 0), 2.5);
    EXPECT_EQ(JsonGetFloat(&body, "big", -1), -1);
    // A number read as a string keeps its spelling from the input, here "12.0" and not "12".
    EXPECT_EQ(JsonGetString(&body, "f", "d"), "12.0");
    EXPECT_EQ(JsonGetString(&body, "t", "d"), "true");
    EXPECT_EQ(JsonGetString(&body, "pad", "d"), " 7 ");
    EXPECT_EQ(JsonGetString(&body, "n", "d"), "d");
    EXPECT_TRUE(JsonGetBool(&body, "t", false));
    EXPECT_TRUE(JsonGetBool(&body, "b1", false));
    EXPECT_TRUE(JsonGetBool(&body, "b2", false));
    EXPECT_TRUE(JsonGetBool(&body, "b3", true));
    EXPECT_FALSE(JsonGetBool(&body, "b4", true));
    // A null member counts as absent, which agrees with the readers returning their default for
    // "n".
    EXPECT_FALSE(JsonHas(&body, "n"));
    EXPECT_FALSE(JsonHas(nullptr, "i"));
    EXPECT_EQ(JsonGetInt(nullptr, "i", 5), 5);
}

// What goes on to the database is the parsed value written back: the same JSON, with the
// parser's repairs and no raw escapes the database could refuse.
TEST(JsonText, WritesBackWhatWasParsed) {
    struct Case { const char* input; const char* written; };
    const Case cases[] = {
        {" { \"a\" : [ 1 , 2.50 , -0 , 1e-999999 ] , \"b\" : { } } ", R"({"a":[1,2.50,-0,1e-999999],"b":{}})"},
        {R"({"a":1,"a":2})", R"({"a":1,"a":2})"},  // duplicates kept, in order: the reader decides
        {R"({"t":true,"f":false,"n":null,"e":[],"s":""})", R"({"t":true,"f":false,"n":null,"e":[],"s":""})"},
        {R"({"q":"\"\\\/\b\n\u0001","u":"\u0436\ud83d\ude00"})", "{\"q\":\"\\\"\\\\/\\b\\n\\u0001\",\"u\":\"ж\xF0\x9F\x98\x80\"}"},
        {R"({"lone":"\ud800x","low":"\udc00"})", "{\"lone\":\"\uFFFDx\",\"low\":\"\uFFFD\"}"},
        {R"([[[["deep"]]]])", R"([[[["deep"]]]])"},
        {"\"text\"", "\"text\""},
    };
    for (const auto& c : cases) {
        JsonValue value;
        std::string error;
        ASSERT_TRUE(ParseJson(c.input, value, error)) << c.input << ": " << error;
        const std::string written = JsonText(value);
        EXPECT_EQ(written, c.written) << c.input;
        // Written text must be a fixed point: parsing it and writing it again changes nothing.
        JsonValue again;
        ASSERT_TRUE(ParseJson(written, again, error)) << written;
        EXPECT_EQ(JsonText(again), written);
    }
}

TEST(ParseJson, ExactlyOneValue) {
    // The text is a std::string with an explicit length where needed, so the zero byte after "{}"
    // reaches the parser instead of ending the input there.
    struct Case { std::string text; bool ok; };
    const Case cases[] = {
        {"{}", true}, {" [1, 2] ", true}, {"\"x\"", true}, {"null", true}, {"1e5", true},
        {"", false}, {"{} {}", false}, {"{", false}, {"{\"a\":1,}", false}, {std::string("{}\0x", 4), false},
        {"\"\xC0\xAF\"", false}, {"[01]", false}, {"NaN", false},
    };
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
