/*
 * Covers the steps from a raw request target to usable values: splitting it, decoding the path,
 * and parsing the query into ordered pairs. Each step is tested alone on literal text.
 */
#include "http/request_target.h"

#include <gtest/gtest.h>

namespace vardok {
namespace {

TEST(RequestTarget, SplitsPathAndQuery) {
    struct Case {
        const char* target;
        const char* path;
        const char* query;
    };
    // clang-format off
    const Case cases[] = {
        {"/api/v1/stock?q=1&b=2", "/api/v1/stock", "q=1&b=2"},
        {"/api/v1/health", "/api/v1/health", ""},
        {"/x?", "/x", ""},
        {"/x?a=1#frag", "/x", "a=1"},
        {"http://host:8080/api/v1/health?x=1", "/api/v1/health", "x=1"},
        {"http://host:8080", "/", ""},
        {"http://host?a=b", "/", "a=b"},
    };
    // clang-format on
    for (const auto& c : cases) {
        std::string path, query;
        // The absolute form loses its scheme, host and port, an empty path becomes "/", and a
        // fragment is dropped.
        SplitTarget(c.target, path, query);
        EXPECT_EQ(path, c.path) << c.target;
        EXPECT_EQ(query, c.query) << c.target;
    }
}

TEST(RequestTarget, DecodesPathBytesAndKeepsMalformedEscapes) {
    EXPECT_EQ(DecodePath("/api/v1/%D1%81%D0%BA%D0%BB%D0%B0%D0%B4"), "/api/v1/склад");
    // A plus stays a plus in the path, while the query parser below turns "5w"'s leading plus into
    // a space.
    EXPECT_EQ(DecodePath("/a+b%20c"), "/a+b c");
    EXPECT_EQ(DecodePath("/a%2Fb"), "/a/b");
    EXPECT_EQ(DecodePath("/100%"), "/100%");
    EXPECT_EQ(DecodePath("/%zz%4"), "/%zz%4");
    EXPECT_EQ(DecodePath("/%FF"), "/\xEF\xBF\xBD");  // a lone byte that is not UTF-8
}

TEST(RequestTarget, ParsesQueryInOrder) {
    const auto params = ParseQuery("q=%D0%BC%D0%B0%D1%81%D0%BB%D0%BE+5w&&Bar=1&flag&x=a=b&q=second");
    // Six pieces give five parameters, because the empty one between the two ampersands is
    // skipped.
    ASSERT_EQ(params.size(), 5u);
    EXPECT_EQ(params[0].name, "q");
    EXPECT_EQ(params[0].value, "масло 5w");
    EXPECT_EQ(params[1].name, "Bar");
    EXPECT_EQ(params[1].value, "1");
    EXPECT_EQ(params[2].name, "flag");
    EXPECT_EQ(params[2].value, "");
    // Only the first equals sign separates name from value.
    EXPECT_EQ(params[3].value, "a=b");
    EXPECT_EQ(params[4].value, "second");
}

}  // namespace
}  // namespace vardok
