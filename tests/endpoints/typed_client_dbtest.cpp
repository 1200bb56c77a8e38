#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/api_test_server.h"
#include "support/child_process.h"
#include "support/test_env.h"

namespace vardok::test {
namespace {

// The client a phone app's developer would write from docs/openapi.yaml alone (types generated
// by openapi-typescript, calls through openapi-fetch, compiled by tools/openapi-client/build),
// run by node against the real service: sign in, product by barcode, open a receipt, scan into
// it, read it, ask the shop contract (its query sent as the description says, and as
// openapi-fetch sends it untold), sign out.
TEST(TypedClient, WalksTheReceivingFlow) {
    VARDOK_REQUIRE_DB();
    const char* dir = std::getenv("VARDOK_TYPED_CLIENT");
    const char* node = std::getenv("VARDOK_NODE");
    if (!dir || !node) GTEST_SKIP() << "run through ctest, after openapi.client has built the client";
    ApiTestServer server;
    const std::string base = "http://127.0.0.1:" + std::to_string(server.Port()) + "/api/v1";
    const std::string out = (std::filesystem::path(::testing::TempDir()) / "typed_client.out").string();
    std::string output;
    const int rc = RunChild(node, {std::string(dir) + "/client.js", base, kPlainLogin, kPlainPassword, "4601234000017"},
                            {}, out, output);
    ASSERT_EQ(rc, 0) << output;

    // Each step reports what the typed answer held.
    for (const char* step :
         {R"({"step":"signIn","detail":{"person":1,"expiresAt":")",
          R"({"step":"productByBar","detail":{"idproduct":1,"productname":"Колодки тормозные передние"}})",
          R"(,"idstock":1,"lines":0}})", R"({"step":"scan","detail":{"idincoming":)", R"(,"idproduct":1,"mass":2}})",
          R"(,"lines":[[1,2]]}})", R"({"step":"shop","detail":{"query":{"a":"1","b":"x y"}}})",
          // the service hands parameter names on as sent: the contract sees the mistake
          R"({"step":"shopCareless","detail":{"query":{"contractQuery[a]":"1"}}})",
          R"({"step":"signOut","detail":{"after":"unauthorized"}})", R"({"step":"done"})"})
        EXPECT_NE(output.find(step), std::string::npos) << step << "\n" << output;

    // What the client did is in the database, and its session is closed.
    EXPECT_EQ(server.Sql("SELECT count(*) || ' ' || min(i.mass) || ' ' || min(i.idproduct) FROM tbl_incoming i "
                         "JOIN tbl_incomingmain m USING (idincomingmain) WHERE m.dnumber = 'typed-client'"),
              "1 2.000 1");
    EXPECT_EQ(server.Sql("SELECT count(*) FROM tbl_api_session WHERE device = 'typed client' AND deldate IS NULL"),
              "0");
    EXPECT_EQ(server.Sql("SELECT count(*) FROM tbl_api_session WHERE device = 'typed client'"), "1");
    const std::string log = server.LogText();
    EXPECT_NE(log.find("/scan -> 200 за "), std::string::npos) << log;
    EXPECT_EQ(log.find("ОШИБКА"), std::string::npos) << log;
}

}  // namespace
}  // namespace vardok::test
