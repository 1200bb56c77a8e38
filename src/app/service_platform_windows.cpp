/*
 * Registers, queries, stops and removes a Windows service through the service control manager, and
 * runs the current process as one. The manager class works on the handle that Open stores, so Open
 * must succeed before its other calls that reach the manager. On the running side, DispatchService
 * puts the name and the main function into one shared record and blocks in the dispatcher, which
 * calls ServiceMainEntry on a thread of its own. Status reports from that thread, the control
 * handler and ReportServiceStatus all go through ReportStatus. A stop control only requests the
 * stop; SERVICE_STOPPED is reported when the main function has returned.
 */
#include "app/service_platform_windows.h"

#include <windows.h>

#include <mutex>

#include "app/console_stop.h"
#include "config/log.h"
#include "support/text.h"
#include "support/wide_text.h"

namespace vardok {

namespace {

// Wait hints tell the manager how long, in milliseconds, it may have to wait for the next report
// before it can take a pending start or stop as hung.
constexpr DWORD kStartWaitHintMs = 30000;
constexpr DWORD kStopWaitHintMs = 15000;

// One scoped owner per manager or service handle.
class ScHandle {
public:
    // Takes ownership of the handle. A null one from a failed open is accepted: it tests as false
    // and is not closed.
    explicit ScHandle(SC_HANDLE handle) : handle_(handle) {}
    ~ScHandle() {
        if (handle_) CloseServiceHandle(handle_);
    }
    ScHandle(const ScHandle&) = delete;
    ScHandle& operator=(const ScHandle&) = delete;
    SC_HANDLE get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }

private:
    SC_HANDLE handle_;
};

// The running service's state, written by the service thread and the control handler (which
// runs on the dispatcher's thread): the mutex keeps the record and the counter consistent.
struct ServiceStatusState {
    std::mutex mutex;
    std::wstring name;
    SERVICE_STATUS status{};
    SERVICE_STATUS_HANDLE handle = nullptr;
    // Grows by one with each pending report (1, 2, 3, ...), which the manager reads as progress.
    DWORD checkPoint = 1;
    // Set by DispatchService before the dispatcher starts, so ServiceMainEntry finds it filled.
    int (*serviceMain)() = nullptr;
};

ServiceStatusState& Status() {
    static ServiceStatusState state;
    return state;
}

// The one place that fills the status record and hands it to the manager.
void ReportStatus(DWORD state, DWORD win32ExitCode, DWORD waitHint) {
    auto& s = Status();
    // Held until SetServiceStatus has returned, so reports from two threads reach the manager
    // whole and with their checkpoints in order.
    std::lock_guard<std::mutex> guard(s.mutex);
    s.status.dwCurrentState = state;
    s.status.dwWin32ExitCode = win32ExitCode;
    s.status.dwWaitHint = waitHint;
    // Stop and shutdown are accepted only while running; in the pending states the manager does
    // not deliver them to the handler.
    s.status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
    // A checkpoint has a meaning only while an operation is pending, so the two settled states
    // report 0 and leave the counter alone.
    if (state == SERVICE_RUNNING || state == SERVICE_STOPPED)
        s.status.dwCheckPoint = 0;
    else
        s.status.dwCheckPoint = s.checkPoint++;
    // Without a registered handler, as in a console run, the record is filled but nothing is sent.
    if (s.handle) SetServiceStatus(s.handle, &s.status);
}

DWORD WINAPI ServiceControlHandler(DWORD control, DWORD, LPVOID, LPVOID) {
    switch (control) {
        case SERVICE_CONTROL_STOP:
        case SERVICE_CONTROL_SHUTDOWN:
            // The service's stop registration writes the log line, reports the stop as pending
            // and stops the server.
            RequestConsoleStop();
            return NO_ERROR;
        case SERVICE_CONTROL_INTERROGATE: {
            DWORD state = 0;
            {
                // The lock ends with this block: ReportStatus takes the same mutex, which is not
                // recursive, and would deadlock if it were still held.
                std::lock_guard<std::mutex> guard(Status().mutex);
                state = Status().status.dwCurrentState;
            }
            ReportStatus(state, NO_ERROR, 0);
            return NO_ERROR;
        }
        default: return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

void WINAPI ServiceMainEntry(DWORD, LPWSTR*) {
    auto& s = Status();
    {
        // ReportStatus does not touch these two fields, so they are set before the first report.
        // The handle is stored under the same lock, so a control that arrives early waits until it
        // is there.
        std::lock_guard<std::mutex> guard(s.mutex);
        s.status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
        s.status.dwServiceSpecificExitCode = 0;
        s.handle = RegisterServiceCtrlHandlerExW(s.name.c_str(), ServiceControlHandler, nullptr);
        // Without a handle no status can be reported, so the service's main function is not
        // started.
        if (!s.handle) return;
    }
    ReportStatus(SERVICE_START_PENDING, NO_ERROR, kStartWaitHintMs);
    // Runs the whole service and returns only when it has ended.
    const int code = s.serviceMain();
    DWORD win32 = 0;
    DWORD specific = 0;
    {
        unsigned long w = 0, sp = 0;
        ServiceStopCodes(code, w, sp);
        win32 = w;
        specific = sp;
    }
    {
        // ReportStatus takes no service-specific code, so it has to be in the record before the
        // final report. An exit code of 3 is sent as ERROR_SERVICE_SPECIFIC_ERROR with 3 beside
        // it.
        std::lock_guard<std::mutex> guard(s.mutex);
        s.status.dwServiceSpecificExitCode = specific;
    }
    // The final report comes last: the manager may end the process right after it.
    ReportStatus(SERVICE_STOPPED, win32, 0);
}

ServiceState FromWin32(DWORD state) {
    switch (state) {
        case SERVICE_STOPPED: return ServiceState::Stopped;
        case SERVICE_START_PENDING: return ServiceState::StartPending;
        case SERVICE_STOP_PENDING: return ServiceState::StopPending;
        // The paused and continuing states also count as running.
        default: return ServiceState::Running;
    }
}

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

}  // namespace

std::string LastErrorText() {
    // Read first, because a later system call may overwrite it. For the same reason callers must
    // come here straight after the call that failed.
    const DWORD code = GetLastError();
    return SystemErrorText(code) + " (" + std::to_string(code) + ")";
}

std::string ServiceCommandLine(const ServiceRegistration& registration) {
    std::string line = Quoted(registration.executable);
    // Only an argument that begins with "--" stays bare: --config and C:\my files\a.ini become
    // --config "C:\my files\a.ini".
    for (const auto& argument : registration.arguments)
        line += " " + (argument.rfind("--", 0) == 0 ? argument : Quoted(argument));
    return line;
}

void ServiceStopCodes(int serviceExitCode, unsigned long& win32ExitCode, unsigned long& serviceSpecificExitCode) {
    serviceSpecificExitCode = 0;
    switch (serviceExitCode) {
        case 0: win32ExitCode = NO_ERROR; break;
        case 2: win32ExitCode = ERROR_INVALID_PARAMETER; break;
        default:
            // Windows reads the service-specific code only together with this error, so the other
            // cases leave it at 0.
            win32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
            serviceSpecificExitCode = static_cast<unsigned long>(serviceExitCode);
            break;
    }
}

WindowsServiceManager::~WindowsServiceManager() {
    if (manager_) CloseServiceHandle(static_cast<SC_HANDLE>(manager_));
}

bool WindowsServiceManager::Open(ServiceManagerAccess access, std::string& error) {
    // The first successful call fixes the rights; a later one keeps that handle whatever access it
    // asks for. After a failure manager_ is still null, so Open can be tried again.
    if (manager_) return true;
    // Removing needs only the service's own DELETE right: a user without it then fails at
    // removing the service (7), not already at reaching the manager (5).
    const DWORD rights =
        access == ServiceManagerAccess::Register ? SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE : SC_MANAGER_CONNECT;
    manager_ = OpenSCManagerW(nullptr, nullptr, rights);
    if (!manager_) {
        error = LastErrorText();
        return false;
    }
    return true;
}

bool WindowsServiceManager::Exists(const std::string& name) {
    const ScHandle service(
        OpenServiceW(static_cast<SC_HANDLE>(manager_), Utf8ToWide(name).c_str(), SERVICE_QUERY_STATUS));
    return static_cast<bool>(service);
}

bool WindowsServiceManager::Register(const ServiceRegistration& r, std::string& error) {
    const std::wstring account = Utf8ToWide(r.account);
    const std::wstring password = Utf8ToWide(r.password);
    // A null account makes the service run as LocalSystem, so an empty account must be passed as
    // null and not as an empty string.
    const ScHandle service(
        CreateServiceW(static_cast<SC_HANDLE>(manager_), Utf8ToWide(r.name).c_str(), Utf8ToWide(r.displayName).c_str(),
                       SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                       Utf8ToWide(ServiceCommandLine(r)).c_str(), nullptr, nullptr, nullptr,
                       account.empty() ? nullptr : account.c_str(), password.empty() ? nullptr : password.c_str()));
    if (!service) {
        error = LastErrorText();
        return false;
    }
    // The structure wants a writable pointer, so the text is a non-const string that lives until
    // the call is done.
    std::wstring description = Utf8ToWide(r.description);
    SERVICE_DESCRIPTIONW descriptionInfo{description.data()};
    // The service already exists here, so a failure to set its description or restart actions does
    // not fail the registration.
    ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, &descriptionInfo);
    // Restart after 10, 30 and 60 seconds; the count starts afresh after a day without failure.
    SC_ACTION actions[3] = {{SC_ACTION_RESTART, 10000}, {SC_ACTION_RESTART, 30000}, {SC_ACTION_RESTART, 60000}};
    SERVICE_FAILURE_ACTIONSW failure{};
    // In seconds, unlike the delays above, which are in milliseconds.
    failure.dwResetPeriod = 86400;
    failure.cActions = 3;
    failure.lpsaActions = actions;
    ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS, &failure);
    return true;
}

