#pragma once
// What the service commands and the service host need from the operating system's service
// manager. The commands and the host (app/service.*) are written against this interface
// only; each platform implements it in a file of its own (service_platform_systemd.*,
// service_platform_windows.*).

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/settings.h"

namespace vardok {

/// Everything the manager needs to run the service.
struct ServiceRegistration {
    std::string name;
    std::string displayName;
    std::string description;             // the manager's description of the service (Windows)
    std::string executable;              // full path
    std::vector<std::string> arguments;  // after the executable
    std::string settingsFile;            // full path of the settings file the service reads
    std::string environmentFile;         // systemd: the unit's file of VARDOK_* variables; empty: /etc/default/<name>
    std::string account;                 // empty: the system account (Windows), an account of its own (systemd)
    std::string password;                // the account's, where the manager keeps one
};

enum class ServiceState { Stopped, StartPending, Running, StopPending };

/// What the caller will do with the manager: registering needs more rights than changing or
/// removing an existing service.
enum class ServiceManagerAccess { Register, Change };

class ServiceManager {
public:
    virtual ~ServiceManager() = default;

    /// Reaches the manager with the rights the access needs; false with the reason.
    virtual bool Open(ServiceManagerAccess access, std::string& error) = 0;
    virtual bool Exists(const std::string& name) = 0;
    /// Registers the service to start with the system.
    virtual bool Register(const ServiceRegistration& registration, std::string& error) = 0;
    /// False when the state cannot be read.
    virtual bool QueryState(const std::string& name, ServiceState& state) = 0;
    /// Asks the service to stop and returns at once.
    virtual void SendStop(const std::string& name) = 0;
    /// Unregisters a stopped service.
    virtual bool Remove(const std::string& name, std::string& error) = 0;

    /// The administrator's commands to start and stop the service, for the printed hints.
    virtual std::string StartCommand(const std::string& name) const = 0;
    virtual std::string StopCommand(const std::string& name) const = 0;
};

/// The manager of this platform, set up from the maintenance settings.
std::unique_ptr<ServiceManager> CreateServiceManager(const MaintenanceSettings& settings);

/// True when the process was started by the service manager as a service.
bool StartedByServiceManager();

/// Hands the process to the service manager, which runs serviceMain (its result is the
/// service's exit code: 0 stopped, 2 settings, 3 database, 4 port, 1 other failure).
/// Returns -1 when the process was not started by the service manager, 8 when connecting to
/// the manager failed, otherwise the process's exit code.
int DispatchService(const std::string& name, int (*serviceMain)());

/// Tells a supervising manager that the console run is ready / is stopping (systemd's
/// Type=notify); nothing where there is none.
void NotifyConsoleReady();
void NotifyConsoleStopping();

/// Tells the service manager the running service's state; text is the matching log text.
void ReportServiceStatus(ServiceState state, std::string_view text);

/// The log directory the service manager prepared for the service, or empty (the default
/// log directory beside the executable stays). Read once at the service's start.
std::string ServiceLogDirectory();

}  // namespace vardok
