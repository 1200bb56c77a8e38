/*
 * Turns the command line into one action and its exit code. RunEntry stores the arguments, tries
 * the command switches in a fixed order and falls back to the console run when none applies.
 * RunConsole sets up stop handling, loads the settings and hands both to RunServer, which reports
 * its progress through ConsoleReporter. Exceptions that escape the console run end there as exit
 * code 1.
 */
#include "app/entry.h"

#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "app/console_stop.h"
#include "app/maintenance.h"
#include "app/run_server.h"
#include "app/service.h"
#include "app/service_platform.h"
#include "app/version.h"
#include "config/command_line.h"
#include "config/log.h"
#include "config/settings.h"
#include "http/trusted_proxies.h"

namespace vardok {

int RunEntry(std::vector<std::string> args) {
    // Has to come first: HasSwitch and OptionValue receive only a name and look it up in what is
    // stored here.
    SetCommandLine(std::move(args));

    // The first match in this order wins, so --version together with --test-db prints the version
    // and never touches the database.
    if (HasSwitch("version")) {
        for (const auto& line : VersionLines()) ConsoleLine(line);
        return 0;
    }
    if (HasSwitch("make-dbconnect")) return MakeDbConnect();
    if (HasSwitch("show-dbconnect")) return ShowDbConnect();
    if (HasSwitch("test-db")) return TestDb();
    if (HasSwitch("install-service"))
        return InstallService(OptionValue("name", kDefaultServiceName),
                              OptionValue("display", kDefaultServiceDisplayName), OptionValue("account", ""),
                              OptionValue("password", ""));
    if (HasSwitch("uninstall-service")) return UninstallService(OptionValue("name", kDefaultServiceName));
    if (HasSwitch("service")) {
        const int code = RunServiceDispatcher(OptionValue("name", kDefaultServiceName));
        // Only -1 falls through to the console run; any other value is the finished service run's
        // exit code.
        if (code != -1) return code;
        ConsoleLine("Диспетчер служб недоступен — работаю как обычное приложение.");
    }
    return RunConsole();
}

namespace {

// The console run prints where it stands and tells systemd, when it runs under it.
class ConsoleReporter : public RunReporter {
public:
    void Starting(const ServiceSettings& s) override {
        LogInfo("Vardok запускается, версия " + VersionLabel() + ", порт " + std::to_string(s.port) + ", база " +
                s.dbhost + "/" + s.dbname + ", соединений " + std::to_string(s.pool));
    }
    void DatabaseUnavailable(const std::string& error) override { ConsoleLine("База недоступна: " + error); }
    void PortTaken(const std::string& error) override { ConsoleLine("Порт занять не удалось: " + error); }
    void Ready(const ServiceSettings& s) override {
        ConsoleLine("Vardok слушает http://0.0.0.0:" + std::to_string(s.port) + "/api/v1  (Ctrl+C для остановки)");
        LogInfo("готов принимать запросы");
        NotifyConsoleReady();
    }
    // Left empty because ConsoleStop::Deliver logs the stop line itself before it calls the
    // callback.
    void StopRequested() override {}
    void Stopping() override { NotifyConsoleStopping(); }
    void Stopped() override { LogInfo("остановлен"); }
};

}  // namespace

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
        if (!LoadServiceSettings(settings, proxies, message)) {
            ConsoleLine("Не удалось прочитать настройки: " + message);
            return 2;
        }
        ConsoleReporter reporter;
        // The settings, proxies and reporter belong to the try block, so on an exception they are
        // gone before a handler below writes its line, while consoleStop still exists.
        return RunServer(settings, proxies, *consoleStop, reporter);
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
