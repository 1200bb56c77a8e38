#include "config/ini_file.h"

#include <cstdio>
#include <memory>

#include "support/files.h"
#include "support/text.h"

namespace vardok {

IniFile IniFile::Load(const std::string& path) {
    // An unreadable file (a directory, say) reads as far as it goes, which may be nothing.
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(OpenFileForReading(path), &std::fclose);
    if (!file) return IniFile{};
    std::string text;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) text.append(buffer, n);
    return Parse(text);
}

IniFile IniFile::Parse(std::string_view text) {
    IniFile ini;
    constexpr std::string_view bom = "\xEF\xBB\xBF";
    if (text.substr(0, bom.size()) == bom) text.remove_prefix(bom.size());

    std::map<std::string, std::string>* section = nullptr;
    while (!text.empty()) {
        const auto eol = text.find('\n');
        // Trim also drops the CR of a CR LF ending.
        const std::string_view line = Trim(text.substr(0, eol));
        text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);

        if (line.empty() || line.front() == ';' || line.front() == '#') continue;
        if (line.front() == '[') {
            const auto close = line.find(']');
            if (close == std::string_view::npos) continue;  // not a header: skipped like any garbage
            // A repeated header continues the section it names.
            section = &ini.sections_[LowerAscii(Trim(line.substr(1, close - 1)))];
            continue;
        }
        const auto eq = line.find('=');
        if (eq == std::string_view::npos || section == nullptr) continue;
        const std::string_view key = Trim(line.substr(0, eq));
        if (key.empty()) continue;
        section->try_emplace(LowerAscii(key), Trim(line.substr(eq + 1)));  // the first of duplicates wins
    }
    return ini;
}

std::optional<std::string> IniFile::Value(std::string_view section, std::string_view key) const {
    const auto s = sections_.find(LowerAscii(section));
    if (s == sections_.end()) return std::nullopt;
    const auto k = s->second.find(LowerAscii(key));
    if (k == s->second.end()) return std::nullopt;
    return k->second;
}

}  // namespace vardok
