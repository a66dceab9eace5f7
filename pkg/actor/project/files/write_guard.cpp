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

#include "pkg/actor/project/core/bindings.h"
#include "pkg/actor/project/core/call_table.h"
#include "pkg/actor/project/core/errors.h"
#include "pkg/actor/project/core/core.h"
#include "pkg/actor/project/files/files_wing.h"
#include "pkg/actor/project/core/registration.h"
#include "pkg/domain/gen/project_protected_files.h"
#include "pkg/util/path.h"
#include "zarvo/base/text.h"

namespace quillnest::project {

namespace zb = zarvo::base;
namespace wa = wendrel::actor;

namespace {

constexpr std::string_view kScopeNotActive =
    "caller {} is bound to worktree {} which is not active; exit the worktree before regenerating";
constexpr std::string_view kSetProtectedFailed = "project.set_protected_files: {}";

std::string CleanProtected(std::string_view path) {
  std::string out = util::NormalizePath(path);
  return out.empty() ? std::string(".") : out;
}

}  // namespace

Result<domain::SetProtectedFilesResp> FilesWing::SetProtectedFiles(const domain::SetProtectedFilesReq& req) {
  std::vector<std::string> files;
  files.reserve(req.Files.size());
  for (const std::string& f : req.Files) files.push_back(CleanProtected(f));
  Result<std::string> worktree = core_.ProtectedScope(req.CallerAgentID);
  if (!worktree) return zb::Fail(zb::Wrapf(worktree.error(), kSetProtectedFailed, worktree.error().Text()));
  const auto count = static_cast<std::int64_t>(files.size());
  Status st = core_.UpdateConfigCard([&](ConfigCard& c) {
    if (worktree->empty()) {
      c.ProtectedFiles = std::move(files);
      return;
    }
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

void FilesWing::AppendWriteGuardHandlers(std::vector<Registration>& out) {
  out.push_back({kCallSetProtectedFiles,
                 [this](const wa::PureContextPtr&, domain::SetProtectedFilesReq r) { return SetProtectedFiles(r); },
                 {}});
}

}  // namespace quillnest::project
