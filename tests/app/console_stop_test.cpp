#include "app/console_stop.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "config/log.h"

namespace vardok {
namespace {

// On Linux the signals go to this whole test process; ConsoleStop blocks them in the only
// thread there is, so only its watcher takes them. On Windows the stops arrive as console
// control events on a thread of the system's, through the handler ConsoleStop registered.
enum class Stop { Terminate, Interrupt };

void Send(Stop stop) {
#ifdef _WIN32
    // No run here ends by itself, so a close does not wait for one.
    ASSERT_TRUE(
        HandleConsoleControl(stop == Stop::Terminate ? CTRL_CLOSE_EVENT : CTRL_C_EVENT, std::chrono::milliseconds(0)));
#else
    ASSERT_EQ(::kill(::getpid(), stop == Stop::Terminate ? SIGTERM : SIGINT), 0);
#endif
}

class ConsoleStopTest : public ::testing::Test {
protected:
    void SetUp() override { SetConsoleLogging(false); }
    void TearDown() override {
#ifndef _WIN32
        // Drop what is still pending and give the process its signals back.
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        const timespec zero{};
        while (sigtimedwait(&set, nullptr, &zero) > 0) {}
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
#endif
        SetConsoleLogging(true);
    }

    static bool WaitFor(const std::atomic<int>& calls, int expected) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (calls.load() < expected) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
};

TEST_F(ConsoleStopTest, EachSignalCallsTheRegisteredStop) {
    ConsoleStop stop;
    std::atomic<int> calls{0};
    const StopRegistration registration(stop, [&calls] { ++calls; });
    Send(Stop::Terminate);
    ASSERT_TRUE(WaitFor(calls, 1));
    Send(Stop::Interrupt);
    ASSERT_TRUE(WaitFor(calls, 2));
}

TEST_F(ConsoleStopTest, StopWithoutCallbackIsKeptForTheNextOne) {
    ConsoleStop stop;
    std::atomic<int> first{0};
    std::atomic<int> second{0};
    {
        const StopRegistration registration(stop, [&first] { ++first; });
    }
    Send(Stop::Terminate);
    const StopRegistration registration(stop, [&second] { ++second; });
    ASSERT_TRUE(WaitFor(second, 1));
    EXPECT_EQ(first.load(), 0);
}

TEST_F(ConsoleStopTest, CloseEndsTheWatcherWithoutCallingStop) {
    std::atomic<int> calls{0};
    ConsoleStop stop;
    stop.SetStopCallback([&calls] { ++calls; });
    stop.Close();
    stop.Close();
    EXPECT_EQ(calls.load(), 0);
}

#ifdef _WIN32
// Every console event stops the run, log-off included (Windows ends a console program at
// log-off anyway); other events go to the next handler. The service control handler reaches
// the same stop while a ConsoleStop lives.
TEST_F(ConsoleStopTest, ConsoleEventsAndTheServiceManagerReachTheStop) {
    std::atomic<int> calls{0};
    {
        ConsoleStop stop;
        const StopRegistration registration(stop, [&calls] { ++calls; });
        int expected = 0;
        for (const DWORD event :
             {CTRL_C_EVENT, CTRL_BREAK_EVENT, CTRL_CLOSE_EVENT, CTRL_LOGOFF_EVENT, CTRL_SHUTDOWN_EVENT}) {
            EXPECT_TRUE(HandleConsoleControl(event, std::chrono::milliseconds(0))) << event;
            EXPECT_TRUE(WaitFor(calls, ++expected)) << event;
        }
        EXPECT_FALSE(HandleConsoleControl(3, std::chrono::milliseconds(0)));
        EXPECT_TRUE(RequestConsoleStop());
        EXPECT_TRUE(WaitFor(calls, ++expected));
        stop.Close();
        EXPECT_FALSE(RequestConsoleStop());
        EXPECT_EQ(calls.load(), expected);
    }
    EXPECT_FALSE(RequestConsoleStop());
}

// Windows ends the process as soon as the handler returns from a close, log-off or shutdown:
// the handler gives the run its time to finish first (its ConsoleStop going is the end), and
// does not hold what the run's Close needs meanwhile.
TEST_F(ConsoleStopTest, CloseLogOffAndShutdownWaitForTheRunToEnd) {
    for (const DWORD event : {CTRL_CLOSE_EVENT, CTRL_LOGOFF_EVENT, CTRL_SHUTDOWN_EVENT}) {
        SCOPED_TRACE(event);
        auto stop = std::make_unique<ConsoleStop>();
        std::atomic<int> calls{0};
        stop->SetStopCallback([&calls] { ++calls; });
        std::atomic<bool> ended{false};
        std::thread run([&] {
            WaitFor(calls, 1);
            stop->Close();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the pool closing, the last line
            ended = true;
            stop.reset();
        });
        EXPECT_TRUE(HandleConsoleControl(event, std::chrono::seconds(60)));
        EXPECT_TRUE(ended.load());
        run.join();
        EXPECT_EQ(calls.load(), 1);
    }
    // A run that does not end holds the handler no longer than the time it gives.
    ConsoleStop stuck;
    EXPECT_TRUE(HandleConsoleControl(CTRL_CLOSE_EVENT, std::chrono::milliseconds(50)));
}
#endif

}  // namespace
}  // namespace vardok
