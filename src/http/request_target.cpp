#include "http/request_target.h"

#include "support/text.h"

namespace vardok {

namespace {

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string PercentDecode(std::string_view text, bool plusIsBlank) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%' && i + 2 < text.size()) {
            const int hi = HexDigit(text[i + 1]);
            const int lo = HexDigit(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(plusIsBlank && c == '+' ? ' ' : c);
    }
    return RepairUtf8(out);
}

}  // namespace

void SplitTarget(std::string_view target, std::string& path, std::string& query) {
    // A proxy may send the absolute form; only what follows the host counts.
    if (!target.empty() && target.front() != '/') {
        const auto scheme = target.find("://");
        if (scheme != std::string_view::npos) {
            const auto rest = target.find_first_of("/?", scheme + 3);
            target = rest == std::string_view::npos ? std::string_view() : target.substr(rest);
        }
    }
    const auto mark = target.find('?');
    path = std::string(target.substr(0, mark));
    query = mark == std::string_view::npos ? std::string() : std::string(target.substr(mark + 1));
    if (path.empty()) path.push_back('/');
    // A fragment never belongs to the request.
    const auto hash = query.find('#');
    if (hash != std::string::npos) query.erase(hash);
}

std::string DecodePath(std::string_view path) { return PercentDecode(path, false); }

std::vector<QueryParameter> ParseQuery(std::string_view query) {
    std::vector<QueryParameter> params;
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (piece.empty()) continue;
        const auto eq = piece.find('=');
        if (eq == std::string_view::npos)
            params.push_back({PercentDecode(piece, true), std::string(), false});
        else
            params.push_back({PercentDecode(piece.substr(0, eq), true), PercentDecode(piece.substr(eq + 1), true)});
    }
    return params;
}

std::string RepairUtf8(std::string_view bytes) {
    if (IsValidUtf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 8);
    std::size_t i = 0;
    while (i < bytes.size()) {
        // Grow a candidate one byte at a time; the first length that validates is the character.
        std::size_t len = 0;
        for (std::size_t n = 1; n <= 4 && i + n <= bytes.size(); ++n) {
            if (IsValidUtf8(bytes.substr(i, n))) {
                len = n;
                break;
            }
        }
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(bytes.substr(i, len));
            i += len;
        }
    }
    return out;
}

}  // namespace vardok
