#include "app/console_stop.h"

#include <windows.h>

#include <condition_variable>

#include "config/log.h"

namespace vardok {

namespace {

// The handler runs on a thread the system creates, possibly while the main thread is already
// past main: what it touches is never destroyed.
struct Shared {
    // Lets the handler reach the live ConsoleStop; Close waits for a handler call in progress
    // before the object goes.
    std::mutex registryMutex;
    ConsoleStop* active = nullptr;
    // Console runs whose ConsoleStop still exists: a close event waits for this to reach zero.
    // Apart from the registry, so that the waiting handler holds nothing Close needs.
    std::mutex runsMutex;
    std::condition_variable runEnded;
    int liveRuns = 0;
};

Shared& State() {
    static Shared* state = new Shared;
    return *state;
}

BOOL WINAPI ConsoleStopHandler(DWORD event) { return HandleConsoleControl(event) ? TRUE : FALSE; }

}  // namespace

bool HandleConsoleControl(unsigned long event, std::chrono::milliseconds endWait) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT: RequestConsoleStop(); return true;
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT: {
            // Windows ends the process as soon as this returns: the run finishes first, so that
            // the pool is closed and the log has its last line.
            RequestConsoleStop();
            auto& state = State();
            std::unique_lock<std::mutex> lock(state.runsMutex);
            state.runEnded.wait_for(lock, endWait, [&state] { return state.liveRuns == 0; });
            return true;
        }
        default: return false;
    }
}

ConsoleStop::ConsoleStop(std::string stopLine, StopSource source) : stopLine_(std::move(stopLine)), source_(source) {
    auto& state = State();
    {
        std::lock_guard<std::mutex> guard(state.registryMutex);
        state.active = this;
    }
    if (source_ != StopSource::Console) return;
    {
        std::lock_guard<std::mutex> guard(state.runsMutex);
        ++state.liveRuns;
    }
    // Once, and never taken off: removing it can wait on the lock the system holds around a
    // handler call, while a close event's handler waits for this very run to end.
    static std::once_flag registered;
    std::call_once(registered, [] { SetConsoleCtrlHandler(ConsoleStopHandler, TRUE); });
}

ConsoleStop::~ConsoleStop() {
    Close();
    if (source_ != StopSource::Console) return;
    auto& state = State();
    {
        std::lock_guard<std::mutex> guard(state.runsMutex);
        --state.liveRuns;
    }
    state.runEnded.notify_all();
}

void ConsoleStop::Close() {
    {
        std::lock_guard<std::mutex> guard(State().registryMutex);
        if (State().active != this) return;
        State().active = nullptr;
    }
    std::lock_guard<std::mutex> guard(mutex_);
    closing_ = true;
    stop_ = nullptr;
}

void ConsoleStop::Watch() {}

bool RequestConsoleStop() {
    auto& state = State();
    std::lock_guard<std::mutex> guard(state.registryMutex);
    if (!state.active) return false;
    state.active->RequestStop();
    return true;
}

}  // namespace vardok
