// Feeds arbitrary bytes through the request body reader the way the pipeline does:
// the raw body is repaired to UTF-8, then read as a JSON object on demand. Whatever
// comes out must be text the database takes: valid UTF-8 without U+0000.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "http/api_error.h"
#include "support/json_value.h"
#include "http/request_context.h"
#include "http/request_target.h"
#include "support/text.h"

namespace {

void Require(bool condition) {
    if (!condition) __builtin_trap();
}

void RequireSafeText(const std::string& text) {
    Require(vardok::IsValidUtf8(text));
    Require(std::memchr(text.data(), 0, text.size()) == nullptr);
}

void Walk(const vardok::JsonValue& value, int depth) {
    Require(depth <= 257);
    if (value.IsString()) RequireSafeText(value.text);
    for (const auto& item : value.items) Walk(item, depth + 1);
    for (const auto& [key, member] : value.members) {
        RequireSafeText(key);
        Walk(member, depth + 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vardok;
    RequestContext context;
    context.body = RepairUtf8(std::string_view(reinterpret_cast<const char*>(data), size));
    const JsonValue* body = nullptr;
    try {
        body = context.JsonBody();
    } catch (const EApiError& e) {
        Require(e.Status() == 400);
        return 0;
    }
    Require(body != nullptr && body->IsObject());
    Walk(*body, 0);
    return 0;
}
