/*
 * Checks three pure helpers of the shop and stock endpoints through tables of input and expected
 * result, with no server or database. They turn a parsed query into JSON text, choose an HTTP
 * status from a contract reply, and bound a list limit.
 */
#include <gtest/gtest.h>

#include "endpoints/shop.h"
#include "endpoints/stock.h"
#include "http/request_target.h"

namespace vardok {
namespace {

// Values stay strings even when they look numeric, so n=12 gives "12".
TEST(ShopQueryJson, OrderNamesAndValues) {
    struct Case {
        const char* query;
        const char* json;
    };
    // clang-format off
    const Case cases[] = {
        {"", "{}"},
        {"a=1&b=x%20y", R"({"a":"1","b":"x y"})"},
        {"b=2&a=1&b=3", R"({"b":"2","a":"1","b":"3"})"},  // query-string order, repeats kept
        {"flag&=5&%20=6&x=", R"({"x":""})"},              // no '=', blank names: skipped
        {"%20n%20=%20v%20&q=%22%5C", R"({"n":" v ","q":"\"\\"})"},  // name trimmed, value not
        {"n=12", R"({"n":"12"})"},
    };
    // clang-format on
    for (const auto& c : cases) EXPECT_EQ(ShopQueryJson(ParseQuery(c.query)), c.json) << c.query;
}

// Only ok equal to false, in any letter case but without stray spaces, makes an error. Its status
// must then be a whole number from 400 to 599, or 400 is used.
TEST(ShopReplyStatus, Rule) {
    struct Case {
        const char* reply;
        int status;
    };
    // clang-format off
    const Case cases[] = {
        {R"({"ok":false,"status":404})", 404}, {R"({"ok":false,"status":599})", 599},
        {R"({"ok":false,"status":"404"})", 404}, {R"({"ok":false,"status":302})", 400},
        {R"({"ok":false,"status":600})", 400}, {R"({"ok":false,"status":404.0})", 400},
        {R"({"ok":false,"status":null})", 400}, {R"({"ok":false})", 400},
        {R"({"ok":"FALSE","status":409})", 409}, {R"({"ok":"False "})", 200},
        {R"({"ok":0})", 200}, {R"({"ok":null})", 200}, {R"({"ok":true})", 200}, {"{}", 200},
        {"[]", 500}, {"plain", 500}, {"", 500}, {"12", 500},
    };
    // clang-format on
    for (const auto& c : cases) EXPECT_EQ(ShopReplyStatus(c.reply), c.status) << c.reply;
}

// Zero and negatives mean the default of 100; larger values stop at 500.
TEST(ClampLimit, Bounds) {
    const int cases[][2] = {{0, 100}, {-3, 100}, {1, 1}, {100, 100}, {500, 500}, {501, 500}, {2147483647, 500}};
    for (const auto& c : cases) EXPECT_EQ(ClampLimit(c[0]), c[1]) << c[0];
}

}  // namespace
}  // namespace vardok
