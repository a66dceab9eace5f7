// Command lines read the way a shell tool would, for callers that answer a
// simple command themselves instead of running it: SplitArgs cuts a line
// into words with shell-like quoting, Parse fills a described record from
// words by the `flag:"..."` tag of each field, ParseCommand does both for a
// whole line without its command word.
//
// Tags: absent or empty marks a positional field (public fields only, in
// declaration order, one word each); "-" ignores the field; otherwise a
// comma-separated list of names, a one-character name being the short
// option ("-r") and every longer one a long option ("--recursive"), the
// first long name the primary one. Booleans, integers of every width,
// floats, texts and lists of texts (a repeated option collects its values)
// can be filled.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "zarvo/base/error.h"
#include "zarvo/schema/native_type.h"

namespace quillnest::flagparse {

inline constexpr std::string_view kErrUnbalancedQuotes = "unbalanced quotes in command";
inline constexpr std::string_view kErrNotSettable = "field is not settable";

// What Parse noticed without stopping: unknown options and options after a
// positional word, in the order they were met.
struct ParseResult {
  std::vector<std::string> Warnings;
};

// Splits at space, tab, line feed and carriage return. Single quotes keep
// everything up to the next one; inside double quotes a backslash before a
// double quote, backslash, "$", backquote or line feed stands for that
// character alone, before anything else it is kept; outside quotes a
// backslash is an ordinary character. Pieces without blanks between them
// form one word; no word is ever empty. An open quote at the end fails with
// kErrUnbalancedQuotes.
zarvo::base::Result<std::vector<std::string>> SplitArgs(std::string_view line);

// Fills the record *target, whose description is `type`, from `words`.
// Unknown options and options after a positional word are warnings; a
// missing or unconvertible value is an error, returned at once (fields set
// before it keep their values). Surplus positional words are dropped. A
// `type` that is not a record, or a null target, fails with "target must be
// a pointer to a struct, got %T".
zarvo::base::Result<ParseResult> Parse(const zarvo::schema::NativeType* type, void* target,
                                       const std::vector<std::string>& words);

template <class T>
requires zarvo::schema::Describable<T> zarvo::base::Result<ParseResult> Parse(T* target,
                                                                              const std::vector<std::string>& words) {
  return Parse(zarvo::schema::TypeOf<T>(), target, words);
}

// SplitArgs, then Parse on the words after the first (none for an empty
// line). The splitter's error is returned as it is.
zarvo::base::Result<ParseResult> ParseCommand(const zarvo::schema::NativeType* type, void* target,
                                              std::string_view line);

template <class T>
requires zarvo::schema::Describable<T> zarvo::base::Result<ParseResult> ParseCommand(T* target, std::string_view line) {
  return ParseCommand(zarvo::schema::TypeOf<T>(), target, line);
}

// Converts `text` to the field's kind and stores it in the field of
// `record`: "field is not settable" for a field that is not public;
// "cannot parse %q as bool", "cannot parse %q as int: %w" (also when the
// value does not fit the field's width), "cannot parse %q as uint: %w",
// "cannot parse %q as float: %w"; texts lose their surrounding quotes, a
// list of texts gets `text` appended as it is; other kinds fail with
// "unsupported field type: %s".
zarvo::base::Status SetField(const zarvo::schema::NativeField& field, void* record, std::string_view text);

}  // namespace quillnest::flagparse
