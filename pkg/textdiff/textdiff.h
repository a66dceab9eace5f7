// Line diffs of two versions of a text file, as hunks of removed and added
// lines, for the file edit tool's results and the agents' file changes.
//
// Lines are split at each line feed (a final empty piece is dropped; a
// carriage return stays part of its line) and compared byte for byte with
// Myers's O(ND) algorithm. The search has a work budget: when the number of
// passes times the total line count would pass 4,000,000, it gives up and
// reports every line as changed, with no hunks. So texts of up to 2,000
// lines in all are always compared in full, and larger ones as long as they
// differ in few lines; time and memory stay bounded either way.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/domain/gen/filesystem.h"

namespace quillnest::textdiff {

// Passes times total lines beyond which the comparison gives up.
inline constexpr long long kWorkBudget = 4000000;

struct Hunks {
  // Every maximal run of changed lines, in text order; no context lines.
  // Each line is "-" or "+" followed by the line's text.
  std::vector<domain::FileSystemEditHunk> hunks;
  int added = 0;
  int removed = 0;
};

// Never fails. Over the budget: no hunks, every new line added and every
// old line removed.
Hunks BuildHunks(std::string_view old_text, std::string_view new_text);

}  // namespace quillnest::textdiff
