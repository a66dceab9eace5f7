// Text helpers with Go's semantics, used wherever fixed message texts need
// "%q" quoting, UTF-8 checks or base64.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarvo::base {

// Go's strconv.Quote: a double-quoted text with Go escapes; printable runes
// are kept, invalid UTF-8 bytes become \x escapes.
std::string Quote(std::string_view s);

// UTF-8 ------------------------------------------------------------------
inline constexpr char32_t kRuneError = 0xFFFD;

struct DecodedRune {
  char32_t rune;  // kRuneError for an invalid sequence
  int size;       // bytes consumed: 1 for an invalid sequence, 0 at the end
};
// Decodes the first rune of s (Go's utf8.DecodeRuneInString).
DecodedRune DecodeRune(std::string_view s);
bool IsValidUtf8(std::string_view s);
// Replaces every invalid byte with U+FFFD, as Go's classic JSON reader does.
std::string ToValidUtf8(std::string_view s);
void AppendRune(std::string& out, char32_t r);
// Go's unicode.IsPrint for the runes the quoting above needs.
bool IsPrintRune(char32_t r);

// base64 ------------------------------------------------------------------
// Standard alphabet with padding (Go's base64.StdEncoding).
std::string Base64Encode(std::string_view data);
std::optional<std::string> Base64Decode(std::string_view text);
// URL alphabet; `pad` selects URLEncoding over RawURLEncoding.
std::string Base64UrlEncode(std::string_view data, bool pad = false);
std::optional<std::string> Base64UrlDecode(std::string_view text);

// hex -----------------------------------------------------------------------
// The bytes a hexadecimal text spells, either letter case; none for a text
// of odd length or with any other character.
std::optional<std::string> HexDecode(std::string_view hex);

// JSON strings -----------------------------------------------------------
// Appends s as a JSON string with the escaping of Go's encoder: quotes,
// backslashes and control characters (\b \f \n \r \t short, others \u00XX),
// with `escape_html` also <, > and &, and always U+2028 and U+2029. Invalid
// UTF-8 becomes \ufffd, or with `strict` makes the call return false (out
// then holds a partial string).
bool AppendJSONQuoted(std::string& out, std::string_view s, bool escape_html = true, bool strict = false);
// The length of the longest prefix of s that the quoting above copies as it
// is: ASCII without control characters, quotes and backslashes (and, with
// `escape_html`, without <, > and &). Most texts written are all prefix,
// so writers test for that and copy them whole.
std::size_t JSONPlainPrefix(std::string_view s, bool escape_html);

// ASCII -------------------------------------------------------------------
std::string ToLowerAscii(std::string_view s);
bool EqualFoldAscii(std::string_view a, std::string_view b);
std::string_view TrimSpace(std::string_view s);
std::vector<std::string_view> Split(std::string_view s, char sep);

}  // namespace zarvo::base
