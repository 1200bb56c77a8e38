/*
 * Builds the service bottom up for one test: database and settings, log, connection pool,
 * application context, then the HTTP server. The constructor throws when the pool, the proxy list
 * or the server fails, so a test does not go on with a half-started service. The helpers then
 * reach the running server over HTTP, or look past it at its log files and database.
 */
#include "support/api_test_server.h"

#include <gtest/gtest.h>

#include "app/run_server.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "auth/tokens.h"
#include "config/log.h"
#include "db/connection_pool.h"
#include "endpoints/routes.h"
#include "support/json_text.h"
#include "support/json_value.h"
#include "support/test_env.h"
#include "support/text.h"

namespace vardok::test {

namespace {

// Turns the running test into a name fit for a database and a folder: suite Login, test Works
// gives "t_login_works". Outside a test there is no test info and the name is "t_api".
std::string CurrentTestName() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info ? std::string(info->test_suite_name()) + "_" + info->name() : "api";
    name = LowerAscii(name);
    for (char& c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) c = '_';
    // Database names stop at 63 bytes; keep the end, where tests differ.
    name = "t_" + name;
    // The new prefix takes 2 characters and the tail 58, which makes 60 again. Names that agree in
    // their last 58 characters would share a database.
    if (name.size() > 60) name = "t_" + name.substr(name.size() - 58);
    return name;
}

}  // namespace

ApiTestServer::ApiTestServer(const std::function<void(ServiceSettings&)>& adjust, const ServerTimeouts& timeouts,
                             std::chrono::milliseconds keyCleanup) {
    SetConsoleLogging(false);
    const std::string name = CurrentTestName();
    settings_ = FreshDatabase(name);
    settings_.bind = "127.0.0.1";
    // Port 0 lets the system choose a free port; Port() asks the running server which one it got.
    settings_.port = 0;
    // Runs after the defaults, so it can override them, and before the pool and the server
    // configuration, so both see its changes.
    if (adjust) adjust(settings_);
    logDir_ = DbDir() + "/logs/" + name;
    // Logs of an earlier run of the same test would otherwise show up in LogText.
    std::filesystem::remove_all(logDir_);
    LogOpen(logDir_);
    std::string error;
    if (!pool_.Open(settings_, error)) throw std::runtime_error("pool: " + error);
    app_ = std::make_unique<AppContext>(AppContext{pool_, settings_, outside_});
    ServerConfig config = ServerConfigFor(settings_);
    config.timeouts = timeouts;
    if (!TrustedProxies::Parse(settings_.trustedproxies, config.proxies, error))
        throw std::runtime_error("trustedproxies: " + error);
    keyCleanup_ = std::make_unique<StaleKeyCleanup>(pool_, keyCleanup);
    // Must come before the configuration is moved into the server.
    AttachApplication(config, *app_, *keyCleanup_);
    server_ = std::make_unique<ApiServer>(std::move(config));
    if (!server_->Start(error)) throw std::runtime_error("server: " + error);
}

ApiTestServer::~ApiTestServer() {
    // The server goes first, so that requests do not lose the pool under them; the log closes
    // last, so the steps before it can still write.
    server_.reset();
    pool_.Close();
    LogClose();
}

std::unique_ptr<HttpClient> ApiTestServer::Connect(const std::string& host) const {
    auto client = std::make_unique<HttpClient>(host, Port());
    client->CheckAnswers(true);
    return client;
}

std::string ApiTestServer::SignIn(const std::string& login, const std::string& password) const {
    auto client = Connect();
    const HttpReply reply = client->Request("POST", "/api/v1/login", {}, LoginBody(login, password));
    JsonValue body;
    std::string error;
    if (reply.status != 200 || !ParseJson(reply.body, body, error)) return "";
    return JsonGetString(&body, "token", "");
}

std::string ApiTestServer::LogText() const {
    std::string text;
    // Directory order is unspecified, so with several files the text need not be in order of time.
    for (const auto& entry : std::filesystem::directory_iterator(logDir_)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::ostringstream content;
        content << in.rdbuf();
        text += content.str();
    }
    return text;
}

std::string ApiTestServer::Sql(const std::string& sql) const { return Psql(settings_, sql); }

std::string LoginBody(const std::string& login, const std::string& password) {
    return "{\"login\":" + JsonQuote(login) + ",\"password\":" + JsonQuote(password) + "}";
}

Headers Bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

}  // namespace vardok::test
