// The workflow updater's passes through the real project actor over a
// temporary folder on a fake clock that never moves, with a fake workspace
// listing the agents and fake agents answering "agent_status" as scripted
// and noting every "chat_submit". A pass is one "project.timer_check".
#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "pkg/actor/project/testing/card_hooks.h"
#include "pkg/actor/project/cardcheck/card_metadata.h"
#include "pkg/cards/cardstore.h"
#include "pkg/cards/cardstore_fs.h"
#include "pkg/actor/project/workflowgraph/card_editors.h"
#include "pkg/actor/project/project.h"
#include "pkg/actor/project/testing/project_boot_fixture.h"
#include "pkg/actor/project/schedule/timer_agents.h"
#include "pkg/actor/project/workflows/workflow_calls.h"
#include "pkg/actor/project/workflows/workflow_dedup.h"
#include "pkg/actor/project/workflows/workflow_messages.h"
#include "pkg/domain/gen/agent.h"
#include "pkg/domain/gen/agent_chat.h"
#include "pkg/domain/gen/workspace_agent_loaded.h"
#include "pkg/domain/gen/workspace_part1.h"
#include "pkg/domain/gen/workspace_part4.h"
#include "pkg/persist/testing/test_support.h"
#include "wendrel/app/testing/inspect.h"
#include "wendrel/app/testing/test_actors.h"
#include "wendrel/concurrency/testing/fake_clock.h"

namespace quillnest::project::wfupdater_test {
namespace {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wa = wendrel::actor;
namespace wt = wendrel::app::testing;
namespace fs = std::filesystem;

// Drives the updater from the outside and checks what a pass leaves behind in the card files, the
// chats, the spawns and the log. The fixture boots the app, and the fake workspace and agents
// answer from one World that they share with the test. A test starts its agents first, then writes
// the map and its tasks, scripts the statuses, runs Pass and reads the cards back through the
// store. Since time stands still at kNow, ages are written as offsets from it, and a later moment
// is played by rewriting a record or a status.
constexpr std::string_view kProject = "0123456789abcdef0123456789abcdef";
// Actor ids, not agent ids. StartAgents parses the id of each agent it runs and dereferences the
// result unchecked, so a new constant has to be a parsable id of the same form.
constexpr std::string_view kOwner = "a0000000000000000000000000000001";
constexpr std::string_view kW1 = "b0000000000000000000000000000002";
constexpr std::string_view kW2 = "c0000000000000000000000000000003";
constexpr std::string_view kW3 = "d0000000000000000000000000000004";
const zb::Time kNow = zb::Time::Unix(1748768400);  // 2025-06-01T09:00:00Z

// Gives the time in the form the dedup record stores, so it can go straight into WakeAt or
// LastRealSendAt: Ago(59) is 08:59:01 when kNow is 09:00:00.
std::string Ago(int seconds) { return FormatWfTime(kNow.Add(std::chrono::seconds(-seconds))); }

// The fake services' script and what they were asked.
struct World {
  // Guards the fields below. The fakes' handlers run beside the test's thread, so a test goes
  // through Read or takes the lock itself.
  std::mutex mu;
  std::vector<domain::AgentRef> agents;
  std::map<std::string, domain::AgentStatusResp> status;  // by actor id; none: the call fails
  std::map<std::string, std::string> prefs;
  std::vector<std::string> chats;      // "<actor> <meta> <text>"
  std::vector<std::string> workspace;  // "agent_loaded <agent> <actor>"
  std::vector<TopLevelAgentArgs> spawned;
  std::vector<std::string> logs;  // "<level> <message>"
  int listings = 0;
  std::function<void()> on_list;  // run by each listing, outside mu

