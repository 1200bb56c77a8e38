/*
 * Turns JSON text into a JsonValue tree, writes such a tree back as text, and reads single members
 * as strings, numbers or booleans. ParseJson first rewrites lone surrogate escapes, then runs the
 * text through RapidJSON's reader, whose events drive a Builder that fills the caller's value in
 * place. The depth limit kept while building also bounds the recursion when a parsed tree is
 * written. The typed getters share one lookup, which treats a missing object, a missing key and
 * null alike, and they convert from the value's text, so a quoted number and a bare one read the
 * same.
 */
#include "support/json_value.h"

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <cstring>

#include "support/json_text.h"
#include "support/text.h"

namespace vardok {

const JsonValue* JsonValue::Find(std::string_view key) const {
    if (kind != Kind::Object) return nullptr;
    // The parser keeps duplicate keys, so document order decides: for {"a":1,"a":2} this stops at
    // the value 1. The result points into members and does not outlive them.
    for (const auto& [name, value] : members)
        if (name == key) return &value;
    return nullptr;
}

namespace {

// Counts open containers, kept and dropped together: 256 nested arrays pass, and the 257th opening
// bracket ends the parse.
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
        // The NUL test runs first, so a refused string takes no slot; returning false makes the
        // reader stop with an error.
        return !HoldsNul(s, n) && Add(JsonValue::Kind::String, {s, n});
    }
    bool StartObject() { return Open(JsonValue::Kind::Object); }
    bool Key(const char* s, rapidjson::SizeType n, bool) {
        if (HoldsNul(s, n)) return false;
        // The key goes in with a null value, which the next value event fills through Slot. Inside
        // a dropped element the key is tested for NUL but not stored.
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
            // With a bound of 1, [1,[2],3] keeps the 1; the inner array and the 3 find one item
            // already there and get no slot.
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
            // Nothing is stored from here to the matching Close, since Slot returns null while
            // skipping_ is above zero. Containers nested inside raise the count further.
            ++skipping_;
            return true;
        }
        slot->kind = kind;
        // This pointer into the parent's vector stays valid while the container is open: values go
        // only to the container on top of the stack, so the parent cannot grow and move its
        // elements before Close pops this entry.
        stack_.push_back(slot);
        return true;
    }
    bool Close() {
        // Dropped containers are the innermost ones, so they must close before an entry of stack_
        // does.
        if (skipping_ > 0)
            --skipping_;
        else
            stack_.pop_back();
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

// The -1 of EscapedUnit lies in neither range, so its result can be passed in untested.
bool IsHighSurrogate(int unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(int unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// A lone surrogate escape would be refused by the reader (high) or come out as bytes that
// are not UTF-8 (low), which the database then refuses. It reads as U+FFFD instead, the
// same repair that broken raw bytes get. Returns false when nothing needed mending.
bool MendLoneSurrogates(std::string_view text, std::string& out) {
    if (text.find("\\u") == std::string_view::npos) return false;
    bool mended = false;
    bool inString = false;
    // Input before this offset is already represented in out; unchanged stretches are copied in
    // one piece when the next replacement comes.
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
            // The replacement is six characters long like the escape it stands for, so error
            // offsets in the mended text also fit the input.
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
    // Earlier content is cleared before input is read, so input must not be a view into out.
    out = JsonValue{};
    std::string mended;
    // mended has to outlive text, which may point into it. The Builder copies what it keeps, so
    // the tree depends on neither buffer.
    const std::string_view text = MendLoneSurrogates(input, mended) ? std::string_view(mended) : input;
    Builder builder(out, maxArrayItems);
    rapidjson::Reader reader;
    rapidjson::MemoryStream stream(text.data(), text.size());
    // Numbers as strings reach RawNumber with their spelling intact, validation refuses malformed
    // UTF-8, and iterative parsing keeps nesting off the call stack.
    constexpr unsigned kFlags =
        rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseValidateEncodingFlag | rapidjson::kParseIterativeFlag;
    const rapidjson::ParseResult result = reader.Parse<kFlags>(stream, builder);
    if (result.IsError()) {
        // A handler's refusal arrives as a general termination code, so the flag supplies the
        // exact reason. Too deep nesting sets no flag and gets RapidJSON's own message.
        error = builder.sawNul ? "a string holds U+0000" : rapidjson::GetParseError_En(result.Code());
        error += " at offset " + std::to_string(result.Offset());
        // The Builder writes straight into out, so a failed parse can leave a partial tree there.
        out = JsonValue{};
        return false;
    }
    if (stream.Tell() != text.size()) {  // a NUL byte looks like the end to the reader
        error = "The document root must not be followed by other values. at offset " + std::to_string(stream.Tell());
        out = JsonValue{};
        return false;
    }
    return true;
}

std::string JsonValueText(const JsonValue& value) {
    switch (value.kind) {
        case JsonValue::Kind::String:
        case JsonValue::Kind::Number: return value.text;
        case JsonValue::Kind::True: return "true";
        case JsonValue::Kind::False: return "false";
        default: return {};
    }
}

namespace {

// Parsed values nest at most as deep as the parser allows, so recursion stays shallow.
void AppendJsonText(std::string& out, const JsonValue& value) {
    switch (value.kind) {
        case JsonValue::Kind::Null: out += "null"; break;
        case JsonValue::Kind::True: out += "true"; break;
        case JsonValue::Kind::False: out += "false"; break;
        case JsonValue::Kind::Number: out += value.text; break;
        case JsonValue::Kind::String: AppendJsonQuoted(out, value.text); break;
        case JsonValue::Kind::Array:
            out += '[';
            for (std::size_t i = 0; i < value.items.size(); ++i) {
                if (i > 0) out += ',';
                AppendJsonText(out, value.items[i]);
            }
            out += ']';
            break;
        case JsonValue::Kind::Object:
            out += '{';
            for (std::size_t i = 0; i < value.members.size(); ++i) {
                if (i > 0) out += ',';
                AppendJsonQuoted(out, value.members[i].first);
                out += ':';
                AppendJsonText(out, value.members[i].second);
            }
            out += '}';
            break;
    }
}

}  // namespace

// A parsed { "a" : [1.50, null] } comes out as {"a":[1.50,null]}: the spacing goes, the trailing
// zero stays.
std::string JsonText(const JsonValue& value) {
    std::string out;
    AppendJsonText(out, value);
    return out;
}

namespace {
const JsonValue* Lookup(const JsonValue* object, std::string_view key) {
    if (!object) return nullptr;
    const JsonValue* value = object->Find(key);
    // The first duplicate decides even when it is null: {"a":null,"a":5} reads as absent.
    return (value && !value->IsNull()) ? value : nullptr;
}
}  // namespace

bool JsonHas(const JsonValue* object, std::string_view key) { return Lookup(object, key) != nullptr; }

std::string JsonGetString(const JsonValue* object, std::string_view key, std::string_view defaultValue) {
    const JsonValue* value = Lookup(object, key);
    // An array or object counts as present, so it gives the empty text and not defaultValue.
    return value ? JsonValueText(*value) : std::string(defaultValue);
}

int JsonGetInt(const JsonValue* object, std::string_view key, int defaultValue) {
    const JsonValue* value = Lookup(object, key);
    if (!value) return defaultValue;
    // "$1F" gives 31, while 12.0, true and "0x1F" give defaultValue. The temporary string that
    // Trim views lives until this statement ends.
    return ParseInt32(Trim(JsonValueText(*value)), /*allowHex=*/true).value_or(defaultValue);
}

double JsonGetFloat(const JsonValue* object, std::string_view key, double defaultValue) {
    const JsonValue* value = Lookup(object, key);
    if (!value) return defaultValue;
    // Trim returns a view of a temporary, so the characters are copied out before it goes.
    std::string text(Trim(JsonValueText(*value)));
    for (char& c : text)
        if (c == ',') c = '.';
    // "1,5" has become 1.5 here, but "1,234.5" has become 1.234.5, which ParseDouble refuses, so
    // defaultValue is returned.
    return ParseDouble(text).value_or(defaultValue);
}

bool JsonGetBool(const JsonValue* object, std::string_view key, bool defaultValue) {
    const JsonValue* value = Lookup(object, key);
    if (!value) return defaultValue;
    const std::string text(Trim(JsonValueText(*value)));
    if (EqualsNoCaseAscii(text, "true") || text == "1") return true;
    if (EqualsNoCaseAscii(text, "false") || text == "0") return false;
    // Any other text, such as yes, 1.0 or the empty text of a container, ends here.
    return defaultValue;
}

}  // namespace vardok
