// The agents of scheduled cards, the scheduler upkeep of card saves and the
// plan dispatch, through the real project actor over a temporary folder,
// with a fake workspace, a fake scheduler and fake agents that note every
// request they are sent, in order.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "pkg/actor/project/cardcheck/card_metadata.h"
#include "pkg/cards/cardstore.h"
#include "pkg/actor/project/timers/plan_dispatch.h"
#include "pkg/actor/project/testing/project_boot_fixture.h"
#include "pkg/cards/cardstore_fs.h"
#include "pkg/actor/project/project.h"
#include "pkg/actor/project/schedule/timer_agents.h"
#include "pkg/actor/project/schedule/timer_fields.h"
#include "pkg/actor/project/timers/timer_sync.h"
#include "pkg/domain/gen/agent_chat.h"
#include "pkg/domain/gen/agent_lifecycle.h"
#include "pkg/domain/gen/agent_scheduler.h"
#include "pkg/domain/gen/project_wiki_dispatch.h"
#include "pkg/domain/gen/project_wiki_part1.h"
#include "pkg/domain/gen/scheduler.h"
#include "pkg/domain/gen/workspace_agent_loaded.h"
#include "pkg/domain/gen/workspace_part1.h"
#include "pkg/domain/gen/workspace_part2.h"
#include "pkg/domain/gen/workspace_part4.h"
#include "pkg/persist/testing/test_support.h"
#include "wendrel/app/testing/inspect.h"
#include "wendrel/app/testing/test_actors.h"
#include "wendrel/concurrency/testing/fake_clock.h"

namespace quillnest::project {

namespace {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wa = wendrel::actor;
namespace wt = wendrel::app::testing;
namespace fs = std::filesystem;

// Each id must parse as an actor id. The agents' ids differ in their first letter, which is how
// the log tells the two apart.
constexpr std::string_view kProject = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kAgentA = "a0000000000000000000000000000001";
constexpr std::string_view kAgentB = "b0000000000000000000000000000002";

// The fake services' script and what everyone was asked, in order.
struct World : boot::CallLog {
  // Clear() empties only the log, so agents and preferences set up by a test stay in force after
  // StartAgents. The handlers read these fields on other threads and lock `mu` for it.
  std::vector<domain::AgentRef> agents;
  std::map<std::string, std::string> prefs;
  domain::WorkspaceAgentSpawnSchedulerResp spawn_resp;
  // Also filled by the spawns of StartAgents, so the tests that expect exactly one entry load no
  // agents beforehand.
  std::vector<TopLevelAgentArgs> spawned;
  // The spawn answers only after 600 ms of this clock.
  std::shared_ptr<wendrel::concurrency::testing::FakeClock> slow_spawn;
};

// Turns an actor id into the letter that opens an agent's log lines: kAgentA becomes "a", as in "a
// turn_cancel".
std::string Short(std::string_view actor_id) { return std::string(actor_id.substr(0, 1)); }

// Each handler only notes what it was sent, so a test sees the effect of a call whose reply nobody
// reads. The handlers hold the World by shared pointer and may outlast the test body.
wa::ActorPtr FakeAgent(std::shared_ptr<World> w, std::string id) {
  auto a = std::make_shared<wt::ScriptedActor>("agent", std::make_shared<wt::Journal>());
  a->on_start = [w, id](const wa::ContextPtr& ctx) -> zb::Status {
    const std::string n = Short(id);
    wt::MustRegister(ctx, "chat_submit", [w, n](wa::PureContextPtr, domain::AgentChatSubmitReq r) {
      w->Note(n + " chat_submit " + r.Text);
      return domain::AgentChatSubmitResp{};
    });
    wt::MustRegister(ctx, "turn_cancel", [w, n](wa::PureContextPtr) { w->Note(n + " turn_cancel"); });
    wt::MustRegister(ctx, "modes_unload_all", [w, n](wa::PureContextPtr) { w->Note(n + " modes_unload_all"); });
    wt::MustRegister(ctx, "scheduler_bind", [w, n](wa::PureContextPtr, domain::AgentSchedulerBindReq r) {
      w->Note(n + " scheduler_bind " + r.SchedulerCardID + " " + r.SchedulerName);
    });
    wt::MustRegister(ctx, "scheduler_unbind", [w, n](wa::PureContextPtr, domain::AgentSchedulerUnbindReq r) {
      w->Note(n + " scheduler_unbind " + r.SchedulerCardID);
    });
    return {};
  };
  return a;
}

// The project actor is real; its surroundings are replaced. Agents it spawns become FakeAgents,
// the workspace and the scheduler are fakes, and all of them write into one World. A test sets up
// the World, calls TimerAgents from within a handler by means of Run, then compares the log and
// the saved cards.
class TimerAgentsTest : public ::testing::Test {
 public:
  // The project's folder exists before the boot, and the hooks are set in the options before the
  // actor is made from them. The log is cleared last, so each test starts with an empty one.
  void SetUp() override {
    fs::create_directories(ProjectDir());
    Options o = boot::FolderOptions(dir_);
    auto w = world_;
    // Stands in for the creation of real agents. It runs on the project's side, so the arguments
    // are stored under the lock, which is released before the fake is built.
    o.agents.new_actor = [w](const TopLevelAgentArgs& args) {
      {
        std::lock_guard lk(w->mu);
        w->spawned.push_back(args);
      }
      return FakeAgent(w, args.ActorID);
    };
    // The hook holds the pointer to the function, not a copy of it, so it sees whatever Run puts
    // there later. Outside Run the function is empty and a tick does nothing.
    auto job = job_;
    o.tick = [job](const wa::PureContextPtr& ctx) {
      if (*job) (*job)(ctx);
    };
    const std::string project_dir = ProjectDir();
    auto root = boot::RootWithProject(project_dir, o, kProject, made_);
    booted_ = std::make_unique<wt::Booted>(std::vector<wendrel::app::Option>{root, wendrel::app::WithClock(clock_)});
    ASSERT_TRUE(
        boot::SpawnFake(booted_->app, "workspace", [w](const wa::ContextPtr& ctx) { return Workspace(ctx, w); }));
    ASSERT_TRUE(
        boot::SpawnFake(booted_->app, "scheduler", [w](const wa::ContextPtr& ctx) { return Scheduler(ctx, w); }));
    ref_ = booted_->app->RemoteRef(*wendrel::id::Parse(kProject));
    ASSERT_TRUE(wt::Eventually([&] { return wt::ActorStarted(booted_->app, *wendrel::id::Parse(kProject)); }));
    // The first tick's pass over the cards is over before a test begins.
    Run([](const wa::PureContextPtr&) {});
    // The fake scheduler lists an entry "scheduler:gone" that has no card, and the first pass
    // unregisters it. Seeing that line shows that the pass got this far; without the wait it could
    // land in the log after Clear() and upset a test that compares the whole log.
    ASSERT_TRUE(wt::Eventually([&] {
      std::vector<std::string> log = world_->Log();
      return std::find(log.begin(), log.end(), "sched unregister scheduler:gone") != log.end();
    }));
    world_->Clear();
  }

