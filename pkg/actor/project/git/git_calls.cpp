// The project's git calls: which repository each caller works on, the
// refusal of a spawned worker that lost its worktree, and the registration
// of the calls over the operations in git/.
#include "pkg/actor/project/git/git_calls.h"

#include "pkg/actor/project/core/errors.h"
#include "pkg/git/git_status.h"
#include "pkg/git/repo_ops.h"
#include "pkg/actor/project/core/core.h"
#include "pkg/actor/project/git/git_wing.h"
#include "pkg/actor/project/core/registration.h"
#include "pkg/policy/roles.h"
#include "wendrel/concurrency/context.h"
#include "zarvo/base/text.h"

namespace quillnest::project {

namespace {

namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
namespace zb = zarvo::base;
using wa::PureContextPtr;

constexpr std::string_view kRoleAgent = "agent";

constexpr std::string_view kRepoNote =
    " Repo \"\" (default) selects the caller's bound worktree when attached, else the main repo; Repo \"main\" "
    "forces the main repo root (root agents only).";

std::string WithRepoNote(std::string_view head, std::string_view tail = {}) {
  std::string out(head);
  out += kRepoNote;
  out += tail;
  return out;
}

// A stop signal for the git commands: ends when the handler's context ends
// (its caller went away, its deadline passed, or the actor stops).
class HandlerStop {
 public:
  explicit HandlerStop(const PureContextPtr& ctx) {
    auto [stop, cancel] = wc::WithCancel(nullptr);
    stop_ = stop;
    cancel_ = cancel;
    if (ctx) {
      done_ = ctx->Done();
      id_ = done_->OnNotify([cancel] { cancel(); });
    }
  }
  HandlerStop(const HandlerStop&) = delete;
  HandlerStop& operator=(const HandlerStop&) = delete;
  ~HandlerStop() {
    if (done_) done_->RemoveOnNotify(id_);
    cancel_();
  }
  const wc::ContextPtr& get() const { return stop_; }

