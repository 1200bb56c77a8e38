/*
 * Takes a raw request target apart in two stages. SplitTarget cuts it into path and query without
 * decoding anything; DecodePath and ParseQuery then decode those raw pieces through the shared
 * PercentDecode. Decoding has to come after splitting, or an escaped separator such as %26 or %3F
 * would be taken for a real one.
 */
#include "http/request_target.h"

#include "support/text.h"

namespace vardok {

namespace {

std::string PercentDecode(std::string_view text, bool plusIsBlank) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Both digits must lie inside the text, so a trailing "%4" falls through and is copied as
        // it stands.
        if (c == '%' && i + 2 < text.size()) {
            const int hi = HexDigitValue(text[i + 1]);
            const int lo = HexDigitValue(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                // "%41" gives 4 * 16 + 1 = 65, 'A'. The result is not scanned again, so "%2541"
                // ends as "%41", and "%2B" stays a plus sign even in a query.
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(plusIsBlank && c == '+' ? ' ' : c);
    }
    // Repair waits for the whole text because one character may span several escapes, as in
    // "%D0%96".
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
        // Only the first '=' separates, so "a=b=c" yields the value "b=c". Repeated names each
        // keep their own entry.
        const auto eq = piece.find('=');
        if (eq == std::string_view::npos)
            params.push_back({PercentDecode(piece, true), std::string(), false});
        else
            params.push_back({PercentDecode(piece.substr(0, eq), true), PercentDecode(piece.substr(eq + 1), true)});
    }
    return params;
}

}  // namespace vardok
