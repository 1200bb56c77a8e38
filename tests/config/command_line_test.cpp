/*
 * Pins down how switches and valued options are found in an argument list, with the list replaced
 * by SetCommandLine before each group of lookups.
 */
#include "config/command_line.h"

#include <gtest/gtest.h>

namespace vardok {
namespace {

class CommandLineTest : public ::testing::Test {
protected:
    // The argument list outlives a test, so it is emptied here; otherwise the next test would
    // start with this one's switches.
    void TearDown() override { SetCommandLine({}); }
};

TEST_F(CommandLineTest, SwitchesIgnoreAsciiCaseAndNeedTwoDashes) {
    SetCommandLine({"vardok", "--TEST-DB"});
    EXPECT_TRUE(HasSwitch("test-db"));
    // One dash, none and three are all refused, so exactly two must precede the name.
    SetCommandLine({"vardok", "-test-db", "test-db", "---test-db"});
    EXPECT_FALSE(HasSwitch("test-db"));
    SetCommandLine({"--test-db"});  // the executable's own path is never a switch
    EXPECT_FALSE(HasSwitch("test-db"));
    SetCommandLine({"vardok", "--port", "1", "--Service"});
    EXPECT_TRUE(HasSwitch("service"));
}

TEST_F(CommandLineTest, OptionTakesTheNextArgumentWhateverItIs) {
    struct Case {
        std::vector<std::string> args;
        // "Vardok" is the fallback passed below, so here it means the option was not found; no
        // case may use it as a real value.
        std::string expected;
    };
    // clang-format off
    const std::vector<Case> cases = {
        {{"vardok", "--NAME", "Склад"}, "Склад"},
        {{"vardok", "--name", "a", "--name", "b"}, "a"},
        {{"vardok", "--name", "--display"}, "--display"},
        {{"vardok", "--name", ""}, ""},
        {{"vardok", "x", "--name"}, "Vardok"},  // the very last argument has no value
        {{"vardok", "-name", "x"}, "Vardok"},
        {{"--name", "x"}, "Vardok"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SetCommandLine(c.args);
        EXPECT_EQ(OptionValue("name", "Vardok"), c.expected) << testing::PrintToString(c.args);
        std::string value;
        EXPECT_EQ(FindOption(c.args, "name", value), c.expected != "Vardok");
    }
}

}  // namespace
}  // namespace vardok
