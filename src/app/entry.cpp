#include "app/entry.h"

#include <atomic>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "app/console_stop.h"
#include "app/maintenance.h"
#include "app/service.h"
#include "app/service_platform.h"
#include "config/command_line.h"
#include "config/log.h"
#include "config/settings.h"
#include "db/connection_pool.h"
#include "endpoints/routes.h"
#include "http/api_server.h"
#include "endpoints/idempotency.h"
#include "auth/sessions.h"
#include "http/trusted_proxies.h"

namespace vardok {

namespace {

constexpr const char* kServiceName = "Vardok";
constexpr const char* kServiceDisplayName = "Vardok для мобильного приложения";

}  // namespace

int RunEntry(std::vector<std::string> args) {
    SetCommandLine(std::move(args));

    if (HasSwitch("make-dbconnect")) return MakeDbConnect();
    if (HasSwitch("show-dbconnect")) return ShowDbConnect();
    if (HasSwitch("test-db")) return TestDb();
    if (HasSwitch("install-service"))
        return InstallService(OptionValue("name", kServiceName), OptionValue("display", kServiceDisplayName),
                              OptionValue("account", ""), OptionValue("password", ""));
    if (HasSwitch("uninstall-service")) return UninstallService(OptionValue("name", kServiceName));
    if (HasSwitch("service")) {
        const int code = RunServiceDispatcher(OptionValue("name", kServiceName));
        if (code != -1) return code;
        ConsoleLine("Диспетчер служб недоступен — работаю как обычное приложение.");
    }
    return RunConsole();
}

int RunConsole() {
    // Outlives the error guard: a console being closed waits for the run's last line, the
    // failure line included.
    std::unique_ptr<ConsoleStop> consoleStop;
    try {
        // First, while this is still the only thread.
        consoleStop = std::make_unique<ConsoleStop>();

        ServiceSettings settings;
        DefaultSettings(settings);
        std::string message;
        TrustedProxies proxies;
        if (!LoadSettings(settings, message) || !TrustedProxies::Parse(settings.trustedproxies, proxies, message)) {
            ConsoleLine("Не удалось прочитать настройки: " + message);
            return 2;
        }

        LogOpen(settings.logdir);
        LogInfo("Vardok запускается, порт " + std::to_string(settings.port) + ", база " + settings.dbhost + "/" +
                settings.dbname + ", соединений " + std::to_string(settings.pool));

        std::string error;
        if (!ConnectionPool::Instance().Open(settings, error)) {
            LogError("база недоступна: " + error);
            ConsoleLine("База недоступна: " + error);
            return 3;
        }
        SetTokenHours(settings.tokenhours);
        SetMinPasswordLength(settings.minpassword);
        CleanupStaleIdempotencyKeys();

        {
            std::atomic<bool> stopRequested{false};
            StaleKeyCleanup keyCleanup;
            ServerConfig config = ServerConfig::FromSettings(settings);
            config.proxies = proxies;
            AttachApplication(config, keyCleanup);
            ApiServer server(std::move(config));
            // Declared after the server, so no Stop can still be running when it is destroyed.
            const StopRegistration registration(*consoleStop, [&server, &stopRequested] {
                stopRequested = true;
                server.Stop();
            });
            const bool started = server.Start(error);
            // A Ctrl+C during start-up stops the server before it listens: an ordinary stop.
            if (!started && !stopRequested) {
                LogError("порт занять не удалось: " + error);
                ConsoleLine("Порт занять не удалось: " + error);
                ConnectionPool::Instance().Close();
                return 4;
            }
            if (started) {
                ConsoleLine("Vardok слушает http://0.0.0.0:" + std::to_string(settings.port) +
                            "/api/v1  (Ctrl+C для остановки)");
                LogInfo("готов принимать запросы");
                NotifyConsoleReady();
                server.WaitForStop();
                NotifyConsoleStopping();
            }
        }

        // No signal is acted on past this point, and nothing logs behind LogClose's back.
        consoleStop->Close();
        ConnectionPool::Instance().Close();
        LogInfo("остановлен");
        LogClose();
        return 0;
    } catch (const std::exception& e) {
        ConsoleLine(std::string("Сбой: ") + e.what());
        LogError(std::string("необработанное исключение: ") + e.what());
        return 1;
    } catch (...) {
        ConsoleLine("Сбой: неизвестная ошибка");
        return 1;
    }
}

}  // namespace vardok
