/*
 * Checks that each raising helper throws an EApiError with its own status, code and message, and
 * that the JSON error body keeps one shape with the message escaped.
 */
#include "http/api_error.h"

#include <gtest/gtest.h>

#include <string>

#include "http/pipeline.h"

namespace vardok {
namespace {

TEST(JsonErrorBody, FixedShapeAndEscapedMessage) {
    EXPECT_EQ(JsonErrorBody("not_found", "нет такой точки"),
              R"({"error":{"code":"not_found","message":"нет такой точки"}})");
    // The expected text is a raw string, so its backslashes are literal: quotes and the line break
    // must come out as two-character escapes.
    EXPECT_EQ(JsonErrorBody("bad_request", "a \"b\"\nc"), R"({"error":{"code":"bad_request","message":"a \"b\"\nc"}})");
}

TEST(ApiErrors, RaisersCarryStatusAndCode) {
    struct Case {
        void (*raise)(const std::string&);
        int status;
        const char* code;
    };
    const Case cases[] = {{RaiseBadRequest, 400, "bad_request"},
                          {RaiseUnauthorized, 401, "unauthorized"},
                          {RaiseForbidden, 403, "forbidden"},
                          {RaiseNotFound, 404, "not_found"},
                          {RaiseConflict, 409, "conflict"}};
    for (const auto& c : cases) {
        try {
            c.raise("текст");
            // Reached only when the helper returned normally; FAIL leaves the test at once, so
            // later rows are not tried.
            FAIL() << "did not raise";
        } catch (const EApiError& e) {
            EXPECT_EQ(e.Status(), c.status);
            EXPECT_EQ(e.Code(), c.code);
            EXPECT_STREQ(e.what(), "текст");
        }
    }
}

}  // namespace
}  // namespace vardok
