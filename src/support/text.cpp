/*
 * Checks, repairs and converts UTF-8 text, quotes it for command lines, and parses numbers and
 * timestamps out of it. One decoder step, SequenceLength, decides what a well-formed character is;
 * validation, repair, UTF-16 counting, cutting and encoding walk the text with it, moving one byte
 * on where it reports 0. The functions share no state. The parsers accept a text as a whole or
 * return nothing, and case mapping touches ASCII letters alone, so the bytes of longer characters
 * pass through unchanged.
 */
#include "support/text.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>

namespace vardok {

namespace {

// Length of the well-formed UTF-8 sequence at the start of text, or 0.
std::size_t SequenceLength(std::string_view text) {
    // Besides empty text, 0 covers a bad lead byte, a sequence cut off by the end of the text, a
    // wrong continuation byte, and a value outside the range for its length.
    if (text.empty()) return 0;
    const auto b0 = static_cast<unsigned char>(text[0]);
    if (b0 < 0x80) return 1;
    std::size_t len;
    std::uint32_t cp;
    // Leads C0 and C1 are left out because they could only spell values below 0x80, which take one
    // byte. That is why the two-byte form needs no range check further down.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        cp = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        cp = b0 & 0x07;
    } else
        return 0;
    if (text.size() < len) return 0;
    for (std::size_t i = 1; i < len; ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if ((b & 0xC0) != 0x80) return 0;
        // Each continuation byte adds six bits: E2 82 AC starts at 0x2, becomes 0x82, then 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
    }
    // E0 80 80 would be an overlong zero, and ED A0 80 would be the surrogate D800; both have
    // correct byte patterns, so only the decoded value gives them away.
    if (len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return 0;
    // F0 leads can spell values that fit three bytes, and F4 90 80 80 comes to 0x110000, just past
    // the last code point.
    if (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) return 0;
    return len;
}

}  // namespace

bool IsValidUtf8(std::string_view text) { return FindInvalidUtf8(text) == std::string_view::npos; }

std::size_t FindInvalidUtf8(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        // Stepping by whole sequences means a character cut off at the end is reported at its lead
        // byte, not at the end of the text.
        const std::size_t n = SequenceLength(text.substr(pos));
        if (n == 0) return pos;
        pos += n;
    }
    return std::string_view::npos;
}

std::size_t Utf8SequenceLength(std::string_view text) { return SequenceLength(text); }

std::optional<std::string> Utf16BytesToUtf8(std::string_view bytes, bool bigEndian) {
    // An even count is also what lets unitAt read the byte after any even index.
    if (bytes.size() % 2 != 0) return std::nullopt;
    std::string out;
    // Three output bytes for two input bytes is the upper bound: a single unit needs at most
    // three, and a surrogate pair turns four bytes into four.
    out.reserve(bytes.size() + bytes.size() / 2);
    const auto unitAt = [&bytes, bigEndian](std::size_t i) -> std::uint32_t {
        const auto a = static_cast<unsigned char>(bytes[i]);
        const auto b = static_cast<unsigned char>(bytes[i + 1]);
        return bigEndian ? (a << 8) | b : (b << 8) | a;
    };
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        std::uint32_t cp = unitAt(i);
        // A low surrogate met here has no high one before it, since a proper pair is consumed
        // together below.
        if (cp >= 0xDC00 && cp <= 0xDFFF) return std::nullopt;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i + 2 >= bytes.size()) return std::nullopt;
            const std::uint32_t low = unitAt(i + 2);
            if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
            // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra step past the
            // low unit adds to the loop's own.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            i += 2;
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

std::size_t Utf16Length(std::string_view text) {
    std::size_t units = 0;
    while (!text.empty()) {
        const std::size_t n = SequenceLength(text);
        // The four-byte sequences are exactly the characters above U+FFFF, which need a surrogate
        // pair.
        units += (n == 4) ? 2 : 1;
        // A malformed byte must still be removed, or the loop would not end.
        text.remove_prefix(n == 0 ? 1 : n);
    }
    return units;
}

