#pragma once
// Plain-text renderings of an EAN match for people: the one-line caption, the
// technical card (lines joined with CR LF) and the Russian confidence word.

#include <string>
#include <string_view>

#include "ean/ean_reply.h"

namespace vardok {

/// brand + " " + article number + " — " + title, leaving out what is empty.
std::string MatchCaption(const EanMatch& match);

/// Description, state, attributes, numbers by kind and vehicles, one item per line;
/// empty when the match carries nothing to show.
std::string MatchTechText(const EanMatch& match);

/// "высокая", "средняя" or "низкая" for high, medium and low (any letter case);
/// any other confidence is returned as it is.
std::string ConfidenceText(const EanLookupResult& result);

/// Appends line to text after a CR LF (none before the first line); a blank line adds nothing.
void AppendTextLine(std::string& text, std::string_view line);

/// brand + " " + number, or whichever of the two is not empty.
std::string NumberText(const EanNumber& number);

}  // namespace vardok
