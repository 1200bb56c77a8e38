// Serves the API for the HTTP load benchmark: the start-up of the console run
// (settings from VARDOK_* and the command line, log, pool, server), then serves for
// --seconds (default 60) or until SIGINT/SIGTERM, whichever comes first.

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "auth/sessions.h"
#include "config/command_line.h"
#include "config/log.h"
#include "config/settings.h"
#include "db/connection_pool.h"
#include "http/api_server.h"
#include "http/idempotency.h"

int main(int argc, char** argv) {
    using namespace vardok;
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);  // inherited by every thread started below

    SetCommandLine(std::vector<std::string>(argv, argv + argc));
    ServiceSettings settings;
    DefaultSettings(settings);
    std::string error;
    if (!LoadSettings(settings, error)) {
        std::fprintf(stderr, "settings: %s\n", error.c_str());
        return 2;
    }
    const int seconds = std::max(1, std::atoi(OptionValue("seconds", "60").c_str()));
    LogOpen(settings.logdir);
    if (!ConnectionPool::Instance().Open(settings, error)) {
        std::fprintf(stderr, "database: %s\n", error.c_str());
        return 3;
    }
    SetTokenHours(settings.tokenhours);
    SetMinPasswordLength(settings.minpassword);
    CleanupStaleIdempotencyKeys();
    {
        ApiServer server(settings);
        if (!server.Start(error)) {
            std::fprintf(stderr, "port: %s\n", error.c_str());
            ConnectionPool::Instance().Close();
            return 4;
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (true) {  // a debugger or tracer attaching interrupts the wait: go on waiting
            const auto left = until - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero()) break;
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            timespec wait{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
            if (sigtimedwait(&stopSignals, nullptr, &wait) > 0) break;
        }
        server.Stop();
    }
    ConnectionPool::Instance().Close();
    LogClose();
    return 0;
}