std::string Utf16Prefix(std::string_view text, std::size_t maxUnits) {
    std::size_t units = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t n = SequenceLength(text.substr(pos));
        const std::size_t w = (n == 4) ? 2 : 1;
        if (n == 0) n = 1;
        // A character needing two units does not fit where one is left, and the cut comes before
        // it: "a" followed by U+1F600 with maxUnits 2 gives "a".
        if (units + w > maxUnits) break;
        units += w;
        pos += n;
    }
    return std::string(text.substr(0, pos));
}

std::string Utf16LeBytes(std::string_view text) {
    std::string out;
    // Two bytes out for one byte in is the most that happens, reached by ASCII and by malformed
    // bytes.
    out.reserve(text.size() * 2);
    const auto unit = [&out](std::uint32_t u) {
        out.push_back(static_cast<char>(u & 0xFF));
        out.push_back(static_cast<char>((u >> 8) & 0xFF));
    };
    while (!text.empty()) {
        const std::size_t n = SequenceLength(text);
        if (n == 0) {
            unit(0xFFFD);
            text.remove_prefix(1);
            continue;
        }
        const auto b0 = static_cast<unsigned char>(text[0]);
        std::uint32_t cp = n == 1 ? b0 : n == 2 ? (b0 & 0x1Fu) : n == 3 ? (b0 & 0x0Fu) : (b0 & 0x07u);
        for (std::size_t i = 1; i < n; ++i) cp = (cp << 6) | (static_cast<unsigned char>(text[i]) & 0x3Fu);
        if (cp >= 0x10000) {
            // For U+1F600 this leaves 0xF600, whose upper ten bits give D83D and lower ten DE00,
            // written as 3D D8 00 DE.
            cp -= 0x10000;
            unit(0xD800 + (cp >> 10));
            unit(0xDC00 + (cp & 0x3FF));
        } else {
            unit(cp);
        }
        text.remove_prefix(n);
    }
    return out;
}

// The casts to unsigned matter where char is signed: bytes of non-ASCII characters would be
// negative there and be trimmed as blanks. The result is a view into the caller's text and must
// not outlive it.
std::string_view Trim(std::string_view text) {
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
    return text;
}

