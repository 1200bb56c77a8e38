#include "http/json_value.h"

#include <gtest/gtest.h>

namespace vardok {
namespace {

// What a request body's strings become: a lone surrogate escape reads as U+FFFD (as broken
// raw bytes do), U+0000 anywhere in a string or key refuses the body.
TEST(JsonValue, StringEscapes) {
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case { std::string json; bool ok; std::string text; };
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
    for (const auto& c : cases) {
        JsonValue value;
        std::string error;
        ASSERT_EQ(ParseJson(c.json, value, error), c.ok) << c.json << " " << error;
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

}  // namespace
}  // namespace vardok
