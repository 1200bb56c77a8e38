#include "app/console_stop.h"

#include <windows.h>

#include "config/log.h"

namespace vardok {

namespace {

// The handler runs on a thread the system creates; the registry lets it reach the live
// ConsoleStop, and Close waits for a handler call in progress before the object goes.
std::mutex& RegistryMutex() {
    static std::mutex mutex;
    return mutex;
}
ConsoleStop* activeStop = nullptr;

BOOL WINAPI ConsoleStopHandler(DWORD event) { return HandleConsoleControl(event) ? TRUE : FALSE; }

}  // namespace

bool HandleConsoleControl(unsigned long event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            RequestConsoleStop();
            return true;
        default:
            return false;  // log-off: the next handler decides
    }
}

ConsoleStop::ConsoleStop(std::string stopLine) : stopLine_(std::move(stopLine)) {
    {
        std::lock_guard<std::mutex> guard(RegistryMutex());
        activeStop = this;
    }
    SetConsoleCtrlHandler(ConsoleStopHandler, TRUE);
}

ConsoleStop::~ConsoleStop() { Close(); }

void ConsoleStop::Close() {
    {
        std::lock_guard<std::mutex> guard(RegistryMutex());
        if (activeStop != this) return;
        activeStop = nullptr;
    }
    SetConsoleCtrlHandler(ConsoleStopHandler, FALSE);
    std::lock_guard<std::mutex> guard(mutex_);
    closing_ = true;
    stop_ = nullptr;
}

void ConsoleStop::Watch() {}

bool RequestConsoleStop() {
    std::lock_guard<std::mutex> guard(RegistryMutex());
    if (!activeStop) return false;
    activeStop->RequestStop();
    return true;
}

}  // namespace vardok
