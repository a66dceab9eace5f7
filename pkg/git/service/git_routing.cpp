// The workspace git calls' folder lookups and command runners.
#include "pkg/git/service/git_routing.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "pkg/git/git_status.h"
#include "pkg/git/gitcmd.h"
#include "pkg/git/gitops.h"
#include "pkg/domain/gen/project_part2.h"
#include "pkg/util/command.h"
#include "pkg/util/internal/path_rules.h"
#include "wendrel/actor/ref.h"
#include "wendrel/id/actor_id.h"
#include "wendrel/invoke/call.h"
#include "zarvo/base/text.h"
#include "zarvo/identity/canonical_id.h"
#include "zarvo/transport/json.h"

namespace quillnest::git::service {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
namespace pg = quillnest::git;

namespace {

constexpr std::string_view kWorktreeActive = "active";

}  // namespace

// All actor ids are tried before any name, so a mount named like another mount's id cannot take
// its place, wherever it stands in the list. With duplicates the first in list order wins. An
// empty id with no mounts falls through to the failure at the end.
zb::Result<GitMount> FindGitMount(const std::vector<GitMount>& mounts, std::string_view project_id) {
  if (project_id.empty()) {
    if (!mounts.empty()) return mounts.front();
  } else {
    for (const GitMount& m : mounts) {
      if (m.ActorID == project_id) return m;
    }
    const std::string folded = util::internal::FoldCase(project_id);
    for (const GitMount& m : mounts) {
      if (util::internal::FoldCase(m.Name) == folded) return m;
    }
  }
  return zb::Fail(zb::Errorf("project {} not found", zb::Quote(project_id)));
}

// Finds the mount, then asks that project's actor for the worktree, since mounts hold no worktree
// paths. Every step that fails returns its own text and no folder.
zb::Result<std::string> WorktreeRootFor(const wa::PureContextPtr& ctx, const GitMountSource& mounts,
                                        std::string_view project_id, std::string_view worktree_id) {
  if (worktree_id.empty()) return zb::Fail(zb::Error("worktree ID is empty"));
  zb::Result<GitMount> mount = FindGitMount(mounts(), project_id);
  if (!mount) return zb::Fail(mount.error());
  zb::Result<zarvo::identity::CanonicalID> id = zarvo::identity::ParseCanonicalID(mount->ActorID);
  if (!id) return zb::Fail(zb::Wrapf(id.error(), "invalid project actor id: {}", id.error().Text()));
  wa::RefPtr project = ctx->LookupID(wendrel::id::From(*id));
  if (!project) return zb::Fail(zb::Errorf("project actor {} unavailable", zb::Quote(project_id)));

  // One 15-second deadline covers both sending the call and waiting for its answer. It hangs from
  // the actor's lifecycle, so it is tied to the actor and not only to the time limit.
  auto [call_ctx, cancel] = wc::WithTimeout(ctx->Lifecycle(), kWorktreeLookupTimeout, *ctx->Clock());
  // Cancels the call's context on every way out, the early failures included.
  struct Release {
    wc::CancelFunc cancel;
    ~Release() { cancel(); }
  } release{cancel};
  zb::Result<wa::CallPtr> call =
      project->Invoke(call_ctx, kCallProjectWorktreeGet, domain::ProjectWorktreeGetReq{std::string(worktree_id)});
  if (!call || !*call) return zb::Fail(zb::Error("project.worktree_get invoke returned nil"));
  // The call is closed before the reply is examined, so a failed reply closes it too.
  zb::Result<zs::Any> reply = (*call)->Final(call_ctx);
  (void)(*call)->Close();
  if (!reply) return zb::Fail(zb::Wrapf(reply.error(), "project.worktree_get: {}", reply.error().Text()));

  domain::ProjectWorktree wt;
  // The reply may hold the struct itself or its JSON as bytes. The null test comes first, so only
  // real bytes are parsed, and parsing fills `wt` as part of the condition. Anything else fails
  // with the type's name.
  if (const domain::ProjectWorktree* typed = reply->Get<domain::ProjectWorktree>()) {
    wt = *typed;
  } else if (const zs::Bytes* raw = reply->Get<zs::Bytes>();
             raw == nullptr || !zarvo::transport::UnmarshalJSON(raw->str(), wt)) {
    return zb::Fail(zb::Errorf("project.worktree_get returned {}", reply->TypeName()));
  }
  if (wt.Status != kWorktreeActive) {
    return zb::Fail(zb::Errorf("worktree {} is {}, not active", zb::Quote(worktree_id), wt.Status));
  }
  if (wt.Path.empty()) return zb::Fail(zb::Errorf("worktree {} has no path", zb::Quote(worktree_id)));
  return wt.Path;
}

// A worktree id decides the route. Without one the mount's path is returned directly, with no call
// to an actor and no check that it holds a repository.
zb::Result<std::string> GitRootFor(const wa::PureContextPtr& ctx, const GitMountSource& mounts,
                                   std::string_view project_id, std::string_view worktree_id) {
  if (!worktree_id.empty()) return WorktreeRootFor(ctx, mounts, project_id, worktree_id);
  zb::Result<GitMount> mount = FindGitMount(mounts(), project_id);
  if (!mount) return zb::Fail(mount.error());
  return mount->Path;
}

GitRun GitCLIRawWithTimeout(wc::Duration limit, const std::string& folder, const std::vector<std::string>& args,
                            wc::Clock& clock) {
  auto [ctx, release] = pg::GitCtxWithTimeout(limit, nullptr, clock);
  auto cmd = pg::GitCmd(ctx, folder, args);
  pg::RunOutput r = pg::RunCommand(*cmd, pg::Capture::kCombined);
  // Read before release(), so that letting go of the context cannot be mistaken for what ended the
  // run.
  const std::optional<zb::Error> ended = ctx->Err();
  release();
  GitRun out{std::move(r.out), {}};
  // Success is tested before the deadline: a git that finished well just as time ran out still
  // counts as done.
  if (r.started && r.status) return out;
  if (ended && ended->Is(wc::kDeadlineExceeded)) {
    out.output = std::string(zb::TrimSpace(out.output));
    out.status = zb::Fail(
        zb::Errorf("git {}: timed out after {} (subprocess killed; likely hung on a credential prompt, lock file, or "
                   "unreachable remote)",
                   fmt::join(args, " "), pg::FormatDuration(limit)));
    return out;
  }
  // A started run with a good status has already returned, so a good status here means git did not
  // start.
  out.status = r.status ? zb::Fail(zb::Error("git did not start")) : zb::Fail(r.status.error());
  return out;
}

// Trimming also removes leading blanks, which matter in porcelain status: " M a.txt" would become
// "M a.txt". Such output needs the raw runner.
GitRun GitCLIWithTimeout(wc::Duration limit, const std::string& folder, const std::vector<std::string>& args,
                         wc::Clock& clock) {
  GitRun r = GitCLIRawWithTimeout(limit, folder, args, clock);
  r.output = std::string(zb::TrimSpace(r.output));
  return r;
}

// The status is dropped, so a caller cannot tell git's error text from a real answer.
std::string GitCLIOut(const std::string& folder, const std::vector<std::string>& args, wc::Clock& clock) {
  return GitCLIWithTimeout(kGitCallTimeout, folder, args, clock).output;
}

GitRun GitCLIRun(const std::string& folder, const std::vector<std::string>& args, wc::Clock& clock) {
  pg::GitRunResult r = pg::GitRunWithTimeout(kGitCallTimeout, nullptr, folder, args, clock);
  return GitRun{std::move(r.output), std::move(r.status)};
}

// Any failure reads as no repository, a timeout or a git that did not start included.
bool GitRepoAt(const std::string& folder, wc::Clock& clock) {
  return GitCLIWithTimeout(kGitCallTimeout, folder, {"rev-parse", "--git-dir"}, clock).status.has_value();
}

// The prefix selects the parser one namespace up; the bare name would mean this function. Its
// records are temporary, so their strings are moved out.
std::vector<domain::GitFileStatus> ParseGitPorcelainZ(std::string_view out) {
  std::vector<domain::GitFileStatus> files;
  for (pg::PorcelainRecord& r : pg::ParseGitPorcelainZ(out)) {
    files.push_back({std::move(r.path), std::move(r.staging), std::move(r.worktree)});
  }
  return files;
}

}  // namespace quillnest::git::service
