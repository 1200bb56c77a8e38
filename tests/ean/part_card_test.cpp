/*
 * Checks the text built from one EAN match: its one-line caption, the number and line helpers, the
 * long technical text and the confidence word. Each test fills a plain structure in memory and
 * compares whole strings, so wording, section order and CRLF breaks are all fixed here. The rule
 * running through the cases is that an empty part takes its separator, label or heading with it.
 */
#include "ean/part_card.h"

#include <gtest/gtest.h>

#include <string>

namespace vardok {
namespace {

EanVehicle Vehicle(std::string name, std::string years = {}) {
    EanVehicle v;
    v.name = std::move(name);
    v.years = std::move(years);
    return v;
}

// The list size and the reported total are set separately so that they can disagree. Names count
// from v1, so the last line of a complete list of three is "v3".
EanMatch WithVehicles(int count, int total, bool truncated) {
    EanMatch m;
    for (int i = 1; i <= count; ++i) m.vehicles.push_back(Vehicle("v" + std::to_string(i)));
    m.vehiclesTotal = total;
    m.vehiclesTruncated = truncated;
    return m;
}

// Skips the two characters of the CRLF. A text without a break is its own last line.
std::string LastLine(const std::string& text) {
    const auto pos = text.rfind("\r\n");
    return pos == std::string::npos ? text : text.substr(pos + 2);
}

// The dash appears just when there is a title and something before it; brand and article are
// joined by a space under the same rule.
TEST(PartCard, Caption) {
    struct Case {
        const char* brand;
        const char* article;
        const char* title;
        std::string expected;
    };
    // clang-format off
    const Case cases[] = {
        {"BOSCH", "0 986 452 041", "Фильтр масляный", "BOSCH 0 986 452 041 — Фильтр масляный"},
        {"", "0 986 452 041", "Фильтр масляный", "0 986 452 041 — Фильтр масляный"},
        {"BOSCH", "", "Фильтр масляный", "BOSCH — Фильтр масляный"},
        {"BOSCH", "0 986 452 041", "", "BOSCH 0 986 452 041"},
        {"", "", "Фильтр масляный", "Фильтр масляный"},
        {"", "", "", ""},
    };
    // clang-format on
    for (const Case& c : cases) {
        EanMatch m;
        m.brand = c.brand;
        m.articleNumber = c.article;
        m.title = c.title;
        EXPECT_EQ(MatchCaption(m), c.expected);
    }
}

// The kind, "oem" here, does not show in the number's text.
TEST(PartCard, NumberTextAndLines) {
    EXPECT_EQ(NumberText({"oem", "VAG", "06A 115 561 B"}), "VAG 06A 115 561 B");
    EXPECT_EQ(NumberText({"oem", "", "06A 115 561 B"}), "06A 115 561 B");
    EXPECT_EQ(NumberText({"oem", "VAG", ""}), "VAG");

    // clang-format off
    const std::tuple<std::string, std::string, std::string> cases[] = {
        {"", "first", "first"},
        {"a", "b", "a\r\nb"},
        {"a", " \t ", "a"},
        {"", "", ""},
        {"a", "  b ", "a\r\n  b "},
        {"a", "x\r\ny", "a\r\nx\r\ny"},
    };
    // clang-format on
    for (const auto& [text, line, expected] : cases) {
        // AppendTextLine edits its argument in place, hence the copy. It puts a break only after
        // existing text and drops a line of nothing but blanks, yet keeps the blanks around real
        // text, as in "  b ".
        std::string out = text;
        AppendTextLine(out, line);
        EXPECT_EQ(out, expected) << line;
    }
}

TEST(PartCard, TechTextSectionsInOrder) {
    EanMatch m;
    // Title, brand, article, image, supplier and document are filled in to prove that they stay
    // out of the text.
    m.title = "не в тексте";
    m.brand = "BOSCH";
    m.articleNumber = "F 026 407 006";
    m.imageUrl = "https://cdn.test/1.jpg";
    m.supplierId = 30;
    m.documents.push_back({"Инструкция", "pdf", "https://cdn.test/1.pdf"});
    m.description = "Фильтр масляный\r\nс обратным клапаном";
    m.state = "новый";
    m.attributes = {{"Диаметр", "76 мм"}, {"", "без резьбы"}};
    // Deliberately out of order: the sections follow a fixed order of kinds, while numbers of one
    // kind keep their input order. "OEM" and "oem" share a section; an unknown kind and a blank
    // number vanish.
    m.numbers = {{"newnumber", "BOSCH", "F 026 407 007"},
                 {"OEM", "VAG", "06A 115 561 B"},
                 {"utility", "", "1457429192"},
                 {"oem", "", "1109AY"},
                 {"replacement", "MANN", "W 712/75"},
                 {"unknown", "X", "never shown"},
                 {"oem", "", " "}};
    m.vehicles = {Vehicle("VW Golf IV 1.6", "1998–2004"), Vehicle("Skoda Octavia")};
    // Equal to the list size, so no closing note about a shortened list follows.
    m.vehiclesTotal = 2;
    // An attribute without a name gives its value alone, with no colon, and the text ends without
    // a break.
    EXPECT_EQ(MatchTechText(m),
              "Фильтр масляный\r\nс обратным клапаном\r\n"
              "Состояние: новый\r\n"
              "Свойства:\r\nДиаметр: 76 мм\r\nбез резьбы\r\n"
              "Вспомогательные номера:\r\n1457429192\r\n"
              "OEM-номера:\r\nVAG 06A 115 561 B\r\n1109AY\r\n"
              "Замены:\r\nMANN W 712/75\r\n"
              "Новые номера:\r\nBOSCH F 026 407 007\r\n"
              "Применяемость:\r\nVW Golf IV 1.6 (1998–2004)\r\nSkoda Octavia");
}

TEST(PartCard, TechTextLeavesOutEmptySections) {
    // A total and a truncation flag without vehicles, and numbers with nothing to show, must not
    // leave a bare heading behind.
    EanMatch nothing;
    nothing.title = "Фильтр";
    nothing.brand = "BOSCH";
    nothing.vehiclesTotal = 5;
    nothing.vehiclesTruncated = true;
    nothing.numbers = {{"other", "X", "1"}, {"oem", "", ""}};
    EXPECT_EQ(MatchTechText(nothing), "");

    EanMatch description;
    description.description = "Только описание";
    EXPECT_EQ(MatchTechText(description), "Только описание");

    EanMatch state;
    state.state = "б/у";
    state.attributes = {{"Цвет", "чёрный"}, {"", "с датчиком"}};
    EXPECT_EQ(MatchTechText(state), "Состояние: б/у\r\nСвойства:\r\nЦвет: чёрный\r\nс датчиком");
}

// A total above the list size gives the exact note, whatever the flag says. With a total of 0 or
// 200 for 200 vehicles just the flag reveals the cut, so the note carries no figures.
TEST(PartCard, ShortenedVehicleLists) {
    struct Case {
        int count;
        int total;
        bool truncated;
        std::string last;
    };
    // clang-format off
    const Case cases[] = {
        {200, 350, false, "…показаны 200 из 350"},
        {200, 350, true, "…показаны 200 из 350"},
        {200, 0, true, "…список сокращён"},
        {200, 200, true, "…список сокращён"},
        {3, 3, false, "v3"},
        {3, 0, false, "v3"},
    };
    // clang-format on
    for (const Case& c : cases) EXPECT_EQ(LastLine(MatchTechText(WithVehicles(c.count, c.total, c.truncated))), c.last);
    EXPECT_EQ(MatchTechText(WithVehicles(0, 350, true)), "");
}

// Known words match in any letter case; others pass through unchanged.
TEST(PartCard, ConfidenceWords) {
    // clang-format off
    const std::pair<const char*, const char*> cases[] = {
        {"high", "высокая"}, {"HIGH", "высокая"}, {"Medium", "средняя"}, {"low", "низкая"},
        {"average", "average"}, {"", ""},
    };
    // clang-format on
    for (const auto& [confidence, expected] : cases) {
        EanLookupResult r;
        r.confidence = confidence;
        EXPECT_EQ(ConfidenceText(r), expected);
    }
}

}  // namespace
}  // namespace vardok
