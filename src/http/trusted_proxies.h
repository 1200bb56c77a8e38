#pragma once
// Which peers may speak for the client through X-Forwarded-For and X-Forwarded-Proto.

#include <string>
#include <string_view>
#include <vector>

#include "support/ip_ranges.h"

namespace vardok {

/// A list of addresses and CIDR ranges, IPv4 and IPv6. An IPv4-mapped IPv6 address
/// (::ffff:a.b.c.d) is matched as its IPv4 address.
class TrustedProxies {
public:
    /// Parses "127.0.0.1, ::1, 10.0.0.0/8"; false with a message naming the first bad entry.
    /// Empty entries are skipped, so an empty list trusts nobody.
    static bool Parse(std::string_view list, TrustedProxies& out, std::string& error);

    /// True when the text is an IP address inside one of the ranges.
    bool Contains(std::string_view address) const;

private:
    std::vector<IpRange> ranges_;
};

/// The client behind a trusted peer: the right-most X-Forwarded-For entry that is not itself
/// a trusted proxy, or the left-most when all are; the peer itself when the header has none.
std::string ForwardedClientAddress(const TrustedProxies& proxies, std::string_view peer, std::string_view forwardedFor);

/// The peer's address as text, with an IPv4-mapped IPv6 address written as IPv4.
std::string NormalizeAddress(std::string_view address);

}  // namespace vardok
