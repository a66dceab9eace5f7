// The one-call summary of a repository for the git panel and the agents,
// and the parser of git's NUL-separated porcelain status that the
// uncommitted diff shares.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/domain/gen/project_part1.h"
#include "wendrel/concurrency/clock.h"
#include "wendrel/concurrency/context.h"

namespace quillnest::git {

// Bytes of the short status text kept before the truncation marker.
inline constexpr std::size_t kStatusTextLimit = 2000;
inline constexpr std::string_view kStatusTruncated = "\n... (truncated)";
inline constexpr std::string_view kStatusClean = "(clean)";

// One entry of "status -z --porcelain".
struct PorcelainRecord {
  std::string staging;   // the index column
  std::string worktree;  // the working-tree column
  std::string path;
  std::string old_path;  // a rename's or copy's source; empty otherwise
  friend bool operator==(const PorcelainRecord&, const PorcelainRecord&) = default;
};

// Whether an entry with these two columns is followed by its source path:
// a rename or copy in either column (a rename in the working tree shows
// after "add -N" of the new name and the move).
bool HasSourceField(char index, char worktree);

std::vector<PorcelainRecord> ParseGitPorcelainZ(std::string_view raw);

// "XY path" lines ("XY old -> new" for a rename), joined by line breaks.
std::string GitShortStatus(const std::vector<PorcelainRecord>& records);

// Fails only when git cannot be started (kErrGitNotInstalled, or the
// start's own error): a folder that is no repository gives the empty answer,
// and a git step that fails leaves its field empty.
zarvo::base::Result<domain::ProjectGitStatusResp> GitStatus(const wendrel::concurrency::ContextPtr& stop,
                                                            const std::string& folder,
                                                            wendrel::concurrency::Clock& clock);

}  // namespace quillnest::git
