// The generated-file guard: the lists of files that code generation owns,
// for the whole project or for one worktree, and the question write and
// edit ask before they change a file.
//
// A list is stored in the configuration record whole, replacing the one of
// its scope. Entries are cleaned with both "/" and "\" as separators, so
// gen\out.go and gen/out.go name one file; matching is byte for byte, so
// letter case counts.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "pkg/actor/project/bindings.h"
#include "pkg/actor/project/call_table.h"
#include "pkg/actor/project/errors.h"
#include "pkg/actor/project/project.h"
#include "pkg/actor/project/registration.h"
#include "pkg/domain/gen/project_protected_files.h"
#include "pkg/util/path.h"
#include "zarvo/base/text.h"

namespace quillnest::project {

namespace zb = zarvo::base;
namespace wa = wendrel::actor;

namespace {

// Keeps lists of protected paths in the configuration card and answers whether a path is on one.
// SetProtectedFiles cleans the paths, finds the caller's scope through ProtectedScope and replaces
// that scope's list. IsProtected takes the lists that apply from ProtectedPathsFor and looks for
// the path in them. Both sides clean paths with CleanProtected, which the exact comparison depends
// on.
constexpr std::string_view kScopeNotActive =
    "caller {} is bound to worktree {} which is not active; exit the worktree before regenerating";
constexpr std::string_view kSetProtectedFailed = "project.set_protected_files: {}";

// A path that normalizes to nothing becomes ".", so a stored entry is never an empty string.
std::string CleanProtected(std::string_view path) {
  std::string out = util::NormalizePath(path);
  return out.empty() ? std::string(".") : out;
}

}  // namespace

// An empty result means the project-wide list, for a blank or unbound caller. A caller bound to an
// inactive worktree gets an error instead, so its list cannot replace the project's.
Result<std::string> Actor::ProtectedScope(std::string_view caller_id) {
  const std::string caller(zb::TrimSpace(caller_id));
  if (caller.empty()) return std::string();
  const std::string worktree = tables_.BoundWorktree(caller);
  if (worktree.empty()) return std::string();
  {
    // Held over both the lookup and the status read, since the iterator points into the shared
    // table.
    std::shared_lock lk(tables_.worktree_parent_mu);
    auto it = tables_.worktrees.find(worktree);
    if (it != tables_.worktrees.end() && it->second.Status == kWorktreeActive) return worktree;
  }
  return zb::Fail(zb::Error(fmt::format(kScopeNotActive, caller, worktree)));
}

std::vector<std::string> Actor::ProtectedPathsFor(std::string_view caller_id) {
  Result<ConfigCard> card = ConfigSnapshot();
  if (!card) return {};
  // The project list applies to everyone and a worktree's list adds to it: with a.go for the
  // project and b.go for the caller's active worktree, the result is a.go and b.go.
  std::vector<std::string> paths = card->ProtectedFiles;
  const std::string caller(zb::TrimSpace(caller_id));
  if (caller.empty() || !card->ProtectedFilesByWorktree) return paths;
  const std::string worktree = tables_.BoundWorktree(caller);
  if (worktree.empty() || tables_.Classify(caller).cls != BindingClass::kBoundActive) return paths;
  auto it = card->ProtectedFilesByWorktree->find(worktree);
  if (it != card->ProtectedFilesByWorktree->end()) paths.insert(paths.end(), it->second.begin(), it->second.end());
  return paths;
}

bool Actor::IsProtected(std::string_view caller_id, std::string_view, std::string_view rel) {
  const std::vector<std::string> paths = ProtectedPathsFor(caller_id);
  if (paths.empty()) return false;
  // Whole paths are compared, so an entry "gen" does not cover gen/out.go.
  return std::find(paths.begin(), paths.end(), CleanProtected(rel)) != paths.end();
}

Result<domain::SetProtectedFilesResp> Actor::SetProtectedFiles(const domain::SetProtectedFilesReq& req) {
  std::vector<std::string> files;
  files.reserve(req.Files.size());
  for (const std::string& f : req.Files) files.push_back(CleanProtected(f));
  // Resolved before the update, so a refused caller leaves the card untouched.
  Result<std::string> worktree = ProtectedScope(req.CallerAgentID);
  if (!worktree) return zb::Fail(zb::Wrapf(worktree.error(), kSetProtectedFailed, worktree.error().Text()));
  // Taken now because the update moves files away. Duplicates are counted as sent.
  const auto count = static_cast<std::int64_t>(files.size());
  Status st = UpdateConfigCard([&](ConfigCard& c) {
    if (worktree->empty()) {
      c.ProtectedFiles = std::move(files);
      return;
    }
    // An empty list removes the worktree's key rather than storing an empty entry.
    if (files.empty()) {
      if (c.ProtectedFilesByWorktree) c.ProtectedFilesByWorktree->erase(*worktree);
      return;
    }
    if (!c.ProtectedFilesByWorktree) c.ProtectedFilesByWorktree.emplace();
    (*c.ProtectedFilesByWorktree)[*worktree] = std::move(files);
  });
  if (!st) return zb::Fail(zb::Wrapf(st.error(), kSetProtectedFailed, st.error().Text()));
  return domain::SetProtectedFilesResp{.Count = count};
}

void Actor::AppendWriteGuardHandlers(std::vector<Registration>& out) {
  out.push_back({kCallSetProtectedFiles,
                 [this](const wa::PureContextPtr&, domain::SetProtectedFilesReq r) { return SetProtectedFiles(r); },
                 {}});
}

}  // namespace quillnest::project
