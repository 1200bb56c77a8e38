#pragma once
// A reader for the settings file's ini syntax: "[section]" headers and "key=value"
// lines, names without regard to ASCII case.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vardok {

/// The sections and keys of one ini text, read once and then only looked up.
class IniFile {
public:
    /// Largest settings file read; anything bigger is not a settings file.
    static constexpr std::size_t kMaxFileBytes = 1 << 20;

    /// Reads the file into ini. A missing file gives an empty ini. False, with a reason naming
    /// the file, when it is there but cannot be read (no permission, a folder), is too large,
    /// or its text is neither UTF-8 nor UTF-16 with a byte-order mark (Notepad's "ANSI" saves).
    static bool Load(const std::string& path, IniFile& ini, std::string& error);
    /// A file's bytes as UTF-8 text: a UTF-8, UTF-16LE or UTF-16BE byte-order mark is
    /// honoured and dropped; without one the bytes must be UTF-8 already. NUL counts as
    /// malformed. False with what is wrong ("is not UTF-8 text (line 3)").
    static bool Decode(std::string_view bytes, std::string& text, std::string& problem);
    /// Reads an ini text: an optional UTF-8 BOM, lines ending in LF, CR LF or CR alone,
    /// ';' and '#' comment lines, and a ';' or '#' comment after a value when a blank comes
    /// before it. Lines that are neither a header nor key=value, and keys before the first
    /// header, are skipped.
    static IniFile Parse(std::string_view text);

    /// The value of the first such key of the section (blanks around it removed),
    /// or nothing when the section or key is absent.
    std::optional<std::string> Value(std::string_view section, std::string_view key) const;

private:
    // lower-cased section name -> lower-cased key -> value
    std::map<std::string, std::map<std::string, std::string>, std::less<>> sections_;
};

}  // namespace vardok
