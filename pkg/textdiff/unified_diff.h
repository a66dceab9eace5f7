// The line diff of uncommitted changes, written as git-style unified diff
// lines: the project's diff of a file against its index entry and the
// workspace's git view both show changes through it, so they read alike.
//
// Texts are cut into lines at each "\n" (a final empty piece is dropped, a
// "\r" stays part of its line) and compared byte for byte. Up to 5000 lines
// on each side the longest common subsequence is exact; past that a forward
// pass with a look-ahead of nine new lines keeps time and memory linear.
// No "\ No newline at end of file" marker is ever written.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quillnest::textdiff {

// Lines per side beyond which the greedy pass replaces the exact one.
inline constexpr std::size_t kExactDiffLimit = 5000;
// How far ahead in the new text the greedy pass looks for an old line.
inline constexpr std::size_t kGreedyLookAhead = 10;

enum class LineOpKind { kEq, kAdd, kDel };

// One step of an edit script. `old_line` is 0 for an addition, `new_line`
// 0 for a deletion; `text` is the old line for kEq and kDel.
struct LineDiffOp {
  LineOpKind kind;
  int old_line = 0;
  int new_line = 0;
  std::string_view text;
  friend bool operator==(const LineDiffOp&, const LineDiffOp&) = default;
};

// The text's lines, as views into it.
std::vector<std::string_view> SplitDiffLines(std::string_view text);

// The edit script from `a` to `b`; within a block of replaced lines every
// deletion comes before the additions. Hands over to GreedyDiff when either
// side has more than kExactDiffLimit lines.
std::vector<LineDiffOp> LcsDiff(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b);
std::vector<LineDiffOp> GreedyDiff(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b);

// "--- a/<old_name>", "+++ b/<new_name>", then the hunks with three lines
// of context; lines carry no line break.
std::vector<std::string> UnifiedDiff(std::string_view old_text, std::string_view new_text, std::string_view old_name,
                                     std::string_view new_name);

}  // namespace quillnest::textdiff
