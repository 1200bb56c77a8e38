/*
 * Writes JSON by appending to one string. JsonObject's members put their punctuation and text
 * straight into text_, and a single flag, needComma_, records whether the next element must be
 * preceded by a comma. One flag is enough for any nesting: an opening bracket clears it, and a
 * closing one sets it because the finished container is itself an element of the one around it.
 * Numbers, booleans and null all pass through Raw, while strings and keys go through
 * AppendJsonQuoted.
 */
#include "support/json_text.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace vardok {

std::string JsonQuote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    AppendJsonQuoted(out, text);
    return out;
}

void AppendJsonQuoted(std::string& out, std::string_view text) {
    out.push_back('"');
    std::size_t plain = 0;  // start of the run of characters copied as they are
    for (std::size_t i = 0; i < text.size(); ++i) {
        // As a signed char, a UTF-8 byte from 0x80 up would be negative and be taken for a control
        // character.
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        // Flushes the plain run before the special character; the next run starts just after it.
        // The final append below writes the last run.
        out.append(text.data() + plain, i - plain);
        plain = i + 1;
        switch (c) {
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            default: {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(c));
                out += buf;
            }
        }
    }
    out.append(text.data() + plain, text.size() - plain);
    out.push_back('"');
}

std::string JsonNumber(double value) {
    // JSON has no notation for infinity or NaN.
    if (!std::isfinite(value)) return "0";
    // Round the shortest decimal form of the value, so that 1.00005 (stored a hair
    // below) still rounds up as written.
    char buf[400];  // fixed notation of any finite double: up to 309 integer digits, 327 after the point
    // The sign is left out here and put back at the end, so rounding works on the magnitude alone.
    const auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::fixed);
    std::string digits(buf, res.ptr);
    std::string intPart = digits, frac;
    if (const auto dot = digits.find('.'); dot != std::string::npos) {
        intPart = digits.substr(0, dot);
        frac = digits.substr(dot + 1);
    }
    if (frac.size() > 4) {
        // The fifth decimal alone decides: 1.00005 has the fraction "00005", so "10000" becomes
        // "10001" and the result is 1.0001.
        const bool roundUp = frac[4] >= '5';
        frac.resize(4);
        if (roundUp) {
            // add one unit in the fourth place, carrying into the integer part
            std::string all = intPart + frac;
            int i = static_cast<int>(all.size()) - 1;
            while (i >= 0) {
                if (all[i] == '9') {
                    all[i] = '0';
                    --i;
                } else {
                    ++all[i];
                    break;
                }
            }
            // Every digit was a 9: 9.99996 turns "99999" into "00000", and the added 1 gives
            // "100000", split into "10" and "0000" and written as 10.
            if (i < 0) all.insert(all.begin(), '1');
            intPart = all.substr(0, all.size() - 4);
            frac = all.substr(all.size() - 4);
        }
    }
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    std::string out;
    // Tested after rounding, so -0.00001 is written as "0".
    const bool zero = intPart.find_first_not_of('0') == std::string::npos && frac.empty();
    if (std::signbit(value) && !zero) out.push_back('-');
    out += intPart;
    if (!frac.empty()) out.append(".").append(frac);
    return out;
}

JsonObject& JsonObject::Key(std::string_view key) {
    Separate();
    AppendJsonQuoted(text_, key);
    text_ += ':';
    // The value after the colon must not get a comma; writing that value sets the flag again.
    needComma_ = false;
    return *this;
}

JsonObject& JsonObject::Value(std::string_view text) {
    Separate();
    AppendJsonQuoted(text_, text);
    needComma_ = true;
    return *this;
}

JsonObject& JsonObject::Value(bool value) { return Raw(value ? "true" : "false"); }

JsonObject& JsonObject::Signed(long long value) {
    // The longest 64-bit values take 20 characters, sign included, so the conversion always fits.
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, value);
    return Raw(std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)));
}

JsonObject& JsonObject::Unsigned(unsigned long long value) {
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, value);
    return Raw(std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)));
}

JsonObject& JsonObject::Null() { return Raw("null"); }

JsonObject& JsonObject::Raw(std::string_view json) {
    Separate();
    text_ += json;
    needComma_ = true;
    return *this;
}

JsonObject& JsonObject::BeginObject() {
    Separate();
    text_ += '{';
    needComma_ = false;
    return *this;
}

JsonObject& JsonObject::EndObject() {
    // No Separate here: a comma before a closing bracket would be invalid JSON.
    text_ += '}';
    needComma_ = true;
    return *this;
}

JsonObject& JsonObject::BeginArray() {
    Separate();
    text_ += '[';
    needComma_ = false;
    return *this;
}

JsonObject& JsonObject::EndArray() {
    text_ += ']';
    needComma_ = true;
    return *this;
}

std::string JsonObject::Take() {
    text_ += '}';
    needComma_ = true;
    // The text is moved out rather than copied, so Take is to be called once, after every inner
    // container has been closed.
    return std::move(text_);
}

}  // namespace vardok
