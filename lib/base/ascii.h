#pragma once

#include <string>
#include <string_view>

namespace base {

// Comparisons of protocol text (header names, tokens, media types) that ignore
// the case of ASCII letters.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);
bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix);
bool ContainsIgnoreCase(std::string_view text, std::string_view needle);

// The text with its ASCII letters in lower case.
std::string ToLower(std::string_view text);

// `c` in lower case when it is an ASCII letter, else `c` as it is.
inline char ToLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether `c` is an ASCII letter.
inline bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Whether `c` is a decimal digit.
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The value of a hexadecimal digit of either case, or -1 for any other byte.
int HexDigitValue(char c);

// Hexadecimal digits as escapes write them ("\\x9b", "\\u001f"), indexed by value.
inline constexpr char kLowerHexDigits[] = "0123456789abcdef";
// Hexadecimal digits as percent-encoding writes them ("%2F"), indexed by value.
inline constexpr char kUpperHexDigits[] = "0123456789ABCDEF";

// Whether `c` is a blank or a tab, the white space inside a header line.
inline bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Appends `value` in decimal with zeros in front up to `width` digits, as
// dates, times and address octets are written.
void AppendZeroPadded(std::string& out, int value, std::size_t width);

// The text without the blanks and tabs at either end.
std::string_view TrimBlanks(std::string_view text);

// The text without ASCII white space (blanks, tabs, line breaks, vertical tabs
// and form feeds) at either end.
std::string_view TrimSpace(std::string_view text);

}  // namespace base
