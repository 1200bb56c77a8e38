#include "http/trusted_proxies.h"

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <cstring>

#include "support/text.h"

namespace vardok {

namespace {

struct ParsedAddress {
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes{};
};

const std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

bool ParseAddress(std::string_view text, ParsedAddress& out) {
    // A link-local peer comes with its zone ("fe80::1%eth0"); the zone plays no part in matching.
    const auto zone = text.find('%');
    const std::string s(text.substr(0, zone));
    if (s.empty() || s.size() > 64) return false;
    out = ParsedAddress{};
    if (inet_pton(AF_INET, s.c_str(), out.bytes.data()) == 1) return true;
    if (inet_pton(AF_INET6, s.c_str(), out.bytes.data()) != 1) return false;
    if (std::memcmp(out.bytes.data(), kMappedPrefix, sizeof kMappedPrefix) == 0) {
        std::memmove(out.bytes.data(), out.bytes.data() + 12, 4);
        std::memset(out.bytes.data() + 4, 0, 12);
        return true;
    }
    out.v6 = true;
    return true;
}

bool PrefixMatches(const std::array<std::uint8_t, 16>& a, const std::array<std::uint8_t, 16>& b, int prefix) {
    int i = 0;
    for (; prefix >= 8; prefix -= 8, ++i)
        if (a[i] != b[i]) return false;
    if (prefix == 0) return true;
    const auto mask = static_cast<std::uint8_t>(0xFF << (8 - prefix));
    return (a[i] & mask) == (b[i] & mask);
}

}  // namespace

bool TrustedProxies::Parse(std::string_view list, TrustedProxies& out, std::string& error) {
    out.ranges_.clear();
    while (true) {
        const auto comma = list.find(',');
        const std::string_view entry = Trim(list.substr(0, comma));
        if (!entry.empty()) {
            const auto slash = entry.find('/');
            ParsedAddress address;
            Range range;
            bool ok = ParseAddress(entry.substr(0, slash), address) && entry.find('%') == std::string_view::npos;
            if (ok) {
                range.v6 = address.v6;
                range.bytes = address.bytes;
                const int full = address.v6 ? 128 : 32;
                range.prefix = full;
                if (slash != std::string_view::npos) {
                    const auto bits = ParseInt32(entry.substr(slash + 1));
                    ok = bits && *bits >= 0 && *bits <= full && entry.substr(slash + 1).front() != '+' &&
                         entry.substr(slash + 1).front() != '-';
                    if (ok) range.prefix = *bits;
                }
            }
            if (!ok) {
                error = "not an address or CIDR range: " + std::string(entry);
                out.ranges_.clear();
                return false;
            }
            out.ranges_.push_back(range);
        }
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return true;
}

bool TrustedProxies::Contains(std::string_view address) const {
    ParsedAddress parsed;
    if (!ParseAddress(Trim(address), parsed)) return false;
    for (const auto& range : ranges_)
        if (range.v6 == parsed.v6 && PrefixMatches(range.bytes, parsed.bytes, range.prefix)) return true;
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
    ParsedAddress parsed;
    if (ParseAddress(address, parsed) && !parsed.v6 && address.find(':') != std::string_view::npos) {
        char text[INET_ADDRSTRLEN];
        if (inet_ntop(AF_INET, parsed.bytes.data(), text, sizeof text)) return text;
    }
    return std::string(address);
}

}  // namespace vardok
