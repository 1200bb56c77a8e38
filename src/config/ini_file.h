#pragma once
// A reader for the settings file's ini syntax: "[section]" headers and "key=value"
// lines, names without regard to ASCII case.

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vardok {

/// The sections and keys of one ini text, read once and then only looked up.
class IniFile {
public:
    /// Reads the file; a missing or unreadable file gives an empty ini.
    static IniFile Load(const std::string& path);
    /// Reads an ini text: an optional UTF-8 BOM, lines ending in LF or CR LF,
    /// ';' and '#' comment lines. Lines that are neither a header nor key=value,
    /// and keys before the first header, are skipped.
    static IniFile Parse(std::string_view text);

    /// The value of the first such key of the section (blanks around it removed),
    /// or nothing when the section or key is absent.
    std::optional<std::string> Value(std::string_view section, std::string_view key) const;

private:
    // lower-cased section name -> lower-cased key -> value
    std::map<std::string, std::map<std::string, std::string>, std::less<>> sections_;
};

}  // namespace vardok