  // Returns a copy made while the lock is held, so the caller can compare it at leisure while
  // handlers keep appending.
  template <class T>
  T Read(T World::*field) {
    std::lock_guard lk(mu);
    return this->*field;
  }
};

// Makes the agents StartAgents spawns as well as those a pass respawns. The handlers hold the
// World and the id by value, so they depend on nothing in the test's body.
wa::ActorPtr FakeAgent(std::shared_ptr<World> w, std::string id) {
  auto a = std::make_shared<wt::ScriptedActor>("agent", std::make_shared<wt::Journal>());
  a->on_start = [w, id](const wa::ContextPtr& ctx) -> zb::Status {
    wt::MustRegister(ctx, "chat_submit", [w, id](wa::PureContextPtr, domain::AgentChatSubmitReq r) {
      std::lock_guard lk(w->mu);
      // Chat() builds the same shape with "workflow" as the meta, so a message sent with another
      // meta fails the comparison.
      w->chats.push_back(id + " " + r.Meta + " " + r.Text);
      return domain::AgentChatSubmitResp{};
    });
    wt::MustRegister(ctx, "agent_status", [w, id](wa::PureContextPtr) -> zb::Result<domain::AgentStatusResp> {
      std::lock_guard lk(w->mu);
      auto it = w->status.find(id);
      // An actor without a script fails the call rather than answering an empty status; this is
      // how a test makes an owner silent.
      if (it == w->status.end()) return zb::Fail(zb::Error("no answer"));
      return it->second;
    });
    return {};
  };
  return a;
}

domain::ProjectWorktree Worktree(std::string id, std::string branch) {
  domain::ProjectWorktree w;
  w.ID = std::move(id);
  w.Branch = std::move(branch);
  w.Status = "active";
  return w;
}

// `map` is the card the agent says it runs. Tests pass another id than the map card's to play an
// agent that has moved on. The "loaded" default makes StartAgents run it, and a sleeping agent
// needs LoadState set afterwards.
domain::AgentRef Agent(std::string id, std::string_view actor, std::string map, std::string worktree = "") {
  domain::AgentRef a;
  a.ID = std::move(id);
  a.ActorID = std::string(actor);
  a.AgentKind = "coder";
  a.LoadState = "loaded";
  a.Mode = domain::AgentModeState{};
  a.Mode->ActiveWorkflowMapCardID = std::move(map);
  a.Mode->ActiveWorkflowWorktreeID = std::move(worktree);
  return a;
}

// An empty `goal` leaves Goal unset and `task` unused: Status("idle", t) is an agent with no goal
// at all, not one whose goal has an empty status.
domain::AgentStatusResp Status(std::string state, std::string last_turn, std::string goal = "", std::string task = "",
                               std::string pause = "") {
  domain::AgentStatusResp s;
  s.State = std::move(state);
  s.PauseKind = std::move(pause);
  s.LastTurnCompletedAt = std::move(last_turn);
  if (!goal.empty()) {
    s.Goal = domain::GoalSummary{};
    s.Goal->Status = std::move(goal);
    s.Goal->BoundTaskCardID = std::move(task);
  }
  return s;
}

class WorkflowUpdaterTest : public ::testing::Test {
 public:
  // The folder and the hooks have to be in place before the app is built from the options. SetUp
  // ends only after the project actor has started, so a test can use Store() from its first line.
  void SetUp() override {
    fs::create_directories(ProjectDir());
    Options o = boot::FolderOptions(dir_);
    // The handlers capture this shared pointer instead of the fixture, so the World lives as long
    // as any of them does.
    auto w = world_;
    auto card_hooks = std::make_shared<project::testing::ScriptedCardHooks>();
    card_hooks->read = [reads = reads_](cards::CardFileOps& real, const std::string& path) {
      zb::Result<std::string> text = real.ReadFile(path);
      std::function<zb::Status(const std::string&)> hook;
      {
        // The hook is copied and then called without the lock: a hook may read cards itself and so
        // come back into this function, and the mutex cannot be taken twice by one thread.
        std::lock_guard lk(reads->mu);
        hook = reads->hook;
      }
      // After the read: the reader holds the older text.
      if (hook) {
        if (zb::Status st = hook(path); !st) return zb::Result<std::string>(zb::Fail(st.error()));
      }
      return text;
    };
    o.cards = card_hooks;
    o.agents.new_actor = [w](const TopLevelAgentArgs& args) {
      {
        std::lock_guard lk(w->mu);
        // Noted before the fake is made, whoever asked for the spawn. StartAgents empties the list
        // when it is done, which leaves the spawns a pass causes.
        w->spawned.push_back(args);
      }
      return FakeAgent(w, args.ActorID);
    };
    const std::string project_dir = ProjectDir();
    auto root = boot::RootWithProject(project_dir, o, kProject, made_);
    auto hook = wendrel::app::WithLogHook(
        [w](std::string_view level, std::string_view message, std::string_view, const wa::LogFields&) {
          // Other messages of the app are dropped, so Count compares against lines that begin with
          // "workflow" alone.
          if (!message.starts_with("workflow")) return;
          std::lock_guard lk(w->mu);
          w->logs.push_back(fmt::format("{} {}", level, message));
        });
    booted_ =
        std::make_unique<wt::Booted>(std::vector<wendrel::app::Option>{root, hook, wendrel::app::WithClock(clock_)});
    ASSERT_TRUE(
        boot::SpawnFake(booted_->app, "workspace", [w](const wa::ContextPtr& ctx) { return Workspace(ctx, w); }));
    ref_ = booted_->app->RemoteRef(*wendrel::id::Parse(kProject));
    ASSERT_TRUE(wt::Eventually([&] { return wt::ActorStarted(booted_->app, *wendrel::id::Parse(kProject)); }));
  }

