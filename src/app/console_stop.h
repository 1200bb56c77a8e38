#pragma once
// Turns the console's stop events into a stop request of the console run. On Linux these are
// SIGINT and SIGTERM: they are blocked in the constructing thread, so every thread started
// later inherits the mask and only the watcher thread ever receives them. On Windows they are
// the console control events (Ctrl+C, Ctrl+Break, closing the window, log-off, shutdown),
// handled on the system's own thread, and the service control handler's stop.

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace vardok {

/// Who asks for the stop on Windows: the console (its control events) or the service control
/// manager alone. A service must not hear the console events: a log-off of any user reaches it.
enum class StopSource { Console, ServiceManager };

class ConsoleStop {
public:
    /// Blocks SIGINT and SIGTERM in the calling thread and starts the watcher (Linux), or
    /// registers the console control handler for a console run (Windows; it stays registered
    /// until the process ends). Construct it before any other thread of the program starts,
    /// and let it live until the run has written its last line: a console being closed waits
    /// for its end. stopLine is the INFO line written for each signal.
    explicit ConsoleStop(std::string stopLine = "остановка по сигналу консоли",
                         StopSource source = StopSource::Console);
    /// Close(); the signals stay blocked, so a late one is simply never acted on. On Windows
    /// this marks the end of the run for a close, log-off or shutdown event waiting on it.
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
    [[maybe_unused]] const StopSource source_;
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

/// The time a close, log-off or shutdown event gives the run to finish: Windows ends the
/// process when the handler returns, and on its own after about five seconds.
constexpr std::chrono::milliseconds kConsoleEndWait{4500};

/// What the console control handler does with one event (CTRL_C_EVENT...): true when the
/// event is a stop and was handled here, false when the next handler decides. For a close,
/// log-off or shutdown it returns only once the console run has ended (its ConsoleStop is
/// gone), or after endWait.
bool HandleConsoleControl(unsigned long event, std::chrono::milliseconds endWait = kConsoleEndWait);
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
