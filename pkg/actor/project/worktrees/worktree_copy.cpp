// "project.worktree_copy": copies files of the main repository's folder into
// the worktree the caller is bound to, so work there can use files its
// branch does not carry. Each source is judged on its own and skipped with
// its reason when a check refuses it; only failures while reading or
// writing contents end the call, and files copied before stay copied.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "pkg/actor/project/core/bindings.h"
#include "pkg/actor/project/core/call_table.h"
#include "pkg/actor/project/core/errors.h"
#include "pkg/fileops/replace_file.h"
#include "pkg/actor/project/core/core.h"
#include "pkg/actor/project/worktrees/worktrees_wing.h"
#include "pkg/actor/project/core/registration.h"
#include "pkg/actor/project/worktrees/worktree_copy_scope.h"
#include "pkg/util/path.h"
#include "wendrel/actor/logger.h"
#include "zarvo/base/text.h"

namespace quillnest::project {

namespace zb = zarvo::base;
namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;

namespace {

constexpr std::string_view kWorktreeCopyDescription =
    "Copy files from the main repo root into the caller's bound worktree. Sources are relative to the main repo "
    "root; DestDir is relative to the worktree root and defaults to the worktree root itself. Existing destination "
    "files are only overwritten when Force=true.";
constexpr std::string_view kWorktreeCopyPrefix = "project.worktree_copy";
constexpr std::string_view kDiverged = "destination exists or has diverged (use Force=true)";
// Limit in bytes for the source list in the log line; the marker is added on top of it.
constexpr std::size_t kLoggedSourcesMax = 512;

zb::Error WorktreeCopyError(std::string_view text) {
  return zb::Error(fmt::format("{}: {}", kWorktreeCopyPrefix, text));
}

// Puts the step in front of the cause's text and keeps the cause in the chain. Nested use reads
// from outside in: the call and source, then "read source", then the failed open.
zb::Error WrapCopyStep(std::string text, const zb::Error& cause) {
  return zb::Error::Wrap(std::move(text) + ": " + cause.Text(), cause);
}

// Reads the whole file into memory, in binary mode so that no byte is translated. For an empty
// file the insertion sets the fail bit of `ss`, not of `in`, so the result is an empty string and
// not an error.
zb::Result<std::string> ReadCopySource(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return zb::Fail(zb::Errorf("open {}: {}", path, std::strerror(errno)));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return zb::Fail(zb::Errorf("read {}: {}", path, std::strerror(errno)));
  return ss.str();
}

// One of the two is set for each source that was judged. The third outcome, an error that ends the
// whole call, travels in the Result around it.
struct CopyOutcome {
  std::optional<domain::ProjectWorktreeCopyResult> copied;
  std::optional<domain::ProjectWorktreeCopySkipped> skipped;
};

CopyOutcome SkipCopy(std::string_view source, std::string reason) {
  return {std::nullopt, domain::ProjectWorktreeCopySkipped{.Source = std::string(source), .Reason = std::move(reason)}};
}

// The checks run from cheap to costly, and nothing is created or written until all have passed. Up
// to the overwrite check a refusal becomes a skip; from reading the contents onward a failure is
// an error.
zb::Result<CopyOutcome> CopyOneSource(const wc::ContextPtr& stop, wc::Clock& clock, const std::string& main_root,
                                      const std::string& worktree, const std::string& source,
                                      const std::string& dest_dir, bool force) {
  zb::Result<std::string> resolved = ValidateCopySource(main_root, source);
  if (!resolved) return SkipCopy(source, resolved.error().Text());
  struct stat st {};
  // stat follows links, so a link to a regular file counts as one and `st` holds the mode of the
  // file it leads to.
  if (::stat(resolved->c_str(), &st) != 0) {
    return SkipCopy(source, fmt::format("cannot stat source: stat {}: {}", *resolved, std::strerror(errno)));
  }
  // Folders end here as well, so there is no recursive copy: each file must be named as a source.
  if (!S_ISREG(st.st_mode)) return SkipCopy(source, "source is not a regular file");
  const std::string dest = CopyDestRel(source, dest_dir);
  // Runs whether or not `force` is set; `force` lifts only the overwrite check below.
  if (zb::Status ok = ValidateCopyDest(worktree, dest); !ok) {
    return SkipCopy(source, "destination validation failed: " + ok.error().Text());
  }
  if (!force) {
    zb::Result<bool> safe = CheckOverwriteSafe(stop, main_root, worktree, dest, clock);
    // A check that could not be completed also skips the file, so a destination of unknown state
    // is not overwritten.
    if (!safe) return SkipCopy(source, "overwrite check failed: " + safe.error().Text());
    if (!*safe) return SkipCopy(source, std::string(kDiverged));
  }
  zb::Result<std::string> bytes = ReadCopySource(*resolved);
  if (!bytes) return zb::Fail(WrapCopyStep(fmt::format("read source {}", zb::Quote(*resolved)), bytes.error()));
  const std::string target = util::CleanSlashPath(worktree + "/" + util::CleanSlashPath(dest));
  std::error_code ec;
  const std::filesystem::path parent = std::filesystem::path(target).parent_path();
  // Folders that already exist are no error. Those created here stay even if the write below
  // fails.
  std::filesystem::create_directories(parent, ec);
  if (ec) {
    return zb::Fail(zb::Errorf("create destination directory for {}: mkdir {}: {}", zb::Quote(target), parent.string(),
                               ec.message()));
  }
  struct stat existing {};
  // Must come before the write, after which the target exists in any case. lstat does not follow
  // links, so even a link that leads nowhere counts as existing and is reported as overwritten.
  const bool existed = ::lstat(target.c_str(), &existing) == 0;
  // The mask keeps the permission bits and drops the file type and the set-id and sticky bits: a
  // mode of 0100755 becomes 0755, so a script stays executable.
  if (zb::Status w = fileops::ReplaceFile(target, *bytes, st.st_mode & 0777); !w) {
    return zb::Fail(WrapCopyStep(fmt::format("write destination {}", zb::Quote(target)), w.error()));
  }
  return CopyOutcome{domain::ProjectWorktreeCopyResult{.Source = source, .Dest = dest, .Overwritten = existed},
                     std::nullopt};
}

}  // namespace

// The caller's own binding decides where files go; WorktreeID only has to agree with it. All
// checks on the request as a whole come before the first source, so a refusal here leaves the disk
// unchanged.
Result<domain::ProjectWorktreeCopyResp> WorktreesWing::WorktreeCopy(const wa::PureContextPtr& ctx,
                                                                    const domain::ProjectWorktreeCopyReq& req) {
  if (req.WorktreeID.empty()) return zb::Fail(WorktreeCopyError("WorktreeID required"));
  if (req.Sources.empty()) return zb::Fail(WorktreeCopyError("Sources required"));
  const std::string caller = CallerID(ctx);
  if (caller.empty()) return zb::Fail(WorktreeCopyError("no caller identity"));
  const Binding b = core_.tables_.Classify(caller);
  if (b.cls != BindingClass::kBoundActive)
    return zb::Fail(WorktreeCopyError("caller is not bound to an active worktree"));
  domain::ProjectWorktree record;
  {
    // The record is copied under the lock, which is released before any file is touched.
    std::shared_lock lk(core_.tables_.worktree_parent_mu);
    auto it = core_.tables_.worktrees.find(req.WorktreeID);
    if (it == core_.tables_.worktrees.end()) {
      return zb::Fail(WorktreeCopyError(fmt::format("worktree {} not found", zb::Quote(req.WorktreeID))));
    }
    record = it->second;
  }
  if (record.Status != kWorktreeActive) {
    return zb::Fail(WorktreeCopyError(fmt::format("worktree {} is {}", zb::Quote(req.WorktreeID), record.Status)));
  }
  // The binding and the record are compared by path, so an agent cannot name another active
  // worktree as its destination.
  if (record.Path != b.path) return zb::Fail(WorktreeCopyError("caller bound to a different worktree"));
  Result<std::string> main_root = core_.RootPath();
  if (!main_root) return zb::Fail(WrapCopyStep(std::string(kWorktreeCopyPrefix), main_root.error()));
  std::string dest_dir;
  if (!req.DestDir.empty()) {
    // Cleaning first makes the test reliable: "a/../../b" becomes "../b" and is refused, while a
    // folder named "..data" passes. An empty DestDir stays empty and means the worktree root.
    dest_dir = util::CleanSlashPath(req.DestDir);
    if (dest_dir == ".." || dest_dir.starts_with("../")) return zb::Fail(WorktreeCopyError("DestDir escapes worktree"));
  }

  std::string sources;
  for (const std::string& s : req.Sources) sources += (sources.empty() ? "" : ", ") + s;
  // Shortens only the logged text: 600 bytes become the first 512 and the marker. The copying
  // below uses the full list.
  if (sources.size() > kLoggedSourcesMax) sources = sources.substr(0, kLoggedSourcesMax) + "...(truncated)";
  ctx->Logger()->Info("project.worktree_copy: starting",
                      {"worktreeId", req.WorktreeID, "sources", sources, "destDir", dest_dir, "force", req.Force});

  domain::ProjectWorktreeCopyResp resp;
  wc::Clock& clock = *ctx->Clock();
  // Sources run one after another in the order of the request, and duplicates are not merged. With
  // Force, a source given twice is written twice, and the second result has Overwritten set
  // because the first copy is already there.
  for (const std::string& source : req.Sources) {
    zb::Result<CopyOutcome> one =
        CopyOneSource(ctx->Lifecycle(), clock, *main_root, b.path, source, dest_dir, req.Force);
    // The error replaces the reply, so the caller is not told which earlier sources were copied or
    // skipped.
    if (!one)
      return zb::Fail(WrapCopyStep(fmt::format("{}: source {}", kWorktreeCopyPrefix, zb::Quote(source)), one.error()));
    if (one->copied) resp.Copied.push_back(std::move(*one->copied));
    if (one->skipped) resp.Skipped.push_back(std::move(*one->skipped));
  }
  // Logged only when every source was copied or skipped; a call ended by an error leaves just the
  // starting line.
  ctx->Logger()->Info("project.worktree_copy: completed",
                      {"worktreeId", req.WorktreeID, "copied", static_cast<std::int64_t>(resp.Copied.size()), "skipped",
                       static_cast<std::int64_t>(resp.Skipped.size())});
  return resp;
}

void WorktreesWing::AppendWorktreeCopyHandlers(std::vector<Registration>& out) {
  // The handler keeps `this`, so the wing must outlive the registration.
  out.push_back({kCallWorktreeCopy,
                 [this](const wa::PureContextPtr& c, domain::ProjectWorktreeCopyReq r) { return WorktreeCopy(c, r); },
                 {wa::WithDescription(std::string(kWorktreeCopyDescription))}});
}

}  // namespace quillnest::project
