#pragma once
// The service platform on Linux: a systemd unit file in the unit directory, and systemd's
// manager reached over D-Bus (sd-bus) for reload, enable, stop and state.

#include <memory>
#include <string>

#include "app/service_platform.h"

namespace vardok {

/// The few calls of systemd's manager that the service commands make. Each returns false with
/// the reason in error.
class SystemdBus {
public:
    virtual ~SystemdBus() = default;
    virtual bool Connect(std::string& error) = 0;
    virtual bool Reload(std::string& error) = 0;
    /// unitFile: the full path of the unit file.
    virtual bool Enable(const std::string& unitFile, std::string& error) = 0;
    virtual bool Disable(const std::string& unit, std::string& error) = 0;
    virtual bool Stop(const std::string& unit, std::string& error) = 0;
    /// systemd's ActiveState ("active", "inactive", ...); "inactive" for a unit it has not loaded.
    virtual bool ActiveState(const std::string& unit, std::string& state, std::string& error) = 0;
};

/// systemd's manager on the system bus.
std::unique_ptr<SystemdBus> CreateSdBus();

/// The unit file's text: a sandboxed service under its own account (DynamicUser= when none
/// is given), logging to /var/log/<name>, restarted unless its settings are bad. Throws
/// std::invalid_argument for a text that cannot stand in a unit file (a control character in
/// the display name, the account, the program's path or an argument; a blank in the account).
std::string SystemdUnitText(const ServiceRegistration& registration);

/// True for a name that can be a unit's name: letters, digits and ":-_.\", at most 240 bytes,
/// not starting with '.'.
bool IsValidServiceName(const std::string& name);

class SystemdServiceManager : public ServiceManager {
public:
    SystemdServiceManager(std::string unitDir, std::unique_ptr<SystemdBus> bus);

    bool Open(ServiceManagerAccess access, std::string& error) override;
    bool Exists(const std::string& name) override;
    bool Register(const ServiceRegistration& registration, std::string& error) override;
    bool QueryState(const std::string& name, ServiceState& state) override;
    void SendStop(const std::string& name) override;
    bool Remove(const std::string& name, std::string& error) override;
    std::string StartCommand(const std::string& name) const override;
    std::string StopCommand(const std::string& name) const override;

private:
    std::string UnitPath(const std::string& name) const;

    std::string unitDir_;
    std::unique_ptr<SystemdBus> bus_;
};

}  // namespace vardok