  // Notes only the calls that change something. Listing agents and reading preferences leave no
  // line, so the expected logs need not count lookups.
  static zb::Status Workspace(const wa::ContextPtr& ctx, std::shared_ptr<World> w) {
    if (zb::Status st = ctx->RegisterDomain("workspace").Expose(); !st) return st;
    wt::MustRegister(ctx, "workspace.list_agents", [w](wa::PureContextPtr, domain::WorkspaceListAgentsReq r) {
      std::lock_guard lk(w->mu);
      // Any other project id gets an empty list, so a request without the right id makes the
      // lookups in these tests fail.
      if (r.ProjectID != kProject) return domain::AgentRefListResp{};
      return domain::AgentRefListResp{w->agents};
    });
    wt::MustRegister(ctx, "workspace.preferences_get", [w](wa::PureContextPtr) {
      std::lock_guard lk(w->mu);
      domain::AccountPreferencesSnapshot s;
      s.Preferences = w->prefs;
      return s;
    });
    wt::MustRegister(ctx, "workspace.agent_spawn_scheduler",
                     [w](wa::PureContextPtr, domain::WorkspaceAgentSpawnSchedulerReq r) {
                       // Noted before the sleep, so the log shows the request even if the caller
                       // has stopped waiting. "-" stands for an empty display name, and "slot"
                       // tells that a primary model was sent.
                       w->Note(fmt::format("ws spawn_scheduler {} {} {}", r.AgentKind,
                                           r.DisplayName.empty() ? "-" : r.DisplayName, r.Primary ? "slot" : "noslot"));
                       if (w->slow_spawn) w->slow_spawn->Sleep(std::chrono::milliseconds(600));
                       // Locked only after the sleep, which leaves the World usable to the others
                       // in the meantime.
                       std::lock_guard lk(w->mu);
                       return w->spawn_resp;
                     });
    wt::MustRegister(ctx, "workspace.agent_loaded", [w](wa::PureContextPtr, domain::WorkspaceAgentLoadedReq r) {
      w->Note("ws agent_loaded " + r.AgentID + " " + Short(r.ActorID));
    });
    wt::MustRegister(ctx, "workspace.agent_unload",
                     [w](wa::PureContextPtr, domain::AgentUnloadReq r) { w->Note("ws agent_unload " + r.AgentID); });
    return {};
  }

