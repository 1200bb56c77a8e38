#pragma once
// Turns the console's stop events into a stop request of the console run. On Linux these are
// SIGINT and SIGTERM: they are blocked in the constructing thread, so every thread started
// later inherits the mask and only the watcher thread ever receives them. On Windows they are
// the console control events (Ctrl+C, Ctrl+Break, closing the window, shutdown), handled on
// the system's own thread, and the service control handler's stop.

#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace vardok {

class ConsoleStop {
public:
    /// Blocks SIGINT and SIGTERM in the calling thread and starts the watcher (Linux), or
    /// registers the console control handler (Windows).
    /// Construct it before any other thread of the program starts. stopLine is the INFO line
    /// written for each signal.
    explicit ConsoleStop(std::string stopLine = "остановка по сигналу консоли");
    /// Close(); the signals stay blocked, so a late one is simply never acted on.
    ~ConsoleStop();
    ConsoleStop(const ConsoleStop&) = delete;
    ConsoleStop& operator=(const ConsoleStop&) = delete;

    /// From now on each SIGINT or SIGTERM writes the INFO stop line and calls stop
    /// on the watcher thread; stop must not throw. A signal that came before the first callback
    /// is delivered here, at once.
    void SetStopCallback(std::function<void()> stop);
    /// Forgets the callback; when it returns, no call of the old one is running or will start.
    void ClearStopCallback();
    /// Ends the watcher thread; nothing is logged or called afterwards.
    void Close();

    /// What a stop event does: writes the stop line and calls the callback, or keeps the stop
    /// until a callback is set. Nothing after Close.
    void RequestStop();

private:
    void Watch();
    void Deliver();  // with mutex_ held

    const std::string stopLine_;
    std::mutex mutex_;
    std::function<void()> stop_;
    bool pending_ = false;
    bool closing_ = false;
    std::thread watcher_;
};

#ifdef _WIN32
/// Delivers a stop to the process's live ConsoleStop (the service control handler's way in);
/// false when there is none.
bool RequestConsoleStop();
/// What the console control handler does with one event (CTRL_C_EVENT...): true when the
/// event is a stop and was handled here, false when the next handler decides.
bool HandleConsoleControl(unsigned long event);
#endif

/// Holds a stop callback for its own lifetime. Declared after the object the callback
/// uses, it lets go of the callback before that object is destroyed, on every path.
class StopRegistration {
public:
    StopRegistration(ConsoleStop& consoleStop, std::function<void()> stop) : consoleStop_(consoleStop) {
        consoleStop_.SetStopCallback(std::move(stop));
    }
    ~StopRegistration() { consoleStop_.ClearStopCallback(); }
    StopRegistration(const StopRegistration&) = delete;
    StopRegistration& operator=(const StopRegistration&) = delete;

private:
    ConsoleStop& consoleStop_;
};

}  // namespace vardok
