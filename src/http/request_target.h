#pragma once
// The request line's target taken apart: path and query, percent-decoded the way
// browsers and the mobile application encode them.

#include <string>
#include <string_view>
#include <vector>

namespace vardok {

/// One decoded query parameter, in the order received.
struct QueryParameter {
    std::string name;
    std::string value;
    bool hasEquals = true;  // false for a piece written without '=' ("a&b=1": a)
};

/// Splits an origin-form ("/a?b") or absolute-form ("http://h/a?b") target into its raw
/// path and raw query (without the '?').
void SplitTarget(std::string_view target, std::string& path, std::string& query);

/// %XX decoded as bytes; '+' stays a plus sign; a malformed escape is kept as written.
/// The result is valid UTF-8 (see RepairUtf8).
std::string DecodePath(std::string_view path);

/// "a=1&b=x+y": pairs split at '&' and the first '=', '+' read as a blank and %XX decoded.
/// A piece without '=' is a name with an empty value; empty pieces are skipped.
std::vector<QueryParameter> ParseQuery(std::string_view query);

}  // namespace vardok