  static zb::Status Scheduler(const wa::ContextPtr& ctx, std::shared_ptr<World> w) {
    if (zb::Status st = ctx->RegisterDomain("scheduler").Expose(); !st) return st;
    wt::MustRegister(ctx, "scheduler.register", [w](wa::PureContextPtr, domain::SchedulerRegisterReq r) {
      // Cron and expression are joined because the cards here set just one of them; the line shows
      // whichever is filled.
      w->Note(fmt::format("sched register {} {} {}", r.CardID, r.Schedule.Cron + r.Schedule.Expression,
                          r.Schedule.Enabled ? "on" : "off"));
    });
    wt::MustRegister(ctx, "scheduler.unregister", [w](wa::PureContextPtr, domain::SchedulerUnregisterReq r) {
      w->Note("sched unregister " + r.CardID);
    });
    wt::MustRegister(ctx, "scheduler.list", [](wa::PureContextPtr, domain::SchedulerListReq) {
      domain::SchedulerListResp out;
      // The first entry belongs to this project but has no card, so a resync has to remove it. The
      // second belongs to another project and has to be left alone.
      out.Entries.push_back(domain::SchedulerEntryInfo{std::string(kProject), "scheduler:gone", {}, ""});
      out.Entries.push_back(domain::SchedulerEntryInfo{"ffffffffffffffffffffffffffffffff", "scheduler:other", {}, ""});
      return out;
    });
    return {};
  }

  std::string ProjectDir() const { return (dir_ / "proj").string(); }
  // The fixture holds the actor weakly; the booted app keeps it alive. The references the next two
  // helpers return are good only as long as the app runs.
  std::shared_ptr<Actor> Project() const { return made_->lock(); }
  TimerAgents& Agents() const { return *Project()->TimerAgentsOf(); }
  cards::CardStore& Store() const { return *Project()->CardStore(); }

  // Runs `fn` inside a handler of the project actor.
  void Run(std::function<void(const wa::PureContextPtr&)> fn) {
    *job_ = std::move(fn);
    // Waiting for the end of the call means the function has finished before it is cleared, so
    // tests can capture locals by reference. An ASSERT that fails inside the function leaves only
    // that function, not the test.
    zb::Result<zs::Any> v = booted_->app->InvokeAsCaller(nullptr, ref_, "project.timer_check", zs::Any())
                                ->Final(wendrel::concurrency::Background());
    *job_ = nullptr;
    // A handler that answers with no value ends the call with kEOF, which counts as success.
    ASSERT_TRUE(v || v.error().Is(zb::kEOF)) << v.error().Text();
  }
  // Gives "ok" or the bare error text, so that a table of cases can compare either with one
  // string.
  std::string Err(std::string_view call, const zs::Any& payload) {
    zb::Result<zs::Any> v =
        booted_->app->InvokeAsCaller(nullptr, ref_, call, payload)->Final(wendrel::concurrency::Background());
    if (v || v.error().Is(zb::kEOF)) return "ok";
    return wt::WithoutHandlerErrorPrefix(v.error().Text());
  }
  // Writes straight to the store and not through the wiki calls, so the save itself sends nothing
  // to the scheduler or the agents.
  void Put(std::string_view id, std::string_view text) {
    cards::CardRecord c = cards::DecodeCard(id, text);
    ASSERT_TRUE(Store().Save(c)) << id;
  }
  // Loads the agent records as running agents of this project.
  void StartAgents() {
    std::size_t n = 0;
    for (const domain::AgentRef& a : world_->agents) {
      // A record without an actor id stays unloaded, as the tests of agents never loaded need it.
      if (a.ActorID.empty()) continue;
      Run([&](const wa::PureContextPtr& ctx) { ASSERT_TRUE(Agents().EnsureSchedulerAgentLoaded(ctx, a)); });
      ++n;
    }
    // Each load sends one report that nobody waits for. With two loaded agents this waits for two
    // lines; cleared too early, a late report would turn up in the test's own log.
    LogOf(n);  // the load reports
    world_->Clear();
  }
  // Waits until the log holds `n` lines (the sends are not awaited).
  std::vector<std::string> LogOf(std::size_t n) {
    // Waits for at least `n` lines but returns them all, so a surplus line that has arrived fails
    // the comparison.
    EXPECT_TRUE(wt::Eventually([&] { return world_->Log().size() >= n; }))
        << fmt::format("{}", fmt::join(world_->Log(), "\n"));
    return world_->Log();
  }

