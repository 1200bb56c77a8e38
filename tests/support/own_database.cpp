/*
 * Derives a database name from the running test and has FreshDatabase build it; the suite's name
 * plays no part, so equally named tests share a database.
 */
#include "support/own_database.h"

#include <gtest/gtest.h>

#include <string>

#include "support/test_env.h"
#include "support/text.h"

namespace vardok::test {

ServiceSettings OwnDatabase() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The prefix takes 9 of the 63 bytes, leaving 54 for the test's name.
    std::string name = LowerAscii(std::string("dbaccess_") + (info ? info->name() : "notest"));
    if (name.size() > 63) name.resize(63);  // PostgreSQL's identifier limit
    return FreshDatabase(name);
}

}  // namespace vardok::test
