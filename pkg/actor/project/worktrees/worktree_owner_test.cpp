// Workflow owner worktrees, the clean check and the release of a deleted
// agent's binding, against real repositories through the project actor's
// registered calls. The activation is sent as the agent sends it and the
// release as the workspace's deletion sends it.
#include "pkg/actor/project/worktrees/worktree_owner.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "pkg/actor/project/core/call_table.h"
#include "pkg/cards/cardstore_fs.h"
#include "pkg/git/gitops.h"
#include "pkg/git/testing/test_repo.h"
#include "pkg/actor/project/project.h"
#include "pkg/actor/project/review/review_changeset.h"
#include "pkg/actor/project/workflowgraph/card_editors.h"
#include "pkg/actor/project/worktrees/worktree.h"
#include "pkg/domain/gen/project_part2.h"
#include "pkg/domain/gen/project_part3.h"
#include "wendrel/app/testing/inspect.h"
#include "wendrel/app/testing/test_actors.h"
#include "wendrel/concurrency/testing/fake_clock.h"
#include "zarvo/transport/json.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quillnest::project {
namespace owner_worktree_test {

namespace fs = std::filesystem;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wa = wendrel::actor;
namespace wt = wendrel::app::testing;
namespace wc = wendrel::concurrency;

// Boots a project actor over a real temporary git repository, with a fake clock and cards on disk,
// and drives the owner worktree calls through it. The fixture's helpers send a call and turn the
// result into text, so tests compare JSON or error strings. Side effects are then read directly
// from the tables, manifests, card stamp, branches and captured log lines. SetUp has to succeed
// before the helpers are used, because they reach the actor through a weak pointer that is filled
// when it is spawned.
constexpr std::string_view kProject = "0123456789abcdef0123456789abcdef";
const std::string kOwner = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kOther = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
const std::string kMap = "map-1";
// Kept as exact text so that a test can show the card was not touched by comparing it byte for
// byte.
const std::string kMapCard = "---\nid: map-1\ntype: workflow\ndata:\n  kind: map\n---\nbody\n";

class OwnerTest : public git::testing::TempRepos {
 protected:
  // Builds the options first, then boots the app with a root actor that spawns the project, waits
  // until it has started, and only then saves the map card through the project's own store.
  void SetUp() override {
    TempRepos::SetUp();
    repo_ = NewRepo("repo");
    Options o;
    const persist::PersistConfig cfg{.Backend = "fs", .DataDir = base_ + "/qdata/actors", .Prefix = "project"};
    o.store = cfg;
    zb::Result<std::shared_ptr<persist::Persist>> docs = persist::New(cfg);
    ASSERT_TRUE(docs);
    docs_ = *docs;
    // The test keeps the same store object as the actor, so it can plant and read documents that
    // the actor sees.
    o.open_store = docs_;
    o.system_project_dir = base_ + "/qdata/data";
    o.worktrees = std::make_shared<WorktreeRegistry>(base_ + "/qdata/.actors");
    // The flag is shared through a pointer, so a test can make removals fail after the actor is
    // already running.
    o.remove_worktree = [resist = resist_](const std::string& root, const std::string& folder) -> zb::Status {
      if (*resist) return zb::Fail(zb::Error("folder is busy"));
      return git::GitWorktreeRemove(root, folder);
    };
    const std::string dir = repo_;
    auto root = wendrel::app::WithRootActor([dir, o, made = made_] {
      auto r = std::make_shared<wt::ScriptedActor>("root", std::make_shared<wt::Journal>());
      // The project is spawned under a fixed id, which lets the test address it without asking the
      // root actor.
      r->on_init = [dir, o, made](const wa::ContextPtr& ctx) -> zb::Status {
        wa::Props p([dir, o, made] {
          auto a = std::make_shared<Actor>(dir, false, o);
          *made = a;
          return a;
        });
        if (auto s = ctx->Spawn(p.WithID(*wendrel::id::Parse(kProject)), "proj"); !s) return zb::Fail(s.error());
        return {};
      };
      return r;
    });
    // Keeps only messages that begin with "project" and stores them as "level message", the exact
    // form that Logged expects. The fields are left out, so ids and paths do not matter to a
    // match.
    auto hook = wendrel::app::WithLogHook(
        [logged = logged_](std::string_view level, std::string_view message, std::string_view, const wa::LogFields&) {
          if (message.starts_with("project")) logged->Add(fmt::format("{} {}", level, message));
        });
    booted_ =
        std::make_unique<wt::Booted>(std::vector<wendrel::app::Option>{root, hook, wendrel::app::WithClock(clock_)});
    ref_ = booted_->app->RemoteRef(*wendrel::id::Parse(kProject));
    // Spawning is asynchronous to the test; without this wait Project() could still be null when
    // the card is saved.
    ASSERT_TRUE(wt::Eventually([&] { return wt::ActorStarted(booted_->app, *wendrel::id::Parse(kProject)); }));
    cards::CardRecord card;
    card.Title = kMap;
    card.Raw = kMapCard;
    ASSERT_TRUE(Cards().Save(card));
  }
  void TearDown() override {
    // The app is shut down before the repositories are cleared away, so the actor does not lose
    // its files while it is running.
    booted_.reset();
    TempRepos::TearDown();
  }

