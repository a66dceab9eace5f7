// Small text readers the app definition parser and checks share: trimming,
// the brace scan and the value forms of the language.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarvo/base/error.h"

namespace quillnest::appdef::text {

// Space, tab, line feed, carriage return, vertical tab and form feed.
inline bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
std::string_view Trim(std::string_view s);
std::string_view TrimLeft(std::string_view s);
std::string ToLower(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);

// The position of the `}` that balances the `{` at s[open]: double quotes
// toggle a quoted state in which a backslash hides the next character, and
// braces count only outside quotes. npos when it never balances.
std::size_t MatchBrace(std::string_view s, std::size_t open);

// "text": one pair of enclosing double quotes removed.
std::string Unquote(std::string_view v);
// "escaped text": Unquote, then "\\" -> "\" and "\n" -> line feed, only
// when the result holds a backslash-n at all.
std::string UnescapeText(std::string_view v);
// True exactly for "true" in any letter case.
bool ParseBool(std::string_view raw);
// A signed sequence of decimal numbers with units (ns, us, µs, ms, s, m,
// h), in whole milliseconds truncated toward zero. The error is the reason.
zarvo::base::Result<std::int64_t> ParseDurationMs(std::string_view raw);
// A signed 64-bit decimal integer; the error is the reason.
zarvo::base::Result<std::int64_t> ParseInt64(std::string_view raw);

// The elements of a bracketed list: commas split outside double quotes and
// outside (), <> and [] nesting. A value that is not enclosed in brackets
// fails with "expected array literal, got %q". Elements are trimmed; as
// strings they are unquoted and empty ones kept, as identifiers they stay as
// written and empty ones are dropped.
zarvo::base::Result<std::vector<std::string>> ParseStringList(std::string_view raw);
zarvo::base::Result<std::vector<std::string>> ParseIdentList(std::string_view raw);

// `s` cut to its first n bytes followed by "..." when longer.
std::string Clip(std::string_view s, std::size_t n);

}  // namespace quillnest::appdef::text