  // Members are destroyed in reverse order: the app goes first, then what its handlers share, and
  // the folder last, when nothing writes to it any more.
  persist::testing::TempDir tmp_;
  fs::path dir_ = tmp_.path();
  // The clock stands still unless a test moves it. This start is 2025-06-01T09:00:00Z, the
  // last_run that TaskRunStarts expects.
  std::shared_ptr<wendrel::concurrency::testing::FakeClock> clock_ =
      std::make_shared<wendrel::concurrency::testing::FakeClock>(zb::Time::Unix(1748768400));
  std::shared_ptr<World> world_ = std::make_shared<World>();
  std::shared_ptr<std::function<void(const wa::PureContextPtr&)>> job_ =
      std::make_shared<std::function<void(const wa::PureContextPtr&)>>();
  std::shared_ptr<std::weak_ptr<Actor>> made_ = std::make_shared<std::weak_ptr<Actor>>();
  std::unique_ptr<wt::Booted> booted_;
  wa::RefPtr ref_;
};

// An empty `actor_id` makes the record of an agent that was never loaded.
domain::AgentRef Agent(std::string id, std::string_view actor_id) {
  domain::AgentRef a;
  a.ID = std::move(id);
  a.ActorID = std::string(actor_id);
  a.AgentKind = "coder";
  return a;
}

TEST_F(TimerAgentsTest, References) {
  // Two records share an id, and the first has no actor id. That separates the lookups:
  // LookupAgentRef moves on to the second, while ResolveExecutorActorID stops at the first.
  world_->agents = {Agent("never#loaded", ""), Agent("never#loaded", kAgentB), Agent("team#a", kAgentA)};
  StartAgents();
  Run([&](const wa::PureContextPtr& ctx) {
    TimerAgents& t = Agents();
    // The id as registered and its path form must lead to the same record and the same running
    // actor.
    for (std::string_view ref : {"agent:team#a", "agent:team-a"}) {
      std::optional<domain::AgentRef> e = t.AgentRegistryEntry(ctx, ref);
      ASSERT_TRUE(e) << ref;
      EXPECT_EQ(e->ActorID, kAgentA) << ref;
      wa::RefPtr live = t.LookupAgentRef(ctx, ref);
      ASSERT_TRUE(live) << ref;
      EXPECT_EQ(live->ID().String(), kAgentA);
    }
    EXPECT_EQ(t.AgentRegistryEntry(ctx, kAgentA)->ID, "team#a");
    // The first match has no actor id: the next one is taken.
    wa::RefPtr skip = t.LookupAgentRef(ctx, "agent:never-loaded");
    ASSERT_TRUE(skip);
    EXPECT_EQ(skip->ID().String(), kAgentB);
    // Nothing runs under this id and no record has it; text without the prefix is handed back all
    // the same.
    EXPECT_EQ(t.ResolveExecutorActorID(ctx, "cccccccccccccccccccccccccccccccc"), "cccccccccccccccccccccccccccccccc");
    // Found but never loaded gives an empty id, while the unknown agent on the next line gives no
    // value at all.
    EXPECT_EQ(t.ResolveExecutorActorID(ctx, "agent:never#loaded"), "");
    EXPECT_FALSE(t.ResolveExecutorActorID(ctx, "agent:nobody"));
    EXPECT_FALSE(t.LookupAgentRef(ctx, "not-an-actor-id"));
    // A running agent is neither spawned nor reported.
    EXPECT_TRUE(t.EnsureSchedulerAgentLoaded(ctx, world_->agents[2]));
  });
  // A needless spawn would have left an agent_loaded line.
  EXPECT_TRUE(world_->Log().empty()) << fmt::format("{}", fmt::join(world_->Log(), "\n"));
}

TEST_F(TimerAgentsTest, ExecutorNeverLoadedIsFoundByItsReference) {
  // Neither record has an actor id, so a search by actor id could not tell them apart; only the
  // reference picks "exec".
  world_->agents = {Agent("other", ""), Agent("exec", "")};
  world_->prefs = {{"permissionMode", "plan"}};
  Run([&](const wa::PureContextPtr& ctx) {
    zb::Result<wa::RefPtr> got = Agents().EnsureExecutorAgent(ctx, "agent:exec");
    ASSERT_TRUE(got) << got.error().Text();
    zb::Result<wa::RefPtr> none = Agents().EnsureExecutorAgent(ctx, "agent:nobody");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().Text(), "executor agent \"agent:nobody\" not found in project agents");
  });
  // The unknown agent failed before any spawn, so there is just one.
  ASSERT_EQ(world_->spawned.size(), 1u);
  EXPECT_EQ(world_->spawned[0].PermissionMode, "plan");
  std::vector<std::string> log = LogOf(1);
  ASSERT_EQ(log.size(), 1u);
  // The record had no actor id to keep, so the new one is not known in advance and its letter is
  // left out of the check.
  EXPECT_TRUE(log[0].starts_with("ws agent_loaded exec ")) << log[0];
}

TEST_F(TimerAgentsTest, LocalSpawnRequest) {
  world_->prefs = {{"permissionMode", "acceptEdits"}};
  std::vector<domain::ProjectSpawnAgentReq> asked;
  // Own Deps let the test see the request itself. The spawn refuses, which ends LocalSpawn before
  // it looks for an actor or reports one, and the store is not used on this path, so it may be
  // null.
  TimerAgents::Deps deps;
  deps.store = nullptr;
  deps.spawn = [&](const wa::PureContextPtr&,
                   domain::ProjectSpawnAgentReq r) -> zb::Result<domain::ProjectSpawnAgentResp> {
    asked.push_back(r);
    return zb::Fail(zb::Error("refused"));
  };
  // Bound for kAgentA only, so "wt-1" in the request shows that the record's actor id was used for
  // the question.
  deps.bound_worktree = [](std::string_view id) { return id == kAgentA ? std::string("wt-1") : std::string(); };
  TimerAgents agents(std::move(deps));
  domain::AgentRef keeper = Agent("keeper", kAgentA);
  keeper.ParentAgentID = "boss";
  Run([&](const wa::PureContextPtr& ctx) {
    // Nothing runs under kAgentA here, so the call goes past the live lookup to the spawn.
    zb::Result<wa::RefPtr> got = agents.EnsureSchedulerAgentLoaded(ctx, keeper);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "local spawn: refused");
  });
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].SpawnName, "keeper");
  EXPECT_EQ(asked[0].ActorID, kAgentA);
  EXPECT_EQ(asked[0].ProjectID, kProject);
  EXPECT_EQ(asked[0].WorktreeID, "wt-1");
  EXPECT_EQ(asked[0].ParentAgentID, "boss");
  // The preference still comes from the fake workspace, reached through the context and not
  // through Deps.
  EXPECT_EQ(asked[0].PermissionMode, "acceptEdits");
}

