/*
 * Checks how a comma-separated list of addresses and CIDR ranges is parsed, and how the result
 * picks the client address out of a forwarded-for list. Make builds the list for the tests that
 * need a valid one.
 */
#include "http/trusted_proxies.h"

#include <gtest/gtest.h>

namespace vardok {
namespace {

// Uses EXPECT because the ASSERT macros need a function returning void; a list that fails to parse
// is reported and the test goes on.
TrustedProxies Make(std::string_view list) {
    TrustedProxies proxies;
    std::string error;
    EXPECT_TRUE(TrustedProxies::Parse(list, proxies, error)) << error;
    return proxies;
}

TEST(TrustedProxies, MatchesAddressesAndRanges) {
    const auto proxies = Make(" 127.0.0.1 , ::1, 10.0.0.0/8, 192.168.1.128/25, fd00::/8,,");
    struct Case {
        const char* address;
        bool trusted;
    };
    // clang-format off
    const Case cases[] = {
        {"127.0.0.1", true},       {"127.0.0.2", false},        {"::1", true},
        {"::ffff:127.0.0.1", true},  // IPv4-mapped counts as IPv4
        {"10.200.3.4", true},      {"11.0.0.1", false},         {"192.168.1.200", true},
        {"192.168.1.127", false},  {"fd12::5", true},           {"fe80::1%eth0", false},
        {"unknown", false},        {"", false},                 {"10.0.0.1:8080", false},
    };
    // clang-format on
    for (const auto& c : cases) EXPECT_EQ(proxies.Contains(c.address), c.trusted) << c.address;
    EXPECT_FALSE(Make("").Contains("127.0.0.1"));
    EXPECT_TRUE(Make("0.0.0.0/0").Contains("8.8.8.8"));
}

TEST(TrustedProxies, RejectsBadEntries) {
    // Prefix lengths end at 32 for IPv4 and 128 for IPv6, and must be plain digits. One bad entry
    // fails the whole list.
    for (const char* list : {"127.0.0.1,nonsense", "10.0.0.0/33", "::/129", "10.0.0.0/-1", "10.0.0.0/", "1.2.3.4/+8"}) {
        TrustedProxies proxies;
        std::string error;
        EXPECT_FALSE(TrustedProxies::Parse(list, proxies, error)) << list;
        EXPECT_FALSE(error.empty());
    }
}

TEST(TrustedProxies, ClientIsTheRightMostUntrustedHop) {
    const auto proxies = Make("127.0.0.1,::1,10.0.0.0/8");
    struct Case {
        const char* forwardedFor;
        const char* client;
    };
    // clang-format off
    const Case cases[] = {
        {"203.0.113.7", "203.0.113.7"},
        {" 198.51.100.1 , 203.0.113.7 , 10.0.0.2 ", "203.0.113.7"},  // a forged left entry is skipped
        {"10.0.0.7 , 10.1.0.1", "10.0.0.7"},                         // all trusted: the left-most
        {"::ffff:203.0.113.9", "203.0.113.9"},
        {" , ", "127.0.0.1"},
    };
    // clang-format on
    for (const auto& c : cases)
        EXPECT_EQ(ForwardedClientAddress(proxies, "127.0.0.1", c.forwardedFor), c.client) << c.forwardedFor;
    EXPECT_EQ(NormalizeAddress("::ffff:10.1.2.3"), "10.1.2.3");
    EXPECT_EQ(NormalizeAddress("::1"), "::1");
}

}  // namespace
}  // namespace vardok
