// A warehouse shift through the storms the service exists for: phones re-sending their keyed
// changes through haproxy to two instances behind PgBouncer while processes are killed, the
// pooler paused, PostgreSQL restarted, the service's sessions terminated and the EAN service
// slowed down; then the audit of every key against the database.
//
//   VARDOK_CHAOS_SECONDS  length of the shift, default 75 (at least 40: every fault once)
//   VARDOK_CHAOS_PHONES   phones, default 24
//   VARDOK_CHAOS_SEED     the faults' order and choices and the phones' changes, default 1

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <set>
#include <stdexcept>
#include <thread>

#include "chaos/phones.h"
#include "chaos/rig.h"
#include "support/test_env.h"

namespace vardok::test::chaos {
namespace {

using namespace std::chrono_literals;

int FromEnvironment(const char* name, int fallback, int low, int high) {
    const char* value = std::getenv(name);
    if (!value || !*value) return fallback;
    return std::clamp(std::atoi(value), low, high);
}

TEST(Chaos, Shift) {
    VARDOK_REQUIRE_DB();
    if (const std::string missing = MissingPrograms(); !missing.empty())
        GTEST_SKIP() << "not installed: " << missing << " (scripts/setup test installs them)";
    const auto shift = std::chrono::seconds(FromEnvironment("VARDOK_CHAOS_SECONDS", 75, 40, 90));
    const int phones = FromEnvironment("VARDOK_CHAOS_PHONES", 24, 1, 30);
    const auto seed = static_cast<unsigned>(FromEnvironment("VARDOK_CHAOS_SEED", 1, 0, 1 << 30));
    const Stage::Options options;
    std::cout << "shift of " << shift.count() << " s, " << phones << " phones, seed " << seed << std::endl;

    const ServiceSettings direct = FreshDatabase("t_chaos_shift");
    Stage stage(direct, DbDir() + "/chaos", options);
    stage.Start();

    CrewSettings settings;
    settings.port = stage.FrontPort();
    settings.phones = phones;
    settings.seed = seed;
    settings.knownToEan = [&stage](const std::string& bar) { stage.Ean().Know(bar); };
    Crew crew(settings);
    crew.Prepare();

    // A calm start and a calm end: faults begin after 3 s and end their settling 2 s early.
    const auto start = Clock::now();
    const auto end = start + shift;
    std::vector<Window> windows;
    std::string faultError;
    std::thread faults([&] {
        try {
            windows = RunFaults(stage, seed, start + 3s, end - 2s, options.settle);
        } catch (const std::exception& e) {
            faultError = e.what();
        }
    });
    crew.Work(end);
    faults.join();
    ASSERT_EQ(faultError, "");

    const Findings findings = Audit(crew, direct, windows);
    std::cout << Summary(crew, windows, findings) << std::flush;
    std::set<std::string> kinds;
    for (const Window& window : windows) kinds.insert(window.name);
    EXPECT_EQ(kinds.size(), 6u) << "every kind of fault at least once";
    EXPECT_GT(findings.acknowledged, 100);
    EXPECT_EQ(findings.appliedTwice, 0);
    EXPECT_EQ(findings.lost, 0);
    EXPECT_EQ(findings.refusedButApplied, 0);
    EXPECT_EQ(findings.unexplained, 0);
    EXPECT_EQ(findings.storedFailures, 0);
    EXPECT_EQ(findings.keysLeftRunning, 0);
    EXPECT_EQ(findings.failuresOutsideWindows, 0);
}

}  // namespace
}  // namespace vardok::test::chaos
