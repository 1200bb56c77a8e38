#include "app/console_stop.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "config/log.h"

namespace vardok {
namespace {

// The signals go to this whole test process; ConsoleStop blocks them in the only thread
// there is, so only its watcher takes them.
class ConsoleStopTest : public ::testing::Test {
protected:
    void SetUp() override { SetConsoleLogging(false); }
    void TearDown() override {
        // Drop what is still pending and give the process its signals back.
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        const timespec zero{};
        while (sigtimedwait(&set, nullptr, &zero) > 0) {
        }
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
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
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    ASSERT_TRUE(WaitFor(calls, 1));
    ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
    ASSERT_TRUE(WaitFor(calls, 2));
}

TEST_F(ConsoleStopTest, StopWithoutCallbackIsKeptForTheNextOne) {
    ConsoleStop stop;
    std::atomic<int> first{0};
    std::atomic<int> second{0};
    { const StopRegistration registration(stop, [&first] { ++first; }); }
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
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

}  // namespace
}  // namespace vardok