  static zb::Status Workspace(const wa::ContextPtr& ctx, std::shared_ptr<World> w) {
    if (zb::Status st = ctx->RegisterDomain("workspace").Expose(); !st) return st;
    wt::MustRegister(ctx, "workspace.list_agents", [w](wa::PureContextPtr, domain::WorkspaceListAgentsReq r) {
      std::function<void()> on_list;
      {
        std::lock_guard lk(w->mu);
        // Copied out first, because a hook that looked at the World while this handler held mu
        // would wait for itself.
        on_list = w->on_list;
      }
      if (on_list) on_list();
      std::lock_guard lk(w->mu);
      ++w->listings;
      // A listing for another project is counted but finds no agents, so a pass asking with the
      // wrong id would see its owners missing.
      if (r.ProjectID != kProject) return domain::AgentRefListResp{};
      return domain::AgentRefListResp{w->agents};
    });
    wt::MustRegister(ctx, "workspace.preferences_get", [w](wa::PureContextPtr) {
      std::lock_guard lk(w->mu);
      domain::AccountPreferencesSnapshot s;
      s.Preferences = w->prefs;
      return s;
    });
    wt::MustRegister(ctx, "workspace.agent_loaded", [w](wa::PureContextPtr, domain::WorkspaceAgentLoadedReq r) {
      std::lock_guard lk(w->mu);
      w->workspace.push_back("agent_loaded " + r.AgentID + " " + r.ActorID);
    });
    return {};
  }

  std::string ProjectDir() const { return (dir_ / "proj").string(); }
  // made_ holds the actor weakly, so this is null when no actor is alive. Store() dereferences it
  // unchecked and is for use while the app runs.
  std::shared_ptr<Actor> Project() const { return made_->lock(); }
  cards::CardStore& Store() const { return *Project()->CardStore(); }

  // One tick of the project: one updater pass.
  void Pass() {
    // Waits for the call to end, so the cards a pass wrote can be checked straight away. Chats are
    // the exception and go through Chats().
    zb::Result<zs::Any> v = booted_->app->InvokeAsCaller(nullptr, ref_, "project.timer_check", zs::Any())
                                ->Final(wendrel::concurrency::Background());
    // A call that ends with kEOF instead of a value counts as done. ASSERT leaves this helper and
    // not the test, so a test goes on after a failed pass and may report further failures.
    ASSERT_TRUE(v || v.error().Is(zb::kEOF)) << v.error().Text();
  }
  void SetAgents(std::vector<domain::AgentRef> agents) {
    std::lock_guard lk(world_->mu);
    world_->agents = std::move(agents);
  }
  // Lists the agents and runs the loaded ones as children of the project,
  // before any map exists.
  void StartAgents(std::vector<domain::AgentRef> agents) {
    SetAgents(agents);
    for (const domain::AgentRef& a : agents) {
      // An agent that is not loaded stays in the listing without an actor behind it, which is the
      // state a sleeping owner is in.
      if (a.LoadState != "loaded") continue;
      domain::ProjectSpawnAgentReq req;
      req.SpawnName = a.ID;
      req.ActorID = a.ActorID;
      req.AgentKind = a.AgentKind;
      zb::Result<zs::Any> v = booted_->app->InvokeAsCaller(nullptr, ref_, "project.spawn_agent", zs::Any(req))
                                  ->Final(wendrel::concurrency::Background());
      ASSERT_TRUE(v) << v.error().Text();
      // The answer to the spawn is not taken as proof that the actor runs; waiting here keeps the
      // first pass from meeting an agent that is still starting.
      ASSERT_TRUE(wt::Eventually([&] { return wt::ActorStarted(booted_->app, *wendrel::id::Parse(a.ActorID)); }));
    }
    std::lock_guard lk(world_->mu);
    // The spawns above went through new_actor too. Without this a test could not tell them from a
    // respawn by the updater.
    world_->spawned.clear();
  }
  void SetStatus(std::string_view actor, domain::AgentStatusResp s) {
    std::lock_guard lk(world_->mu);
    world_->status[std::string(actor)] = std::move(s);
  }
  void Put(std::string_view id, std::string_view text) {
    cards::CardRecord c = cards::DecodeCard(id, text);
    ASSERT_TRUE(Store().Save(c)) << id;
  }
  // A map over `tasks` ("id:status"), with more data lines.
  void PutMap(std::string_view id, std::vector<std::string> tasks, std::string_view data,
              std::string_view status = "doing", std::string_view modified = "2025-06-01T08:00:00Z") {
    // Each entry is cut at its first colon: "t1:pending_review" saves task t1 with status
    // pending_review and map `id` as its parent. The tasks are saved before the map, so the map
    // does not list a card that is still to come.
    std::vector<std::string> ids;
    for (const std::string& t : tasks) {
      const std::string tid = t.substr(0, t.find(':'));
      ids.push_back(tid);
      Put(tid,
          fmt::format("---\nid: {}\ntype: task\nstatus: {}\nparent: {}\n---\n", tid, t.substr(t.find(':') + 1), id));
    }
    // `data` has to be whole lines, indented by two spaces and ending in a newline, as OwnerLine
    // and RecordLine make them, since it lands between "data:" and "scope:". A second PutMap with
    // the same id replaces the card, including any record a pass left in it.
    Put(id, fmt::format(
                "---\nid: {}\ntype: workflow\nstatus: {}\nmodified: {}\ndata:\n{}  scope:\n    include: [{}]\n---\n",
                id, status, modified, data, fmt::join(ids, ", ")));
  }
  static std::string OwnerLine(std::string_view owner = kOwner) { return fmt::format("  ownerAgentId: {}\n", owner); }
  // The single quotes make the encoded record one YAML string, whatever braces or colons it
  // contains.
  static std::string RecordLine(const WfDedupState& rec) {
    return fmt::format("  wfDedup: '{}'\n", *EncodeWfDedupState(rec));
  }
  // A card that cannot be read is a non-fatal failure and gives an empty record, so the checks
  // after it still run and fail on their own terms.
  cards::CardRecord Card(std::string_view id) {
    zb::Result<cards::CardRecord> c = Store().Get(id);
    EXPECT_TRUE(c) << id;
    return c ? *c : cards::CardRecord{};
  }
  WfDedupState Record(std::string_view id) { return ReadWfDedupState(Card(id)); }
  std::string Owner(std::string_view id) {
    const cards::CardRecord c = Card(id);
    return CardDataString(&c, kOwnerAgentIDKey);
  }
  // The chats once there are `n` (the sends are not awaited).
  std::vector<std::string> Chats(std::size_t n) {
    // The wait proves that at least `n` have come. A test that must rule out more compares the
    // size or the whole list as well.
    EXPECT_TRUE(wt::Eventually([&] { return world_->Read(&World::chats).size() >= n; }))
        << fmt::format("{}", fmt::join(world_->Read(&World::chats), "\n"));
    return world_->Read(&World::chats);
  }
  std::vector<std::string> Logs() { return world_->Read(&World::logs); }
  // Matches whole lines, level included: "warn workflow: ..." does not count the same message
  // logged as info.
  int Count(std::string_view line) {
    std::vector<std::string> logs = Logs();
    return static_cast<int>(std::count(logs.begin(), logs.end(), std::string(line)));
  }

