#include "app/run_server.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "config/log.h"
#include "db/connection_pool.h"
#include "endpoints/app_context.h"
#include "endpoints/idempotency.h"
#include "endpoints/routes.h"
#include "http/api_server.h"

namespace vardok {

ServerConfig ServerConfigFor(const ServiceSettings& settings) {
    ServerConfig config;
    config.bind = settings.bind;
    config.port = settings.port;
    config.maxConnections = settings.maxconnections;
    config.maxBody = settings.maxbody;
    config.trustProxy = settings.trustproxy;
    config.requireTls = settings.requiretls;
    const int wanted = std::max(settings.pool, 1) + 4;
    config.servingThreads =
        static_cast<std::size_t>(std::clamp(std::min(wanted, std::max(settings.maxconnections, 1)), 2, 256));
    return config;
}

bool LoadServiceSettings(ServiceSettings& settings, TrustedProxies& proxies, std::string& message) {
    return LoadSettings(settings, message) && TrustedProxies::Parse(settings.trustedproxies, proxies, message);
}

int RunServer(const ServiceSettings& settings, const TrustedProxies& proxies, ConsoleStop& stop,
              RunReporter& reporter) {
    LogOpen(settings.logdir);
    reporter.Starting(settings);
    for (const auto& warning : settings.warnings) LogWarning("настройка не прочитана: " + warning);

    ConnectionPool pool;
    std::string error;
    if (!pool.Open(settings, error)) {
        LogError("база недоступна: " + error);
        reporter.DatabaseUnavailable(error);
        LogClose();
        return 3;
    }
    // Before the server and ended after it: no request waits on it any more by then.
    OutsideLane outside;
    const AppContext app{pool, settings, outside};
    CleanupStaleIdempotencyKeys(pool);

    {
        std::atomic<bool> stopRequested{false};
        StaleKeyCleanup keyCleanup(pool);
        ServerConfig config = ServerConfigFor(settings);
        config.proxies = proxies;
        AttachApplication(config, app, keyCleanup);
        ApiServer server(std::move(config));
        // Declared after the server, so no Stop can still be running when it is destroyed.
        const StopRegistration registration(stop, [&server, &stopRequested, &reporter] {
            stopRequested = true;
            reporter.StopRequested();
            server.Stop();
        });
        const bool started = server.Start(error);
        // A stop during start-up stops the server before it listens: an ordinary stop.
        if (!started && !stopRequested) {
            LogError("порт занять не удалось: " + error);
            reporter.PortTaken(error);
            pool.Close();
            LogClose();
            return 4;
        }
        if (started) {
            reporter.Ready(settings);
            server.WaitForStop();
            reporter.Stopping();
        }
    }

    // No stop is acted on past this point, and nothing logs behind LogClose's back.
    stop.Close();
    pool.Close();
    reporter.Stopped();
    LogClose();
    return 0;
}

}  // namespace vardok
