#pragma once
// Text helpers shared by every subsystem. Texts are UTF-8 std::string inside the
// service; rules that count characters count UTF-16 code units, as the mobile
// application and the CRM do.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vardok {

/// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates, at most U+10FFFF).
bool IsValidUtf8(std::string_view text);

/// The bytes read as UTF-8: well-formed characters stay, every byte that is not part of one
/// becomes U+FFFD.
std::string RepairUtf8(std::string_view bytes);

/// The value of a hexadecimal digit (either case), or -1.
int HexDigitValue(char c);

/// PostgreSQL's ISO timestamp "yyyy-mm-dd hh:mm:ss[.ffffff]" as "yyyy-mm-ddThh:mm:ss"; any
/// other text (BC dates, infinity, five-digit years) is returned as it is.
std::string IsoDateTime(std::string_view databaseText);

/// Where the first malformed UTF-8 byte stands, or npos when the text is well-formed.
std::size_t FindInvalidUtf8(std::string_view text);

/// Length of the well-formed UTF-8 sequence at the start of the text (1 to 4), or 0 when
/// the text is empty or starts with a malformed byte.
std::size_t Utf8SequenceLength(std::string_view text);

/// UTF-16 bytes (little- or big-endian, no byte-order mark) as UTF-8; nothing when the byte
/// count is odd or a surrogate is unpaired.
std::optional<std::string> Utf16BytesToUtf8(std::string_view bytes, bool bigEndian);

/// Number of UTF-16 code units the text takes (a character above U+FFFF counts two).
/// Malformed bytes count one unit each.
std::size_t Utf16Length(std::string_view text);

/// The longest prefix of the text that takes at most maxUnits UTF-16 code units,
/// never ending inside a character.
std::string Utf16Prefix(std::string_view text, std::size_t maxUnits);

/// The text as UTF-16 little-endian bytes (no byte-order mark); a malformed byte becomes U+FFFD.
std::string Utf16LeBytes(std::string_view text);

/// Removes blanks and control characters (code points up to U+0020) at both ends.
std::string_view Trim(std::string_view text);

/// The text as one word of a POSIX shell command: unchanged when no shell reads anything
/// special into it, otherwise in single quotes.
std::string ShellWord(std::string_view text);
/// The text as one argument typed into cmd.exe: unchanged when it has no blank and nothing
/// cmd reads specially, otherwise in double quotes.
std::string CmdWord(std::string_view text);

/// ASCII-only case mapping; other bytes are left alone.
std::string LowerAscii(std::string_view text);
std::string UpperAscii(std::string_view text);
bool EqualsNoCaseAscii(std::string_view a, std::string_view b);
bool StartsWithNoCaseAscii(std::string_view text, std::string_view prefix);

/// Optional sign and decimal digits, the whole text, within 32 bits. With allowHex a
/// "$" prefix (and with allowHex0x also "0x") introduces hexadecimal digits.
std::optional<int> ParseInt32(std::string_view text, bool allowHex = false, bool allowHex0x = false);

/// A finite double written in the invariant form (digits, '.', exponent), the whole text.
std::optional<double> ParseDouble(std::string_view text);

}  // namespace vardok
