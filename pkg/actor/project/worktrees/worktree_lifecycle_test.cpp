// Merging finished worktrees into the base branch against real repositories:
// the snapshot of the user's work and its restore, the runtime-state commit,
// the refusals that change nothing, the roads of the merge call, residual
// folders and their sweep on the tick, and the map owner stamp. The merge
// runs through the project actor's registered call, beside a fake language
// server service and a fake agent.
#include "pkg/actor/project/worktrees/worktree_lifecycle.h"

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include <fmt/format.h>

#include "pkg/actor/project/core/call_table.h"
#include "pkg/cards/cardstore_fs.h"
#include "pkg/git/gitops.h"
#include "pkg/git/testing/test_repo.h"
#include "pkg/actor/project/worktrees/metastate_commit.h"
#include "pkg/actor/project/project.h"
#include "pkg/actor/project/worktrees/worktree.h"
#include "pkg/domain/gen/agent.h"
#include "pkg/domain/gen/lsp_teardown.h"
#include "pkg/domain/gen/shell_session_teardown.h"
#include "wendrel/actor/domain.h"
#include "wendrel/app/testing/inspect.h"
#include "wendrel/app/testing/test_actors.h"
#include "wendrel/concurrency/testing/fake_clock.h"
#include "zarvo/transport/json.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quillnest::project {
namespace {

namespace fs = std::filesystem;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wa = wendrel::actor;
namespace wt = wendrel::app::testing;
namespace wc = wendrel::concurrency;

// Both ids are 32 hex digits and go through the id parser to address the two actors. The project
// id is also a folder name in the manifest path, and the agent id returns as the prefix of the
// worktree names that worktree mode makes.
constexpr std::string_view kProject = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kAgent = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";

// Reads a whole file in binary mode, so line endings are compared as written. A file that cannot
// be opened gives an empty string, which the manifest checks use to tell that a record is gone
// from disk.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Drives the snapshot, restore and runtime commit directly on a repository, with no project actor
// booted, so each test sees only what those git steps do.
class MetaStateTest : public git::testing::TempRepos {
 protected:
  // Commits three plain files and one runtime file, so the tests can edit, stage, rename and
  // delete tracked paths of both kinds. The file a.txt is not written here: the tests count on the
  // new repository already holding it as "a" and a newline.
  void SetUp() override {
    TempRepos::SetUp();
    repo_ = NewRepo("repo");
    Write(repo_ + "/b.txt", "b\n");
    Write(repo_ + "/c.txt", "c\n");
    Write(repo_ + "/d.txt", "d\n");
    Write(repo_ + "/.vadaduvaz/graphs.json", "{}\n");
    Git(repo_, {"add", "-A"});
    Git(repo_, {"commit", "-q", "-m", "more"});
  }
  // Trimmed so that a commit id can be compared and joined to other text, unlike Status below,
  // whose leading blanks are part of the two status columns and must stay. The -uall there names
  // each untracked file in place of its folder.
  std::string Head() { return std::string(zb::TrimSpace(Git(repo_, {"rev-parse", "HEAD"}))); }
  std::string Status() { return Git(repo_, {"status", "--porcelain", "-uall"}); }
  std::string repo_;
  MetaStateGit g_{wc::RealClock(), nullptr};
};

// The match must fold backslashes and respect whole path parts: ".vadaduvaz/wiki" and what lies
// under it count, while ".vadaduvaz/wikis/x" shares only the leading letters and does not. Other
// files of the folder, and a "wiki" folder outside it, belong to the user.
TEST_F(MetaStateTest, RuntimeStatePaths) {
  struct Case {
    std::string rel;
    bool want;
  } cases[] = {
      {".vadaduvaz/wiki", true},
      {".vadaduvaz\\wiki\\x.md", true},
      {".vadaduvaz/wiki/a/b.md", true},
      {".vadaduvaz/graphs.json", true},
      {".vadaduvaz/wiki-state.json", true},
      {".vadaduvaz/wikis/x", false},
      {".vadaduvaz/other.json", false},
      {"wiki/x.md", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsRuntimeStateRel(c.rel), c.want) << c.rel;
}

// With nothing to set aside the preflight must still report the branch it started on, since the
// merge needs that name to switch back. An empty ref is how it says that there is nothing to
// restore.
TEST_F(MetaStateTest, ACleanFolderGivesNoRefAndNoCommit) {
  const std::string head = Head();
  SnapshotResult snap;
  ASSERT_TRUE(g_.EnsureMainRepoMergeable(repo_, "w1", snap));
  EXPECT_EQ(snap.ref, "");
  EXPECT_EQ(snap.orig_branch, "main");
  EXPECT_EQ(Head(), head);
}

// The repository is set up to make an ordinary commit fail or stall: its pre-commit hook exits 1
// and signing is switched on. The runtime commit has to pass by both, or a user's own git settings
// could block every merge.
TEST_F(MetaStateTest, RuntimeOnlyChangesGiveOneUnsignedCommitWithoutHooks) {
  Write(repo_ + "/.git/hooks/pre-commit", "#!/bin/sh\nexit 1\n");
  fs::permissions(repo_ + "/.git/hooks/pre-commit", fs::perms::owner_all);
  Git(repo_, {"config", "commit.gpgsign", "true"});
  Write(repo_ + "/.vadaduvaz/graphs.json", "{\"a\":1}\n");
  Write(repo_ + "/.vadaduvaz/wiki/new.md", "x\n");
  const std::string head = Head();
  SnapshotResult snap;
  ASSERT_TRUE(g_.EnsureMainRepoMergeable(repo_, "w1", snap));
  EXPECT_EQ(snap.ref, "");
  // The old head is the direct parent of the new one, so the tracked graphs.json and the untracked
  // wiki page went into one commit rather than two.
  EXPECT_EQ(Git(repo_, {"rev-parse", "HEAD~1"}), head + "\n");
  EXPECT_EQ(Git(repo_, {"log", "-1", "--format=%s|%an|%ae"}),
            std::string(kReconcileMessage) + "|Quillnest|quillnest@localhost\n");
  EXPECT_EQ(Status(), "");
  // Nothing left to commit is no failure.
  EXPECT_TRUE(g_.CommitRuntimePaths(repo_, {".vadaduvaz/graphs.json"}, kReconcileMessage));
}

// Builds one path for each status code the snapshot has to parse, together with an untracked user
// file and an untracked runtime file, which take different roads: the first stays where it is, the
// second is committed.
TEST_F(MetaStateTest, EveryKindOfUserChangeIsSetAsideAndComesBackUnstaged) {
  Write(repo_ + "/a.txt", "worktree only\n");  // " M"
  Write(repo_ + "/new.txt", "new\n");          // "A "
  Git(repo_, {"add", "new.txt"});
  Write(repo_ + "/b.txt", "staged\n");  // "MM": the working copy must survive
  Git(repo_, {"add", "b.txt"});
  Write(repo_ + "/b.txt", "staged then edited\n");
  Git(repo_, {"mv", "c.txt", "c2.txt"});                   // "R "
  fs::remove(repo_ + "/d.txt");                            // " D"
  Write(repo_ + "/untracked.txt", "mine\n");               // "??"
  Write(repo_ + "/.vadaduvaz/wiki/card.md", "runtime\n");  // runtime, untracked
  Git(repo_, {"config", "commit.gpgsign", "true"});
  const std::string head = Head();

  SnapshotResult snap;
  zb::Status st = g_.EnsureMainRepoMergeable(repo_, "w1", snap);
  ASSERT_TRUE(st) << st.error().Text();
  ASSERT_EQ(snap.ref, "refs/quillnest/snapshot/w1");
  // After the preflight only the untracked user file is left. Tracked and staged work moved into
  // the ref, and the runtime card went into a commit on the branch.
  EXPECT_EQ(Status(), "?? untracked.txt\n");
  // The branch gained a single commit, the runtime one. The user's work hangs on the snapshot ref
  // alone and never shows in the branch's history.
  EXPECT_EQ(Git(repo_, {"rev-parse", "HEAD~1"}), head + "\n");
  // Comparing the ref with its parent lists what the snapshot holds. With rename detection off,
  // the staged rename shows as both its halves, c.txt removed and c2.txt added; a snapshot with
  // only the new name would bring c.txt back on restore.
  const std::string names = Git(repo_, {"diff", "--no-renames", "--name-only", snap.ref + "^", snap.ref});
  EXPECT_EQ(names, "a.txt\nb.txt\nc.txt\nc2.txt\nd.txt\nnew.txt\n");

  EXPECT_TRUE(g_.RestoreWorkflowSnapshot(repo_, snap.ref));
  EXPECT_EQ(Git(repo_, {"for-each-ref", "refs/quillnest/"}), "");
  EXPECT_EQ(Status(), " M a.txt\n M b.txt\n D c.txt\n D d.txt\n?? c2.txt\n?? new.txt\n?? untracked.txt\n");
  // This path had one text staged and a later one in the folder. The snapshot must take the later
  // one, as the staged text is the older state of the user's work.
  EXPECT_EQ(Slurp(repo_ + "/b.txt"), "staged then edited\n");
  EXPECT_EQ(Slurp(repo_ + "/a.txt"), "worktree only\n");
}

// An intent-to-add entry makes git report the rename in the second status column, where the first
// one is blank. A parser that looks for renames in the first column only would lose the old name
// and leave c.txt out of the snapshot.
TEST_F(MetaStateTest, ARenameInTheWorkTreeIsSetAsideWhole) {
  fs::rename(repo_ + "/c.txt", repo_ + "/c3.txt");
  Git(repo_, {"add", "-N", "c3.txt"});  // " R": the rename shows in the work-tree column
  SnapshotResult snap;
  zb::Status st = g_.EnsureMainRepoMergeable(repo_, "w1", snap);
  ASSERT_TRUE(st) << st.error().Text();
  ASSERT_EQ(snap.ref, "refs/quillnest/snapshot/w1");
  EXPECT_EQ(Status(), "");
  EXPECT_EQ(Git(repo_, {"diff", "--no-renames", "--name-only", snap.ref + "^", snap.ref}), "c.txt\nc3.txt\n");
  EXPECT_TRUE(g_.RestoreWorkflowSnapshot(repo_, snap.ref));
  EXPECT_EQ(Slurp(repo_ + "/c3.txt"), "c\n");
  EXPECT_FALSE(fs::exists(repo_ + "/c.txt"));
}

// The index holds "changed" while the folder is back at the committed text, so status reports the
// path although the work tree equals the head. The snapshot would then be a commit without
// content: no ref is kept, and the index is brought back to the head as well.
TEST_F(MetaStateTest, AStagedTreeEqualToHeadLeavesNoRef) {
  Write(repo_ + "/a.txt", "changed\n");
  Git(repo_, {"add", "a.txt"});
  Write(repo_ + "/a.txt", "a\n");
  SnapshotResult snap;
  ASSERT_TRUE(g_.EnsureMainRepoMergeable(repo_, "w1", snap));
  EXPECT_EQ(snap.ref, "");
  EXPECT_EQ(Status(), "");
}

// The restore works path by path: a.txt was written again after the snapshot and is left alone,
// while b.txt is put back. The call still reports failure, and the ref stays because it is now the
// only place that holds the text "first".
TEST_F(MetaStateTest, ARestoreSkipsPathsChangedSinceAndKeepsTheRef) {
  Write(repo_ + "/a.txt", "first\n");
  Write(repo_ + "/b.txt", "mine\n");
  SnapshotResult snap;
  ASSERT_TRUE(g_.EnsureMainRepoMergeable(repo_, "w1", snap));
  Write(repo_ + "/a.txt", "newer work\n");  // written after the snapshot
  EXPECT_FALSE(g_.RestoreWorkflowSnapshot(repo_, snap.ref));
  EXPECT_EQ(Slurp(repo_ + "/a.txt"), "newer work\n");
  EXPECT_EQ(Slurp(repo_ + "/b.txt"), "mine\n");
  EXPECT_EQ(Git(repo_, {"for-each-ref", "--format=%(refname)", "refs/quillnest/"}), snap.ref + "\n");
}

// The project actor over a real repository, with its worktree cache, a fake
// language server service and a fake agent.
class MergeTest : public git::testing::TempRepos {
 protected:
  void SetUp() override {
    TempRepos::SetUp();
    repo_ = NewRepo("repo");
    Boot();
  }
  // The app goes down before the base fixture does its own teardown, so no actor is still running
  // git in the repositories at that point.
  void TearDown() override {
    booted_.reset();
    TempRepos::TearDown();
  }

  // Starts the app, or restarts it when called again. The old app is dropped first so that two
  // projects never share one data folder; the folders, journals, clock and resist flag carry over,
  // which lets a test check what survives a restart.
  void Boot() {
    booted_.reset();
    Options o;
    o.store = persist::PersistConfig{.Backend = "fs", .DataDir = base_ + "/qdata/actors", .Prefix = "project"};
    o.system_project_dir = base_ + "/qdata/data";
    o.worktrees = std::make_shared<WorktreeRegistry>(base_ + "/qdata/.actors");
    // The flag is read through a shared pointer at each call, so a test can make folders resist
    // and later give way without a restart. When it is off, git's real removal runs.
    o.remove_worktree = [resist = resist_](const std::string& root, const std::string& folder) -> zb::Status {
      if (*resist) return zb::Fail(zb::Error("folder is busy"));
      return git::GitWorktreeRemove(root, folder);
    };
    const std::string dir = repo_;
    // The closures capture copies of shared pointers and not the fixture itself, so they stay
    // valid however long the app holds them.
    auto root = wendrel::app::WithRootActor([dir, o, made = made_, calls = calls_] {
      auto r = std::make_shared<wt::ScriptedActor>("root", std::make_shared<wt::Journal>());
      // The services and the agent are spawned ahead of the project, so they are in place before
      // it can call them. A spawn that fails also fails the root's init, and the boot stops there
      // instead of running with half its actors.
      r->on_init = [dir, o, made, calls](const wa::ContextPtr& ctx) -> zb::Status {
        wa::Props lsp([calls] {
          auto a = std::make_shared<wt::ScriptedActor>("lsp", std::make_shared<wt::Journal>());
          a->on_start = [calls](const wa::ContextPtr& c) -> zb::Status {
            // The fake only notes the folder it was asked to release and answers success, so the
            // journal shows whether and in which order the holders were called.
            wt::MustRegister(c, "lsp.shutdown_by_root",
                             [calls](const wa::PureContextPtr&, domain::LspShutdownByRootReq r) -> zb::Status {
                               calls->Add("lsp " + r.RootPath);
                               return {};
                             });
            return c->RegisterDomain("lsp").Expose();
          };
          return a;
        });
        if (auto s = ctx->Spawn(lsp, "lsp"); !s) return zb::Fail(s.error());
        wa::Props shell([calls] {
          auto a = std::make_shared<wt::ScriptedActor>("shell", std::make_shared<wt::Journal>());
          a->on_start = [calls](const wa::ContextPtr& c) -> zb::Status {
            wt::MustRegister(c, "shell.sessions_close_by_path",
                             [calls](const wa::PureContextPtr&, domain::ShellSessionsCloseByPathReq r) -> zb::Status {
                               // Holders are asked while the folder still stands.
                               calls->Add(fmt::format("shell {} {}", r.Path, fs::exists(r.Path) ? "present" : "gone"));
                               return {};
                             });
            return c->RegisterDomain("shell").Expose();
          };
          return a;
        });
        if (auto s = ctx->Spawn(shell, "shell"); !s) return zb::Fail(s.error());
        wa::Props agent([calls] {
          auto a = std::make_shared<wt::ScriptedActor>("agent", std::make_shared<wt::Journal>());
          a->on_start = [calls](const wa::ContextPtr& c) -> zb::Status {
            // Registered on the actor with no domain exposed, unlike the two services. The agent
            // is spawned under the fixed agent id, and that id is how the project reaches it.
            wt::MustRegister(c, "status_notify", [calls](const wa::PureContextPtr&, domain::AgentStatusNotifyReq) {
              calls->Add("status_notify");
              return zb::Status();
            });
            return {};
          };
          return a;
        });
        if (auto s = ctx->Spawn(agent.WithID(*wendrel::id::Parse(kAgent)), "agent"); !s) return zb::Fail(s.error());
        // The factory leaves a weak pointer to the actor it makes, so tests can look inside the
        // running project without keeping it alive past the next boot.
        wa::Props p([dir, o, made] {
          auto a = std::make_shared<Actor>(dir, false, o);
          *made = a;
          return a;
        });
        // The id is the same on every boot. A restarted project therefore finds the state and
        // manifests that the one before it wrote under that id.
        if (auto s = ctx->Spawn(p.WithID(*wendrel::id::Parse(kProject)).WithPlanner(), "proj"); !s) {
          return zb::Fail(s.error());
        }
        return {};
      };
      return r;
    });
    // Keeps only messages that begin with "project" and stores the error field as a line of its
    // own. A test can then count or await an exact message without knowing the text of the error
    // that came with it.
    auto hook = wendrel::app::WithLogHook(
        [logged = logged_](std::string_view level, std::string_view message, std::string_view, const wa::LogFields& f) {
          if (!message.starts_with("project")) return;
          logged->Add(fmt::format("{} {}", level, message));
          if (auto it = f.find("error"); it != f.end() && it->second.Get<std::string>()) {
            logged->Add(fmt::format("error={}", *it->second.Get<std::string>()));
          }
        });
    // The app runs on the fixture's fake clock, so the project ticks only when a test moves time
    // forward, and the residual sweep cannot run unasked in the middle of a test.
    booted_ =
        std::make_unique<wt::Booted>(std::vector<wendrel::app::Option>{root, hook, wendrel::app::WithClock(clock_)});
    ref_ = booted_->app->RemoteRef(*wendrel::id::Parse(kProject));
    // The start puts back orphan snapshots and loads the worktree records. Tests read those
    // results straight from the actor and the repository, so the boot waits until the start is
    // done.
    ASSERT_TRUE(wt::Eventually([&] { return wt::ActorStarted(booted_->app, *wendrel::id::Parse(kProject)); }));
  }

  // Gives null once the app is gone. Take it afresh after each boot, as a pointer kept across a
  // restart would show the old project's tables.
  std::shared_ptr<Actor> Project() const { return made_->lock(); }

  // A worktree on a new branch with one commit of `file`.
  domain::ProjectWorktree NewWorktree(const std::string& name, const std::string& file = "w.txt",
                                      const std::string& text = "w\n", const std::string& map = {},
                                      const std::string& parent = {}) {
    // Creation goes through the registered call, as a real client's would, so the worktree gets
    // its folder, branch, record and manifest. With a parent the branch starts from that worktree,
    // which the child tests rely on.
    zb::Result<zs::Any> v = booted_->app
                                ->InvokeAsCaller(nullptr, ref_, kCallWorktreeCreate,
                                                 domain::ProjectWorktreeCreateReq{name, "", parent, map})
                                ->Final(wc::Background());
    domain::ProjectWorktree w;
    EXPECT_TRUE(v) << (v ? "" : v.error().Text());
    // A failed creation is recorded and an empty worktree returned, since the fatal assertion
    // macros cannot be used in a function that returns a value.
    if (!v) return w;
    // The answer may arrive as bytes that are already JSON or as a typed value. The second is
    // encoded first, so both are read by the same decoder.
    const zs::Bytes* b = v->Get<zs::Bytes>();
    EXPECT_TRUE(zarvo::transport::UnmarshalJSON(b ? b->str() : *zarvo::transport::MarshalJSON(*v), w));
    Write(w.Path + "/" + file, text);
    Git(w.Path, {"add", "-A"});
    // The identity is passed for this one command, so the helper also works in the test that
    // strips every identity from git's configuration.
    Git(w.Path, {"-c", "user.name=T", "-c", "user.email=t@x", "commit", "-q", "-m", "work " + name});
    return w;
  }

  // The merge call's answer as "merged <residue>" or its error text.
  std::string Merge(const std::string& id, std::string base = {}, bool synced = false) {
    // The synced flag picks the road: false has the project rebase the worktree onto the base
    // before merging, true only checks that the worktree already contains the base and refuses if
    // it does not.
    domain::ProjectWorkflowStopMergeWorktreeReq req{id, std::move(base), synced};
    zb::Result<zs::Any> v =
        booted_->app->InvokeAsCaller(nullptr, ref_, kCallWorkflowStopMergeWorktree, req)->Final(wc::Background());
    if (!v) return wt::WithoutHandlerErrorPrefix(v.error().Text());
    domain::ProjectWorkflowStopMergeWorktreeResp resp;
    const zs::Bytes* b = v->Get<zs::Bytes>();
    EXPECT_TRUE(zarvo::transport::UnmarshalJSON(b ? b->str() : *zarvo::transport::MarshalJSON(*v), resp));
    // Trimming drops the blank left by an empty residue path, so a merge whose folder was removed
    // reads "merged" and one whose folder resisted reads "merged " and its path.
    return std::string(zb::TrimSpace(fmt::format("{} {}", resp.Status, resp.ResiduePath)));
  }

  // A call's answer as JSON, or its error text.
  template <class Req>
  std::string Answer(std::string_view call, const Req& req) {
    zb::Result<zs::Any> v = booted_->app->InvokeAsCaller(nullptr, ref_, call, req)->Final(wc::Background());
    if (!v) return wt::WithoutHandlerErrorPrefix(v.error().Text());
    const zs::Bytes* b = v->Get<zs::Bytes>();
    return b ? b->str() : *zarvo::transport::MarshalJSON(*v);
  }

  template <class Req>
  std::string AnswerAs(std::string_view caller, std::string_view call, const Req& req) {
    // Worktree mode acts on whoever calls, so the request has to come from a ref of that agent;
    // the helpers above send no caller.
    wa::RefPtr from = booted_->app->RemoteRef(*wendrel::id::Parse(caller));
    zb::Result<zs::Any> v = booted_->app->InvokeAsCaller(from, ref_, call, req)->Final(wc::Background());
    if (!v) return wt::WithoutHandlerErrorPrefix(v.error().Text());
    const zs::Bytes* b = v->Get<zs::Bytes>();
    return b ? b->str() : *zarvo::transport::MarshalJSON(*v);
  }

  bool Known(const std::string& id) {
    // The tests read the tables from their own thread while the actor may be changing them, so
    // these readers take the same lock in shared mode that the project uses for its records.
    std::shared_lock lk(Project()->Worktrees().worktree_parent_mu);
    return Project()->Worktrees().worktrees.contains(id);
  }
  std::string StatusOf(const std::string& id) {
    std::shared_lock lk(Project()->Worktrees().worktree_parent_mu);
    auto it = Project()->Worktrees().worktrees.find(id);
    // An unknown id gives an empty string, which sets a worktree whose record was dropped apart
    // from one that is still there as "residual".
    return it == Project()->Worktrees().worktrees.end() ? "" : it->second.Status;
  }
  std::string Manifest(const std::string& id) {
    return Slurp(fmt::format("{}/qdata/.actors/project/{}/manifests/{}.json", base_, kProject, id));
  }
  // Linked worktrees share the refs of the main repository, so a worktree's branch can be looked
  // up from here by name, even after its folder is gone.
  std::string Head(const std::string& rev = "HEAD") {
    return std::string(zb::TrimSpace(Git(repo_, {"rev-parse", rev})));
  }
  std::string Status() { return Git(repo_, {"status", "--porcelain", "-uall"}); }
  bool BranchExists(const std::string& b) {
    // With --verify and --quiet git prints nothing and answers by its exit status alone, so a
    // failed run here means that the branch does not exist.
    return git::GitRunWithTimeout(git::kGitTimeout, nullptr, repo_,
                                  {"show-ref", "--verify", "--quiet", "refs/heads/" + b})
        .status.has_value();
  }
  // Runs one tick of the project.
  void Tick() { clock_->Advance(std::chrono::seconds(5)); }

  std::string repo_;
  // Held by shared pointers because closures inside the app keep copies. The journals are not
  // emptied on a restart, so counts and lines add up over all boots of one test.
  std::shared_ptr<bool> resist_ = std::make_shared<bool>(false);
  std::shared_ptr<wt::Journal> calls_ = std::make_shared<wt::Journal>();
  std::shared_ptr<wt::Journal> logged_ = std::make_shared<wt::Journal>();
  std::shared_ptr<wc::testing::FakeClock> clock_ = std::make_shared<wc::testing::FakeClock>();
  std::shared_ptr<std::weak_ptr<Actor>> made_ = std::make_shared<std::weak_ptr<Actor>>();
  std::unique_ptr<wt::Booted> booted_;
  wa::RefPtr ref_;
};

// Each row is stopped by a later check than the one before: no id, unknown id, a base that git
// would read as an option, a worktree behind its base, and uncommitted work in the worktree. All
// must refuse before the main repository is touched.
TEST_F(MergeTest, RefusalsChangeNothing) {
  domain::ProjectWorktree w = NewWorktree("feat");
  Write(repo_ + "/a.txt", "user\n");
  // The base moves on, so the worktree is behind it.
  Git(repo_, {"commit", "-q", "-am", "base moves"});
  // An uncommitted edit that has to survive every refusal. Without it the status comparison could
  // not show that the user's work was left in place.
  Write(repo_ + "/a.txt", "user again\n");
  domain::ProjectWorktree dirty = NewWorktree("dirty", "x.txt");
  Write(dirty.Path + "/untracked.txt", "u\n");
  struct Case {
    std::string id, base;
    bool synced;
    std::string want;
  } cases[] = {
      {"", "", false, "project.workflow_stop_merge_worktree: WorktreeID required"},
      {"nope", "", true, "project.workflow_stop_merge_worktree: worktree \"nope\" not found"},
      {w.ID, "-x", true, "project.workflow_stop_merge_worktree: base branch \"-x\" may not begin with \"-\""},
      {w.ID, "", true,
       "project.workflow_stop_merge_worktree: worktree \"feat\" does not contain the latest \"main\" HEAD; commit all "
       "work, rebase the worktree onto \"main\" (git rebase main), resolve conflicts, verify tests, then retry "
       "workflow_stop"},
      {dirty.ID, "", false,
       "project.workflow_stop_merge_worktree: rebase to main: worktree \"dirty\" has uncommitted changes; commit or "
       "discard them before stop"},
  };
  // Taken once before the loop and compared after every case, so a change that one refusal lets
  // through is caught at once and not taken over as the new normal.
  const std::string head = Head(), status = Status(), wt_head = Head("feat");
  for (const Case& c : cases) {
    EXPECT_EQ(Merge(c.id, c.base, c.synced), c.want);
    EXPECT_EQ(Head(), head);
    EXPECT_EQ(Status(), status);
    EXPECT_EQ(Head("feat"), wt_head);
  }
  EXPECT_TRUE(Known(w.ID));
}

// After the rename neither of the two names tried by default exists, so the merge must ask for a
// base and not guess one. Naming "trunk" then goes through with the same worktree, which shows
// that the refusal did it no harm.
TEST_F(MergeTest, NoDefaultBranch) {
  Git(repo_, {"branch", "-m", "main", "trunk"});
  domain::ProjectWorktree w = NewWorktree("feat");
  EXPECT_EQ(Merge(w.ID, "", true),
            "project.workflow_stop_merge_worktree: no default branch found (tried main, master); specify BaseBranch");
  EXPECT_EQ(Merge(w.ID, "trunk", true), "merged");
}

// The main folder stands on "dev" with user work while the merge goes into "main". The work is set
// aside, the folder switches to "main" and back, and the work returns; each check below covers one
// of those steps or the cleanup after them.
TEST_F(MergeTest, AMergeLandsWithTheUsersWorkBackAndTheWorktreeGone) {
  Git(repo_, {"checkout", "-q", "-b", "dev"});
  Write(repo_ + "/a.txt", "user\n");
  Write(repo_ + "/.vadaduvaz/graphs.json", "{}\n");
  Write(repo_ + "/mine.txt", "untracked\n");
  domain::ProjectWorktree w = NewWorktree("feat");
  ASSERT_TRUE(Project()->Worktrees().Bind(kAgent, w.ID));
  EXPECT_EQ(Merge(w.ID), "merged");
  // A fast-forward was possible; a merge commit is made all the same.
  EXPECT_EQ(Git(repo_, {"log", "-1", "--format=%s", "main"}), "merge worktree feat\n");
  // The line lists the commit and its parents, each as 40 hex digits and one separator. Three
  // times 41 is 123 characters, so the commit has exactly two parents and is a true merge.
  EXPECT_EQ(Git(repo_, {"rev-list", "--parents", "-n1", "main"}).size(), 3u * 41u);
  EXPECT_EQ(Git(repo_, {"rev-parse", "--abbrev-ref", "HEAD"}), "dev\n");
  // The tracked edit is back, unstaged, and the untracked file never moved. The runtime file
  // graphs.json is not listed because it was committed on "dev" before the switch.
  EXPECT_EQ(Status(), " M a.txt\n?? mine.txt\n");
  EXPECT_EQ(Git(repo_, {"log", "-1", "--format=%s", "dev"}), std::string(kReconcileMessage) + "\n");
  EXPECT_FALSE(fs::exists(w.Path));
  EXPECT_FALSE(BranchExists("feat"));
  EXPECT_FALSE(Known(w.ID));
  EXPECT_EQ(Manifest(w.ID), "");
  EXPECT_EQ(Project()->Worktrees().BoundWorktree(kAgent), "");
  // The journal is awaited rather than read at once, since these calls may reach the fake actors
  // later than the merge's answer reaches the test.
  EXPECT_TRUE(calls_->Await("lsp " + w.Path));
  EXPECT_TRUE(calls_->Await("status_notify"));
  EXPECT_EQ(Git(repo_, {"for-each-ref", "refs/quillnest/"}), "");
}

// A detached head has no branch name to return to, so the folder stays on the branch it was
// switched to for the merge.
TEST_F(MergeTest, ADetachedMainFolderEndsOnTheBase) {
  Git(repo_, {"checkout", "-q", "--detach"});
  domain::ProjectWorktree w = NewWorktree("feat");
  EXPECT_EQ(Merge(w.ID), "merged");
  EXPECT_EQ(Git(repo_, {"rev-parse", "--abbrev-ref", "HEAD"}), "main\n");
}

// Both worktrees branch off before the base moves. One touches a file of its own and rebases
// without trouble; the other edits the same line of a.txt as the base and cannot.
TEST_F(MergeTest, AWorktreeBehindIsRebasedFirstAndAConflictAborts) {
  domain::ProjectWorktree ok = NewWorktree("ok", "ok.txt");
  domain::ProjectWorktree clash = NewWorktree("clash", "a.txt", "theirs\n");
  Write(repo_ + "/a.txt", "base\n");
  Git(repo_, {"commit", "-q", "-am", "base moves"});
  EXPECT_EQ(Merge(ok.ID), "merged");
  EXPECT_EQ(Git(repo_, {"rev-list", "--parents", "-n1", "main"}).size(), 3u * 41u);
  const std::string clash_head = Head("clash");
  const std::string got = Merge(clash.ID);
  // Only the beginning is compared, because git's own output follows and its wording varies
  // between versions.
  EXPECT_TRUE(
      got.starts_with("project.workflow_stop_merge_worktree: rebase to main: rebase worktree \"clash\" onto "
                      "\"main\": git rebase main: "))
      << got;
  // The branch tip is unmoved and the folder has no half-done rebase in it, so the owner can
  // resolve the conflict by hand and try again.
  EXPECT_EQ(Head("clash"), clash_head);
  EXPECT_EQ(Git(clash.Path, {"status", "--porcelain"}), "");
}

TEST_F(MergeTest, AMergeConflictLeavesEverythingAsItWas) {
  Git(repo_, {"checkout", "-q", "-b", "dev"});
  domain::ProjectWorktree w = NewWorktree("feat", "a.txt", "theirs\n");
  Write(repo_ + "/b.txt", "b\n");
  Git(repo_, {"add", "b.txt"});
  Git(repo_, {"commit", "-q", "-m", "b"});
  Git(repo_, {"checkout", "-q", "main"});
  Write(repo_ + "/a.txt", "ours\n");
  Git(repo_, {"commit", "-q", "-am", "ours"});
  Git(repo_, {"checkout", "-q", "dev"});
  // The file b.txt is tracked on "dev" and absent from "main", so git would refuse to switch
  // branches over this edit. The merge can only be tried at all because the snapshot takes the
  // edit away first.
  Write(repo_ + "/b.txt", "user\n");
  const std::string base = Head("main"), feat = Head("feat");
  const std::string got = Merge(w.ID, "", true);
  EXPECT_EQ(got,
            "project.workflow_stop_merge_worktree: worktree \"feat\" does not contain the latest \"main\" HEAD; "
            "commit all work, rebase the worktree onto \"main\" (git rebase main), resolve conflicts, verify "
            "tests, then retry workflow_stop");
  // Past the sync check the merge itself conflicts.
  const std::string merged = fmt::format("{}", [&] {
    // The lifecycle is called directly to get past the containment check that stopped the call
    // above. That is the way to reach a conflict in the merge itself, after the snapshot is taken
    // and the branch switched, where everything has to be undone.
    WorktreeLifecycle* life = Project()->Lifecycle();
    zb::Result<std::string> r = life->MergeWorktreeIntoBase(nullptr, w.ID, "main");
    return r ? std::string("landed") : r.error().Text();
  }());
  EXPECT_TRUE(merged.starts_with("merge branch \"feat\" into \"main\": git merge --no-ff")) << merged;
  EXPECT_EQ(Head("main"), base);
  EXPECT_EQ(Head("feat"), feat);
  EXPECT_EQ(Git(repo_, {"rev-parse", "--abbrev-ref", "HEAD"}), "dev\n");
  EXPECT_EQ(Status(), " M b.txt\n");
  EXPECT_EQ(Slurp(repo_ + "/b.txt"), "user\n");
  EXPECT_TRUE(Known(w.ID));
  EXPECT_EQ(Git(repo_, {"for-each-ref", "refs/quillnest/"}), "");
}

// The user and the worktree both changed a.txt. If the merge went ahead, putting the user's
// version back would cover the merged one, so the overlap is refused before anything is committed
// or set aside.
TEST_F(MergeTest, AUserChangeTheMergeWouldHideIsRefused) {
  domain::ProjectWorktree w = NewWorktree("feat", "a.txt", "theirs\n");
  Write(repo_ + "/a.txt", "user\n");
  const std::string head = Head();
  EXPECT_EQ(Merge(w.ID, "", true),
            "project.workflow_stop_merge_worktree: project: merge would overwrite uncommitted changes in the main "
            "repository: a.txt; commit or stash them first");
  EXPECT_EQ(Head(), head);
  // The refused merge committed nothing, not even the info card the
  // project wrote at its start.
  EXPECT_EQ(Status(), " M a.txt\n?? .vadaduvaz/wiki/project_info.md\n");
  EXPECT_TRUE(Known(w.ID));
}

// Both calls are sent before either answer is awaited. The merge lock lets one through, and the
// other then finds no worktree to merge; which of them wins is left open, so the check asks only
// that exactly one succeeds.
TEST_F(MergeTest, TwoMergesOfOneWorktreeQueueAndTheSecondFails) {
  domain::ProjectWorktree w = NewWorktree("feat");
  Write(repo_ + "/a.txt", "user\n");
  auto first = booted_->app->InvokeAsCaller(nullptr, ref_, kCallWorkflowStopMergeWorktree,
                                            domain::ProjectWorkflowStopMergeWorktreeReq{w.ID, "", true});
  auto second = booted_->app->InvokeAsCaller(nullptr, ref_, kCallWorkflowStopMergeWorktree,
                                             domain::ProjectWorkflowStopMergeWorktreeReq{w.ID, "", true});
  zb::Result<zs::Any> a = first->Final(wc::Background());
  zb::Result<zs::Any> b = second->Final(wc::Background());
  EXPECT_NE(a.has_value(), b.has_value());
  // The user's edit was set aside and put back once, and the losing call neither took a second
  // snapshot that stayed behind nor disturbed the restored file.
  EXPECT_EQ(Status(), " M a.txt\n");
  EXPECT_EQ(Git(repo_, {"for-each-ref", "refs/quillnest/"}), "");
}

TEST_F(MergeTest, AResistingFolderIsResidualUntilTheSweepRemovesIt) {
  *resist_ = true;
  domain::ProjectWorktree w = NewWorktree("feat");
  // The merge counts as landed even though the folder stayed, and the answer carries the path.
  // Reporting a failure here would invite a retry of a merge that is already in the base.
  EXPECT_EQ(Merge(w.ID), "merged " + w.Path);
  EXPECT_EQ(StatusOf(w.ID), "residual");
  // The state has to reach the manifest and not just the table in memory, as the restarted project
  // below learns from disk that there is a folder left to sweep.
  EXPECT_NE(Manifest(w.ID).find("\"Status\":\"residual\""), std::string::npos) << Manifest(w.ID);
  EXPECT_EQ(logged_->Count("warn project: remove merged worktree failed; left for background sweep"), 1);

  Boot();  // the state survives a restart
  EXPECT_EQ(StatusOf(w.ID), "residual");
  Tick();
  // The sweep runs on the project's own thread after the clock moves, so its warning is awaited.
  // The failed attempt leaves the record as it was, which is what makes the next tick try again.
  EXPECT_TRUE(logged_->Await("warn project: residual worktree sweep failed; will retry next tick"));
  EXPECT_EQ(StatusOf(w.ID), "residual");

  *resist_ = false;
  // Each tick arms the next as it ends, so time is moved on until one has
  // removed the folder, and no further: the sweep's git commands that
  // follow keep their time limits on the same clock.
  EXPECT_TRUE(wt::Eventually([&] {
    if (fs::exists(w.Path)) Tick();
    return !Known(w.ID);
  }));
  EXPECT_FALSE(fs::exists(w.Path));
  EXPECT_FALSE(BranchExists("feat"));
  EXPECT_EQ(Manifest(w.ID), "");
}

// Takes a snapshot for an id that has no worktree and never restores it, which is the state left
// by a process that died in mid-merge. The restart must find the ref by itself and bring the edit
// back.
TEST_F(MergeTest, AnOrphanSnapshotComesBackAtStart) {
  Write(repo_ + "/a.txt", "user\n");
  SnapshotResult snap;
  MetaStateGit g(wc::RealClock(), nullptr);
  ASSERT_TRUE(g.EnsureMainRepoMergeable(repo_, "gone", snap));
  ASSERT_EQ(Status(), "");
  Boot();
  EXPECT_EQ(Status(), " M a.txt\n");
  EXPECT_EQ(Git(repo_, {"for-each-ref", "refs/quillnest/"}), "");
}

TEST_F(MergeTest, MapOwnerStamp) {
  // The tests compare the card's raw text, so they need the file store itself and not just the
  // interface that the project hands out.
  cards::FSCardStore* store = dynamic_cast<cards::FSCardStore*>(Project()->CardStore());
  ASSERT_NE(store, nullptr);
  cards::CardRecord card;
  card.Title = "map-1";
  // The stamp is written into the card's "data" block, beside "kind" and with the same two-blank
  // indent, so the card needs that block for the checks on the text below.
  card.Raw = "---\nid: map-1\ntype: workflow\ndata:\n  kind: map\n---\nbody\n";
  ASSERT_TRUE(store->Save(card));
  WorktreeLifecycle* life = Project()->Lifecycle();
  EXPECT_EQ(life->MapOwnerWorktreeID("map-1"), "");
  {
    zb::Status st = life->StampMapOwnerWorktree(nullptr, "map-1", "w1");
    ASSERT_TRUE(st) << st.error().Text();
  }
  EXPECT_EQ(life->MapOwnerWorktreeID("map-1"), "w1");
  const std::string stamped = store->Get("map-1")->Raw;
  EXPECT_NE(stamped.find("\n  ownerWorktreeId: w1\n"), std::string::npos) << stamped;
  // An hour passes so that a rewrite would carry a different time. Only then does equal text prove
  // that stamping the same owner again wrote nothing.
  clock_->Advance(std::chrono::hours(1));
  {
    zb::Status st = life->StampMapOwnerWorktree(nullptr, "map-1", "w1");
    ASSERT_TRUE(st) << st.error().Text();
  }
  EXPECT_EQ(store->Get("map-1")->Raw, stamped);  // nothing written, not even a new time
  life->ClearMapOwnerWorktree("map-1");
  EXPECT_EQ(life->MapOwnerWorktreeID("map-1"), "");
  const std::string cleared = store->Get("map-1")->Raw;
  // Clearing a card that has no stamp must leave its text alone too, so repeated cleanup does not
  // keep touching the user's cards.
  life->ClearMapOwnerWorktree("map-1");
  EXPECT_EQ(store->Get("map-1")->Raw, cleared);
}

TEST_F(MergeTest, AMergeClearsTheMapStamp) {
  cards::FSCardStore* store = dynamic_cast<cards::FSCardStore*>(Project()->CardStore());
  cards::CardRecord card;
  card.Title = "map-2";
  card.Raw = "---\nid: map-2\ntype: workflow\ndata:\n  kind: map\n---\n";
  ASSERT_TRUE(store->Save(card));
  domain::ProjectWorktree w = NewWorktree("feat", "w.txt", "w\n", "map-2");
  // The worktree was created with the map's id and the card now names the worktree, so the tie
  // exists on both sides. The merge has to undo the card's side, or the map would go on naming an
  // owner that is no longer known.
  ASSERT_TRUE(Project()->Lifecycle()->StampMapOwnerWorktree(nullptr, "map-2", w.ID));
  EXPECT_EQ(Merge(w.ID), "merged");
  EXPECT_EQ(Project()->Lifecycle()->MapOwnerWorktreeID("map-2"), "");
}

TEST_F(MergeTest, DiscardByIDAsksTheHoldersFirst) {
  domain::ProjectWorktree w = NewWorktree("feat");
  Write(w.Path + "/untracked.txt", "u\n");
  struct Case {
    std::string id;
    bool force;
    std::string want;
  } cases[] = {
      {"", false, "project.worktree_discard_by_id: WorktreeID required"},
      {"nope", true, "project.worktree_discard_by_id: worktree \"nope\" not found"},
      {w.ID, false, "project.worktree_discard_by_id: worktree has uncommitted changes, requires Force=true"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Answer(kCallWorktreeDiscardByID, domain::ProjectWorktreeDiscardByIDReq{c.id, c.force}), c.want);
  }
  // None of the refusals reached a holder: the id and dirty checks come before the notices.
  // Otherwise a refused discard would already have closed the shell sessions of a worktree that
  // stays in use.
  EXPECT_TRUE(calls_->Lines().empty());
  EXPECT_TRUE(fs::exists(w.Path));
  EXPECT_EQ(Answer(kCallWorktreeDiscardByID, domain::ProjectWorktreeDiscardByIDReq{w.ID, true}),
            R"({"Status":"discarded"})");
  // The exact list fixes the order: shell sessions first, while the folder still exists, then
  // language servers, and only then the removal. A process still holding the folder could make the
  // removal fail.
  EXPECT_EQ(calls_->Lines(), (std::vector<std::string>{"shell " + w.Path + " present", "lsp " + w.Path}));
  EXPECT_FALSE(fs::exists(w.Path));
  EXPECT_FALSE(BranchExists("feat"));
  EXPECT_FALSE(Known(w.ID));
}

// The child changes a runtime file and adds a plain one. The merge must take k.txt but keep the
// parent's graphs.json, since each worktree's runtime state describes that worktree alone.
TEST_F(MergeTest, AChildMergesIntoItsParentWhichKeepsItsRuntimeState) {
  Write(repo_ + "/.vadaduvaz/graphs.json", "{}\n");
  Git(repo_, {"add", "-A"});
  Git(repo_, {"commit", "-q", "-m", "graphs"});
  domain::ProjectWorktree parent = NewWorktree("par", "p.txt");
  domain::ProjectWorktree child = NewWorktree("kid", ".vadaduvaz/graphs.json", "{\"kid\":1}\n", "", parent.ID);
  Write(child.Path + "/k.txt", "k\n");
  Git(child.Path, {"add", "-A"});
  Git(child.Path, {"-c", "user.name=T", "-c", "user.email=t@x", "commit", "-q", "-m", "more"});
  const domain::ProjectWorktreeMergeToParentReq req{child.ID, parent.ID};
  EXPECT_EQ(Answer(kCallWorktreeMergeToParent, req), R"({"Status":"merged","ConflictFiles":[]})");
  EXPECT_EQ(Git(parent.Path, {"log", "-1", "--format=%s"}), "merge kid\n");
  EXPECT_EQ(Slurp(parent.Path + "/.vadaduvaz/graphs.json"), "{}\n");
  EXPECT_EQ(Slurp(parent.Path + "/k.txt"), "k\n");
  EXPECT_EQ(Git(parent.Path, {"status", "--porcelain"}), "");
  EXPECT_FALSE(fs::exists(child.Path));
  EXPECT_FALSE(BranchExists("kid"));
  EXPECT_FALSE(Known(child.ID));
  // Asking again for a child that was already merged answers "gone" and not an error, so a caller
  // that lost the first answer can repeat the call. An empty id is still an error, as the next
  // check shows.
  EXPECT_EQ(Answer(kCallWorktreeMergeToParent, req), R"({"Status":"gone","ConflictFiles":[]})");
  EXPECT_EQ(Answer(kCallWorktreeMergeToParent, domain::ProjectWorktreeMergeToParentReq{child.ID, ""}),
            "project.worktree_merge_to_parent: ChildWorktreeID and ParentWorktreeID required");
}

// The three children stand for the three answers: one with work the parent lacks, one already
// contained in the parent, and one whose folder has vanished.
TEST_F(MergeTest, RebaseAndVerifyAChild) {
  domain::ProjectWorktree parent = NewWorktree("par", "p.txt");
  domain::ProjectWorktree ahead = NewWorktree("ahead", "a2.txt", "a\n", "", parent.ID);
  domain::ProjectWorktree level = NewWorktree("level", "l.txt", "l\n", "", parent.ID);
  domain::ProjectWorktree lost = NewWorktree("lost", "x.txt", "x\n", "", parent.ID);
  // The parent takes in "level" and moves on.
  Git(parent.Path, {"merge", "-q", "--ff-only", "level"});
  // A further commit puts the parent ahead of "level", so the verification has to test ancestry;
  // comparing the two heads for equality would call a merged child unmerged.
  Write(parent.Path + "/p2.txt", "p2\n");
  Git(parent.Path, {"add", "-A"});
  Git(parent.Path, {"-c", "user.name=T", "-c", "user.email=t@x", "commit", "-q", "-m", "parent moves"});

  // Read in advance, because a verification that answers "merged" also removes the child and its
  // branch, after which its head can no longer be looked up.
  const std::string level_head = Head("level"), parent_head = Head("par");
  EXPECT_EQ(Answer(kCallWorktreeVerifyMergedToParent, domain::ProjectWorktreeVerifyMergedReq{ahead.ID, parent.ID}),
            fmt::format(R"({{"Status":"not_merged","Branch":"ahead","ChildHead":"{}","ParentHead":"{}"}})",
                        Head("ahead"), parent_head));
  EXPECT_EQ(Answer(kCallWorktreeVerifyMergedToParent, domain::ProjectWorktreeVerifyMergedReq{level.ID, parent.ID}),
            fmt::format(R"({{"Status":"merged","Branch":"level","ChildHead":"{}","ParentHead":"{}"}})", level_head,
                        parent_head));
  EXPECT_FALSE(Known(level.ID));
  // The folder is deleted behind the project's back, so only the record is left. The verification
  // answers "gone" without branch or heads, and drops that record as well.
  fs::remove_all(lost.Path);
  EXPECT_EQ(Answer(kCallWorktreeVerifyMergedToParent, domain::ProjectWorktreeVerifyMergedReq{lost.ID, parent.ID}),
            R"({"Status":"gone"})");
  EXPECT_FALSE(Known(lost.ID));

  EXPECT_EQ(Answer(kCallWorktreeRebaseToParent, domain::ProjectWorktreeRebaseToParentReq{ahead.ID, parent.ID}),
            R"({"Status":"rebased","ConflictFiles":[]})");
  EXPECT_EQ(Git(repo_, {"merge-base", "--is-ancestor", "par", "ahead"}), "");
  // An unknown child is an error for the rebase, where the merge answers "gone" for a removed one:
  // there is nothing to rebase, and the caller still expects a worktree to go on with.
  EXPECT_EQ(Answer(kCallWorktreeRebaseToParent, domain::ProjectWorktreeRebaseToParentReq{"nope", parent.ID}),
            "child worktree \"nope\" not found");
}

// The merges and rebases the system makes commit on a machine where git
// knows nobody: no identity in the repository, the user's config or the
// system's, and no guessing one from the host. They commit as the system,
// and leave the user's config as it was.
TEST_F(MergeTest, MergesAndRebasesCommitWithoutAnIdentityOfTheUsers) {
  Write(repo_ + "/.vadaduvaz/graphs.json", "{}\n");
  Git(repo_, {"add", "-A"});
  Git(repo_, {"commit", "-q", "-m", "graphs"});
  Git(repo_, {"config", "--unset", "user.name"});
  Git(repo_, {"config", "--unset", "user.email"});
  const std::string global = base_ + "/global.gitconfig";
  // This setting forbids git to build a name and address from the login and the host, so a commit
  // without an explicit identity fails on every machine and not just on some.
  const std::string global_text = "[user]\n\tuseConfigOnly = true\n";
  Write(global, global_text);
  // Points git at the prepared global config and puts the old value back on leaving the test, also
  // when a fatal assertion leaves early. A variable that was not set before is removed again,
  // since an empty value would mean something else to git.
  struct Env {
    std::optional<std::string> was;
    explicit Env(const std::string& path) {
      if (const char* v = std::getenv("GIT_CONFIG_GLOBAL")) was = v;
      ::setenv("GIT_CONFIG_GLOBAL", path.c_str(), 1);
    }
    ~Env() { was ? (void)::setenv("GIT_CONFIG_GLOBAL", was->c_str(), 1) : (void)::unsetenv("GIT_CONFIG_GLOBAL"); }
  } env(global);
  const std::vector<std::string> as_t = {"-c", "user.name=T", "-c", "user.email=t@x"};
  // The test's own commits name their author for one command only. The -a flag takes in tracked
  // files alone, which is why the new b.txt further down is added by hand first.
  auto commit_as_t = [&](const std::string& dir, const std::string& message) {
    std::vector<std::string> args = as_t;
    args.insert(args.end(), {"commit", "-q", "-am", message});
    Git(dir, args);
  };
  // Without the system's own identity, git refuses to commit here.
  ASSERT_FALSE(git::GitRunWithTimeout(git::kGitTimeout, nullptr, repo_, {"commit", "--allow-empty", "-m", "x"})
                   .status.has_value());
  const std::string system = fmt::format("{} <{}>\n", kRuntimeAuthorName, kRuntimeAuthorEmail);

  // A child behind its parent is rebased, then merged with runtime state
  // of its own that the parent keeps.
  domain::ProjectWorktree parent = NewWorktree("par", "p.txt");
  domain::ProjectWorktree child = NewWorktree("kid", ".vadaduvaz/graphs.json", "{\"kid\":1}\n", "", parent.ID);
  Write(parent.Path + "/p.txt", "p moves\n");
  commit_as_t(parent.Path, "parent moves");
  EXPECT_EQ(Answer(kCallWorktreeRebaseToParent, domain::ProjectWorktreeRebaseToParentReq{child.ID, parent.ID}),
            R"({"Status":"rebased","ConflictFiles":[]})");
  // A rebase keeps the author of a commit and replaces its committer, so the committer is the
  // field that shows under whose name the system worked.
  EXPECT_EQ(Git(repo_, {"log", "-1", "--format=%cn <%ce>", "kid"}), system);
  EXPECT_EQ(Answer(kCallWorktreeMergeToParent, domain::ProjectWorktreeMergeToParentReq{child.ID, parent.ID}),
            R"({"Status":"merged","ConflictFiles":[]})");
  EXPECT_EQ(Git(parent.Path, {"log", "-1", "--format=%s%n%cn <%ce>"}), "merge kid\n" + system);
  EXPECT_EQ(Slurp(parent.Path + "/.vadaduvaz/graphs.json"), "{}\n");

  // A worktree behind the base is rebased and merged while the user's
  // uncommitted work is set aside and put back.
  domain::ProjectWorktree w = NewWorktree("feat");
  Write(repo_ + "/b.txt", "b\n");
  Git(repo_, {"add", "b.txt"});
  commit_as_t(repo_, "base moves");
  Write(repo_ + "/a.txt", "user\n");
  EXPECT_EQ(Merge(w.ID), "merged");
  EXPECT_EQ(Git(repo_, {"log", "-1", "--format=%s%n%cn <%ce>", "main"}), "merge worktree feat\n" + system);
  // The second parent of the merge is the tip of the worktree's branch. The system as its
  // committer shows that the commit was rewritten by the rebase and that the merge did not just
  // take the worktree as it was.
  EXPECT_EQ(Git(repo_, {"log", "-1", "--format=%cn <%ce>", "main^2"}), system);
  EXPECT_EQ(Status(), " M a.txt\n");

  // Nobody's config was changed to get there.
  EXPECT_EQ(Slurp(global), global_text);
  EXPECT_FALSE(
      git::GitRunWithTimeout(git::kGitTimeout, nullptr, repo_, {"config", "--get", "user.name"}).status.has_value());
  EXPECT_FALSE(
      git::GitRunWithTimeout(git::kGitTimeout, nullptr, repo_, {"config", "--get", "user.email"}).status.has_value());
}

TEST_F(MergeTest, WorktreeModeEnterAndExit) {
  const std::string agent(kAgent);
  // Leaving without being in a worktree is no failure: the answer is "completed" with an empty id
  // and mode, so an agent may call exit without first asking where it is.
  EXPECT_EQ(AnswerAs(agent, kCallWorktreeExit, domain::ProjectWorktreeExitReq{"merge"}),
            R"({"WorktreeID":"","Mode":"","Status":"completed"})");

  domain::ProjectWorktreeEnterResp first, again;
  ASSERT_TRUE(zarvo::transport::UnmarshalJSON(
      AnswerAs(agent, kCallWorktreeEnter, domain::ProjectWorktreeEnterReq{"ignored", ""}), first));
  EXPECT_TRUE(first.Created);
  EXPECT_TRUE(first.Worktree.Name.starts_with(agent + "-"));
  // The name is the 32-digit agent id, a dash and eight more characters, 41 in all. The name asked
  // for in the request plays no part in it.
  EXPECT_EQ(first.Worktree.Name.size(), agent.size() + 9);
  EXPECT_EQ(Project()->Worktrees().BoundWorktree(agent), first.Worktree.ID);
  EXPECT_TRUE(calls_->Await("status_notify"));
  ASSERT_TRUE(
      zarvo::transport::UnmarshalJSON(AnswerAs(agent, kCallWorktreeEnter, domain::ProjectWorktreeEnterReq{}), again));
  // A second enter gives back the worktree the agent is bound to instead of making another, so
  // repeating the call does not strand the first one.
  EXPECT_FALSE(again.Created);
  EXPECT_EQ(again.Worktree.ID, first.Worktree.ID);

  const std::string wt = first.Worktree.Path;
  Write(wt + "/dirty.txt", "d\n");
  // The mode is compared by exact case, and an unknown one is refused before the worktree is
  // looked at. Taking "Merge" for anything else could throw work away.
  EXPECT_EQ(AnswerAs(agent, kCallWorktreeExit, domain::ProjectWorktreeExitReq{"Merge"}),
            "project.worktree.exit: unknown mode \"Merge\" (want discard|merge)");
  EXPECT_EQ(AnswerAs(agent, kCallWorktreeExit, domain::ProjectWorktreeExitReq{"discard"}),
            "project.worktree.exit: worktree has uncommitted changes, requires Force=true");
  // A refused exit leaves the binding in place, so the agent goes on working in the same worktree
  // and can commit its changes or force the discard.
  EXPECT_EQ(Project()->Worktrees().BoundWorktree(agent), first.Worktree.ID);
  fs::remove(wt + "/dirty.txt");
  Write(wt + "/landed.txt", "l\n");
  Git(wt, {"add", "-A"});
  Git(wt, {"-c", "user.name=T", "-c", "user.email=t@x", "commit", "-q", "-m", "work"});
  EXPECT_EQ(AnswerAs(agent, kCallWorktreeExit, domain::ProjectWorktreeExitReq{"merge"}),
            fmt::format(R"({{"WorktreeID":"{}","Mode":"merge","Status":"completed"}})", first.Worktree.ID));
  EXPECT_EQ(Slurp(repo_ + "/landed.txt"), "l\n");
  EXPECT_EQ(Project()->Worktrees().BoundWorktree(agent), "");
  EXPECT_FALSE(fs::exists(wt));

  // A worker spawned by an owner may not leave on its own.
  ASSERT_TRUE(
      zarvo::transport::UnmarshalJSON(AnswerAs(agent, kCallWorktreeEnter, domain::ProjectWorktreeEnterReq{}), first));
  // Setting a parent turns the agent into a spawned worker. The exit below is refused even with
  // force, because the workflow's owner still counts on the worktree and ends it itself.
  Project()->Worktrees().SetParent(agent, "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb");
  EXPECT_EQ(AnswerAs(agent, kCallWorktreeExit, domain::ProjectWorktreeExitReq{"discard", true}),
            "project.worktree.exit: spawned worker (parent bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb) cannot exit its worktree; "
            "lifecycle is managed by the workflow owner");
  EXPECT_EQ(Project()->Worktrees().BoundWorktree(agent), first.Worktree.ID);
}

}  // namespace
}  // namespace quillnest::project
