// The generated-file lists in force for a caller: the project's own list
// and the list of the caller's active worktree, kept in the configuration
// record. Entries are cleaned with both "/" and "\\" as separators; matching
// is byte for byte, so letter case counts.
#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "pkg/actor/project/core/bindings.h"
#include "pkg/actor/project/core/core.h"
#include "pkg/actor/project/core/errors.h"
#include "pkg/util/path.h"
#include "zarvo/base/text.h"

namespace quillnest::project {

namespace zb = zarvo::base;

namespace {

// Works out which protected paths apply to a caller and whether a given path is among them.
// IsProtected relies on ProtectedPathsFor, which appends the list of the caller's active worktree
// to the project's own. ProtectedScope returns the bound worktree's id, or an empty string for a
// caller without one. Lists come from a configuration snapshot, bindings from the shared tables.
constexpr std::string_view kScopeNotActive =
    "caller {} is bound to worktree {} which is not active; exit the worktree before regenerating";

std::string CleanProtected(std::string_view path) {
  std::string out = util::NormalizePath(path);
  return out.empty() ? std::string(".") : out;
}

}  // namespace

Result<std::string> Core::ProtectedScope(std::string_view caller_id) {
  const std::string caller(zb::TrimSpace(caller_id));
  if (caller.empty()) return std::string();
  const std::string worktree = tables_.BoundWorktree(caller);
  if (worktree.empty()) return std::string();
  {
    std::shared_lock lk(tables_.worktree_parent_mu);
    auto it = tables_.worktrees.find(worktree);
    // A worktree missing from the table fails the same way as one in another state.
    if (it != tables_.worktrees.end() && it->second.Status == kWorktreeActive) return worktree;
  }
  return zb::Fail(zb::Error(fmt::format(kScopeNotActive, caller, worktree)));
}

std::vector<std::string> Core::ProtectedPathsFor(std::string_view caller_id) {
  Result<ConfigCard> card = ConfigSnapshot();
  if (!card) return {};
  std::vector<std::string> paths = card->ProtectedFiles;
  const std::string caller(zb::TrimSpace(caller_id));
  if (caller.empty() || !card->ProtectedFilesByWorktree) return paths;
  const std::string worktree = tables_.BoundWorktree(caller);
  // An inactive binding quietly leaves just the project's list here, whereas ProtectedScope
  // reports it as an error.
  if (worktree.empty() || tables_.Classify(caller).cls != BindingClass::kBoundActive) return paths;
  auto it = card->ProtectedFilesByWorktree->find(worktree);
  if (it != card->ProtectedFilesByWorktree->end()) paths.insert(paths.end(), it->second.begin(), it->second.end());
  return paths;
}

bool Core::IsProtected(std::string_view caller_id, std::string_view, std::string_view rel) {
  const std::vector<std::string> paths = ProtectedPathsFor(caller_id);
  if (paths.empty()) return false;
  // Only `rel` is cleaned at this point, so stored entries match only if they are already in
  // cleaned form.
  return std::find(paths.begin(), paths.end(), CleanProtected(rel)) != paths.end();
}

Status Core::ClearWorktreeProtectedFiles(std::string_view worktree_id) {
  Result<ConfigCard> card = ConfigSnapshot();
  if (!card) return zb::Fail(card.error());
  // Returning here spares a configuration update when there is nothing to remove.
  if (!card->ProtectedFilesByWorktree || !card->ProtectedFilesByWorktree->contains(std::string(worktree_id))) {
    return {};
  }
  return UpdateConfigCard([&](ConfigCard& c) {
    // The record passed in is not the snapshot tested above, so the optional is checked again;
    // erasing an absent key does nothing.
    if (c.ProtectedFilesByWorktree) c.ProtectedFilesByWorktree->erase(std::string(worktree_id));
  });
}

}  // namespace quillnest::project
