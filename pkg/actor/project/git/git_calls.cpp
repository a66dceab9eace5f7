// The project's git calls: which repository each caller works on, the
// refusal of a spawned worker that lost its worktree, and the registration
// of the calls over the operations in git/.
#include "pkg/actor/project/git/git_calls.h"

#include <cstdlib>

#include "pkg/actor/project/core/errors.h"
#include "pkg/git/git_status.h"
#include "pkg/git/remote/remote_url.h"
#include "pkg/git/repo_ops.h"
#include "pkg/netguard/netguard.h"
#include "pkg/util/path.h"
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

// The refusals of a pull's source.
constexpr std::string_view kFmtPullNamedOutside =
    "{}: remote {} fetches from {}, outside the caller's roots; give that path as Remote to have the user "
    "confirm it";
constexpr std::string_view kFmtPullUnknownPath = "{}: remote {} names a folder that cannot be told";
constexpr std::string_view kFmtPullAddress = "{}: remote {}: {}";
constexpr std::string_view kFmtPullTransport = "{}: remote {} uses a transport whose address cannot be checked";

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

// Whether the program fetches for someone other than the user here: every
// caller but the user's own accounts and the program itself (an agent, a
// plug-in, a role it does not know).
bool FetchesForOthers(const PureContextPtr& ctx) {
  if (!ctx) return false;
  const wendrel::id::Identity who = ctx->Identity();
  if (who.IsZero()) return false;
  const std::string& role = who.Role.Text();
  return role != policy::kRoleAdmin && role != policy::kRoleDeveloper && role != policy::kRoleOperator &&
         role != policy::kRoleViewer && role != policy::kRoleSystem;
}

// Whether `path` lies in one of the caller's roots (its worktree, when
// bound), on disk: through a link that leads out of them it is outside.
bool InCallerRoots(Core& a, std::string_view caller, const std::string& path) {
  for (const domain::RootDirEntry& r : a.EffectiveRoots(caller)) {
    if (!r.Path.empty() && util::PathWithin(path, r.Path)) return true;
  }
  return false;
}

// Where a pull in `dir` from `remote` may fetch, by the URL git will read
// for it: a folder outside the caller's roots (or the program's data
// folder, never) only once the user confirmed the very path the call gives,
// and for anyone but the user's own accounts a host only when the address
// guard lets every address it has through. Answers the settings the pull
// runs with: an http(s) host's checked addresses pinned, redirects off.
Result<std::vector<std::string>> PullSettings(Core& a, const PureContextPtr& ctx, const std::string& dir,
                                              const std::string& remote, bool confirm, const wc::ContextPtr& stop,
                                              wc::Clock& clock) {
  const std::string name = remote.empty() ? std::string(git::kDefaultRemote) : remote;
  Result<std::string> url = git::GitFetchURL(stop, dir, name, clock);
  if (!url) return zb::Fail(url.error());
  const git::remote::RemoteURL where = git::remote::ReadRemoteURL(*url);
  const std::string caller = CallerID(ctx);
  switch (where.kind) {
    case git::remote::RemoteKind::kLocal: {
      // The user confirms the path the request showed them: a remote whose
      // configuration (or a rewrite) leads elsewhere was never shown.
      const bool as_given = *url == name;
      const bool confirmed = as_given && ConfirmStands(ctx, confirm);
      const char* home = std::getenv("HOME");
      const std::optional<std::string> path =
          git::remote::LocalRemotePath(where.path, dir, home != nullptr ? home : "");
      if (!path) {
        if (confirmed) return std::vector<std::string>{};
        return zb::Fail(zb::Errorf(kFmtPullUnknownPath, kCallGitPull, zb::Quote(name)));
      }
      if (Status st = a.GuardDataFolder(*path); !st) return zb::Fail(zb::Error::Prefix(kCallGitPull, st.error()));
      if (confirmed || InCallerRoots(a, caller, *path)) return std::vector<std::string>{};
      if (!as_given) return zb::Fail(zb::Errorf(kFmtPullNamedOutside, kCallGitPull, zb::Quote(name), zb::Quote(*path)));
      return zb::Fail(zb::Error::Prefix(kCallGitPull, a.OutsideCallerRoots(caller, *path)));
    }
    case git::remote::RemoteKind::kHost: {
      if (!FetchesForOthers(ctx)) return std::vector<std::string>{};
      const netguard::AddressGuard guard;
      if (where.scheme == "http" || where.scheme == "https") {
        // Read by curl's own parser, as git's http transport reads it.
        Result<netguard::Screened> screened = netguard::Screen(*url, guard);
        if (!screened)
          return zb::Fail(zb::Errorf(kFmtPullAddress, kCallGitPull, zb::Quote(name), screened.error().Text()));
        std::vector<std::string> settings{"http.followRedirects=false"};
        if (!screened->literal) {
          std::string pin = "http.curloptResolve=" + screened->host + ":" + screened->port + ":";
          for (std::size_t i = 0; i < screened->addresses.size(); ++i) {
            const std::string& addr = screened->addresses[i];
            if (i > 0) pin += ",";
            pin += addr.find(':') != std::string::npos ? "[" + addr + "]" : addr;
          }
          settings.push_back(std::move(pin));
        }
        return settings;
      }
      Result<std::vector<std::string>> checked = netguard::CheckHost(where.host, guard);
      if (!checked) return zb::Fail(zb::Errorf(kFmtPullAddress, kCallGitPull, zb::Quote(name), checked.error().Text()));
      return std::vector<std::string>{};
    }
    case git::remote::RemoteKind::kUnknown: break;
  }
  if (!FetchesForOthers(ctx)) return std::vector<std::string>{};
  return zb::Fail(zb::Errorf(kFmtPullTransport, kCallGitPull, zb::Quote(name)));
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
                 [=, this](const PureContextPtr& c, domain::ProjectGitPullReq r) -> Status {
                   Result<std::string> dir = folder(c, kCallGitPull, nullptr, true);
                   if (!dir) return zb::Fail(dir.error());
                   HandlerStop stop(c);
                   Result<std::vector<std::string>> settings =
                       PullSettings(core_, c, *dir, r.Remote, r.Confirm, stop.get(), clock());
                   if (!settings) return zb::Fail(settings.error());
                   return git::GitPull(stop.get(), *dir, r.Remote, in_worktree(c), clock(), *settings);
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
