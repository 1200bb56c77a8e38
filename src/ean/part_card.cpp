/*
 * Builds the text people read from the records of ean_reply.h. MatchTechText assembles the card
 * section by section through AppendTextLine, which alone places the line breaks and drops blank
 * lines, so the sections need no care about being first. The functions keep no state and change
 * nothing in the match.
 */
#include "ean/part_card.h"

#include <array>

#include "support/text.h"

namespace vardok {

namespace {

struct NumberSection {
    std::string_view kind;
    std::string_view header;
};

// The order people read part numbers in, whatever order the service sent them.
constexpr std::array<NumberSection, 4> kNumberSections{{
    {"utility", "Вспомогательные номера:"},
    {"oem", "OEM-номера:"},
    {"replacement", "Замены:"},
    {"newnumber", "Новые номера:"},
}};

}  // namespace

// A separator is added only when something stands before it: no brand, article "A1" and title
// "Filter" give "A1 — Filter".
std::string MatchCaption(const EanMatch& match) {
    std::string caption = match.brand;
    if (!match.articleNumber.empty()) {
        if (!caption.empty()) caption += " ";
        caption += match.articleNumber;
    }
    if (!match.title.empty()) {
        if (!caption.empty()) caption += " — ";
        caption += match.title;
    }
    return caption;
}

void AppendTextLine(std::string& text, std::string_view line) {
    // Blankness is judged on the trimmed text, but the line is appended with its own spaces.
    if (Trim(line).empty()) return;
    if (!text.empty()) text += "\r\n";
    text += line;
}

std::string NumberText(const EanNumber& number) {
    if (number.brand.empty()) return number.number;
    if (number.number.empty()) return number.brand;
    return number.brand + " " + number.number;
}

std::string MatchTechText(const EanMatch& match) {
    std::string text;
    AppendTextLine(text, match.description);
    if (!match.state.empty()) AppendTextLine(text, "Состояние: " + match.state);

    if (!match.attributes.empty()) {
        AppendTextLine(text, "Свойства:");
        for (const EanAttribute& attribute : match.attributes)
            AppendTextLine(text, attribute.title.empty() ? attribute.value : attribute.title + ": " + attribute.value);
    }

    for (const NumberSection& section : kNumberSections) {
        std::string block;
        for (const EanNumber& number : match.numbers)
            if (EqualsNoCaseAscii(number.kind, section.kind)) AppendTextLine(block, NumberText(number));
        // The numbers are gathered in a separate block first, so a kind without printable numbers
        // gets no header.
        if (block.empty()) continue;
        AppendTextLine(text, section.header);
        AppendTextLine(text, block);
    }

    if (!match.vehicles.empty()) {
        AppendTextLine(text, "Применяемость:");
        for (const EanVehicle& vehicle : match.vehicles)
            AppendTextLine(text, vehicle.years.empty() ? vehicle.name : vehicle.name + " (" + vehicle.years + ")");
        const auto shown = static_cast<long long>(match.vehicles.size());
        // With 200 vehicles kept and a total of 1340 the line names both figures. An absent total
        // is 0 and cannot exceed the list, so a cut list then gets the line without figures.
        if (shown < match.vehiclesTotal)
            AppendTextLine(text, "…показаны " + std::to_string(shown) + " из " + std::to_string(match.vehiclesTotal));
        else if (match.vehiclesTruncated)
            AppendTextLine(text, "…список сокращён");
    }
    return text;
}

std::string ConfidenceText(const EanLookupResult& result) {
    if (EqualsNoCaseAscii(result.confidence, "high")) return "высокая";
    if (EqualsNoCaseAscii(result.confidence, "medium")) return "средняя";
    if (EqualsNoCaseAscii(result.confidence, "low")) return "низкая";
    // An unknown word is shown untranslated, and an empty confidence gives an empty text.
    return result.confidence;
}

}  // namespace vardok
