/*
 * Decides which address counts as the client when a request arrives through proxies. Parse fills
 * the list of trusted ranges, Contains tests one address against it, and ForwardedClientAddress
 * walks the forwarded entries from right to left with that test. ForwardedClientAddress does not
 * test the peer itself, so the caller must have done so first.
 */
#include "http/trusted_proxies.h"

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include "support/ip_ranges.h"
#include "support/text.h"

namespace vardok {

namespace {

bool PrefixMatches(const std::array<std::uint8_t, 16>& a, const std::array<std::uint8_t, 16>& b, int prefix) {
    int i = 0;
    for (; prefix >= 8; prefix -= 8, ++i)
        if (a[i] != b[i]) return false;
    // Needed for whole-byte prefixes: after /128 the index is 16, one past the array.
    if (prefix == 0) return true;
    const auto mask = static_cast<std::uint8_t>(0xFF << (8 - prefix));
    return (a[i] & mask) == (b[i] & mask);
}

}  // namespace

bool TrustedProxies::Parse(std::string_view list, TrustedProxies& out, std::string& error) {
    std::string bad;
    if (ParseIpRangeList(list, out.ranges_, bad)) return true;
    error = "not an address or CIDR range: " + bad;
    return false;
}

bool TrustedProxies::Contains(std::string_view address) const {
    IpAddress parsed;
    if (!ParseIpAddress(Trim(address), parsed)) return false;
    // The family is compared first, since an IPv4 address fills only the first four of the same 16
    // bytes.
    for (const auto& range : ranges_)
        if (range.address.v6 == parsed.v6 && PrefixMatches(range.address.bytes, parsed.bytes, range.prefix))
            return true;
    return false;
}

std::string ForwardedClientAddress(const TrustedProxies& proxies, std::string_view peer,
                                   std::string_view forwardedFor) {
    std::vector<std::string_view> entries;
    while (true) {
        const auto comma = forwardedFor.find(',');
        const std::string_view entry = Trim(forwardedFor.substr(0, comma));
        if (!entry.empty()) entries.push_back(entry);
        if (comma == std::string_view::npos) break;
        forwardedFor.remove_prefix(comma + 1);
    }
    if (entries.empty()) return std::string(peer);
    // Each proxy appends the address it saw, so only the entries to the right of the
    // last untrusted hop were written by machines we trust.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it)
        if (!proxies.Contains(*it)) return NormalizeAddress(*it);
    return NormalizeAddress(entries.front());
}

std::string NormalizeAddress(std::string_view address) {
    IpAddress parsed;
    if (ParseIpAddress(address, parsed) && !parsed.v6 && address.find(':') != std::string_view::npos) {
        char text[INET_ADDRSTRLEN];
        if (inet_ntop(AF_INET, parsed.bytes.data(), text, sizeof text)) return text;
    }
    return std::string(address);
}

}  // namespace vardok