bool WindowsServiceManager::QueryState(const std::string& name, ServiceState& state) {
    const ScHandle service(
        OpenServiceW(static_cast<SC_HANDLE>(manager_), Utf8ToWide(name).c_str(), SERVICE_QUERY_STATUS));
    SERVICE_STATUS status{};
    // On failure state keeps the caller's value, so it may be read only after a true result.
    if (!service || !QueryServiceStatus(service.get(), &status)) return false;
    state = FromWin32(status.dwCurrentState);
    return true;
}

// Only asks for the stop and does not wait for it; QueryState shows how far it has come.
void WindowsServiceManager::SendStop(const std::string& name) {
    const ScHandle service(OpenServiceW(static_cast<SC_HANDLE>(manager_), Utf8ToWide(name).c_str(), SERVICE_STOP));
    SERVICE_STATUS status{};
    if (service) ControlService(service.get(), SERVICE_CONTROL_STOP, &status);
}

bool WindowsServiceManager::Remove(const std::string& name, std::string& error) {
    const ScHandle service(OpenServiceW(static_cast<SC_HANDLE>(manager_), Utf8ToWide(name).c_str(), DELETE));
    // DeleteService only marks the service: it disappears once it has stopped and the last open
    // handle to it is closed. The error text is taken before the ScHandle closes, so it belongs to
    // the call that failed.
    if (!service || !DeleteService(service.get())) {
        error = LastErrorText();
        return false;
    }
    return true;
}

