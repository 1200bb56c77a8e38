#pragma once
// The service platform on Windows: the service control manager (ADVAPI32) for registration,
// and its dispatcher, control handler and status reports for the running service.

#include <string>

#include "app/service_platform.h"

namespace vardok {

/// The system's message text for the calling thread's last error, without its trailing blanks,
/// control characters and full stops, followed by " (code)".
std::string LastErrorText();

/// The command line the manager starts: the executable in double quotes, then the arguments;
/// an argument that is not a switch is quoted too.
std::string ServiceCommandLine(const ServiceRegistration& registration);

/// Maps the service's exit code (0, 2 settings, 3 database, 4 port, 1 other) to the Win32 exit
/// code and the service-specific exit code of its final SERVICE_STOPPED report.
void ServiceStopCodes(int serviceExitCode, unsigned long& win32ExitCode, unsigned long& serviceSpecificExitCode);

class WindowsServiceManager : public ServiceManager {
public:
    WindowsServiceManager() = default;
    ~WindowsServiceManager() override;

    bool Open(ServiceManagerAccess access, std::string& error) override;
    bool Exists(const std::string& name) override;
    bool Register(const ServiceRegistration& registration, std::string& error) override;
    bool QueryState(const std::string& name, ServiceState& state) override;
    void SendStop(const std::string& name) override;
    bool Remove(const std::string& name, std::string& error) override;
    std::string StartCommand(const std::string& name) const override;
    std::string StopCommand(const std::string& name) const override;

private:
    void* manager_ = nullptr;  // SC_HANDLE
};

}  // namespace vardok