TEST_F(TimerAgentsTest, LocalSpawnKeepsTheActorID) {
  world_->agents = {Agent("keeper", kAgentA)};
  Run([&](const wa::PureContextPtr& ctx) {
    zb::Result<wa::RefPtr> got = Agents().EnsureSchedulerAgentLoaded(ctx, world_->agents[0]);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ((*got)->ID().String(), kAgentA);
  });
  ASSERT_EQ(world_->spawned.size(), 1u);
  EXPECT_EQ(world_->spawned[0].ActorID, kAgentA);
  // The letter shows that the report names the same actor id as the record.
  EXPECT_EQ(LogOf(1), std::vector<std::string>{"ws agent_loaded keeper a"});
}

TEST_F(TimerAgentsTest, SpawnSchedulerAgent) {
  // The first case sends the card's kind and slot. In the second the slot text is not valid JSON:
  // the slots stay unset, the kind falls back to "coder" and the registration still succeeds. The
  // third gets an answer without an id, which is an error although the call went through.
  struct Case {
    std::string data;
    std::string resp_id;
    std::string want_err;
    std::string want_note;
  } cases[] = {
      {"  agent_kind: reviewer\n  model_slots: '{\"primary\":{\"Candidates\":[]}}'\n", "new1", "",
       "ws spawn_scheduler reviewer - slot"},
      {"  model_slots: 'nope'\n", "new2", "", "ws spawn_scheduler coder - noslot"},
      {"", "", "workspace.agent_spawn_scheduler returned empty AgentId", "ws spawn_scheduler coder - noslot"},
  };
  for (const Case& c : cases) {
    world_->Clear();
    // The second value is the actor id. It is empty, as for an agent that is registered but not
    // loaded.
    world_->spawn_resp = domain::WorkspaceAgentSpawnSchedulerResp{c.resp_id, "", "Named", "coder"};
    const cards::CardRecord card = cards::DecodeCard("scheduler:s", "---\nid: scheduler:s\ndata:\n" + c.data + "---\n");
    Run([&](const wa::PureContextPtr& ctx) {
      zb::Result<domain::AgentRef> got = Agents().SpawnSchedulerAgent(ctx, card);
      if (!c.want_err.empty()) {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().Text(), c.want_err);
        return;
      }
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(got->ID, c.resp_id);
      EXPECT_EQ(got->ProjectID, kProject);
    });
    // No wait is needed: the reply was awaited, and the fake notes the request before it answers.
    EXPECT_EQ(world_->Log(), std::vector<std::string>{c.want_note}) << c.data;
  }
}

