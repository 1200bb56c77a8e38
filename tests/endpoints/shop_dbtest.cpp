#include <gtest/gtest.h>

#include "support/api_session.h"
#include "support/test_env.h"

namespace vardok::test {
namespace {

std::string Encoded(const std::string& text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

TEST(Shop, MethodsPathsAndBodies) {
    VARDOK_REQUIRE_DB();
    ApiSession s;
    const std::string onlyGetPost = ErrorBody("not_found", "контракт магазина принимает только GET и POST");
    const std::string noPoint =
        ErrorBody("not_found", "укажите точку контракта: /api/v1/shop/ping, /products, /sales …");
    struct Case {
        const char* method;
        const char* target;
        const char* body;
        int status;
        std::string answer;
    };
    // clang-format off
    const Case cases[] = {
        {"PUT", "/api/v1/shop/ping", "", 404, onlyGetPost},
        {"PATCH", "/api/v1/shop/ping", "{}", 404, onlyGetPost},
        {"DELETE", "/api/v1/shop/ping", "", 404, onlyGetPost},
        {"GET", "/api/v1/shop", "", 404, noPoint},
        {"POST", "/api/v1/shop//", "{}", 404, noPoint},
        {"POST", "/api/v1/shop/sales", "[1]", 400, ErrorBody("bad_request", "ожидался объект JSON")},
        {"POST", "/api/v1/shop/sales", "{oops", 400, ErrorBody("bad_request", "тело запроса не разбирается как JSON")},
        // Passed through with the reply's own status.
        {"GET", "/api/v1/shop/products/11", "", 404,
         R"({"ok": false, "error": "товар не найден: 11", "status": 404})"},
        {"POST", "/api/v1/shop/products", "", 405,
         R"~({"ok": false, "error": "товары только читаются (GET)", "status": 405})~"},
        // A GET body is not looked at.
        {"GET", "/api/v1/shop/ping", "not json", 200, ""},
    };
    // clang-format on
    for (const auto& c : cases) {
        const HttpReply reply = s.Call(c.method, c.target, c.body);
        EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target;
        if (!c.answer.empty()) {
            EXPECT_EQ(reply.body, c.answer) << c.method << " " << c.target;
        }
    }

    // The query object and the contract path reach the function; letter case of the path is kept.
    const HttpReply ping = s.Call("GET", "/api/v1/shop/ping?a=1&b=x%20y&+=skipped&flag&c=%D1%8F");
    EXPECT_EQ(ping.status, 200);
    EXPECT_NE(ping.body.find(R"("query": {"a": "1", "b": "x y", "c": "я"})"), std::string::npos) << ping.body;
    EXPECT_NE(s.Call("GET", "/api/v1/shop/ping").body.find(R"("query": {})"), std::string::npos);
    EXPECT_EQ(s.Call("GET", "/api/v1/shop/Ping").status, 404);

    // A POST sale: the body goes through as parsed, the stock moves, one INFO line.
    const HttpReply sale =
        s.Call("POST", "/api/v1/shop/sales",
               R"( {"idstock":1,"customer":"Розница","items":[{"idproduct":4,"qty":3,"price":300}]} )");
    EXPECT_EQ(sale.status, 200) << sale.body;
    EXPECT_NE(sale.body.find(R"("total": 900)"), std::string::npos) << sale.body;
    EXPECT_EQ(s.server.Sql("SELECT sum(qty) FROM vw_api_stock WHERE idproduct = 4"), "47.000");
    const std::string log = s.server.LogText();
    EXPECT_NE(log.find("INFO   shop POST sales → 200, пользователь 2\r\n"), std::string::npos);
    EXPECT_NE(log.find("INFO   shop POST products → 405, пользователь 2\r\n"), std::string::npos);
    EXPECT_EQ(log.find("INFO   shop GET"), std::string::npos);  // a GET writes no line of its own
    // An empty POST body is the empty object.
    EXPECT_NE(s.Call("POST", "/api/v1/shop/sales", "").body.find(R"("status": 400)"), std::string::npos);
}

// The contract gets the body as the service parsed it, so text the service accepted is never
// refused by jsonb; what the database still refuses is the client's mistake, answered with a
// fixed text and a warning, and a failure of the contract itself stays an internal error.
TEST(Shop, ClientMistakesTheDatabaseRefuses) {
    VARDOK_REQUIRE_DB();
    ApiSession s;
    // A lone surrogate is mended to U+FFFD as everywhere else, not refused by jsonb.
    const HttpReply mended =
        s.Call("POST", "/api/v1/shop/sales", R"({"customer":"\ud800 касса","items":[{"idproduct":4,"qty":1}]})");
    EXPECT_EQ(mended.status, 200) << mended.body;
    EXPECT_EQ(s.server.Sql("SELECT customer FROM shop.tbl_sale ORDER BY idsale DESC LIMIT 1"), "\uFFFD касса");

    struct Case {
        const char* method;
        std::string target;
        std::string body;
        int status;
        std::string answer;
        std::string logged;  // the WARN or ERROR line after the path
    };
    // clang-format off
    const Case cases[] = {
        {"POST", "/api/v1/shop/sales", R"({"items":[{"idproduct":4,"qty":1e-999999}]})", 400,
         ErrorBody("bad_request", "число вне допустимого диапазона"),
         "WARN   POST /api/v1/shop/sales: value overflows numeric format [22003]"},
        {"GET", "/api/v1/shop/ping?a=%00", "", 400, ErrorBody("bad_request", "недопустимые символы в тексте"),
         "WARN   GET /api/v1/shop/ping: unsupported Unicode escape sequence (\\u0000 cannot be converted to text.) [22P05]"},
    };
    // clang-format on
    for (const auto& c : cases) {
        const HttpReply reply = s.Call(c.method, c.target, c.body);
        EXPECT_EQ(reply.status, c.status) << c.target << " " << c.body;
        EXPECT_EQ(reply.body, c.answer) << c.target << " " << c.body;
        EXPECT_NE(s.server.LogText().find(c.logged + "\r\n"), std::string::npos) << c.logged << "\n"
                                                                                 << s.server.LogText();
    }
    EXPECT_EQ(s.server.LogText().find("ОШИБКА"), std::string::npos) << s.server.LogText();

    // The contract's own exception is not the client's doing, and its text stays in the log.
    s.server.Sql(
        "DROP FUNCTION shop.api(text, text, jsonb, jsonb);"
        "CREATE FUNCTION shop.api(text, text, jsonb, jsonb) RETURNS jsonb LANGUAGE plpgsql AS "
        "$$ BEGIN RAISE EXCEPTION 'сломалось'; END $$");
    const HttpReply broken = s.Call("GET", "/api/v1/shop/ping");
    EXPECT_EQ(broken.status, 500);
    EXPECT_EQ(broken.body, ErrorBody("internal", "внутренняя ошибка службы"));
    EXPECT_NE(s.server.LogText().find("ОШИБКА  GET /api/v1/shop/ping: сломалось [P0001]\r\n"), std::string::npos);
}

TEST(Shop, ReplyStatusRule) {
    VARDOK_REQUIRE_DB();
    ApiSession s;
    struct Case {
        std::string reply;
        int status;
    };
    // clang-format off
    const Case cases[] = {
        {R"({"ok":false,"status":404})", 404},
        {R"({"ok":false,"status":"  503 "})", 503},
        {R"({"ok":false,"status":302})", 400},
        {R"({"ok":false,"status":600})", 400},
        {R"({"ok":false,"status":"x"})", 400},
        {R"({"ok":false})", 400},
        {R"({"ok":"FALSE","status":409})", 409},
        {R"({"ok":"no","status":409})", 200},
        {R"({"ok":true,"status":500})", 200},
        {R"({"items":[],"status":404})", 200},
        {R"([{"ok":false}])", 500},
        {R"("text")", 500},
    };
    // clang-format on
    for (const auto& c : cases) {
        const HttpReply reply = s.Call("GET", "/api/v1/shop/echo?reply=" + Encoded(c.reply));
        EXPECT_EQ(reply.status, c.status) << c.reply;
    }
    // The body is the reply as the database wrote it; 500s are logged with it.
    const HttpReply array = s.Call("GET", "/api/v1/shop/echo?reply=" + Encoded("[1,2]"));
    EXPECT_EQ(array.body, "[1, 2]");
    EXPECT_NE(s.server.LogText().find("ОШИБКА  shop GET echo: [1, 2]\r\n"), std::string::npos);

    // No reply at all: 500 with our own error body.
    const std::string noReply = ErrorBody("internal", "функция shop.api не вернула ответ");
    const HttpReply empty = s.Call("POST", "/api/v1/shop/echo", "{}");
    EXPECT_EQ(empty.status, 500);
    EXPECT_EQ(empty.body, noReply);
    EXPECT_NE(s.server.LogText().find("ОШИБКА  shop POST echo: функция shop.api не вернула ответ\r\n"),
              std::string::npos);
    EXPECT_EQ(s.server.LogText().find("shop POST echo →"), std::string::npos);

    // A contract that answers plain text.
    s.server.Sql(
        "DROP FUNCTION shop.api(text, text, jsonb, jsonb);"
        "CREATE FUNCTION shop.api(text, text, jsonb, jsonb) RETURNS text LANGUAGE sql AS $$ SELECT 'сбой' $$");
    const HttpReply plain = s.Call("GET", "/api/v1/shop/anything");
    EXPECT_EQ(plain.status, 500);
    EXPECT_EQ(plain.body, "сбой");
    EXPECT_NE(s.server.LogText().find("ОШИБКА  shop GET anything: сбой\r\n"), std::string::npos);
}

}  // namespace
}  // namespace vardok::test
