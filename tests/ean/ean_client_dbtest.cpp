/*
 * Runs the EAN client end to end: settings go into a real database, requests go to a scripted HTTP
 * server on loopback, and the tests compare the result, the error text and the requests the server
 * recorded. Replies are scripted under the digits of a barcode, so a lookup gets the answer for
 * the code it asks for. The base URL has to be stored before a lookup, because the settings are
 * read from the database at its start. One result and one error text are reused by successive
 * lookups, so they must be checked before the next one.
 */
#include "ean/ean_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iterator>
#include <optional>

#include <boost/asio.hpp>

#include "config/log.h"
#include "db/connection_pool.h"
#include "db/lease.h"
#include "support/fake_ean_server.h"
#include "support/test_env.h"
#include "support/text.h"

namespace vardok {
namespace {

using test::FakeEanReply;
using test::FakeEanServer;

constexpr const char* kBarcode = "4006381333931";
constexpr const char* kCatalogue = R"({"status":"ok","source":"catalogue","confidence":"high","matches":[
    {"title":"Фильтр масляный","brand":"BOSCH","articleNumber":"0 986 452 041","imageUrl":"img/1.jpg"}]})";

std::string SqlLiteral(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}

class EanClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        VARDOK_REQUIRE_DB();
        SetConsoleLogging(false);
        // the fake lives on loopback; a proxy from the environment must not get in between
        for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "ALL_PROXY", "HTTPS_PROXY"})
            test::UnsetEnvironment(name);
        // a database of the test's own: tests run side by side
        const std::string name =
            LowerAscii(std::string("ean_") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // PostgreSQL keeps at most 63 bytes of an identifier by default, so the cut makes the name
        // asked for equal to the name in use. With a four-character prefix, two tests that agree
        // in their first 59 characters would get the same name.
        settings_ = test::FreshDatabase(name.substr(0, 63));
        settings_.pool = 1;
        std::string error;
        ASSERT_TRUE(pool_.Open(settings_, error)) << error;
    }

    // GoogleTest calls this even when SetUp failed or skipped, so Close can run on a pool that was
    // never opened.
    void TearDown() override { pool_.Close(); }

    // Writes the setting in force; nullopt leaves only a deleted row behind.
    void SetSetting(const std::string& code, std::optional<std::string> value) {
        // The old row goes first so that one row per code remains; otherwise a value from an
        // earlier call in the same test could still be the one read.
        test::Psql(settings_, "DELETE FROM tbl_settingsbase WHERE code = " + SqlLiteral(code));
        // A missing value is stored as "stale" together with a deletion time, so a reader that
        // overlooks deldate returns that word and fails the test instead of passing by luck.
        test::Psql(settings_, "INSERT INTO tbl_settingsbase(code, value, deldate) VALUES (" + SqlLiteral(code) + ", " +
                                  SqlLiteral(value.value_or("stale")) + ", " + (value ? "NULL" : "localtimestamp") +
                                  ")");
    }

    // The suffix is appended as given, slashes included. An empty key writes a live row with an
    // empty value, which is a different case from the deleted row that nullopt makes.
    void UseService(const FakeEanServer& server, const std::string& suffix = "", const std::string& key = "") {
        SetSetting("EAN_API_BASE_URL", server.BaseUrl() + suffix);
        SetSetting("EAN_API_KEY", key);
    }

    // Reads the settings on a lease of the only pooled connection and gives it back before
    // asking the service, as an endpoint does.
    bool Lookup(std::string_view barcode) {
        EanSettings settings;
        {
            PooledConnection lease(pool_);
            settings = EanClient::ReadSettings(lease);
        }
        return EanClient::Lookup(barcode, settings, result_, error_);
    }

    ServiceSettings settings_;
    ConnectionPool pool_;
    EanLookupResult result_;
    std::string error_;
};

