#include "http/json_value.h"

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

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
    explicit Builder(JsonValue& root) : root_(root) {}

    bool Null() { return Add(JsonValue::Kind::Null, {}); }
    bool Bool(bool b) { return Add(b ? JsonValue::Kind::True : JsonValue::Kind::False, {}); }
    bool Int(int) { return false; }  // numbers arrive as RawNumber
    bool Uint(unsigned) { return false; }
    bool Int64(int64_t) { return false; }
    bool Uint64(uint64_t) { return false; }
    bool Double(double) { return false; }
    bool RawNumber(const char* s, rapidjson::SizeType n, bool) { return Add(JsonValue::Kind::Number, {s, n}); }
    bool String(const char* s, rapidjson::SizeType n, bool) { return Add(JsonValue::Kind::String, {s, n}); }
    bool StartObject() { return Open(JsonValue::Kind::Object); }
    bool Key(const char* s, rapidjson::SizeType n, bool) {
        stack_.back()->members.emplace_back(std::string(s, n), JsonValue{});
        return true;
    }
    bool EndObject(rapidjson::SizeType) { return Close(); }
    bool StartArray() { return Open(JsonValue::Kind::Array); }
    bool EndArray(rapidjson::SizeType) { return Close(); }

private:
    JsonValue* Slot() {
        if (stack_.empty()) return &root_;
        JsonValue* top = stack_.back();
        if (top->kind == JsonValue::Kind::Array) return &top->items.emplace_back();
        return &top->members.back().second;
    }
    bool Add(JsonValue::Kind kind, std::string_view text) {
        JsonValue* slot = Slot();
        slot->kind = kind;
        slot->text.assign(text);
        return true;
    }
    bool Open(JsonValue::Kind kind) {
        if (stack_.size() >= kMaxDepth) return false;
        JsonValue* slot = Slot();
        slot->kind = kind;
        stack_.push_back(slot);
        return true;
    }
    bool Close() {
        stack_.pop_back();
        return true;
    }

    JsonValue& root_;
    std::vector<JsonValue*> stack_;
};

}  // namespace

bool ParseJson(std::string_view text, JsonValue& out, std::string& error) {
    out = JsonValue{};
    Builder builder(out);
    rapidjson::Reader reader;
    rapidjson::MemoryStream stream(text.data(), text.size());
    constexpr unsigned kFlags = rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseValidateEncodingFlag |
                                rapidjson::kParseIterativeFlag;
    const rapidjson::ParseResult result = reader.Parse<kFlags>(stream, builder);
    if (result.IsError()) {
        error = rapidjson::GetParseError_En(result.Code());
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
