/*
 * Turns address text into a fixed 16-byte form, so that matching can work on bytes rather than
 * spellings. ParseIpRangeList cuts the list at commas and hands each entry to ParseIpRange, which
 * leaves the address part to ParseIpAddress and reads the prefix itself.
 */
#include "support/ip_ranges.h"

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <cstring>

#include "support/text.h"

namespace vardok {

namespace {

const std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

bool ParseIpRange(std::string_view entry, IpRange& out) {
    const auto slash = entry.find('/');
    // A zone names an interface of this machine: no use in a list of peers.
    if (entry.find('%') != std::string_view::npos || !ParseIpAddress(entry.substr(0, slash), out.address)) return false;
    const int full = out.address.v6 ? 128 : 32;
    out.prefix = full;
    if (slash == std::string_view::npos) return true;
    const std::string_view bits = entry.substr(slash + 1);
    const auto number = ParseInt32(bits);
    // The sign tests refuse spellings whose value alone would pass, such as "+8" or "-0".
    if (!number || *number < 0 || *number > full || bits.front() == '+' || bits.front() == '-') return false;
    out.prefix = *number;
    return true;
}

}  // namespace

bool ParseIpAddress(std::string_view text, IpAddress& out) {
    // A link-local peer comes with its zone ("fe80::1%eth0"); the zone plays no part in matching.
    const auto zone = text.find('%');
    const std::string s(text.substr(0, zone));
    if (s.empty() || s.size() > 64) return false;
    // Clearing first leaves bytes 4 to 15 zero for an IPv4 address.
    out = IpAddress{};
    if (inet_pton(AF_INET, s.c_str(), out.bytes.data()) == 1) return true;
    if (inet_pton(AF_INET6, s.c_str(), out.bytes.data()) != 1) return false;
    if (std::memcmp(out.bytes.data(), kMappedPrefix, sizeof kMappedPrefix) == 0) {
        // Moves the four IPv4 bytes to the front and clears the rest, so both spellings of an
        // address compare equal.
        std::memmove(out.bytes.data(), out.bytes.data() + 12, 4);
        std::memset(out.bytes.data() + 4, 0, 12);
        return true;
    }
    out.v6 = true;
    return true;
}

bool ParseIpRangeList(std::string_view list, std::vector<IpRange>& out, std::string& bad) {
    out.clear();
    while (true) {
        const auto comma = list.find(',');
        const std::string_view entry = Trim(list.substr(0, comma));
        if (!entry.empty()) {
            IpRange range;
            if (!ParseIpRange(entry, range)) {
                bad = std::string(entry);
                // A bad entry also discards the ranges read before it, so a refused list never
                // takes effect in part.
                out.clear();
                return false;
            }
            out.push_back(range);
        }
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return true;
}

}  // namespace vardok
