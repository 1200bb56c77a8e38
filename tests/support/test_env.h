#pragma once
// Access to the local PostgreSQL that the test run starts (scripts/localdb).

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "config/settings.h"

namespace vardok::test {

/// Directory of the running test cluster (VARDOK_TEST_DBDIR); the test is skipped when unset.
std::string DbDir();

/// Settings that reach the test cluster's database `database` (default: the demo database).
ServiceSettings DbSettings(const std::string& database = "crm_main");

/// Creates (or re-creates) `name` as a fresh copy of the deployed demo database and
/// returns settings that reach it.
ServiceSettings FreshDatabase(const std::string& name);

/// Port of the test run's PgBouncer in front of the test cluster in the pooling mode given
/// ("session" or "transaction"; scripts/localdb bouncer), 0 when none runs.
int BouncerPort(const std::string& pooling);

/// Runs a shell command and returns its exit status; output is captured into `output` when given.
int RunCommand(const std::string& command, std::string* output = nullptr);

/// Runs one SQL text with psql on the given database as the service's user; returns its output.
std::string Psql(const ServiceSettings& settings, const std::string& sql);

/// The message of the exception the action throws, or "(no error)".
std::string ErrorOf(const std::function<void()>& action);

/// Removes an environment variable from this process (for the libraries it runs too).
void UnsetEnvironment(const char* name);
/// Sets one; a value that is not empty (an empty one removes the variable on Windows).
void SetEnvironment(const char* name, const std::string& value);

/// Path to the built vardok executable (VARDOK_EXE).
std::string ExecutablePathForTests();

/// The file's bytes; empty when it cannot be read.
std::string FileText(const std::filesystem::path& path);

/// Every file of the folder (the daily log files), in name order, one after another.
std::string FolderText(const std::filesystem::path& folder);

/// Asks done every `every` until it says yes or limit has passed; its last answer.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit,
               std::chrono::milliseconds every = std::chrono::milliseconds(100));

}  // namespace vardok::test

/// Skips the current test when no test database is running.
#define VARDOK_REQUIRE_DB()                                                      \
    do {                                                                         \
        if (::vardok::test::DbDir().empty()) GTEST_SKIP() << "no test database"; \
    } while (0)