  // The weak pointer keeps the fixture from prolonging the actor's life. The result is null once
  // the actor is gone.
  std::shared_ptr<Actor> Project() const { return made_->lock(); }
  WorktreeTables& Tables() { return Project()->Worktrees(); }
  // The cast is dereferenced unchecked, so it relies on the project using the filesystem card
  // store.
  cards::FSCardStore& Cards() { return *dynamic_cast<cards::FSCardStore*>(Project()->CardStore()); }

  // Gives one string for either outcome: the error text without the handler's own prefix, the raw
  // bytes if the answer is bytes, or else the value as JSON.
  template <class Req>
  std::string Answer(std::string_view call, const Req& req) {
    zb::Result<zs::Any> v = booted_->app->InvokeAsCaller(nullptr, ref_, call, req)->Final(wc::Background());
    if (!v) return wt::WithoutHandlerErrorPrefix(v.error().Text());
    const zs::Bytes* b = v->Get<zs::Bytes>();
    return b ? b->str() : *zarvo::transport::MarshalJSON(*v);
  }
  // The empty last field is the base ref, which makes the new branch start at HEAD.
  std::string Activate(const std::string& agent, const std::string& map = kMap) {
    return Answer(kCallWorkflowCreateWorktree, domain::ProjectWorkflowCreateWorktreeReq{map, agent, ""});
  }
  // The new worktree's id; fails the test on an error answer.
  std::string ActivateID(const std::string& agent) {
    const std::string got = Activate(agent);
    domain::ProjectWorkflowCreateWorktreeResp resp;
    EXPECT_TRUE(zarvo::transport::UnmarshalJSON(got, resp)) << got;
    EXPECT_FALSE(resp.WorktreeID.empty()) << got;
    return resp.WorktreeID;
  }
  // Empty on success, else the error text.
  std::string Release(const std::string& agent, bool force) {
    zb::Result<zs::Any> v = booted_->app
                                ->InvokeAsCaller(nullptr, ref_, kCallWorktreeReleaseBinding,
                                                 domain::ProjectWorktreeReleaseBindingReq{agent, force})
                                ->Final(wc::Background());
    // This call answers with a status and no value, so a result that ends in EOF counts as success
    // as well.
    if (v || v.error().Is(zb::kEOF)) return {};
    return wt::WithoutHandlerErrorPrefix(v.error().Text());
  }
  std::string CleanCheck(const std::string& agent) {
    return Answer(kCallWorkflowWorktreeCleanCheck, domain::ProjectWorktreeCleanCheckReq{agent});
  }

