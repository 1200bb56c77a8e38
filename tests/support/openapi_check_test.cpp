/*
 * Sends hand-made answers through the shared OpenApiCheck and compares the fault text it returns,
 * then lets the description's own examples go through the same object. The session cases start
 * from one valid row, change a piece of its text and wrap it into a list body, so the fault that
 * comes back can be traced to that one change. The expectations rest on the description built with
 * the tests: changing its sessions, logout, scan or health answers can require changing the cases
 * here.
 */
#include "support/openapi_check.h"

#include <gtest/gtest.h>

#include <string>

namespace vardok::test {
namespace {

// One session row as the service writes it; cases below change one thing each.
const std::string kSession =
    R"({"idapisession":7,"device":"Pixel 7","appversion":null,"lastaddress":"127.0.0.1",)"
    R"("createdate":"2026-03-01T09:15:02","lastdate":"2026-03-01T09:16:00","expiredate":"2026-03-15T09:16:00",)"
    R"("absolutedate":null,"current":true})";

// The item goes in as raw JSON text, unescaped, and becomes element 0, which is why the expected
// faults point at /items/0.
std::string Sessions(const std::string& item) { return R"({"items":[)" + item + "]}"; }

// Changes the first occurrence only, in a copy, and returns the text as it was when from does not
// occur. Replacing "7" therefore turns the idapisession value into a string and leaves "Pixel 7"
// alone, and replacing "}" hits the row's closing brace. Reordering kSession can move a change to
// another field.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

TEST(OpenApiCheckTest, FindsWhatDiffersFromTheDescription) {
    struct Case {
        const char* name;
        std::string method, target;
        int status;
        std::string body;
        std::string fault;  // "" when the answer must pass; otherwise a part of the message
        // clang-format off
    } cases[] = {
        {"matching answer", "GET", "/api/v1/sessions", 200, Sessions(kSession), ""},
        {"case and empty segments as the router takes them", "GET", "/API/V1//Sessions/?x=1", 200, Sessions(kSession), ""},
        {"wrong type", "GET", "/api/v1/sessions", 200, Sessions(Replace(kSession, "7", "\"7\"")),
         "GET /sessions 200: /items/0/idapisession is string \"7\", described as \"integer\""},
        {"null where none is allowed", "GET", "/api/v1/sessions", 200, Sessions(Replace(kSession, "true", "null")),
         "/items/0/current is null"},
        {"extra key", "GET", "/api/v1/sessions", 200, Sessions(Replace(kSession, "}", R"(,"token":"abc"})")),
         "/items/0 has a key the description does not list: \"token\""},
        {"missing key", "GET", "/api/v1/sessions", 200, Sessions(Replace(kSession, R"(,"current":true)", "")),
         "/items/0 lacks described key(s) \"current\""},
        {"keys out of order", "GET", "/api/v1/sessions", 200,
         Sessions(Replace(kSession, R"("device":"Pixel 7","appversion":null)", R"("appversion":null,"device":"Pixel 7")")),
         "key \"device\" comes after \"appversion\""},
        {"status not described", "GET", "/api/v1/sessions", 418, R"({"error":{"code":"x","message":"y"}})",
         "GET /sessions 418: this status is not described"},
        {"refusal of a route", "GET", "/api/v1/sessions", 401,
         R"({"error":{"code":"unauthorized","message":"токен недействителен или просрочен, войдите заново"}})", ""},
        {"wrong code word for the status", "GET", "/api/v1/sessions", 401, R"({"error":{"code":"forbidden","message":"m"}})",
         "/error/code is \"forbidden\", described as one of [\"unauthorized\"]"},
        {"body not JSON", "POST", "/api/v1/logout", 200, "ok", "the body is not JSON"},
        {"one variant of several", "POST", "/api/v1/incoming/5/scan", 200,
         R"({"result":"ambiguous_bar","bar":"1","items":[],"message":"Штрих-код принадлежит нескольким товарам, выберите нужный"})", ""},
        {"no variant fits", "POST", "/api/v1/incoming/5/scan", 200, R"({"result":"ambiguous_bar","bar":"1"})",
         "matches none of the described variants"},
        {"route not described, refused", "PUT", "/api/v1/incoming", 404,
         R"({"error":{"code":"not_found","message":"нет такой точки: PUT /api/v1/incoming"}})", ""},
        {"route not described, answered", "PUT", "/api/v1/incoming", 200, "{}", "no route in the description matches"},
        {"health answers every method", "POST", "/api/v1/health", 200, R"({"status":"ok","service":"Vardok","version":"1"})", ""},
        {"outside /api/v1 is not checked", "GET", "/other", 200, "<html>", ""},
    };
    // clang-format on
    const OpenApiCheck& check = OpenApiCheck::Instance();
    for (const auto& c : cases) {
        // keep stays false, so these invented answers never reach the file that examples are
        // picked from.
        const std::string fault = check.Check(c.method, c.target, c.status, c.body);
        // An empty expectation needs its own exact comparison: find("") succeeds at position 0 in
        // any text, so the substring test below would accept every fault.
        if (c.fault.empty())
            EXPECT_EQ(fault, "") << c.name;
        else
            EXPECT_NE(fault.find(c.fault), std::string::npos) << c.name << ": " << fault;
    }
}

TEST(OpenApiCheckTest, ExamplesMatchTheirSchemas) {
    // ADD_FAILURE does not end the test, so one run lists every faulty example; an empty list
    // passes.
    for (const std::string& fault : OpenApiCheck::Instance().CheckExamples()) ADD_FAILURE() << fault;
}

}  // namespace
}  // namespace vardok::test
