#include "config/ini_file.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>

#include "support/files.h"
#include "support/text.h"

namespace vardok {

namespace {

// A line ends with LF, CR LF or a lone CR (old Mac editors, some copy-and-paste).
std::size_t LineEnd(std::string_view text) { return text.find_first_of("\r\n"); }

std::size_t NextLine(std::string_view text, std::size_t end) {
    if (end == std::string_view::npos) return text.size();
    return text.substr(end, 2) == "\r\n" ? end + 2 : end + 1;
}

std::string LineOf(std::string_view text, std::size_t offset) {
    text = text.substr(0, offset);
    std::size_t lines = 1;
    for (auto end = LineEnd(text); end != std::string_view::npos; end = LineEnd(text)) {
        text.remove_prefix(NextLine(text, end));
        ++lines;
    }
    return std::to_string(lines);
}

// "port=8090 ; the proxy's" is 8090: a ';' or '#' after a blank begins a comment. One
// without a blank before it is part of the value ("password=a;b").
std::string_view WithoutComment(std::string_view value) {
    for (std::size_t i = 1; i < value.size(); ++i)
        if ((value[i] == ';' || value[i] == '#') && (value[i - 1] == ' ' || value[i - 1] == '\t'))
            return value.substr(0, i);
    return value;
}

}  // namespace

bool IniFile::Load(const std::string& path, IniFile& ini, std::string& error) {
    ini = IniFile{};
    // Only a file that is not there means "no settings": one that is there but cannot be read
    // (its mode, its owner, a folder of that name) would otherwise start the service on
    // defaults, the HTTPS requirement and the proxy trust dropped without a word.
    errno = 0;
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(OpenFileForReading(path), &std::fclose);
    if (!file) {
        const int openError = errno;
        std::error_code ec;
        if (std::filesystem::status(PathFromUtf8(path), ec).type() == std::filesystem::file_type::not_found)
            return true;
        error = "the settings file " + path + " cannot be read: " +
                (openError != 0 ? std::generic_category().message(openError)
                 : ec           ? ec.message()
                                : "unknown error");
        return false;
    }
    std::string bytes;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) {
        bytes.append(buffer, n);
        if (bytes.size() > kMaxFileBytes) {
            error = "the settings file " + path + " is larger than " + std::to_string(kMaxFileBytes >> 20) +
                    " MiB: not a settings file";
            return false;
        }
    }
    if (std::ferror(file.get())) {
        const int readError = errno;
        error = "the settings file " + path + " cannot be read: " +
                (readError != 0 ? std::generic_category().message(readError) : std::string("read error"));
        return false;
    }
    std::string text;
    std::string problem;
    if (!Decode(bytes, text, problem)) {
        // Read as anything else, the file would give silent defaults or mangled names.
        error = "the settings file " + path + " " + problem +
                ": save it as UTF-8, or as Unicode (UTF-16) with a byte-order mark";
        return false;
    }
    ini = Parse(text);
    return true;
}

bool IniFile::Decode(std::string_view bytes, std::string& text, std::string& problem) {
    constexpr std::string_view utf8Bom = "\xEF\xBB\xBF";
    constexpr std::string_view utf16LeBom = "\xFF\xFE";
    constexpr std::string_view utf16BeBom = "\xFE\xFF";
    const bool le = bytes.starts_with(utf16LeBom);
    if (le || bytes.starts_with(utf16BeBom)) {
        auto decoded = Utf16BytesToUtf8(bytes.substr(2), !le);
        if (!decoded || decoded->find('\0') != std::string::npos) {
            problem = le ? "is not UTF-16LE text" : "is not UTF-16BE text";
            return false;
        }
        text = std::move(*decoded);
        return true;
    }
    if (bytes.starts_with(utf8Bom)) bytes.remove_prefix(utf8Bom.size());
    const std::size_t bad = std::min(FindInvalidUtf8(bytes), bytes.find('\0'));
    if (bad != std::string_view::npos) {
        problem = "is not UTF-8 text (line " + LineOf(bytes, bad) + ")";
        return false;
    }
    text = std::string(bytes);
    return true;
}

IniFile IniFile::Parse(std::string_view text) {
    IniFile ini;
    constexpr std::string_view bom = "\xEF\xBB\xBF";
    if (text.substr(0, bom.size()) == bom) text.remove_prefix(bom.size());

    std::map<std::string, std::string>* section = nullptr;
    while (!text.empty()) {
        const auto eol = LineEnd(text);
        const std::string_view line = Trim(text.substr(0, eol));
        text.remove_prefix(NextLine(text, eol));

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
        // the first of duplicates wins
        section->try_emplace(LowerAscii(key), Trim(WithoutComment(line.substr(eq + 1))));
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