  // A plain worktree with no map, `agents` bound to it.
  domain::ProjectWorktree Plain(const std::string& name, const std::vector<std::string>& agents,
                                const std::string& parent = {}, const std::string& map = {}) {
    const std::string got = Answer(kCallWorktreeCreate, domain::ProjectWorktreeCreateReq{name, "", parent, map});
    domain::ProjectWorktree w;
    EXPECT_TRUE(zarvo::transport::UnmarshalJSON(got, w)) << got;
    for (const std::string& a : agents) EXPECT_TRUE(Tables().Bind(a, w.ID));
    return w;
  }
  // Returns a copy, so the caller can look at it after the lock is released. A missing record
  // gives an empty optional, and dereferencing one in a test is only right where the record must
  // exist.
  std::optional<domain::ProjectWorktree> Record(const std::string& id) {
    std::shared_lock lk(Tables().worktree_parent_mu);
    auto it = Tables().worktrees.find(id);
    if (it == Tables().worktrees.end()) return std::nullopt;
    return it->second;
  }
  std::size_t Records() {
    std::shared_lock lk(Tables().worktree_parent_mu);
    return Tables().worktrees.size();
  }
  std::size_t Bindings() {
    std::shared_lock lk(Tables().binding_mu);
    return Tables().agent_worktree.size();
  }
  bool Logged(const std::string& line) { return logged_->Count(line) > 0; }
  std::string Stamp() { return Project()->Lifecycle()->MapOwnerWorktreeID(kMap); }
  // Asks for the full ref name, so a renamed branch such as "wf-map-1-orphan-…" does not count as
  // "wf-map-1".
  bool BranchExists(const std::string& b) {
    return git::GitRunWithTimeout(git::kGitTimeout, nullptr, repo_,
                                  {"show-ref", "--verify", "--quiet", "refs/heads/" + b})
        .status.has_value();
  }
  // A manifest that does not exist reads as an empty string, so a search in it finds nothing.
  std::string Manifest(const std::string& id) {
    std::ifstream in(fmt::format("{}/qdata/.actors/project/{}/manifests/{}.json", base_, kProject, id));
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void Commit(const std::string& folder, const std::string& file) {
    Write(folder + "/" + file, file + "\n");
    Git(folder, {"add", "-A"});
    // The identity is given on the command line so that the commit does not depend on the
    // machine's git settings.
    Git(folder, {"-c", "user.name=T", "-c", "user.email=t@x", "commit", "-q", "-m", "add " + file});
  }

  std::string repo_;
  std::shared_ptr<persist::Persist> docs_;
  std::shared_ptr<bool> resist_ = std::make_shared<bool>(false);
  std::shared_ptr<wt::Journal> logged_ = std::make_shared<wt::Journal>();
  std::shared_ptr<wc::testing::FakeClock> clock_ = std::make_shared<wc::testing::FakeClock>();
  // The pointer is shared with the spawning code, which runs inside the app and fills it there.
  std::shared_ptr<std::weak_ptr<Actor>> made_ = std::make_shared<std::weak_ptr<Actor>>();
  std::unique_ptr<wt::Booted> booted_;
  wa::RefPtr ref_;
};

// Runs three set-ups one after another on the same actor and expects the same outcome for each: an
// empty id, no record, no binding and an unchanged card.
TEST_F(OwnerTest, WithoutARepositoryTheWorkflowGetsNoWorktree) {
  const std::string plain = base_ + "/plain";
  fs::create_directories(plain);
  struct Case {
    std::string name;
    std::function<void()> arrange;
  } cases[] = {
      {"no roots", [&] { ASSERT_TRUE(Project()->UpdateConfigCard([](ConfigCard& c) { c.Roots.clear(); })); }},
      {"outside a repository",
       [&] { ASSERT_TRUE(Project()->UpdateConfigCard([&](ConfigCard& c) {
               c.Roots = {{"plain", plain}};
             })); }},
      {"no-git mode",
       [&] {
         // The repository is put back as root first, so that only the no-git mode can be what
         // stops the activation.
         ASSERT_TRUE(Project()->UpdateConfigCard([&](ConfigCard& c) { c.Roots = {{"repo", repo_}}; }));
         // An error answer would carry a "project" prefix, so its absence shows that the mode was
         // set.
         EXPECT_EQ(Answer(kCallNoGitModeSet, domain::ProjectNoGitModeSetReq{true}).find("project"), std::string::npos);
       }},
  };
  for (const Case& c : cases) {
    c.arrange();
    EXPECT_EQ(Activate(kOwner), R"({"WorktreeID":""})") << c.name;
    EXPECT_EQ(Records(), 0u) << c.name;
    EXPECT_EQ(Bindings(), 0u) << c.name;
    EXPECT_EQ(Cards().Get(kMap)->Raw, kMapCard) << c.name;
  }
  // The required fields are checked first, in order.
  EXPECT_EQ(Answer(kCallWorkflowCreateWorktree, domain::ProjectWorkflowCreateWorktreeReq{"", "", ""}),
            "project.workflow_create_worktree: WorkflowMapID required");
  // With the map id filled in, the first check passes and the second one answers.
  EXPECT_EQ(Answer(kCallWorkflowCreateWorktree, domain::ProjectWorkflowCreateWorktreeReq{kMap, "", ""}),
            "project.workflow_create_worktree: AgentActorID required");
}

// The first activation creates, binds and stamps; the second finds the stamp, sees the folder and
// binds the same agent to the same worktree again.
TEST_F(OwnerTest, ASecondActivationTakesTheSameWorktreeUpAndWritesNothing) {
  const std::string id = ActivateID(kOwner);
  std::optional<domain::ProjectWorktree> w = Record(id);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->Name, "wf-map-1");
  EXPECT_EQ(w->Branch, "wf-map-1");
  EXPECT_EQ(w->WorkflowMapID, kMap);
  EXPECT_EQ(w->ParentWorktreeID, "");
  EXPECT_EQ(w->Status, "active");
  EXPECT_EQ(Tables().BoundWorktree(kOwner), id);
  EXPECT_EQ(Stamp(), id);
  // The owner's id in the manifest shows that it was written after the binding was made.
  EXPECT_NE(Manifest(id).find(kOwner), std::string::npos);
  const std::string card = Cards().Get(kMap)->Raw;