  // Members go in reverse order, so ref_ and booted_ are destroyed before the clock, the World and
  // the folder the app works with. dir_ is built from tmp_ and has to follow it.
  persist::testing::TempDir tmp_;
  fs::path dir_ = tmp_.path();
  std::shared_ptr<wendrel::concurrency::testing::FakeClock> clock_ =
      std::make_shared<wendrel::concurrency::testing::FakeClock>(kNow);
  std::shared_ptr<World> world_ = std::make_shared<World>();
  // A slot shared with RootWithProject, through which the test reaches the actor without keeping
  // it alive.
  std::shared_ptr<std::weak_ptr<Actor>> made_ = std::make_shared<std::weak_ptr<Actor>>();
  // Called after each card file is read (its path); a failure fails the
  // read. The store's watcher reads beside the calls, so it is swapped
  // under a lock.
  struct Reads {
    std::mutex mu;
    std::function<zb::Status(const std::string&)> hook;  // guarded by mu
  };
  void SetReadHook(std::function<zb::Status(const std::string&)> hook) {
    std::lock_guard lk(reads_->mu);
    reads_->hook = std::move(hook);
  }
  std::shared_ptr<Reads> reads_ = std::make_shared<Reads>();
  std::unique_ptr<wt::Booted> booted_;
  wa::RefPtr ref_;
};

std::string Chat(std::string_view actor, std::string_view text) { return fmt::format("{} workflow {}", actor, text); }

TEST_F(WorkflowUpdaterTest, WithoutMapsTheAgentsAreNotListed) {
  StartAgents({Agent("owner", kOwner, "m")});
  // Compared with a count taken after the start and not with zero, so a listing made while the
  // agents were starting does not matter.
  const int before = world_->Read(&World::listings);
  Put("t", "---\nid: t\ntype: task\nstatus: todo\n---\n");
  Pass();
  EXPECT_EQ(world_->Read(&World::listings), before);
}

TEST_F(WorkflowUpdaterTest, AnOwnerKeepsOneMap) {
  // The later `modified` keeps the owner; on a tie the first listed.
  PutMap("m1", {}, OwnerLine("x"), "doing", "2025-06-01T08:00:00Z");
  PutMap("m2", {}, OwnerLine("x"), "doing", "2025-06-02T08:00:00Z");
  PutMap("m3", {}, OwnerLine("y"), "doing", "2025-06-01T08:00:00Z");
  PutMap("m4", {}, OwnerLine("y"), "doing", "2025-06-01T08:00:00Z");
  Pass();
  // m2 was modified a day after m1 and keeps x. m3 and m4 carry the same time, so the first of
  // them keeps y.
  EXPECT_EQ(Owner("m1"), "");
  // The whole field leaves the card; an empty value left in its place would also make Owner()
  // answer "".
  EXPECT_EQ(Card("m1").Raw.find("ownerAgentId"), std::string::npos) << Card("m1").Raw;
  EXPECT_EQ(Owner("m2"), "x");
  EXPECT_EQ(Owner("m3"), "y");
  EXPECT_EQ(Owner("m4"), "");
  // One line for each card that lost its owner, m1 and m4.
  EXPECT_EQ(Count("info workflow: single-root fallback unbound extra map cards"), 2);
}

TEST_F(WorkflowUpdaterTest, WorkerEventsAndOrphanedCards) {
  StartAgents(
      {Agent("owner", kOwner, "m"), Agent("w1", kW1, "m"), Agent("w2", kW2, "m", "wt-2"), Agent("w3", kW3, "m")});
  {
    // The actor's own table is changed from the test's thread, hence the lock. The entry gives
    // w2's worktree id a branch.
    WorktreeTables& t = Project()->Worktrees();
    std::unique_lock lk(t.worktree_parent_mu);
    t.worktrees["wt-2"] = Worktree("wt-2", "feat/two");
  }
  PutMap("m", {"t1:pending_review", "t2:cancelled", "t3:pending_review", "t4:doing", "t5:doing"}, OwnerLine());
  // A task naming the map as parent is the map's without an include entry.
  Put("t6", "---\nid: t6\ntype: task\nstatus: doing\nparent: m\n---\n");
  SetStatus(kOwner, Status("idle", Ago(1)));
  // Paused by the user: no event although its goal waits for review.
  SetStatus(kW1, Status("paused", Ago(1), "ready_for_review", "t1", "user"));
  // Waits for review though its task is already cancelled.
  SetStatus(kW2, Status("idle", Ago(1), "ready_for_review", "t2"));
  // Failed on t6; t3 waits in review with no worker naming it.
  SetStatus(kW3, Status("failed", Ago(1), "active", "t6"));
  Pass();
  const std::vector<std::string> chats = Chats(1);
  ASSERT_EQ(chats.size(), 1u);
  // Three items come out of three workers and six tasks. w1 is silent because of the user's pause,
  // and t1, though in review, gets no card line since w1's goal names it. t4 and t5 are merely
  // being worked on.
  const std::string want_head = fmt::format(
      "Workflow status update (3 items):\n\n- Agent w2 (actor: {}, task: t2): orphaned review\n"
      "- Agent w3 (actor: {}, task: t6): failed\n"
      "- Task card t3: orphaned review card\n\nFor each orphaned-review worker above:",
      kW2, kW3);
  EXPECT_TRUE(chats[0].starts_with(Chat(kOwner, want_head))) << chats[0];
  const WfDedupState rec = Record("m");
  // A key is actor, task and event joined by bars. The card notice has no worker, so its first
  // part is empty: "|t3|orphaned_card".
  EXPECT_EQ(rec.NotifiedKeys, (std::vector<std::string>{std::string(kW2) + "|t2|orphan_review",
                                                        std::string(kW3) + "|t6|failed", "|t3|orphaned_card"}));
  // A message with events is a real send: it is stamped with the pass's time and leaves no nudges
  // counted.
  EXPECT_EQ(rec.LastRealSendAt, "2025-06-01T09:00:00Z");
  EXPECT_EQ(rec.NudgeCount, 0);
}

TEST_F(WorkflowUpdaterTest, UnchangedNoticesBecomeNudgesThenHeldThenANewEventIsSentInFull) {
  StartAgents({Agent("owner", kOwner, "m"), Agent("w1", kW1, "m", "wt-1")});
  // Three open tasks and a worker without a goal: there is no worker event to report, so the
  // notice is about the frontier a, b and c.
  PutMap("m", {"a:todo", "b:todo", "c:todo"}, OwnerLine());
  SetStatus(kOwner, Status("idle", Ago(5)));
  SetStatus(kW1, Status("idle", Ago(5)));
  Pass();
  const std::string frontier = FormatFrontierMessage("m", {"a", "b", "c"});
  EXPECT_EQ(Chats(1), std::vector<std::string>{Chat(kOwner, frontier)});
  // The record keeps the text alone, without actor or meta. It is what a later pass compares its
  // notice with to see that nothing has changed.
  EXPECT_EQ(Record("m").LastMsg, frontier);

  // A turn finished at the send itself counts: the same notice is a nudge.
  SetStatus(kOwner, Status("idle", FormatWfTime(kNow)));
  Pass();
  std::vector<std::string> chats = Chats(2);
  ASSERT_EQ(chats.size(), 2u);
  const std::string nudge = Chat(kOwner, "We'll continue: advance 3 frontier tickets.");
  ASSERT_TRUE(chats[1].starts_with(nudge)) << chats[1];
  const std::string ending = chats[1].substr(nudge.size());
  // The ending is cut off behind the fixed part and may be any of kNudgeEndings; the test does not
  // depend on which one is picked.
  EXPECT_NE(std::find(kNudgeEndings.begin(), kNudgeEndings.end(), ending), kNudgeEndings.end()) << ending;
  EXPECT_EQ(Record("m").NudgeCount, 1);

  // No turn finished since the send: held, and the hold logged once.
  WfDedupState rec = Record("m");
  // The clock cannot move on, so the send is moved instead, to 09:00:01. The owner's last turn at
  // 09:00:00 is then older than the send, as if the owner had not yet got to it.
  rec.LastRealSendAt = FormatWfTime(kNow.Add(std::chrono::seconds(1)));
  // Edits the one field in the raw text, so the owner and the scope stay as the passes left them.
  // PutMap would write the card anew.
  Put("m", workflowgraph::SetCardDataFieldInRaw(Card("m").Raw, kWfDedupKey, *EncodeWfDedupState(rec)));
  // Three passes, so that a warning repeated by each of them would show as a count of 3 below.
  for (int i = 0; i < 3; ++i) Pass();
  EXPECT_TRUE(Record("m").Held);
  EXPECT_EQ(Record("m").NudgeCount, 1);
  EXPECT_EQ(Count("warn workflow: owner has not consumed pending notification; holding nudges"), 1);

  // A new worker event is sent in full whatever the record says.
  {
    WorktreeTables& t = Project()->Worktrees();
    std::unique_lock lk(t.worktree_parent_mu);
    // The table had no wt-1 until now. With the entry present, the event line and the merge hint
    // can name the branch.
    t.worktrees["wt-1"] = Worktree("wt-1", "feat/one");
  }
  SetStatus(kW1, Status("idle", Ago(5), "ready_for_review", "a"));
  Pass();
  chats = Chats(3);
  ASSERT_EQ(chats.size(), 3u);
  EXPECT_TRUE(
      chats[2].starts_with(Chat(kOwner, fmt::format("Workflow status update (1 item):\n\n- Agent w1 (actor: {}, "
                                                    "task: a): ready for review branch: feat/one\n",
                                                    kW1))))
      << chats[2];
  EXPECT_NE(chats[2].find("(git merge feat/one \u2014"), std::string::npos);
  rec = Record("m");
  // The full message starts the cycle over: the hold is lifted, the count goes from 1 back to 0,
  // and the keys name just this event.
  EXPECT_EQ(rec.NudgeCount, 0);
  EXPECT_FALSE(rec.Held);
  EXPECT_EQ(rec.NotifiedKeys, std::vector<std::string>{std::string(kW1) + "|a|ready_for_review"});
}

TEST_F(WorkflowUpdaterTest, FiveNudgesSpentUnbindTheOwner) {
  StartAgents({Agent("owner", kOwner, "m")});
  WfDedupState spent;
  spent.LastMsg = FormatFrontierMessage("m", {"a"});
  // Five is the limit, and the other conditions for one more nudge are met: the notice would be
  // the same text, and the owner finished a turn 10 s ago, after the send 30 s ago. The pass gives
  // the owner up instead of sending a sixth.
  spent.NudgeCount = 5;
  spent.LastRealSendAt = Ago(30);
  PutMap("m", {"a:todo"}, OwnerLine() + RecordLine(spent));
  SetStatus(kOwner, Status("idle", Ago(10)));
  Pass();
  EXPECT_EQ(Owner("m"), "");
  EXPECT_EQ(Count("warn workflow: owner unbound after repeated identical notifications"), 1);
  EXPECT_TRUE(world_->Read(&World::chats).empty());
  // The emptied record is not written: the card keeps the spent count.
  EXPECT_EQ(Record("m").NudgeCount, 5);
}

TEST_F(WorkflowUpdaterTest, AnOwnerPausedByTheUserIsBusy) {
  StartAgents({Agent("owner", kOwner, "m")});
  WfDedupState rec;
  // Differs from the frontier notice, and the owner's turn 10 s ago is later than the send 100 s
  // ago. Without the pause a message would be due.
  rec.LastMsg = "old";
  rec.LastRealSendAt = Ago(100);
  PutMap("m", {"a:todo"}, OwnerLine() + RecordLine(rec));
  SetStatus(kOwner, Status("paused", Ago(10), "active", "", "user"));
  const std::string before = Card("m").Raw;
  Pass();
  // Compares the whole text, so even a rewritten record would show.
  EXPECT_EQ(Card("m").Raw, before);
  EXPECT_TRUE(world_->Read(&World::chats).empty());
}

TEST_F(WorkflowUpdaterTest, DeadOwnersCloseTheirMaps) {
  struct Case {
    const char* name;
    int last_turn_ago;
    std::string wake_at;  // empty: none
    std::string task_status;
    std::string want_map;
  };
  // An owner counts as dead only past 600 s since its last turn, and a more recent wake keeps it
  // alive: 601 s closes the map, 600 s does not, nor does 601 s with a wake 599 s ago. A closed
  // map becomes done when its tasks are all done and failed otherwise.
  const std::vector<Case> cases = {
      {"601 s, a task open", 601, "", "todo", "failed"},
      {"601 s, all done", 601, "", "done", "done"},
      {"600 s", 600, "", "todo", "doing"},
      {"601 s, woken 599 s ago", 601, Ago(599), "todo", "doing"},
  };
  StartAgents({Agent("owner", kOwner, "m")});
  for (const Case& c : cases) {
    WfDedupState rec;
    rec.WakeAt = c.wake_at;
    // Writes the same map again for each case, which clears the status the case before it left. An
    // empty record is left out of the card altogether.
    PutMap("m", {"a:" + c.task_status}, OwnerLine() + (rec.Empty() ? std::string() : RecordLine(rec)));
    SetStatus(kOwner, Status("idle", Ago(c.last_turn_ago), "active"));
    Pass();
    EXPECT_EQ(Card("m").Status, c.want_map) << c.name;
    EXPECT_EQ(Record("m").WakeAt, c.wake_at) << c.name;
  }
}

TEST_F(WorkflowUpdaterTest, ASleepingOwnerIsRespawnedOnceAMinute) {
  // The agent id differs from the actor id on purpose, so the checks below show which of the two
  // goes into the spawn and which into the notice to the workspace.
  domain::AgentRef owner = Agent("owner#1", kOwner, "m");
  owner.LoadState = "unloaded";
  owner.ParentAgentID = "boss";
  owner.DisplayName = "Owner";
  owner.Primary = domain::ModelSlot{};
  // A recognisable model choice, to be found again in the arguments of the respawn.
  owner.Primary->Candidates.push_back(domain::ModelRef{});
  owner.Primary->Candidates.back().Kind = "primary-kind";
  StartAgents({owner});
  {
    std::lock_guard lk(world_->mu);
    // The listing carries no permission mode for this owner; the respawn is expected to take it
    // from the account's preferences.
    world_->prefs = {{"permissionMode", "plan"}};
  }
  {
    WorktreeTables& t = Project()->Worktrees();
    {
      std::unique_lock lk(t.worktree_parent_mu);
      t.worktrees["wt-o"] = Worktree("wt-o", "owner");
    }
    ASSERT_TRUE(t.Bind(kOwner, "wt-o"));
  }
  PutMap("m", {"a:todo"}, OwnerLine());
  Pass();
  std::vector<TopLevelAgentArgs> spawned = world_->Read(&World::spawned);
  ASSERT_EQ(spawned.size(), 1u);
  EXPECT_EQ(spawned[0].ActorID, kOwner);
  EXPECT_EQ(spawned[0].DisplayName, "Owner");
  EXPECT_EQ(spawned[0].ParentAgentID, "boss");
  EXPECT_EQ(spawned[0].PermissionMode, "plan");
  ASSERT_EQ(spawned[0].Primary.Candidates.size(), 1u);
  EXPECT_EQ(spawned[0].Primary.Candidates[0].Kind, "primary-kind");
  // The binding made before the respawn is still there, so the owner comes back to its own
  // worktree.
  EXPECT_EQ(Project()->Worktrees().BoundWorktree(kOwner), "wt-o");
  EXPECT_TRUE(wt::Eventually([&] { return !world_->Read(&World::workspace).empty(); }));
  EXPECT_EQ(world_->Read(&World::workspace), std::vector<std::string>{fmt::format("agent_loaded owner#1 {}", kOwner)});
  // The stamp of the wake, from which the next pass measures the minute.
  EXPECT_EQ(Record("m").WakeAt, "2025-06-01T09:00:00Z");
  EXPECT_EQ(Count("info workflow: owner not running; spawned locally and notified workspace"), 1);

  // Within the minute nothing more happens.
  Pass();
  EXPECT_EQ(world_->Read(&World::spawned).size(), 1u);
}

TEST_F(WorkflowUpdaterTest, ASilentOwnerWhoseActorRunsIsNotRespawned) {
  StartAgents({Agent("owner", kOwner, "m")});  // no status scripted: it never answers
  PutMap("m", {"a:todo"}, OwnerLine());
  Pass();
  EXPECT_TRUE(world_->Read(&World::spawned).empty());
  // The attempt is stamped although nothing is spawned, because the actor is there and merely does
  // not answer.
  EXPECT_EQ(Record("m").WakeAt, "2025-06-01T09:00:00Z");
  EXPECT_TRUE(world_->Read(&World::chats).empty());
}

TEST_F(WorkflowUpdaterTest, ALostOwnerIsReboundAtMostOnceAMinute) {
  // The agent listed first runs another map, so picking an owner by position instead of by the map
  // it runs would bind the wrong one.
  StartAgents({Agent("other", kW1, "elsewhere"), Agent("owner", kOwner, "m")});
  SetStatus(kOwner, Status("running", Ago(1)));
  WfDedupState rec;
  rec.WakeAt = Ago(59);
  PutMap("m", {"a:todo"}, RecordLine(rec));
  Pass();
  EXPECT_EQ(Owner("m"), "");
  EXPECT_EQ(Record("m").WakeAt, Ago(59));

  // 60 s since the last wake is enough, while the 59 s above were not. The map is written again
  // without an owner, so both halves start alike.
  rec.WakeAt = Ago(60);
  PutMap("m", {"a:todo"}, RecordLine(rec));
  Pass();
  EXPECT_EQ(Owner("m"), kOwner);
  EXPECT_EQ(Record("m").WakeAt, "2025-06-01T09:00:00Z");
  EXPECT_EQ(Count("info workflow: rebound stalled owner"), 1);
}

// A change saved under the map's lock after the pass read the map (here
// its status) survives the rebind's write.
TEST_F(WorkflowUpdaterTest, TheRebindKeepsAChangeSavedSinceThePassReadTheMap) {
  StartAgents({Agent("owner", kOwner, "m")});
  SetStatus(kOwner, Status("running", Ago(1)));
  PutMap("m", {"a:todo"}, "");
  // LockTitle and SaveLocked are called on the file-backed store, which the folder options provide
  // here.
  auto& store = static_cast<cards::FSCardStore&>(Store());
  // The hook runs on the pass's thread and on the store's watcher, which
  // reads beside the pass and may still hold the hook as the test ends:
  // what it saw is shared and guarded, and only the first read of the map
  // acts.
  struct Seen {
    std::mutex mu;
    std::string happened;  // guarded by mu
  };
  auto seen = std::make_shared<Seen>();
  // While the pass lists the agents every cached card is dropped (by a save
  // whose read-back fails), so that the pass reads the map from its file;
  // right after that read another writer saves the map "failed".
  {
    std::lock_guard lk(world_->mu);
    // Captures the test's locals by reference and is therefore taken out again before the test
    // ends.
    world_->on_list = [&] {
      SetReadHook([&store, seen](const std::string& path) -> zb::Status {
        if (path.ends_with("/x.md")) return zb::Fail(zb::Error("unreadable"));
        if (!path.ends_with("/m.md")) return {};
        // Tries the lock instead of waiting for it. Had the pass read the map under the map's
        // lock, waiting here on the pass's own thread would never end; this way the case is noted
        // and the test fails with a message.
        std::unique_lock lock(store.LockTitle("m"), std::defer_lock);
        {
          std::lock_guard lk(seen->mu);
          if (!seen->happened.empty()) return {};
          seen->happened = lock.try_lock() ? "changed" : "read under the map's lock";
        }
        if (!lock.owns_lock()) return {};
        // This may read the file and enter the hook again. By then `happened` is set and seen->mu
        // is free, so the inner call returns at once.
        cards::CardRecord c = *store.Get("m");
        c.Raw = workflowgraph::SetCardStatusInRaw(c.Raw, "failed");
        // The map's lock is already held by this hook, hence the variant for callers that own it.
        EXPECT_TRUE(store.SaveLocked(c));
        return {};
      });
      // Saved after the hook is in place, since it is the failing read of x.md that empties the
      // cache. The save is expected to fail, so its result is dropped.
      cards::CardRecord x = cards::DecodeCard("x", "---\nid: x\n---\n");
      (void)store.Save(x);
    };
  }
  Pass();
  SetReadHook(nullptr);
  {
    std::lock_guard lk(world_->mu);
    world_->on_list = nullptr;
  }
  {
    std::lock_guard lk(seen->mu);
    // Checked before the card, so a run in which the other writer never got in is told apart from
    // one in which its change was lost.
    ASSERT_EQ(seen->happened, "changed");
  }
  const cards::CardRecord m = Card("m");
  // Both writes have to be in the card: the owner from the rebind and the status from the writer
  // that came in between.
  EXPECT_EQ(Owner("m"), kOwner);
  EXPECT_EQ(m.Status, "failed") << m.Raw;
}

TEST_F(WorkflowUpdaterTest, AnOwnerlessMapWhoseTasksAreDoneCompletes) {
  // A worktree id without an agent id does not count as an owner, so the map is closed on the
  // state of its tasks alone.
  PutMap("m", {"a:done", "b:done"}, "  ownerWorktreeId: wt-x\n");
  Pass();
  EXPECT_EQ(Card("m").Status, "done");
  // Completing an ownerless map leaves no dedup record behind.
  EXPECT_EQ(Card("m").Raw.find(kWfDedupKey), std::string::npos);
}

TEST_F(WorkflowUpdaterTest, ADoneMapTellsItsIdleOwnerUntilItNoLongerRunsIt) {
  StartAgents({Agent("owner", kOwner, "m")});
  PutMap("m", {"a:done"}, OwnerLine(), "done");
  SetStatus(kOwner, Status("idle", Ago(1)));
  Pass();
  EXPECT_EQ(Chats(1), std::vector<std::string>{Chat(kOwner, WorkflowDoneMessage("m"))});
  // The notice is recorded like any other message, so the clearing below has something to remove.
  EXPECT_EQ(Record("m").LastMsg, WorkflowDoneMessage("m"));

  // Once the owner runs another map, the done map's record is cleared.
  SetAgents({Agent("owner", kOwner, "n")});
  Pass();
  EXPECT_EQ(Card("m").Raw.find(kWfDedupKey), std::string::npos) << Card("m").Raw;
  EXPECT_EQ(world_->Read(&World::chats).size(), 1u);
}

TEST_F(WorkflowUpdaterTest, AnOwnerRunningAnotherMapGetsNothing) {
  StartAgents({Agent("owner", kOwner, "n")});
  SetStatus(kOwner, Status("idle", Ago(1)));
  WfDedupState rec;
  rec.LastMsg = "old";
  rec.NudgeCount = 2;
  rec.WakeAt = Ago(1000);
  PutMap("m", {"b:todo"}, OwnerLine() + RecordLine(rec));
  Pass();
  // Just the wake time is kept. The old message and the two nudges are dropped, so they cannot
  // count against a later notice.
  WfDedupState wake;
  wake.WakeAt = rec.WakeAt;
  EXPECT_EQ(Record("m"), wake);
  EXPECT_TRUE(world_->Read(&World::chats).empty());
}

}  // namespace
}  // namespace quillnest::project::wfupdater_test
