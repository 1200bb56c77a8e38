/*
 * Checks how a request context reads its input: query parameters by name, path segments by index
 * and the body as a JSON object. The tests fill the public fields directly, so no server takes
 * part. Missing or unusable query and path values give a fallback, while an unusable body throws
 * an API error.
 */
#include "http/request_context.h"

#include <gtest/gtest.h>

#include "http/api_error.h"
#include "support/json_text.h"
#include "support/json_value.h"

namespace vardok {
namespace {

TEST(RequestContext, QueryReadersIgnoreNameCaseAndFallBack) {
    RequestContext context;
    context.queryParams = ParseQuery("Bar=1&n=%2042%20&bad=12x&f=Yes&g=0&e=&bar=2");
    EXPECT_EQ(context.QueryParam("bar", "-"), "1");  // the first one wins
    EXPECT_EQ(context.QueryParam("none", "-"), "-");
    // The raw value decodes to " 42 ", so blanks around a number are accepted, whereas "12x" below
    // is refused whole instead of being read as 12.
    EXPECT_EQ(context.QueryInt("N", 7), 42);
    EXPECT_EQ(context.QueryInt("bad", 7), 7);
    EXPECT_EQ(context.QueryInt("none", 7), 7);
    EXPECT_TRUE(context.QueryBool("f", false));
    EXPECT_FALSE(context.QueryBool("g", true));
    EXPECT_TRUE(context.QueryBool("e", true));  // blank: the default
    EXPECT_TRUE(context.QueryBool("bar", false));
}

TEST(RequestContext, PathSegments) {
    RequestContext context;
    context.pathSegments = {"incoming", "17", "scan", "-3", "abc"};
    EXPECT_EQ(context.PathSegment(2), "scan");
    EXPECT_EQ(context.PathSegment(9), "");
    EXPECT_EQ(context.PathInt(1), 17);
    EXPECT_EQ(context.PathInt(3), -3);
    // Text that is no number and an index past the end both give 0, so a caller cannot tell either
    // from a real zero.
    EXPECT_EQ(context.PathInt(4), 0);
    EXPECT_EQ(context.PathInt(9), 0);
}

TEST(RequestContext, JsonBodyRules) {
    struct Case {
        const char* body;
        const char* error;
    };
    // clang-format off
    const Case cases[] = {
        {"", nullptr},
        {" \r\n ", nullptr},
        {R"({"a":1})", nullptr},
        {"[1,2]", "ожидался объект JSON"},
        {"null", "ожидался объект JSON"},
        {"{", "тело запроса не разбирается как JSON"},
        {R"({"a":1} {})", "тело запроса не разбирается как JSON"},
    };
    // clang-format on
    for (const auto& c : cases) {
        RequestContext context;
        context.body = c.body;
        // A null error marks a body that must be accepted; a blank body then counts as an object,
        // not as malformed JSON.
        if (c.error) {
            try {
                context.JsonBody();
                ADD_FAILURE() << c.body;
            } catch (const EApiError& e) {
                EXPECT_EQ(e.Status(), 400);
                EXPECT_EQ(e.Code(), "bad_request");
                EXPECT_STREQ(e.what(), c.error);
            }
        } else {
            const JsonValue* object = context.JsonBody();
            ASSERT_TRUE(object && object->IsObject()) << c.body;
            EXPECT_EQ(context.JsonBody(), object);  // parsed once
        }
    }
}

}  // namespace
}  // namespace vardok
