/*
 * Registers and removes the service through the ServiceManager interface and runs the server as a
 * service, reporting its progress to the manager. RunServiceDispatcher stores the service name and
 * hands ServiceMain to DispatchService; ServiceMain loads the settings and calls RunServer, which
 * calls back into ServiceReporter as the run proceeds. Installing and uninstalling come in pairs:
 * the short overload loads the maintenance settings and creates the platform's manager, the long
 * one does the work on the manager it is given. The functions return process exit codes, and
 * ServiceMain reports a failure as Stopped before its code is returned.
 */
#include "app/service.h"

#include <exception>
#include <thread>

#include "app/console_stop.h"
#include "app/maintenance.h"
#include "app/run_server.h"
#include "app/version.h"
#include "config/command_line.h"
#include "config/log.h"
#include "config/settings.h"
#include "http/trusted_proxies.h"

namespace vardok {

namespace {

constexpr const char* kDescription =
    "HTTP access to the CRM database for the warehouse mobile application. "
    "Настройки — Vardok.ini рядом с программой, журнал — в подкаталоге log.";

void ManagerUnreachable(const std::string& error) {
    ConsoleLine("Не удалось открыть диспетчер служб: " + error);
    ConsoleLine("Запустите команду от имени администратора.");
}

// One string with static storage, handed out by reference so that RunServiceDispatcher can
// overwrite it; the name stays valid for as long as the dispatcher runs.
std::string& ServiceName() {
    static std::string name = kDefaultServiceName;
    return name;
}

// The service host reports each step to the service manager.
class ServiceReporter : public RunReporter {
public:
    void Starting(const ServiceSettings& s) override {
        // RunServer opens the log before it calls this, so the same text can go to the log and to
        // the manager.
        const std::string starting = "служба запускается, версия " + VersionLabel() + ", порт " +
                                     std::to_string(s.port) + ", база " + s.dbhost + "/" + s.dbname;
        LogInfo(starting);
        ReportServiceStatus(ServiceState::StartPending, starting);
    }
    void DatabaseUnavailable(const std::string& error) override {
        // Only the status goes out here: RunServer has already logged this error, and a LogError
        // would double the line. PortTaken works the same way.
        ReportServiceStatus(ServiceState::Stopped, "база недоступна: " + error);
    }
    void PortTaken(const std::string& error) override {
        ReportServiceStatus(ServiceState::Stopped, "порт занять не удалось: " + error);
    }
    void Ready(const ServiceSettings&) override {
        LogInfo("служба готова принимать запросы");
        ReportServiceStatus(ServiceState::Running, "служба готова принимать запросы");
    }
    void StopRequested() override {
        // RunServer's stop callback calls this before server.Stop(), so the manager hears
        // StopPending before the server begins to stop.
        ReportServiceStatus(ServiceState::StopPending, "получена команда остановки от диспетчера служб");
    }
    void Stopping() override {}
    void Stopped() override {
        LogInfo("служба остановлена");
        ReportServiceStatus(ServiceState::Stopped, "служба остановлена");
    }
};

// The service's life under the manager; the same start-up as the console run, with the
// state reported to the manager and the failures as exit codes.
int ServiceMain() {
    // Tells the catch block where its text can go: the console while false, the log once true.
    bool logOpen = false;
    try {
        // First, while this is still the only thread.
        ConsoleStop managerStop("получена команда остановки от диспетчера служб", StopSource::ServiceManager);
        ReportServiceStatus(ServiceState::StartPending, "служба запускается");

        ServiceSettings settings;
        DefaultSettings(settings);
        // Under systemd the folder beside the executable is read-only: the unit's own log
        // directory is the default there.
        const std::string managerLogDir = ServiceLogDirectory();
        // Placed between the defaults and the load, so it replaces the default directory before
        // the settings sources are read.
        if (!managerLogDir.empty()) settings.logdir = managerLogDir;
        std::string message;
        TrustedProxies proxies;
        if (!LoadServiceSettings(settings, proxies, message)) {
            // The settings' own log directory is unknown: the default one.
            LogOpen(managerLogDir.empty() ? ExecutableDir() + "log" : managerLogDir);
            logOpen = true;
            LogError("настройки не прочитаны: " + message);
            ReportServiceStatus(ServiceState::Stopped, "настройки не прочитаны: " + message);
            LogClose();
            // The systemd unit excludes exit code 2 from its restarts, so a service with
            // unreadable settings stays down.
            return 2;
        }

        logOpen = true;  // the run opens it first
        ServiceReporter reporter;
        return RunServer(settings, proxies, managerStop, reporter);
    } catch (const std::exception& e) {
        // Whatever broke, the manager hears of it and the exit code asks for a restart.
        const std::string text = std::string("необработанное исключение: ") + e.what();
        if (logOpen)
            LogError(text);
        else
            ConsoleLine(text);
        ReportServiceStatus(ServiceState::Stopped, text);
        return 1;
    }
}

}  // namespace

ServiceRegistration ServiceRegistrationFor(const std::string& name, const std::string& display,
                                           const std::string& account, const std::string& password) {
    // environmentFile is left empty here, which makes the systemd unit fall back to
    // /etc/default/<name>.
    ServiceRegistration registration;
    registration.name = name;
    registration.displayName = display;
    registration.description = kDescription;
    registration.executable = ExecutablePath();
    registration.arguments = {"--service", "--name", name};
    // With the name Vardok and a named file /etc/v.ini the arguments become --service --name
    // Vardok --config /etc/v.ini; without a named file they end after the name.
    if (const std::string named = NamedSettingsFile(); !named.empty())
        registration.arguments.insert(registration.arguments.end(), {"--config", named});
    registration.settingsFile = SettingsFilePath();
    registration.account = account;
    registration.password = password;
    return registration;
}

int InstallService(const std::string& name, const std::string& display, const std::string& account,
                   const std::string& password) {
    MaintenanceSettings settings;
    if (std::string message; !LoadMaintenanceSettings(settings, message)) return SettingsUnreadable(message);
    // The temporary manager lives until the full expression ends, so the reference stays valid for
    // the whole call.
    return InstallService(name, display, account, password, *CreateServiceManager(settings));
}

int InstallService(const std::string& name, const std::string& display, const std::string& account,
                   const std::string& password, ServiceManager& manager) {
    std::string error;
    if (!manager.Open(ServiceManagerAccess::Register, error)) {
        ManagerUnreachable(error);
        return 5;
    }
    // An existing registration is left as it is: repeating the command with another account or
    // display name changes nothing and still returns 0.
    if (manager.Exists(name)) {
        ConsoleLine("Служба «" + name + "» уже зарегистрирована.");
        return 0;
    }
    const ServiceRegistration registration = ServiceRegistrationFor(name, display, account, password);
    if (!manager.Register(registration, error)) {
        ConsoleLine("Не удалось зарегистрировать службу: " + error);
        return 6;
    }
    ConsoleLine("Служба «" + name + "» зарегистрирована.");
    ConsoleLine("  запуск:     " + manager.StartCommand(name));
    ConsoleLine("  остановка:  " + manager.StopCommand(name));
    ConsoleLine("  настройки:  " + SettingsFilePath());
#ifndef _WIN32
    // SystemdUnitText does not use the password, so a caller who gave one is told so.
    if (!password.empty()) ConsoleLine("  пароль:     systemd не нужен и нигде не сохранён");
#endif
    return 0;
}

int UninstallService(const std::string& name) {
    MaintenanceSettings settings;
    if (std::string message; !LoadMaintenanceSettings(settings, message)) return SettingsUnreadable(message);
    return UninstallService(name, *CreateServiceManager(settings));
}

int UninstallService(const std::string& name, ServiceManager& manager, std::chrono::milliseconds pollInterval) {
    std::string error;
    if (!manager.Open(ServiceManagerAccess::Change, error)) {
        ManagerUnreachable(error);
        return 5;
    }
    if (!manager.Exists(name)) {
        ConsoleLine("Служба «" + name + "» не найдена.");
        return 0;
    }
    // Starts as Stopped and is replaced by the query; if the state cannot be read, the stop and
    // the wait are skipped and removal is tried directly.
    ServiceState state = ServiceState::Stopped;
    if (manager.QueryState(name, state) && state != ServiceState::Stopped) {
        ConsoleLine("Останавливаю службу...");
        manager.SendStop(name);
        // SendStop does not wait, so the state is polled: 30 rounds of the default 500 ms are
        // about 15 seconds at most. A failed query ends the wait early. Remove is called
        // afterwards in either case, even if the service has not reported Stopped.
        for (int round = 0; round < 30 && state != ServiceState::Stopped; ++round) {
            std::this_thread::sleep_for(pollInterval);
            if (!manager.QueryState(name, state)) break;
        }
    }
    if (!manager.Remove(name, error)) {
        ConsoleLine("Не удалось удалить службу: " + error);
        return 7;
    }
    ConsoleLine("Служба «" + name + "» удалена.");
    return 0;
}

int RunServiceDispatcher(const std::string& name) {
    // Must come before the dispatch, which reads the stored name. An empty name selects the
    // default.
    ServiceName() = name.empty() ? kDefaultServiceName : name;
    return DispatchService(ServiceName(), ServiceMain);
}

}  // namespace vardok