 private:
  wc::ContextPtr stop_;
  wc::CancelFunc cancel_;
  std::optional<wc::Signal> done_;
  wc::Signal::CallbackId id_{};
};

git::ConfigSetter SetterOf(const PureContextPtr& ctx) {
  if (!ctx) return git::ConfigSetter::kOther;
  const wendrel::id::Identity who = ctx->Identity();
  if (who.IsZero()) return git::ConfigSetter::kOther;
  if (who.Role.Text() == kRoleAgent) return git::ConfigSetter::kAgent;
  if (who.Role.Text() == policy::kRoleAdmin) return git::ConfigSetter::kAdministrator;
  return git::ConfigSetter::kOther;
}

}  // namespace

// The folder of a call that takes `Repo`.
static Result<std::string> GitRootFor(Core& a, std::string_view caller, std::string_view repo, std::string_view call) {
  if (repo.empty()) return a.RootPathFor(caller);
  if (repo != kRepoMain) return zb::Fail(zb::Errorf(msg::kUnknownRepo, call, zb::Quote(repo)));
  if (!caller.empty()) {
    WorktreeTables& t = a.Worktrees();
    std::string parent;
    {
      std::shared_lock lk(t.worktree_parent_mu);
      auto it = t.agent_parent.find(std::string(caller));
      if (it != t.agent_parent.end()) parent = it->second;
    }
    if (!parent.empty()) return zb::Fail(zb::Errorf(msg::kRepoMainRestricted, call, parent));
  }
  return a.RootPath();
}

void GitWing::AppendHandlers(std::vector<Registration>& out) {
  // The folder of a call: by `Repo` or the caller's own, after the refusal
  // of an unbound spawned worker where `refuse` says so.
  auto folder = [this](const PureContextPtr& c, std::string_view call, const std::string* repo,
                       bool refuse) -> Result<std::string> {
    const std::string caller = CallerID(c);
    if (refuse) {
      if (Status st = core_.tables_.DenyUnboundSpawnChild(call, caller); !st) return zb::Fail(st.error());
    }
    if (repo != nullptr) return GitRootFor(core_, caller, *repo, call);
    return core_.RootPathFor(caller);
  };
  auto in_worktree = [this](const PureContextPtr& c) {
    return core_.tables_.Classify(CallerID(c)).cls == BindingClass::kBoundActive;
  };
  auto clock = [this]() -> wc::Clock& { return core_.clock_ ? *core_.clock_ : wc::RealClock(); };

  out.push_back(
      {kCallGitStatus,
       [=, this](const PureContextPtr& c, domain::ProjectGitStatusReq r) -> Result<domain::ProjectGitStatusResp> {
         Result<std::string> dir = folder(c, kCallGitStatus, &r.Repo, false);
         if (!dir) return zb::Fail(dir.error());
         if (Status st = core_.GuardRootPresent(CallerID(c), *dir); !st) return zb::Fail(st.error());
         HandlerStop stop(c);
         return git::GitStatus(stop.get(), *dir, clock());
       },
       {wa::WithDescription(WithRepoNote("Show the working tree status of the repository this git call "
                                         "operates on.",
                                         " Workflow owners use Repo \"main\" to inspect blockers reported "
                                         "by workflow_stop."))}});
  out.push_back({kCallGitLog,
                 [=](const PureContextPtr& c, domain::ProjectGitLogReq r) -> Result<domain::ProjectGitLogResp> {
                   Result<std::string> dir = folder(c, kCallGitLog, &r.Repo, false);
                   if (!dir) return zb::Fail(dir.error());
                   auto commits = git::GitLog(*dir, r.Limit);
                   if (!commits) return zb::Fail(commits.error());
                   return domain::ProjectGitLogResp{std::move(*commits)};
                 },
                 {wa::WithDescription(WithRepoNote("Show commit history for the repository this git call operates "
                                                   "on."))}});
  out.push_back({kCallGitDiff,
                 [=](const PureContextPtr& c, domain::ProjectGitDiffReq r) -> Result<domain::ProjectGitDiffResp> {
                   Result<std::string> dir = folder(c, kCallGitDiff, &r.Repo, false);
                   if (!dir) return zb::Fail(dir.error());
                   HandlerStop stop(c);
                   auto lines = git::GitDiff(stop.get(), *dir, r.FilePath, r.CommitHash, clock());
                   if (!lines) return zb::Fail(lines.error());
                   return domain::ProjectGitDiffResp{std::move(*lines)};
                 },
                 {wa::WithDescription(WithRepoNote("Show changes for a file in the repository this git call operates "
                                                   "on."))}});
  out.push_back({kCallGitAdd,
                 [=](const PureContextPtr& c, domain::ProjectGitAddReq r) -> Status {
                   Result<std::string> dir = folder(c, kCallGitAdd, nullptr, true);
                   if (!dir) return zb::Fail(dir.error());
                   HandlerStop stop(c);
                   return git::GitAdd(stop.get(), *dir, r.Paths, clock());
                 },
                 {wa::WithDescription("Stage files in the repository. Pass explicit paths rather than staging "
                                      "everything.")}});
  out.push_back({kCallGitCommit,
                 [=](const PureContextPtr& c, domain::ProjectGitCommitReq r) -> Result<domain::ProjectGitCommitResp> {
                   Result<std::string> dir = folder(c, kCallGitCommit, nullptr, true);
                   if (!dir) return zb::Fail(dir.error());
                   if (in_worktree(c)) {
                     HandlerStop stop(c);
                     return git::GitCommitInWorktree(stop.get(), *dir, r.Message, clock());
                   }
                   return git::GitCommitIndex(*dir, r.Message);
                 },
                 {wa::WithDescription("Commit staged changes in the caller's bound worktree and return the new hash "
                                      "(empty Message defaults to \"worktree commit\"). Stage explicit paths with "
                                      "git_add first.")}});
  out.push_back({kCallGitPush,
                 [=](const PureContextPtr& c, domain::ProjectGitPushReq r) -> Status {
                   Result<std::string> dir = folder(c, kCallGitPush, nullptr, true);
                   if (!dir) return zb::Fail(dir.error());
                   HandlerStop stop(c);
                   return git::GitPush(stop.get(), *dir, r.Remote, clock());
                 },
                 {wa::WithDescription("Push commits to a remote.")}});
  out.push_back({kCallGitPull,
                 [=](const PureContextPtr& c, domain::ProjectGitPullReq r) -> Status {
                   Result<std::string> dir = folder(c, kCallGitPull, nullptr, true);
                   if (!dir) return zb::Fail(dir.error());
                   HandlerStop stop(c);
                   return git::GitPull(stop.get(), *dir, r.Remote, in_worktree(c), clock());
                 },
                 {wa::WithDescription("Pull from the named remote into the current branch.")}});
  out.push_back({kCallGitBranch,
                 [=](const PureContextPtr& c, domain::ProjectGitBranchReq) -> Result<domain::ProjectGitBranchResp> {
                   Result<std::string> dir = folder(c, kCallGitBranch, nullptr, false);
                   if (!dir) return zb::Fail(dir.error());
                   auto branches = git::GitBranches(*dir);
                   if (!branches) return zb::Fail(branches.error());
                   return domain::ProjectGitBranchResp{std::move(*branches)};
                 },
                 {wa::WithDescription("List repository branches (local and remote) with the current-branch "
                                      "marker.")}});
  out.push_back({kCallGitCheckout,
                 [=](const PureContextPtr& c, domain::ProjectGitCheckoutReq r) -> Status {
                   Result<std::string> dir = folder(c, kCallGitCheckout, nullptr, true);
                   if (!dir) return zb::Fail(dir.error());
                   HandlerStop stop(c);
                   return git::GitCheckout(stop.get(), *dir, r.Branch, r.Create, in_worktree(c), clock());
                 },
                 {wa::WithDescription("Switch to a branch. Use create=true to create and switch. Rewrites the working "
                                      "tree \u2014 never checkout another branch in the user's main worktree without "
                                      "an explicit request.")}});
  out.push_back({kCallGitReset,
                 [=](const PureContextPtr& c, domain::ProjectGitResetReq r) -> Status {
                   Result<std::string> dir = folder(c, kCallGitReset, nullptr, true);
                   if (!dir) return zb::Fail(dir.error());
                   HandlerStop stop(c);
                   return git::GitReset(stop.get(), *dir, r.Paths, clock());
                 },
                 {}});
  out.push_back({kCallGitStashSave,
                 [=](const PureContextPtr& c, domain::ProjectGitStashSaveReq r) -> Status {
                   Result<std::string> dir = folder(c, kCallGitStashSave, &r.Repo, true);
                   if (!dir) return zb::Fail(dir.error());
                   HandlerStop stop(c);
                   return git::GitStashSave(stop.get(), *dir, r.Message, clock());
                 },
                 {wa::WithDescription(WithRepoNote("Stash the working tree changes (including untracked files) of the "
                                                   "repository this git call operates on.",
                                                   " Workflow owners use Repo \"main\" to clear uncommitted blockers "
                                                   "reported by workflow_stop."))}});
  out.push_back({kCallGitStashPop,
                 [=](const PureContextPtr& c, domain::ProjectGitStashPopReq r) -> Status {
                   Result<std::string> dir = folder(c, kCallGitStashPop, &r.Repo, true);
                   if (!dir) return zb::Fail(dir.error());
                   HandlerStop stop(c);
                   return git::GitStashPop(stop.get(), *dir, r.Index, clock());
                 },
                 {wa::WithDescription(WithRepoNote("Restore a stash into the repository this git call operates "
                                                   "on."))}});
  out.push_back(
      {kCallGitStashList,
       [=](const PureContextPtr& c, domain::ProjectGitStashListReq r) -> Result<domain::ProjectGitStashListResp> {
         Result<std::string> dir = folder(c, kCallGitStashList, &r.Repo, false);
         if (!dir) return zb::Fail(dir.error());
         HandlerStop stop(c);
         return domain::ProjectGitStashListResp{git::GitStashList(stop.get(), *dir, clock())};
       },
       {wa::WithDescription(WithRepoNote("List stashes of the repository this git call operates on."))}});
  out.push_back({kCallGitStashDrop,
                 [=](const PureContextPtr& c, domain::ProjectGitStashDropReq r) -> Status {
                   Result<std::string> dir = folder(c, kCallGitStashDrop, nullptr, true);
                   if (!dir) return zb::Fail(dir.error());
                   HandlerStop stop(c);
                   return git::GitStashDrop(stop.get(), *dir, r.Index, clock());
                 },
                 {}});
  out.push_back(
      {kCallGitRemoteList,
       [=](const PureContextPtr& c, domain::ProjectGitRemoteListReq) -> Result<domain::ProjectGitRemoteListResp> {
         Result<std::string> dir = folder(c, kCallGitRemoteList, nullptr, false);
         if (!dir) return zb::Fail(dir.error());
         auto remotes = git::GitRemoteList(*dir);
         if (!remotes) return zb::Fail(remotes.error());
         return domain::ProjectGitRemoteListResp{std::move(*remotes)};
       },
       {}});
  out.push_back({kCallGitRemoteAdd,
                 [=](const PureContextPtr& c, domain::ProjectGitRemoteAddReq r) -> Status {
                   Result<std::string> dir = folder(c, kCallGitRemoteAdd, nullptr, true);
                   if (!dir) return zb::Fail(dir.error());
                   HandlerStop stop(c);
                   return git::GitRemoteAdd(stop.get(), *dir, r.Name, r.URL, clock());
                 },
                 {}});
  out.push_back({kCallGitRemoteRemove,
                 [=](const PureContextPtr& c, domain::ProjectGitRemoteRemoveReq r) -> Status {
                   Result<std::string> dir = folder(c, kCallGitRemoteRemove, nullptr, true);
                   if (!dir) return zb::Fail(dir.error());
                   HandlerStop stop(c);
                   return git::GitRemoteRemove(stop.get(), *dir, r.Name, clock());
                 },
                 {}});
  out.push_back({kCallGitBlame,
                 [=](const PureContextPtr& c, domain::ProjectGitBlameReq r) -> Result<domain::ProjectGitBlameResp> {
                   Result<std::string> dir = folder(c, kCallGitBlame, nullptr, false);
                   if (!dir) return zb::Fail(dir.error());
                   HandlerStop stop(c);
                   auto lines = git::GitBlame(stop.get(), *dir, r.FilePath, clock());
                   if (!lines) return zb::Fail(lines.error());
                   return domain::ProjectGitBlameResp{std::move(*lines)};
                 },
                 {}});
  out.push_back(
      {kCallGitConfigGet,
       [=](const PureContextPtr& c, domain::ProjectGitConfigGetReq r) -> Result<domain::ProjectGitConfigGetResp> {
         Result<std::string> dir = folder(c, kCallGitConfigGet, nullptr, false);
         if (!dir) return zb::Fail(dir.error());
         HandlerStop stop(c);
         return domain::ProjectGitConfigGetResp{git::GitConfigGet(stop.get(), *dir, r.Key, clock())};
       },
       {}});
  out.push_back({kCallGitConfigSet,
                 [=](const PureContextPtr& c, domain::ProjectGitConfigSetReq r) -> Status {
                   Result<std::string> dir = folder(c, kCallGitConfigSet, nullptr, true);
                   if (!dir) return zb::Fail(dir.error());
                   return git::GitConfigSet(*dir, r.Key, r.Value, r.Global, SetterOf(c));
                 },
                 {}});
}

}  // namespace quillnest::project