// A reply has to pass a chain of conditions: the HTTP status, a body that is not blank, a single
// JSON value, an object at the top level, the status field, and a name. The HTTP status outranks
// the body, so a 401 or 404 with a usable title still fails. The status field matches ok in either
// case, null counts as absent, and a refused value is quoted in the message with its spaces.
TEST_F(EanClientTest, RepliesAndTheirMessages) {
    FakeEanServer server;
    UseService(server);
    struct Case {
        const char* barcode;
        FakeEanReply reply;
        bool ok;
        std::string error;
    };
    // clang-format off
    const Case cases[] = {
        {"1000000000001", {200, kCatalogue}, true, ""},
        {"1000000000002", {200, R"({"status":"OK","title":"Масло моторное"})"}, true, ""},
        {"1000000000003", {401, R"({"status":"ok","title":"x"})"}, false,
         "The service rejected the access key. Check the EAN_API_KEY setting."},
        {"1000000000004", {403, ""}, false, "The service rejected the access key. Check the EAN_API_KEY setting."},
        {"1000000000005", {404, R"({"title":"x"})"}, false, "The service replied 404"},
        {"1000000000006", {500, "oops"}, false, "The service replied 500"},
        {"1000000000007", {204, ""}, false, "The service replied 204"},
        {"1000000000008", {302, ""}, false, "The service replied 302"},  // a redirect with nowhere to go
        {"1000000000009", {200, " \r\n\t "}, false, "Empty response from the service"},
        {"1000000000010", {200, "<html>not json</html>"}, false, "The service returned something other than JSON"},
        {"1000000000011", {200, R"({"title":"x"} {})"}, false, "The service returned something other than JSON"},
        {"1000000000012", {200, R"([{"title":"x"}])"}, false, "Unexpected reply format"},
        {"1000000000013", {200, R"("found")"}, false, "Unexpected reply format"},
        {"1000000000014", {200, R"({"status":"not_found","title":"x"})"}, false,
         "The product was not found (not_found)"},
        {"1000000000015", {200, R"({"status":" Pending ","title":"x"})"}, false,
         "The product was not found ( Pending )"},
        {"1000000000016", {200, R"({"status":null,"matches":[{"brand":"BOSCH"}]})"}, false,
         "The service did not return a name"},
        {"1000000000017", {200, "{}"}, false, "The service did not return a name"},
    };
    // clang-format on
    for (const Case& c : cases) server.Script(c.barcode, c.reply);
    for (const Case& c : cases) {
        EXPECT_EQ(Lookup(c.barcode), c.ok) << c.barcode;
        EXPECT_EQ(error_, c.error) << c.barcode;
    }
    // One request per case, failures included, shows that neither a 500 nor a rejected key is
    // retried.
    EXPECT_EQ(server.Requests().size(), std::size(cases));
}

TEST_F(EanClientTest, FillsTheResultAgainstTheBaseUrl) {
    FakeEanServer server;
    UseService(server, "/ean///");
    // the declared charset is ignored: the body is UTF-8, a stray byte becomes U+FFFD
    std::string body = kCatalogue;
    // The byte 0xFF cannot occur in UTF-8, so it must come out as one replacement character while
    // the Cyrillic text after it survives. Decoding by the declared charset would garble that text
    // instead.
    body.insert(body.find("Фильтр"), "\xFF");
    server.Script(kBarcode, {200, body, {{"Content-Type", "application/json; charset=windows-1251"}}});
    ASSERT_TRUE(Lookup(" 4006-3813 33931 ")) << error_;
    EXPECT_EQ(error_, "");
    ASSERT_EQ(result_.matches.size(), 1u);
    EXPECT_EQ(result_.matches[0].title,
              "\xEF\xBF\xBD"
              "Фильтр масляный");
    EXPECT_EQ(result_.ean, kBarcode);
    EXPECT_EQ(result_.source, "catalogue");
    EXPECT_EQ(result_.imageUrl, server.BaseUrl() + "/ean/img/1.jpg");
    EXPECT_NE(result_.rawJson.find("0 986 452 041"), std::string::npos);

    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/ean/api/lookup/4006381333931");
    EXPECT_EQ(requests[0].Count("X-API-Key"), 0);
    EXPECT_EQ(requests[0].Count("Cookie"), 0);
    EXPECT_EQ(requests[0].Count("Authorization"), 0);
}

// Length is judged on the ASCII digits left after stripping, and 6 to 20 are accepted. Hence
// 1-2-3-4-5 fails with five digits although it has nine characters, 21 digits fail, and eight
// Arabic-Indic digits count as none.
TEST_F(EanClientTest, InvalidBarcodesSendNothing) {
    FakeEanServer server;
    UseService(server);
    for (const char* barcode : {"12345", "1-2-3-4-5", "123456789012345678901", "abcdefgh", "", "١٢٣٤٥٦٧٨"}) {
        EXPECT_FALSE(Lookup(barcode)) << barcode;
        EXPECT_EQ(error_, "Invalid barcode") << barcode;
    }
    EXPECT_TRUE(server.Requests().empty());
    EXPECT_EQ(EanClient::BarcodeDigits("a1 2-3٤b4"), "1234");

    server.Script("123456", {200, kCatalogue});
    server.Script("12345678901234567890", {200, kCatalogue});
    EXPECT_TRUE(Lookup("12-34-56")) << error_;
    EXPECT_TRUE(Lookup("12345678901234567890")) << error_;
}

TEST_F(EanClientTest, AccessKeyIsSentExactlyWhenSet) {
    FakeEanServer server;
    server.Script(kBarcode, {200, kCatalogue});
    // settings are read anew on every call
    const std::pair<std::string, int> cases[] = {{"", 0}, {"   ", 0}, {"  s3cret-key  ", 1}, {"other", 1}};
    for (const auto& [key, sent] : cases) {
        UseService(server, "", key);
        ASSERT_TRUE(Lookup(kBarcode)) << error_;
        const auto request = server.Requests().back();
        EXPECT_EQ(request.Count("X-API-Key"), sent) << key;
        if (sent) {
            EXPECT_EQ(request.Value("X-API-Key"), std::string(Trim(key)));
        }
    }
}

