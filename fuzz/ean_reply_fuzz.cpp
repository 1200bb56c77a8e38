// Feeds arbitrary bytes through the path a reply of the EAN service takes:
// JSON parsing, the lenient readers and the part card renderers.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ean/ean_reply.h"
#include "ean/part_card.h"
#include "support/json_value.h"

namespace {

// The trap ends the process, which the fuzzer records as a crash with its input; unlike assert, it
// stays active under NDEBUG.
void Require(bool condition) {
    if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vardok;
    // Borrows the fuzzer's buffer without copying, so it is valid only during this call.
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    JsonValue reply;
    std::string error;
    if (!ParseJson(text, reply, error)) return 0;

    EanLookupResult result;
    // The address and the EAN are fixed, so only the reply text varies between runs.
    ReadLookupReply(reply, text, "http://127.0.0.1:3001/ean", "4006381333931", result);
    Require(result.rawJson == text);
    Require(!result.ean.empty());
    for (const EanMatch& match : result.matches) {
        Require(IsUsableMatch(match));
        Require(match.vehicles.size() <= static_cast<std::size_t>(MaxVehiclesPerMatch));
        for (const EanVehicle& vehicle : match.vehicles) Require(!vehicle.name.empty());
        for (const EanAttribute& attribute : match.attributes) Require(!attribute.value.empty());
        Require(!MatchCaption(match).empty());
        // The text is discarded: this call and the two after the loop are there to expose crashes
        // and sanitizer reports.
        MatchTechText(match);
    }
    ConfidenceText(result);
    result.NeedsReview();
    return 0;
}
