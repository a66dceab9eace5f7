// The exact-text edit of "project.edit" as plain functions: the cascade of
// forgiving matches a model's old_string goes through (typographic quotes,
// backslash escapes, runs of blanks), the texts of its refusals, and the
// whole edit of a file's content with its line diff. No I/O, no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/domain/gen/filesystem.h"
#include "zarvo/base/error.h"

namespace quillnest::fileops {

// Lines of the file shown when old_string is not found.
inline constexpr int kMismatchContextLines = 3;

inline constexpr std::string_view kEditEmptyOld =
    "project.edit: old_string is empty; use project.write to create new files or set overwrite=true to replace the "
    "whole file";
inline constexpr std::string_view kEditSameStrings = "project.edit: old_string and new_string must differ";
// Filled with the quoted old_string as sent, the request path and the
// context block.
inline constexpr std::string_view kEditNotFound = "project.edit: old_string={} not found in {}\n{}";
inline constexpr std::string_view kEditMultiple =
    "project.edit: old_string occurs {} times in {}; set replace_all=true to replace all, or narrow to one "
    "occurrence. Occurrences:\n{}";
// Follows the listed occurrences when there are more than kEditListed.
inline constexpr std::string_view kEditMoreOccurrences = "\n... and {} more";

// How many occurrences the refusal lists, and how many bytes of each one's
// line it shows at most (the occurrence and some text around it, "..."
// where the line is cut): an old_string found everywhere on a long line
// must not make a refusal the size of the file times its occurrences.
inline constexpr std::size_t kEditListed = 10;
inline constexpr std::size_t kEditExcerptBytes = 200;

// The text with U+201C and U+201D made '"', U+2018 and U+2019 made '\''.
std::string NormalizeQuotes(std::string_view text);

// Decodes \" \\ \n \r \t; any other backslash stays with what follows.
// The bool says whether a pair was decoded (the input comes back otherwise).
std::pair<std::string, bool> UnescapeC(std::string_view text);

// Every run of spaces and tabs made one space, and for each byte of the
// result the offset of the input byte it came from (a run: its first byte).
std::pair<std::string, std::vector<std::size_t>> CollapseWhitespaceWithMap(std::string_view text);

// The span of `content` that matches `wanted` once runs of blanks are
// equated on both sides; nullopt when the wanted text collapses to nothing
// or does not occur.
std::optional<std::string> FindWhitespaceTolerant(std::string_view content, std::string_view wanted);

// The text of `content` the wanted text stands for: itself, its quote
// normalisation, its escape decoding, or a blank-tolerant span (the first
// that occurs); nullopt when none does.
std::optional<std::string> FindActualString(std::string_view content, std::string_view wanted);

// Byte offsets of the non-overlapping occurrences of `part`, left to right.
std::vector<std::size_t> FindAllIndexes(std::string_view text, std::string_view part);

// "(first 3 lines of file)\n1: ...": the first lines of `content`.
std::string GetMismatchContext(std::string_view content);

// The refusal of an old_string found `count` times, listing the line of
// each of the first kEditListed occurrences, each line cut to
// kEditExcerptBytes around the occurrence.
std::string FmtMismatchMultiple(std::string_view path, std::size_t count, std::string_view content,
                                std::string_view found);

struct EditRequest {
  std::string_view path;  // as sent, for the messages
  std::string_view old_string;
  std::string_view new_string;
  bool replace_all = false;
  bool overwrite = false;
};

struct EditOutcome {
  std::string content;  // the file's new bytes, in the file's line-end style
  std::int32_t replacements = 0;
  std::int32_t additions = 0;
  std::int32_t deletions = 0;
  std::vector<domain::FileSystemEditHunk> hunks;
};

// The checks on the request alone (empty and equal strings), before the
// file is looked at.
zarvo::base::Status CheckEditRequest(const EditRequest& req);

// The edit of a file's raw bytes. Line ends are compared as "\n"; a file
// holding "\r\n" anywhere comes out with "\r\n" throughout. Consumes `raw`.
zarvo::base::Result<EditOutcome> ApplyEdit(std::string raw, const EditRequest& req);

}  // namespace quillnest::fileops
