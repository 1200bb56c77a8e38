#include "app/entry.h"

#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>

#include "app/console_stop.h"
#include "config/command_line.h"
#include "config/log.h"
#include "config/settings.h"

namespace vardok {

namespace {

constexpr const char* kServiceName = "Vardok";
constexpr const char* kServiceDisplayName = "Vardok для мобильного приложения";

// ---- Commands still to be built --------------------------------------------------
// Each placeholder stands for the real command of the same name; replace it there.

int CommandNotAvailable() {
    ConsoleLine("command not available in this build");
    return 1;
}

int MakeDbConnect() { return CommandNotAvailable(); }
int ShowDbConnect() { return CommandNotAvailable(); }
int TestDb() { return CommandNotAvailable(); }

int InstallService(const std::string& /*name*/, const std::string& /*display*/, const std::string& /*account*/,
                   const std::string& /*password*/) {
    return CommandNotAvailable();
}

int UninstallService(const std::string& /*name*/) { return CommandNotAvailable(); }

// -1: not started by the service manager. Under systemd the service run is, for now,
// the console run itself.
int RunServiceDispatcher(const std::string& /*name*/) {
    if (std::getenv("NOTIFY_SOCKET") == nullptr) return -1;
    return RunConsole();
}
// -----------------------------------------------------------------------------------

// Released by the stop callback; the main thread waits on it until then.
class StopEvent {
public:
    void Set() {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            set_ = true;
        }
        changed_.notify_all();
    }
    void Wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return set_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool set_ = false;
};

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
    try {
        // First, while this is still the only thread.
        ConsoleStop consoleStop;

        ServiceSettings settings;
        DefaultSettings(settings);
        std::string message;
        if (!LoadSettings(settings, message)) {
            ConsoleLine("Не удалось прочитать настройки: " + message);
            return 2;
        }

        LogOpen(settings.logdir);
        LogInfo("Vardok запускается, порт " + std::to_string(settings.port) + ", база " + settings.dbhost + "/" +
                settings.dbname + ", соединений " + std::to_string(settings.pool));

        // Still to come here, in this order: open the connection pool (exit 3), install the
        // token and password settings, clean up stale idempotency keys, construct the API
        // server and register its Stop (a StopRegistration declared after the server), start
        // it (exit 4), print the listening line and log "готов принимать запросы". The
        // server's WaitForStop then replaces the event below.
        StopEvent stopped;
        {
            const StopRegistration registration(consoleStop, [&stopped] { stopped.Set(); });
            stopped.Wait();
        }

        // No signal is acted on past this point, and nothing logs behind LogClose's back.
        consoleStop.Close();
        // Still to come here: close the connection pool.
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
