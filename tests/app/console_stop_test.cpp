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
    ASSERT_TRUE(HandleConsoleControl(stop == Stop::Terminate ? CTRL_CLOSE_EVENT : CTRL_C_EVENT));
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
        while (sigtimedwait(&set, nullptr, &zero) > 0) {
        }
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
    { const StopRegistration registration(stop, [&first] { ++first; }); }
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
// Ctrl+C, Ctrl+Break, closing the console and shutdown stop the run; a log-off is left to the
// next handler. The service control handler reaches the same stop while a ConsoleStop lives.
TEST_F(ConsoleStopTest, ConsoleEventsAndTheServiceManagerReachTheStop) {
    std::atomic<int> calls{0};
    {
        ConsoleStop stop;
        const StopRegistration registration(stop, [&calls] { ++calls; });
        int expected = 0;
        for (const DWORD event : {CTRL_C_EVENT, CTRL_BREAK_EVENT, CTRL_CLOSE_EVENT, CTRL_SHUTDOWN_EVENT}) {
            EXPECT_TRUE(HandleConsoleControl(event)) << event;
            EXPECT_TRUE(WaitFor(calls, ++expected)) << event;
        }
        EXPECT_FALSE(HandleConsoleControl(CTRL_LOGOFF_EVENT));
        EXPECT_TRUE(RequestConsoleStop());
        EXPECT_TRUE(WaitFor(calls, ++expected));
        stop.Close();
        EXPECT_FALSE(RequestConsoleStop());
        EXPECT_EQ(calls.load(), expected);
    }
    EXPECT_FALSE(RequestConsoleStop());
}
#endif

}  // namespace
}  // namespace vardok