std::string WindowsServiceManager::StartCommand(const std::string& name) const { return "sc start " + CmdWord(name); }

std::string WindowsServiceManager::StopCommand(const std::string& name) const { return "sc stop " + CmdWord(name); }

std::unique_ptr<ServiceManager> CreateServiceManager(const MaintenanceSettings&) {
    return std::make_unique<WindowsServiceManager>();
}

// Windows tells only by failing to connect the dispatcher (see DispatchService).
bool StartedByServiceManager() { return true; }

int DispatchService(const std::string& name, int (*serviceMain)()) {
    auto& s = Status();
    // Written without the lock because the service thread does not exist yet. The name stays in
    // the shared record since the table points into it while the dispatcher runs.
    s.name = Utf8ToWide(name);
    s.serviceMain = serviceMain;
    SERVICE_TABLE_ENTRYW table[] = {{s.name.data(), ServiceMainEntry}, {nullptr, nullptr}};
    // Blocks until the service has stopped.
    if (StartServiceCtrlDispatcherW(table)) return 0;
    // The process was not started by the manager; -1 lets the caller tell this from a real
    // failure, which returns 8.
    if (GetLastError() == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) return -1;
    ConsoleLine("Не удалось подключиться к диспетчеру служб: " + LastErrorText());
    return 8;
}

void NotifyConsoleReady() {}

void NotifyConsoleStopping() {}

// Passes the server's progress on to the manager; the text is not used here.
void ReportServiceStatus(ServiceState state, std::string_view) {
    switch (state) {
        case ServiceState::StartPending: ReportStatus(SERVICE_START_PENDING, NO_ERROR, kStartWaitHintMs); break;
        case ServiceState::StopPending: ReportStatus(SERVICE_STOP_PENDING, NO_ERROR, kStopWaitHintMs); break;
        case ServiceState::Running: ReportStatus(SERVICE_RUNNING, NO_ERROR, 0); break;
        // The stopped report carries the exit codes: it follows once the service's run has returned.
        case ServiceState::Stopped: break;
    }
}

std::string ServiceLogDirectory() { return {}; }

}  // namespace vardok