std::string ShellWord(std::string_view text) {
    const auto plain = [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c >= 0x80 || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
               std::string_view("@%+=:,./_-").find(ch) != std::string_view::npos;
    };
    // An empty text has to be quoted, because an unquoted empty word would vanish from the
    // command.
    if (!text.empty() && std::all_of(text.begin(), text.end(), plain)) return std::string(text);
    std::string out = "'";
    for (const char c : text) {
        // Nothing can be escaped inside single quotes, so the quoting is closed, an escaped quote
        // added, and the quoting opened again: it's becomes 'it'\''s'.
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

std::string CmdWord(std::string_view text) {
    // An empty text takes the quoted path and comes out as two double quotes, which keeps its
    // place among the arguments.
    if (!text.empty() && text.find_first_of(" \t\"&|<>^(),;=%!") == std::string_view::npos) return std::string(text);
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string LowerAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string UpperAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

bool EqualsNoCaseAscii(std::string_view a, std::string_view b) {
    // Equal lengths are required first, so one index serves both texts.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

bool StartsWithNoCaseAscii(std::string_view text, std::string_view prefix) {
    // The length test keeps the cut exactly as long as prefix; an empty prefix matches any text.
    return text.size() >= prefix.size() && EqualsNoCaseAscii(text.substr(0, prefix.size()), prefix);
}

std::optional<int> ParseInt32(std::string_view text, bool allowHex, bool allowHex0x) {
    bool negative = false;
    std::string_view digits = text;
    // The sign comes before the base prefix, so "-$10" is -16 and "$-10" is refused.
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
        negative = digits[0] == '-';
        digits.remove_prefix(1);
    }
    int base = 10;
    if (allowHex && !digits.empty() && digits[0] == '$') {
        base = 16;
        // The "0x" branch looks at allowHex0x alone, and its length test leaves a plain "0"
        // decimal. A prefix with no digits after it is refused below.
        digits.remove_prefix(1);
    } else if (allowHex0x && digits.size() > 1 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        base = 16;
        digits.remove_prefix(2);
    }
    if (digits.empty()) return std::nullopt;
    for (char c : digits) {
        const bool ok = base == 10 ? std::isdigit(static_cast<unsigned char>(c)) != 0
                                   : std::isxdigit(static_cast<unsigned char>(c)) != 0;
        if (!ok) return std::nullopt;
    }
    std::uint64_t value = 0;
    // Reading into 64 bits leaves room to compare with the 32-bit limits afterwards; digits too
    // many even for 64 bits come back as an error.
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    if (base == 16) {
        // hexadecimal spells the 32-bit pattern: $FFFFFFFF is -1
        if (value > 0xFFFFFFFFull) return std::nullopt;
        auto bits = static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
        if (negative) {
            // "-$80000000" is refused, since its negation does not fit 32 bits, while "-$FFFFFFFF"
            // negates -1 and gives 1.
            if (bits == INT32_MIN) return std::nullopt;
            bits = -bits;
        }
        return bits;
    }
    if (negative) {
        // The negative side reaches one further than the positive, and negating in 64 bits lets
        // -2147483648 through without overflow.
        if (value > 2147483648ull) return std::nullopt;
        return static_cast<int>(-static_cast<std::int64_t>(value));
    }
    if (value > 2147483647ull) return std::nullopt;
    return static_cast<int>(value);
}

std::optional<double> ParseDouble(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::string_view body = text;
    // from_chars takes no leading plus, so it is removed here. A second sign must be refused at
    // once, or "+-1" would be read as -1.
    if (body[0] == '+') {
        body.remove_prefix(1);
        if (body.empty() || body[0] == '-' || body[0] == '+') return std::nullopt;
    }
    // This keeps out the words inf and nan, which from_chars would accept.
    for (char c : body)
        if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == 'e' || c == 'E' || c == '-' || c == '+'))
            return std::nullopt;
    double value = 0;
    const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
    // "1-2" passes the character test but parsing stops at the minus, so the end check refuses it;
    // 1e400 fails as out of range.
    if (ec != std::errc() || end != body.data() + body.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

std::string RepairUtf8(std::string_view bytes) {
    if (IsValidUtf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 8);
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t length = SequenceLength(bytes.substr(i));
        // Only one byte is given up at a time, so a cut-off E2 82 becomes two replacement
        // characters, and a good character right after it survives.
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(bytes.substr(i, length));
            i += length;
        }
    }
    return out;
}

int HexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

namespace {

// An empty text passes, so IsoDateTime also accepts a dot with no digits after it.
bool AllDigits(std::string_view text) {
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

std::string IsoDateTime(std::string_view text) {
    // The length test comes first because the fixed positions are read without further checks.
    // Only the layout is tested, not whether month or hour is in range, and a zone suffix such as
    // +00 fails at position 19.
    const bool plain = text.size() >= 19 && AllDigits(text.substr(0, 4)) && text[4] == '-' &&
                       AllDigits(text.substr(5, 2)) && text[7] == '-' && AllDigits(text.substr(8, 2)) &&
                       text[10] == ' ' && AllDigits(text.substr(11, 2)) && text[13] == ':' &&
                       AllDigits(text.substr(14, 2)) && text[16] == ':' && AllDigits(text.substr(17, 2)) &&
                       (text.size() == 19 || (text[19] == '.' && AllDigits(text.substr(20))));
    if (!plain) return std::string(text);
    // The fraction is cut, not rounded: "2024-05-06 07:08:09.9" gives "2024-05-06T07:08:09".
    std::string out(text.substr(0, 19));
    out[10] = 'T';
    return out;
}

}  // namespace vardok