  // The clock moves on so that a newly written time in the card would show up in the comparison
  // below.
  clock_->Advance(std::chrono::hours(1));
  EXPECT_EQ(ActivateID(kOwner), id);
  EXPECT_EQ(Records(), 1u);
  EXPECT_EQ(Bindings(), 1u);
  EXPECT_EQ(Cards().Get(kMap)->Raw, card);
}

// Releases the owner without force, which parks its worktree and the active child, then activates
// again to bring the owner's worktree back.
TEST_F(OwnerTest, AStaleOwnerWorktreeComesBackActive) {
  const std::string id = ActivateID(kOwner);
  const domain::ProjectWorktree child = Plain("kid", {kOther}, id, kMap);
  const std::string path = Record(id)->Path;
  EXPECT_EQ(Release(kOwner, false), "");
  EXPECT_EQ(Record(id)->Status, "stale");
  // The child turns stale although its own agent is still bound to it, because it follows the
  // owner's worktree.
  EXPECT_EQ(Record(child.ID)->Status, "stale");
  EXPECT_NE(Manifest(id).find(R"("Status":"stale")"), std::string::npos) << Manifest(id);
  EXPECT_NE(Manifest(child.ID).find(R"("Status":"stale")"), std::string::npos);
  EXPECT_TRUE(fs::exists(path));
  EXPECT_TRUE(BranchExists("wf-map-1"));
  EXPECT_TRUE(Logged("info project: release binding: workflow owner worktree marked stale (no workflow_stop)"));
  // The stamp survives the release and is the first thing the next activation looks at.
  EXPECT_EQ(Stamp(), id);

  const std::string before = Record(id)->LastUsedAt;
  // Without this step the fake clock would give the same time again and the LastUsedAt comparison
  // below would prove nothing.
  clock_->Advance(std::chrono::minutes(5));
  EXPECT_EQ(ActivateID(kOwner), id);
  EXPECT_EQ(Record(id)->Status, "active");
  EXPECT_NE(Record(id)->LastUsedAt, before);
  EXPECT_EQ(Tables().BoundWorktree(kOwner), id);
}

// The stamp, the binding and the search all lead to the old record, and each fails on the missing
// folder. The cleanup then drops record, binding and branch, so the same name and the same agent
// are free for the new worktree.
TEST_F(OwnerTest, AStampWhoseFolderIsGoneIsReplaced) {
  const std::string old = ActivateID(kOwner);
  fs::remove_all(Record(old)->Path);
  // Makes git forget the folder too. The cleanup drops a record only when git no longer lists its
  // path and the disk no longer has it.
  Git(repo_, {"worktree", "prune"});
  // The leftover branch holds nothing HEAD lacks, so it goes.
  const std::string fresh = ActivateID(kOwner);
  EXPECT_NE(fresh, old);
  EXPECT_FALSE(Record(old));
  EXPECT_EQ(Records(), 1u);
  EXPECT_EQ(Stamp(), fresh);
  EXPECT_EQ(Tables().BoundWorktree(kOwner), fresh);
  EXPECT_TRUE(fs::exists(Record(fresh)->Path));
  EXPECT_TRUE(Logged("info project.workflow_create_worktree: removed dangling worktree references"));
  EXPECT_TRUE(Logged("info project.workflow_create_worktree: removed dangling worktree branch ref"));
}

// The branch gets one commit that main lacks, so HEAD does not contain it and the cleanup has to
// rename it.
TEST_F(OwnerTest, ALeftoverBranchWithItsOwnCommitsIsKeptUnderAnotherName) {
  Git(repo_, {"branch", "wf-map-1"});
  Git(repo_, {"checkout", "-q", "wf-map-1"});
  Commit(repo_, "earlier.txt");
  const std::string earlier = std::string(zb::TrimSpace(Git(repo_, {"rev-parse", "HEAD"})));
  // Going back to main matters twice: the branch must not be checked out, and HEAD must lack its
  // commit.
  Git(repo_, {"checkout", "-q", "main"});
  const std::string id = ActivateID(kOwner);
  EXPECT_EQ(Record(id)->Branch, "wf-map-1");
  const std::string kept = Git(repo_, {"branch", "--list", "wf-map-1-orphan-*", "--format=%(refname:short)"});
  ASSERT_FALSE(kept.empty());
  // The renamed branch still ends at the same commit, so nothing was lost by freeing the name.
  EXPECT_EQ(Git(repo_, {"rev-parse", std::string(zb::TrimSpace(kept))}), earlier + "\n");
}

// The worktree is added with git alone, so the project has no record of it. The cleanup sees the
// branch in git's list and stops, and the creation then fails because the name is taken.
TEST_F(OwnerTest, ABranchAListedWorktreeHasCheckedOutIsLeftAlone) {
  const std::string outside = base_ + "/outside";
  Git(repo_, {"worktree", "add", "-q", "-b", "wf-map-1", outside});
  const std::string got = Activate(kOwner);
  // Both prefixes appear: the inner one from the creation, the outer one added by the activation.
  EXPECT_TRUE(got.starts_with("project.workflow_create_worktree: project.worktree.create: ")) << got;
  EXPECT_TRUE(BranchExists("wf-map-1"));
  EXPECT_TRUE(fs::exists(outside + "/a.txt"));
  EXPECT_EQ(Records(), 0u);
  EXPECT_EQ(Stamp(), "");
}

TEST_F(OwnerTest, ActivationFailuresLeaveNoOwnerWorktree) {
  // An owner bound elsewhere: the new worktree is made and removed again.
  const domain::ProjectWorktree unrelated = Plain("unrelated", {kOwner});
  std::string got = Activate(kOwner);
  EXPECT_EQ(got, fmt::format("project.workflow_create_worktree: bind: project: bind worktree: agent \"{}\" already "
                             "bound to worktree \"{}\"",
                             kOwner, unrelated.ID));
  // One record is left, the unrelated one; the worktree made for the map was discarded with its
  // branch.
  EXPECT_EQ(Records(), 1u);
  EXPECT_FALSE(BranchExists("wf-map-1"));
  EXPECT_EQ(Stamp(), "");

  // A residual owner worktree cannot be taken up.
  const std::string id = ActivateID(kOther);
  EXPECT_EQ(Release(kOther, false), "");
  // The unforced release left the record stale, and this turns it residual. The re-attach revives
  // only stale records, so Bind still sees the residual status and refuses.
  Project()->Lifecycle()->MarkWorktreeResidual(id);
  got = Activate(kOther);
  EXPECT_EQ(got, fmt::format("project.workflow_create_worktree: re-attach: project: bind worktree: worktree \"{}\" is "
                             "residual, not active",
                             id));
}

TEST_F(OwnerTest, TheCleanCheckNamesTheFirstTenChangesAndFailsClosed) {
  const domain::ProjectWorktree w = Plain("feat", {kOwner});
  // Two digits keep the names in order: f00 to f14 exist, and the answer is expected to hold f00
  // to f09.
  for (int i = 0; i < 15; ++i) Write(fmt::format("{}/f{:02}.txt", w.Path, i), "x\n");
  std::string want = R"({"Clean":false,"DirtyFiles":[)";
  for (int i = 0; i < 10; ++i) want += fmt::format("{}\"f{:02}.txt\"", i ? "," : "", i);
  EXPECT_EQ(CleanCheck(kOwner), want + "]}");

  const domain::ProjectWorktree stale = Plain("stale", {kOther});
  {
    // The status is set directly in the table, so the agent stays bound to a worktree that is no
    // longer active.
    std::unique_lock lk(Tables().worktree_parent_mu);
    Tables().worktrees[stale.ID].Status = "stale";
  }
  const std::string clean = R"({"Clean":true,"DirtyFiles":[]})";
  EXPECT_EQ(CleanCheck("cccccccccccccccccccccccccccccccc"), clean);  // unbound
  EXPECT_EQ(CleanCheck(kOther), clean);                              // inactive worktree
  // A folder that cannot be looked at is never reported clean.
  fs::remove_all(w.Path);
  // The record and the binding are intact, so the check gets as far as running git in the missing
  // folder and returns that failure.
  EXPECT_TRUE(CleanCheck(kOwner).starts_with("project.workflow_worktree_clean_check: check dirty: "))
      << CleanCheck(kOwner);
}

// The agent has no worktree at all. Its review data is planted in both places, on the task card
// and in the stored binding record, so that both can be seen to go.
TEST_F(OwnerTest, ReleasingAnUnboundAgentClearsItsReviewStateAndParentLink) {
  EXPECT_EQ(Release("", true), "project.worktree.release_binding: AgentActorID required");
  cards::CardRecord task;
  task.Title = "task-1";
  ReviewChangesetCardData data;
  data.Status = "ready";
  data.AgentActorID = kOther;
  task.Raw = workflowgraph::SetCardDataFieldInRaw("---\nid: task-1\ntype: task\ndata:\n  kind: task\n---\n",
                                                  kReviewChangesetKey, *EncodeReviewCardData(data));
  ASSERT_TRUE(Cards().Save(task));
  ASSERT_TRUE(docs_->Save("review-binding-" + kOther, ReviewBindingRecord{"task-1", 3}));
  // A parent link alone, without a worktree binding, must be erased as well.
  Tables().SetParent(kOther, kOwner);

  EXPECT_EQ(Release(kOther, true), "");
  EXPECT_EQ(Cards().Get("task-1")->Raw.find("reviewChangeset"), std::string::npos);
  ReviewBindingRecord rec;
  EXPECT_FALSE(docs_->Load("review-binding-" + kOther, rec));
  std::shared_lock lk(Tables().worktree_parent_mu);
  EXPECT_FALSE(Tables().agent_parent.contains(kOther));
}

TEST_F(OwnerTest, TheLastAgentsReleaseRemovesTheWorktreeAndKeepsUnmergedWork) {
  const domain::ProjectWorktree shared = Plain("shared", {kOwner, kOther});
  // The second agent is still bound, so this release only drops the first one's binding.
  EXPECT_EQ(Release(kOwner, false), "");
  EXPECT_TRUE(Record(shared.ID));
  EXPECT_EQ(Release(kOther, false), "");
  EXPECT_FALSE(Record(shared.ID));
  EXPECT_FALSE(fs::exists(shared.Path));
  EXPECT_FALSE(BranchExists("shared"));  // nothing the default branch lacks

  // Unsaved work is committed on the branch, which then stays.
  const domain::ProjectWorktree busy = Plain("busy", {kOwner});
  // The file is never committed by the test, so finding it on the branch afterwards shows that the
  // release saved it.
  Write(busy.Path + "/draft.txt", "draft\n");
  EXPECT_EQ(Release(kOwner, true), "");
  EXPECT_FALSE(fs::exists(busy.Path));
  // The saving commit puts the branch one commit ahead of main, which is why it is kept here while
  // "shared" was deleted above.
  ASSERT_TRUE(BranchExists("busy"));
  EXPECT_EQ(Git(repo_, {"show", "busy:draft.txt"}), "draft\n");
  // The author's name tells this commit from the test's own, which use "T".
  EXPECT_EQ(Git(repo_, {"log", "-1", "--format=%an", "busy"}), "Quillnest\n");
  EXPECT_TRUE(Logged("warn project: release binding: worktree branch kept; it holds commits the default branch lacks"));
}

// The child belongs to the same map but its id is not the stamped one, so even a forced release of
// it must leave the stamp.
TEST_F(OwnerTest, AForcedOwnerReleaseTakesTheStampButAWorkerLeavesIt) {
  const std::string id = ActivateID(kOwner);
  const domain::ProjectWorktree child = Plain("kid", {kOther}, id, kMap);
  // A worker's child worktree of the map is never taken up as the owner's.
  EXPECT_TRUE(Activate(kOther).starts_with("project.workflow_create_worktree: re-attach: "));
  EXPECT_EQ(Stamp(), id);
  EXPECT_EQ(Release(kOther, true), "");
  EXPECT_FALSE(Record(child.ID));
  EXPECT_EQ(Stamp(), id);
  EXPECT_EQ(Release(kOwner, true), "");
  EXPECT_FALSE(Record(id));
  // No commits were made on the branch, so main contains it and it is deleted along with the
  // folder.
  EXPECT_FALSE(BranchExists("wf-map-1"));
  EXPECT_EQ(Stamp(), "");
}

TEST_F(OwnerTest, OnlyAnUnreadableRootFailsARelease) {
  const domain::ProjectWorktree w = Plain("feat", {kOwner, kOther});
  *resist_ = true;
  // This release succeeds without trying a removal, since the other agent is still bound. Only the
  // next one meets the busy folder.
  EXPECT_EQ(Release(kOwner, true), "");
  EXPECT_EQ(Release(kOther, true), "");
  // The record stays because its folder does, while both bindings are gone.
  ASSERT_TRUE(Record(w.ID));
  EXPECT_EQ(Record(w.ID)->Status, "active");
  EXPECT_EQ(Bindings(), 0u);
  EXPECT_TRUE(Logged("warn project: release binding: failed to remove orphaned worktree"));

  // The agent is bound again so that the release gets as far as asking for the root, which an
  // unbound agent's release never does.
  ASSERT_TRUE(Tables().Bind(kOwner, w.ID));
  ASSERT_TRUE(Project()->UpdateConfigCard([](ConfigCard& c) { c.Roots.clear(); }));
  EXPECT_EQ(Release(kOwner, true), "project: release binding: project: no roots configured");
}

}  // namespace owner_worktree_test
}  // namespace quillnest::project
