#pragma once
// The real API server on a loopback port, in front of a fresh copy of the demo
// database, with its log written to a file the test can read.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "config/settings.h"
#include "endpoints/app_context.h"
#include "endpoints/idempotency.h"
#include "http/api_server.h"
#include "support/http_client.h"

namespace vardok::test {

class ApiTestServer {
public:
    /// Copies the demo database into one named after the running test, opens the pool,
    /// applies adjust to the settings and starts the server on 127.0.0.1 and a free port.
    /// keyCleanup: how often requests clear stale idempotency keys.
    explicit ApiTestServer(const std::function<void(ServiceSettings&)>& adjust = {},
                           const ServerTimeouts& timeouts = {},
                           std::chrono::milliseconds keyCleanup = std::chrono::minutes(1));
    ~ApiTestServer();

    ApiServer& Server() { return *server_; }
    /// How long requests wait for a free connection (LeaseWaitMs unless set).
    void SetLeaseWait(int ms) { app_->leaseWaitMs = ms; }
    ConnectionPool& Pool() { return pool_; }
    const ServiceSettings& Settings() const { return settings_; }
    unsigned short Port() const { return server_->BoundPort(); }

    /// A new keep-alive connection to the server.
    std::unique_ptr<HttpClient> Connect(const std::string& host = "127.0.0.1") const;
    /// Signs in and returns the bearer token (empty on failure).
    std::string SignIn(const std::string& login, const std::string& password) const;
    /// Everything logged since the server started.
    std::string LogText() const;
    /// Runs SQL on the test's database and returns psql's unaligned output.
    std::string Sql(const std::string& sql) const;

private:
    ServiceSettings settings_;
    std::string logDir_;
    ConnectionPool pool_;
    OutsideLane outside_;
    std::unique_ptr<AppContext> app_;
    std::unique_ptr<StaleKeyCleanup> keyCleanup_;
    std::unique_ptr<ApiServer> server_;
};

/// The demo accounts.
inline constexpr const char* kPlainLogin = "ivanova";  // stored in plain text
inline constexpr const char* kPlainPassword = "sklad2024";
inline constexpr const char* kHashedLogin = "petrov";  // stored as a pbkdf2 hash
inline constexpr const char* kHashedPassword = "kladovka2024";
inline constexpr const char* kInactiveLogin = "sidorov";
inline constexpr const char* kInactivePassword = "sidorov2024";

/// {"login":..,"password":..} with JSON quoting.
std::string LoginBody(const std::string& login, const std::string& password);
/// {"Authorization": "Bearer " + token}
Headers Bearer(const std::string& token);

}  // namespace vardok::test
