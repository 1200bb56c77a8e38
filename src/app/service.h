#pragma once
// The service commands (install, uninstall) and the service host, written against the
// platform's ServiceManager (app/service_platform.h). Each returns the process exit code.

#include <chrono>
#include <string>

#include "app/service_platform.h"

namespace vardok {

inline constexpr const char* kDefaultServiceName = "Vardok";
inline constexpr const char* kDefaultServiceDisplayName = "Vardok для мобильного приложения";

/// What --install-service registers: the running executable with --service --name <name>, and
/// --config <file> when the settings file was named (--config, VARDOK_CONFIG), so the service
/// reads the file the command read.
ServiceRegistration ServiceRegistrationFor(const std::string& name, const std::string& display,
                                           const std::string& account, const std::string& password);

/// Registers the service to start with the system: 0 (also when already registered),
/// 5 the manager cannot be reached or changed, 6 registration failed.
int InstallService(const std::string& name, const std::string& display, const std::string& account,
                   const std::string& password);
int InstallService(const std::string& name, const std::string& display, const std::string& account,
                   const std::string& password, ServiceManager& manager);

/// Stops the service (waiting at most 30 polls) and unregisters it: 0 (also when not found),
/// 5 the manager cannot be reached or changed, 7 removal failed.
int UninstallService(const std::string& name);
int UninstallService(const std::string& name, ServiceManager& manager,
                     std::chrono::milliseconds pollInterval = std::chrono::milliseconds(500));

/// -1 when the process was not started by the service manager; otherwise runs the service
/// to its end and returns its exit code: 0 stopped, 2 settings, 3 database, 4 port, 1 other failure.
int RunServiceDispatcher(const std::string& name);

}  // namespace vardok
