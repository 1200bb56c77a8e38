#include "app/console_stop.h"

#include "config/log.h"

namespace vardok {

void ConsoleStop::SetStopCallback(std::function<void()> stop) {
    std::lock_guard<std::mutex> guard(mutex_);
    stop_ = std::move(stop);
    if (pending_ && stop_) {
        pending_ = false;
        Deliver();
    }
}

void ConsoleStop::ClearStopCallback() {
    std::lock_guard<std::mutex> guard(mutex_);
    stop_ = nullptr;
}

void ConsoleStop::RequestStop() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (closing_) return;
    // Until someone can act on it, the stop is kept rather than lost.
    if (stop_)
        Deliver();
    else
        pending_ = true;
}

void ConsoleStop::Deliver() {
    LogInfo(stopLine_);
    // Called under the mutex so that ClearStopCallback waits for a stop in progress,
    // and the object behind the callback outlives the call.
    stop_();
}

}  // namespace vardok
