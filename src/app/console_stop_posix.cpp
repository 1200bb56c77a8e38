#include "app/console_stop.h"

#include <pthread.h>
#include <signal.h>

#include <system_error>

#include "config/log.h"

namespace vardok {

namespace {
sigset_t StopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}
}  // namespace

// systemd stops the service with SIGTERM as well: the source makes no difference here.
ConsoleStop::ConsoleStop(std::string stopLine, StopSource source) : stopLine_(std::move(stopLine)), source_(source) {
    const sigset_t set = StopSignals();
    if (const int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0)
        throw std::system_error(rc, std::generic_category(), "pthread_sigmask");
    watcher_ = std::thread([this] { Watch(); });
}

ConsoleStop::~ConsoleStop() { Close(); }

void ConsoleStop::Close() {
    if (!watcher_.joinable()) return;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        closing_ = true;
        stop_ = nullptr;
    }
    // A signal aimed at the watcher itself wakes its sigwait.
    pthread_kill(watcher_.native_handle(), SIGTERM);
    watcher_.join();
}

void ConsoleStop::Watch() {
    const sigset_t set = StopSignals();
    for (;;) {
        int signal = 0;
        if (sigwait(&set, &signal) != 0) continue;
        std::lock_guard<std::mutex> guard(mutex_);
        if (closing_) return;
        // Until someone can act on it, the stop is kept rather than lost.
        if (stop_)
            Deliver();
        else
            pending_ = true;
    }
}

}  // namespace vardok
