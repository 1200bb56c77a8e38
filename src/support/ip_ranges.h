#pragma once
// IP addresses and CIDR ranges as written in the settings ("127.0.0.1, ::1, 10.0.0.0/8"):
// read in one place, so that the settings loader can refuse a list the server could not use.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vardok {

/// An IPv4 or IPv6 address as bytes; an IPv4-mapped IPv6 address (::ffff:a.b.c.d) is kept
/// as its IPv4 address (v6 false, the first four bytes).
struct IpAddress {
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes{};
};

/// An address and the number of leading bits that must match (all of them for a lone address).
struct IpRange {
    IpAddress address;
    int prefix = 0;
};

/// A literal IP address; a zone ("fe80::1%eth0") is read past. False when the text is none.
bool ParseIpAddress(std::string_view text, IpAddress& out);

/// A comma-separated list of addresses and CIDR ranges, blanks around entries allowed and
/// empty entries skipped (so an empty list is no range at all). False with the first entry
/// that is neither, as written, in bad.
bool ParseIpRangeList(std::string_view list, std::vector<IpRange>& out, std::string& bad);

}  // namespace vardok