TEST_F(TimerAgentsTest, SpawnSchedulerAgentAnsweredLateFails) {
  world_->spawn_resp = domain::WorkspaceAgentSpawnSchedulerResp{"late", "", "", "coder"};
  // The fake sleeps on the same clock that runs the call's limit, so one ticker drives both and
  // the order does not depend on the speed of the machine.
  world_->slow_spawn = clock_;
  std::atomic<bool> done{false};
  // Moves the fake clock on until the call has ended: its 500 ms limit
  // passes before the answer comes.
  std::thread ticker([&] {
    // Five steps of 100 ms reach the limit of 500 ms, one before the answer at 600 ms. The short
    // real pause gives the other threads time to act between steps. The count ends the loop even
    // if the call does not return.
    for (int i = 0; i < 200 && !done; ++i) {
      clock_->Advance(std::chrono::milliseconds(100));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const cards::CardRecord card = cards::DecodeCard("scheduler:s", "---\nid: scheduler:s\n---\n");
  Run([&](const wa::PureContextPtr& ctx) {
    zb::Result<domain::AgentRef> got = Agents().SpawnSchedulerAgent(ctx, card);
    done = true;
    EXPECT_FALSE(got);
  });
  // Set again in case the function left early, so the ticker stops and can be joined; destroying a
  // thread that is still joinable would end the program.
  done = true;
  ticker.join();
  // The request did arrive; only the answer came too late.
  EXPECT_EQ(world_->Log(), std::vector<std::string>{"ws spawn_scheduler coder - noslot"});
}

TEST_F(TimerAgentsTest, TaskRunStarts) {
  world_->agents = {Agent("eph", kAgentA)};
  StartAgents();
  // The title differs from the id, so the bind line shows which of the two is sent as the name.
  Put("scheduler:t", "---\nid: scheduler:t\ntitle: Nightly\ndata:\n  schedule_type: task\n---\nDo the work\n");
  Run([&](const wa::PureContextPtr& ctx) {
    wa::RefPtr agent = Agents().LookupAgentRef(ctx, kAgentA);
    ASSERT_TRUE(agent);
    // Started as ephemeral, which is what makes the card keep "eph" as its last_run_agent.
    ASSERT_TRUE(Agents().StartSchedulerAgentRun(ctx, true, "eph", agent, *Store().Get("scheduler:t")));
  });
  // Sent in this order; the agent's stateless handlers may run them in any.
  std::vector<std::string> log = LogOf(4);
  std::sort(log.begin(), log.end());
  EXPECT_EQ(log, (std::vector<std::string>{"a chat_submit Do the work", "a modes_unload_all",
                                           "a scheduler_bind scheduler:t Nightly", "a turn_cancel"}));
  // Read again from the store: the record passed to the start is not the one that was changed.
  const cards::CardRecord card = *Store().Get("scheduler:t");
  EXPECT_EQ(CardDataString(&card, "run_status"), "running");
  EXPECT_EQ(CardDataString(&card, "last_run"), "2025-06-01T09:00:00Z");
  EXPECT_EQ(CardDataString(&card, "executor_ref"), kAgentA);
  EXPECT_EQ(CardDataString(&card, "last_run_agent"), "eph");
}

TEST_F(TimerAgentsTest, FailedStartUnwinds) {
  world_->agents = {Agent("eph", kAgentA)};
  StartAgents();
  Put("scheduler:t", "---\nid: scheduler:t\ndata:\n  schedule_type: task\n---\nbody\n");
  Run([&](const wa::PureContextPtr& ctx) {
    wa::RefPtr agent = Agents().LookupAgentRef(ctx, kAgentA);
    ASSERT_TRUE(agent);
    // The unwinding is called directly with the error a failed submission would give, since the
    // fake agent accepts every submission.
    zb::Error err = Agents().UnwindSchedulerAgentRun(ctx, true, zb::Error("agent.chat.submit returned nil call"), "eph",
                                                     agent, *Store().Get("scheduler:t"));
    EXPECT_EQ(err.Text(), "project.execute_timer_card: submit task body: agent.chat.submit returned nil call");
  });
  // Two lines come from the agent and one from the workspace; the unload is there because the run
  // is ephemeral.
  std::vector<std::string> log = LogOf(3);
  std::sort(log.begin(), log.end());
  EXPECT_EQ(log, (std::vector<std::string>{"a scheduler_unbind scheduler:t", "a turn_cancel", "ws agent_unload eph"}));
  const cards::CardRecord card = *Store().Get("scheduler:t");
  EXPECT_EQ(CardDataString(&card, "run_status"), "failed");
}

// Card saves keep the scheduler and the bound agent in step.
TEST_F(TimerAgentsTest, SyncOnSave) {
  world_->agents = {Agent("one", kAgentA), Agent("two", kAgentB)};
  StartAgents();
  const std::string head = "---\nid: scheduler:s\ntitle: Sync\n";
  // The steps edit one card, so each expectation depends on the step before. First the card binds
  // agent a. Naming agent two then unbinds a and binds b, and the schedule is on because "enabled"
  // is no longer given. Switching to ephemeral only registers the schedule again. Dropping the
  // schedule unregisters it and unbinds b.
  struct Step {
    std::string text;
    std::vector<std::string> want;
  } steps[] = {
      {head + "data:\n  bind_mode: bound\n  bound_agent: agent:one\n  schedule:\n    cron: \"0 9 * * *\"\n    enabled: "
              "false\n---\n",
       {"sched register scheduler:s 0 9 * * * off", "a scheduler_bind scheduler:s Sync"}},
      {head + "data:\n  bind_mode: bound\n  bound_agent: agent:two\n  schedule:\n    cron: \"0 9 * * *\"\n---\n",
       {"a scheduler_unbind scheduler:s", "sched register scheduler:s 0 9 * * * on",
        "b scheduler_bind scheduler:s Sync"}},
      {head + "data:\n  bind_mode: ephemeral\n  bound_agent: agent:two\n  schedule:\n    cron: \"0 9 * * *\"\n---\n",
       {"sched register scheduler:s 0 9 * * * on"}},
      {head + "data:\n  bind_mode: ephemeral\n  bound_agent: agent:two\n---\n",
       {"sched unregister scheduler:s", "b scheduler_unbind scheduler:s"}},
  };
  bool first = true;
  for (const Step& s : steps) {
    world_->Clear();
    // The first text creates the card and the later ones edit it, so both ways of saving are
    // covered.
    if (first) {
      domain::WikiCreateCardReq req;
      req.ID = "scheduler:s";
      req.Raw = s.text;
      EXPECT_EQ(Err("project.wiki_create_card", zs::Any(req)), "ok");
      first = false;
    } else {
      domain::WikiEditCardReq req;
      req.ID = "scheduler:s";
      req.Raw = s.text;
      EXPECT_EQ(Err("project.wiki_edit_card", zs::Any(req)), "ok");
    }
    std::vector<std::string> log = LogOf(s.want.size());
    std::vector<std::string> want = s.want;
    // The lines come from different actors, so only their set is compared, not their order.
    std::sort(log.begin(), log.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(log, want) << s.text;
  }
}

TEST_F(TimerAgentsTest, ScheduleReaders) {
  // In the first case the schedule under "data" is used and nothing of the top-level one, so the
  // cron stays empty and enabled keeps its default of on. The second strips doubled quotes and
  // reads "F" as off. Trailing blanks after "schedule:" in the third, or no front matter at all in
  // the fourth, leave everything empty and on.
  struct Case {
    std::string text;
    std::string want;  // cron|expression|timezone|enabled
  } cases[] = {
      {"---\nschedule:\n  cron: '\"0 1 * * *\"'\n  enabled: maybe\ndata:\n  schedule:\n    expression: every 5 "
       "minutes\n---\n",
       "|every 5 minutes||1"},
      {"---\nschedule:\n  cron: ''0 1 * * *''\n  timezone: UTC\n  enabled: F\n---\n", "0 1 * * *||UTC|0"},
      {"---\nschedule:  \n  cron: 0 1 * * *\n---\n", "|||1"},
      {"no front matter", "|||1"},
  };
  for (const Case& c : cases) {
    domain::TimerSchedule s = ParseScheduleFromFrontmatter(c.text);
    EXPECT_EQ(fmt::format("{}|{}|{}|{}", s.Cron, s.Expression, s.Timezone, s.Enabled ? 1 : 0), c.want) << c.text;
  }
}

TEST_F(TimerAgentsTest, DeletingABoundTaskCardOnlyCancelsItsTurn) {
  world_->agents = {Agent("runner", kAgentA)};
  StartAgents();
  // The card is a task and names a last_run_agent, but its explicit "bound" outweighs both, so no
  // agent_unload line may appear.
  Put("scheduler:d", fmt::format("---\nid: scheduler:d\ndata:\n  schedule_type: task\n  bind_mode: bound\n"
                                 "  last_run_agent: \"runner\"\n  executor_ref: \"{}\"\n---\nbody\n",
                                 kAgentA));
  EXPECT_EQ(Err("project.wiki_delete_card", zs::Any(domain::WikiDeleteCardReq{"scheduler:d"})), "ok");
  // One line is the scheduler's and one the agent's; executor_ref leads to the running agent by
  // its actor id.
  std::vector<std::string> log = LogOf(2);
  std::sort(log.begin(), log.end());
  EXPECT_EQ(log, (std::vector<std::string>{"a turn_cancel", "sched unregister scheduler:d"}));
}

TEST_F(TimerAgentsTest, FirstTickResyncs) {
  Put("scheduler:live", "---\nid: scheduler:live\ndata:\n  schedule:\n    cron: \"*/5 * * * *\"\n---\n");
  // A card without a schedule and without an entry at the scheduler must cause no message.
  Put("scheduler:result", "---\nid: scheduler:result\n---\nno schedule\n");
  Run([&](const wa::PureContextPtr& ctx) {
    // A sync of its own, run over the same store and agents, repeats the pass that SetUp waited
    // for, now with cards present.
    TimerSync sync(Project()->TimerAgentsOf());
    sync.ResyncAll(ctx, *Store().List());
  });
  std::vector<std::string> log = LogOf(2);
  std::sort(log.begin(), log.end());
  // "scheduler:other" is absent because that entry belongs to another project.
  EXPECT_EQ(log, (std::vector<std::string>{"sched register scheduler:live */5 * * * * on",
                                           "sched unregister scheduler:gone"}));
}

TEST_F(TimerAgentsTest, DispatchPlan) {
  world_->agents = {Agent("planner", kAgentA)};
  StartAgents();
  // The blanks around the body must be gone from the text that is sent.
  Put("plan1", "---\nid: plan1\ntags: [plan]\n---\n\n  The plan  \n");
  // The tag is compared with its case, so "Plan" does not make a plan card.
  Put("plan2", "---\nid: plan2\ntags: [Plan]\n---\nx\n");
  // The order of the cases shows the order of the checks: with an unknown card and no agent, the
  // error is about the agent id, so that is tested before the card is read. Extra text is trimmed
  // and follows a "---" line. Text of blanks only still adds that line with nothing after it,
  // while empty text adds none.
  struct Case {
    domain::WikiDispatchPlanReq req;
    std::string want;
    std::string note;
  } cases[] = {
      {{"", "", ""}, "project.wiki.dispatch_plan: card id is required", ""},
      {{"missing", "", ""}, "project.wiki.dispatch_plan: agent id is required", ""},
      {{"plan2", "agent:planner", ""},
       "project.wiki.dispatch_plan: card plan2 is not a plan card (missing 'plan' tag)",
       ""},
      {{"plan1", "agent:nobody", ""}, "project.wiki.dispatch_plan: agent agent:nobody not found", ""},
      {{"plan1", "agent:planner", ""}, "ok", "a chat_submit The plan"},
      {{"plan1", std::string(kAgentA), "  "}, "ok", "a chat_submit The plan\n\n---\n"},
      {{"plan1", "agent:planner", " more "}, "ok", "a chat_submit The plan\n\n---\nmore"},
  };
  for (const Case& c : cases) {
    world_->Clear();
    EXPECT_EQ(Err("project.wiki_dispatch_plan", zs::Any(c.req)), c.want) << c.req.ID;
    // Only the accepted requests reach the agent, and since the submission is not awaited, the
    // line has to be waited for.
    if (!c.note.empty()) {
      EXPECT_EQ(LogOf(1), std::vector<std::string>{c.note});
    }
  }
}

}  // namespace
}  // namespace quillnest::project
