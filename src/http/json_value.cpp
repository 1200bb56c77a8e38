#include "http/json_value.h"

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <cstring>

#include "support/text.h"

namespace vardok {

const JsonValue* JsonValue::Find(std::string_view key) const {
    if (kind != Kind::Object) return nullptr;
    for (const auto& [name, value] : members)
        if (name == key) return &value;
    return nullptr;
}

namespace {

constexpr std::size_t kMaxDepth = 256;

// Builds JsonValue trees from RapidJSON's SAX events.
class Builder {
public:
    Builder(JsonValue& root, std::size_t maxArrayItems) : root_(root), maxArrayItems_(maxArrayItems) {}

    bool Null() { return Add(JsonValue::Kind::Null, {}); }
    bool Bool(bool b) { return Add(b ? JsonValue::Kind::True : JsonValue::Kind::False, {}); }
    bool Int(int) { return false; }  // numbers arrive as RawNumber
    bool Uint(unsigned) { return false; }
    bool Int64(int64_t) { return false; }
    bool Uint64(uint64_t) { return false; }
    bool Double(double) { return false; }
    bool RawNumber(const char* s, rapidjson::SizeType n, bool) { return Add(JsonValue::Kind::Number, {s, n}); }
    bool String(const char* s, rapidjson::SizeType n, bool) {
        return !HoldsNul(s, n) && Add(JsonValue::Kind::String, {s, n});
    }
    bool StartObject() { return Open(JsonValue::Kind::Object); }
    bool Key(const char* s, rapidjson::SizeType n, bool) {
        if (HoldsNul(s, n)) return false;
        if (skipping_ == 0) stack_.back()->members.emplace_back(std::string(s, n), JsonValue{});
        return true;
    }
    bool EndObject(rapidjson::SizeType) { return Close(); }
    bool StartArray() { return Open(JsonValue::Kind::Array); }
    bool EndArray(rapidjson::SizeType) { return Close(); }

    bool sawNul = false;

private:
    // "\u0000" would be cut short where a text reaches C strings (libpq binds them so):
    // "petrov\u0000x" must not become "petrov".
    bool HoldsNul(const char* s, rapidjson::SizeType n) {
        if (n == 0 || std::memchr(s, 0, n) == nullptr) return false;
        sawNul = true;
        return true;
    }

    // Where the next value goes; null when it is past the array bound and is only checked.
    JsonValue* Slot() {
        if (skipping_ > 0) return nullptr;
        if (stack_.empty()) return &root_;
        JsonValue* top = stack_.back();
        if (top->kind == JsonValue::Kind::Array) {
            if (top->items.size() >= maxArrayItems_) return nullptr;
            return &top->items.emplace_back();
        }
        return &top->members.back().second;
    }
    bool Add(JsonValue::Kind kind, std::string_view text) {
        if (JsonValue* slot = Slot()) {
            slot->kind = kind;
            slot->text.assign(text);
        }
        return true;
    }
    bool Open(JsonValue::Kind kind) {
        if (stack_.size() + skipping_ >= kMaxDepth) return false;
        JsonValue* slot = Slot();
        if (!slot) {
            ++skipping_;
            return true;
        }
        slot->kind = kind;
        stack_.push_back(slot);
        return true;
    }
    bool Close() {
        if (skipping_ > 0) --skipping_;
        else stack_.pop_back();
        return true;
    }

    JsonValue& root_;
    std::size_t maxArrayItems_;
    std::size_t skipping_ = 0;  // depth inside a dropped array element
    std::vector<JsonValue*> stack_;
};

// The code unit of the "\uXXXX" escape at text[at], or -1.
int EscapedUnit(std::string_view text, std::size_t at) {
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
    int unit = 0;
    for (std::size_t i = at + 2; i < at + 6; ++i) {
        const int digit = HexDigitValue(text[i]);
        if (digit < 0) return -1;
        unit = unit * 16 + digit;
    }
    return unit;
}

bool IsHighSurrogate(int unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(int unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// A lone surrogate escape would be refused by the reader (high) or come out as bytes that
// are not UTF-8 (low), which the database then refuses. It reads as U+FFFD instead, the
// same repair that broken raw bytes get. Returns false when nothing needed mending.
bool MendLoneSurrogates(std::string_view text, std::string& out) {
    if (text.find("\\u") == std::string_view::npos) return false;
    bool mended = false;
    bool inString = false;
    std::size_t copied = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (!inString) {
            inString = c == '"';
            ++i;
            continue;
        }
        if (c == '"') {
            inString = false;
            ++i;
            continue;
        }
        if (c != '\\') {
            ++i;
            continue;
        }
        const int unit = EscapedUnit(text, i);
        if (unit < 0) {  // another escape, or a broken one left for the reader to refuse
            i += 2;
            continue;
        }
        if (IsHighSurrogate(unit) && IsLowSurrogate(EscapedUnit(text, i + 6))) {
            i += 12;
            continue;
        }
        if (IsHighSurrogate(unit) || IsLowSurrogate(unit)) {
            if (!mended) out.reserve(text.size());
            out.append(text.substr(copied, i - copied)).append("\\uFFFD");
            mended = true;
            copied = i + 6;
        }
        i += 6;
    }
    if (mended) out.append(text.substr(copied));
    return mended;
}

}  // namespace

bool ParseJson(std::string_view input, JsonValue& out, std::string& error) {
    return ParseJson(input, out, error, static_cast<std::size_t>(-1));
}

bool ParseJson(std::string_view input, JsonValue& out, std::string& error, std::size_t maxArrayItems) {
    out = JsonValue{};
    std::string mended;
    const std::string_view text = MendLoneSurrogates(input, mended) ? std::string_view(mended) : input;
    Builder builder(out, maxArrayItems);
    rapidjson::Reader reader;
    rapidjson::MemoryStream stream(text.data(), text.size());
    constexpr unsigned kFlags = rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseValidateEncodingFlag |
                                rapidjson::kParseIterativeFlag;
    const rapidjson::ParseResult result = reader.Parse<kFlags>(stream, builder);
    if (result.IsError()) {
        error = builder.sawNul ? "a string holds U+0000" : rapidjson::GetParseError_En(result.Code());
        error += " at offset " + std::to_string(result.Offset());
        out = JsonValue{};
        return false;
    }
    if (stream.Tell() != text.size()) {  // a NUL byte looks like the end to the reader
        error = "The document root must not be followed by other values. at offset " +
                std::to_string(stream.Tell());
        out = JsonValue{};
        return false;
    }
    return true;
}

}  // namespace vardok