// Whitespace counts as blank. A usable value loses its outer spaces and trailing slashes but keeps
// its path, so a later join can add exactly one slash.
TEST_F(EanClientTest, BlankOrDeletedBaseUrlFallsBackToTheDefault) {
    // clang-format off
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {"", "http://127.0.0.1:3001"},
        {"  ", "http://127.0.0.1:3001"},
        {std::nullopt, "http://127.0.0.1:3001"},
        {" http://ean.test:8080/x/// ", "http://ean.test:8080/x"},
        {"http://ean.test:8080", "http://ean.test:8080"},
    };
    // clang-format on
    for (const auto& [value, expected] : cases) {
        SetSetting("EAN_API_BASE_URL", value);
        PooledConnection lease(pool_);
        EXPECT_EQ(EanClient::BaseUrl(lease), expected);
    }
}

TEST_F(EanClientTest, RedirectsAreFollowedAndTheKeyStaysWithItsHost) {
    FakeEanServer server;
    FakeEanServer elsewhere;
    UseService(server, "/v1", "s3cret");
    server.Script("2000000000001", {302, "", {{"Location", "2000000000002"}}});
    server.Script("2000000000002", {200, kCatalogue});
    server.Script("2000000000003", {307, "", {{"Location", elsewhere.BaseUrl() + "/api/lookup/2000000000004"}}});
    elsewhere.Script("2000000000004", {301, "", {{"Location", server.BaseUrl() + "/v1/api/lookup/2000000000002"}}});
    server.Script("2000000000005", {302, "", {{"Location", "/v1/api/lookup/2000000000005"}}});
    server.Script("2000000000006", {302, "", {{"Location", "ftp://127.0.0.1/x"}}});
    server.Script("2000000000007", {302, "", {{"Location", "file:///etc/passwd"}}});

    ASSERT_TRUE(Lookup("2000000000001")) << error_;
    auto seen = server.Requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].target, "/v1/api/lookup/2000000000002");
    EXPECT_EQ(seen[0].Count("X-API-Key"), 1);
    EXPECT_EQ(seen[1].Count("X-API-Key"), 1);

    // away to another port and back: the key goes only to the configured host and port
    ASSERT_TRUE(Lookup("2000000000003")) << error_;
    ASSERT_EQ(elsewhere.Requests().size(), 1u);
    EXPECT_EQ(elsewhere.Requests()[0].Count("X-API-Key"), 0);
    // The key is decided per request: it is withheld from the other port, yet sent again once the
    // chain returns to the configured one.
    EXPECT_EQ(server.Requests().back().Count("X-API-Key"), 1);
    EXPECT_EQ(server.Requests().back().target, "/v1/api/lookup/2000000000002");

    // Four requests have reached this server so far, two from each of the lookups above, so the
    // loop is counted as a difference. The six it adds are the first request and the five
    // redirects allowed.
    const std::size_t before = server.Requests().size();
    EXPECT_FALSE(Lookup("2000000000005"));
    EXPECT_EQ(error_, "No connection to the service: Maximum (5) redirects followed");
    EXPECT_EQ(server.Requests().size() - before, 6u);

    // A redirect to another scheme ends as a connection error instead of being followed. The size
    // check catches a message that has the prefix but no reason after it.
    for (const char* barcode : {"2000000000006", "2000000000007"}) {
        EXPECT_FALSE(Lookup(barcode));
        EXPECT_TRUE(error_.starts_with("No connection to the service: ")) << error_;
        EXPECT_GT(error_.size(), std::string("No connection to the service: ").size());
    }
}

TEST_F(EanClientTest, NoListenerAndOversizedReply) {
    unsigned short freePort = 0;
    {
        // Port 0 lets the system choose a free port. The acceptor closes at the end of the block,
        // so the address stored below has no listener.
        boost::asio::io_context io;
        boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
        freePort = probe.local_endpoint().port();
    }
    SetSetting("EAN_API_BASE_URL", "http://127.0.0.1:" + std::to_string(freePort));
    EXPECT_FALSE(Lookup(kBarcode));
    EXPECT_TRUE(error_.starts_with("No connection to the service: ")) << error_;
    EXPECT_GT(error_.size(), std::string("No connection to the service: ").size());

    FakeEanServer server;
    UseService(server);
    // The body is valid JSON with a title, 5,242,892 bytes long, so its size is the one reason
    // left for refusing it.
    server.Script(kBarcode, {200, R"({"title":")" + std::string(5 * 1024 * 1024, 'x') + "\"}"});
    EXPECT_FALSE(Lookup(kBarcode));
    EXPECT_TRUE(error_.starts_with("No connection to the service: Reply larger than")) << error_;
}

TEST_F(EanClientTest, SilentServiceTimesOut) {
    FakeEanServer server;
    UseService(server);
    server.Script(kBarcode, {200, kCatalogue, {}, 25000});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(Lookup(kBarcode));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(error_.starts_with("No connection to the service: ")) << error_;
    // The lower bound excludes a lookup that fails at once, for instance on a refused connection;
    // the upper one excludes a wait well past the limit.
    EXPECT_GE(elapsed, std::chrono::milliseconds(EanTimeoutMs - 1000));
    EXPECT_LT(elapsed, std::chrono::milliseconds(EanTimeoutMs + 2000));
}

}  // namespace
}  // namespace vardok
