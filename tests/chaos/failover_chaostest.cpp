// The primary lost under a scan load and its synchronous standby promoted: the service, given
// both servers, finds the new primary on its own and no acknowledged change is lost or doubled.

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <thread>

#include "chaos/phones.h"
#include "chaos/rig.h"
#include "support/test_env.h"

namespace vardok::test::chaos {
namespace {

using namespace std::chrono_literals;

TEST(Chaos, Failover) {
    ReplicatedPair pair(std::string(VARDOK_BINARY_DIR) + "/failoverdb");
    pair.Start("t_failover");
    const ServiceSettings primary = pair.Primary();
    const ServiceSettings standby = pair.Standby();

    const std::string dir = std::string(VARDOK_BINARY_DIR) + "/failoverdb/service";
    std::filesystem::create_directories(dir);
    // Without overwriting, copy_file would fail on the copy an earlier run has left.
    std::filesystem::copy_file(ExecutablePathForTests(), dir + "/vardok",
                               std::filesystem::copy_options::overwrite_existing);
    // Both hosts are the same address, so only the ports tell the two servers apart; the primary
    // comes first.
    Instance service("failover", dir + "/vardok", dir + "/log",
                     {"--pool", "4", "--dbhost", "127.0.0.1,127.0.0.1", "--dbport",
                      primary.dbport + "," + standby.dbport, "--db", primary.dbname, "--dbuser", primary.dbuser},
                     primary.dbpassword);
    service.Start();
    ASSERT_TRUE(service.WaitReady(20s)) << "no start with a list of hosts and ports:\n" << service.Output();

    CrewSettings settings;
    settings.port = service.Port();
    settings.phones = 6;
    settings.mix.autocreate = 0;
    Crew crew(settings);
    crew.Prepare();

    const auto start = Clock::now();
    Clock::time_point crashed, promoted;
    // An exception leaving the thread would end the whole process, so its text is kept here and
    // checked after the join.
    std::string failoverError;
    std::thread failover([&] {
        std::this_thread::sleep_until(start + 8s);
        try {
            // Taken before the crash, as promoted is taken after the promote, so the window below
            // covers both steps in full.
            crashed = Clock::now();
            pair.CrashPrimary();
            pair.PromoteStandby();
            promoted = Clock::now();
        } catch (const std::exception& e) {
            failoverError = e.what();
        }
    });
    // The phones start no new change after 20 s, which leaves about 8 s of load before the crash
    // and 12 s from it on.
    crew.Work(start + 20s);
    // Joined before an ASSERT can return, since destroying a joinable std::thread ends the
    // process; the join also makes its variables readable here without a race.
    failover.join();
    ASSERT_EQ(failoverError, "");

    // Failures are excused from the crash until 5 s after the promote, the time the new
    // primary has to be found.
    const std::vector<Window> windows = {{"primary lost", crashed, promoted + 5s}};
    const Findings findings = Audit(crew, standby, windows);
    std::cout << Summary(crew, windows, findings) << std::flush;
    const auto served = crew.FirstAcknowledgedAfter(promoted);
    // max() means that none was found, and a wait computed from it would be meaningless.
    ASSERT_NE(served, Clock::time_point::max()) << "nothing was acknowledged after the promote";
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(served - promoted);
    std::cout << "first acknowledged change " << wait.count() << " ms after the promote" << std::endl;
    EXPECT_LE(wait, 5s);
    // The zeros below prove little if hardly any change went through.
    EXPECT_GT(findings.acknowledged, 20);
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
