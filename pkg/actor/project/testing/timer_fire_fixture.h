// The fixture of the scheduled-card fire and timer call tests: the real
// project actor over a temporary folder and the real scheduler service on a
// fake clock, with a fake workspace and fake agents that note what they are
// sent.
#pragma once

#include <algorithm>
#include <chrono>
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
#include "pkg/cards/cardstore_fs.h"
#include "pkg/actor/project/project.h"
#include "pkg/actor/project/testing/project_boot_fixture.h"
#include "pkg/actor/project/timers/timer_fire.h"
#include "pkg/actor/scheduler/scheduler.h"
#include "pkg/domain/gen/agent.h"
#include "pkg/domain/gen/agent_chat.h"
#include "pkg/domain/gen/agent_lifecycle.h"
#include "pkg/domain/gen/agent_scheduler.h"
#include "pkg/domain/gen/scheduler.h"
#include "pkg/domain/gen/workspace_agent_loaded.h"
#include "pkg/domain/gen/workspace_part1.h"
#include "pkg/domain/gen/workspace_part2.h"
#include "pkg/domain/gen/workspace_part4.h"
#include "pkg/persist/testing/test_support.h"
#include "wendrel/app/testing/inspect.h"
#include "wendrel/app/testing/test_actors.h"
#include "wendrel/concurrency/testing/fake_clock.h"
#include "wendrel/concurrency/testing/sync.h"
#include "zarvo/transport/json.h"

namespace quillnest::project::testing {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wa = wendrel::actor;
namespace wt = wendrel::app::testing;
namespace fs = std::filesystem;

// Every id is 32 hex digits. SetUp parses kProject and kScheduler and dereferences the result
// unchecked, so a changed value must still parse. FakeWorkspace also compares the asked project id
// with kProject before it lists any agent.
inline constexpr std::string_view kProject = "0123456789abcdef0123456789abcdef";
inline constexpr std::string_view kScheduler = "5c000000000000000000000000000005";
inline constexpr std::string_view kExec = "e0000000000000000000000000000001";
inline constexpr std::string_view kTarget = "70000000000000000000000000000007";
inline constexpr std::string_view kRefused = "70000000000000000000000000000008";

// The fakes' script and what everyone was sent, in order.
struct World : boot::CallLog {
  // FakeWorkspace's handlers read and change this and the fields below under the inherited `mu`,
  // so a test that changes one while calls may be running takes the same lock.
  std::vector<domain::AgentRef> agents;
  int spawns = 0;                                                  // scheduler agents registered so far
  std::string refuse_pause;                                        // an actor id whose pause or resume fails
  std::shared_ptr<wendrel::concurrency::testing::Gate> list_gate;  // holds "workspace.list_agents"
};

// An empty `actor_id` makes a record that "workspace.list_agents" still answers but StartAgents
// passes over.
inline domain::AgentRef AgentRecord(std::string id, std::string_view actor_id) {
  domain::AgentRef a;
  a.ID = std::move(id);
  a.ActorID = std::string(actor_id);
  a.AgentKind = "coder";
  return a;
}

// Every handler is stateless, so a burst of fires queues on no lane.
inline wa::ActorPtr FakeAgent(std::shared_ptr<World> w, std::string id) {
  // `id` opens each line this agent notes. For agents the project creates it is the actor id, not
  // the agent id, because SetUp's `new_actor` passes `args.ActorID`.
  auto a = std::make_shared<wt::ScriptedActor>("agent", std::make_shared<wt::Journal>());
  a->on_start = [w, id](const wa::ContextPtr& ctx) -> zb::Status {
    wt::MustRegister(ctx, "chat_submit", [w, id](wa::PureContextPtr, domain::AgentChatSubmitReq r) {
      w->Note(id + " chat_submit " + r.Text);
      return domain::AgentChatSubmitResp{};
    });
    wt::MustRegister(ctx, "workflow_start", [w, id](wa::PureContextPtr, domain::AgentWorkflowStartReq r) {
      w->Note(id + " workflow_start " + r.MapCardID);
      return domain::AgentWorkflowStartResp{r.MapCardID};
    });
    // Capturing the bare pointer `call` is enough: it points to a string literal, which outlives
    // every handler.
    for (const char* call : {"turn_cancel", "modes_unload_all"}) {
      wt::MustRegister(ctx, call, [w, id, call](wa::PureContextPtr) { w->Note(id + " " + call); });
    }
    wt::MustRegister(ctx, "scheduler_bind", [w, id](wa::PureContextPtr, domain::AgentSchedulerBindReq r) {
      w->Note(id + " scheduler_bind " + r.SchedulerCardID);
    });
    wt::MustRegister(ctx, "scheduler_unbind", [w, id](wa::PureContextPtr, domain::AgentSchedulerUnbindReq r) {
      w->Note(id + " scheduler_unbind " + r.SchedulerCardID);
    });
    return {};
  };
  return a;
}

// Runs as the start of the "workspace" actor. Its own lines in the log begin with "ws ", which
// keeps them apart from the agents' lines.
inline zb::Status FakeWorkspace(const wa::ContextPtr& ctx, std::shared_ptr<World> w) {
  if (zb::Status st = ctx->RegisterDomain("workspace").Expose(); !st) return st;
  wt::MustRegister(ctx, "workspace.list_agents", [w](wa::PureContextPtr, domain::WorkspaceListAgentsReq r) {
    // The gate is copied under the lock but waited on outside it. Waiting with `mu` held would
    // block every other handler that notes a call, and the test's own Count and Log.
    std::shared_ptr<wendrel::concurrency::testing::Gate> gate;
    {
      std::lock_guard lk(w->mu);
      gate = w->list_gate;
    }
    if (gate) gate->Pass();
    // The records are read after the gate opens, so a held call answers with the agents as they
    // are at its release, not at its arrival.
    std::lock_guard lk(w->mu);
    if (r.ProjectID != kProject) return domain::AgentRefListResp{};
    return domain::AgentRefListResp{w->agents};
  });
  wt::MustRegister(ctx, "workspace.preferences_get",
                   [](wa::PureContextPtr) { return domain::AccountPreferencesSnapshot{}; });
  wt::MustRegister(ctx, "workspace.agent_spawn_scheduler",
                   [w](wa::PureContextPtr, domain::WorkspaceAgentSpawnSchedulerReq) {
                     // One lock covers the counter, the new record and the log line, so whoever
                     // sees the line also finds the agent listed. The line is pushed directly
                     // because Note would lock the same non-recursive mutex again.
                     std::lock_guard lk(w->mu);
                     const int n = ++w->spawns;
                     // The number is padded to 31 digits after the "c", giving 32 characters like
                     // the fixed ids: the first spawn answers "sched1" and a "c" followed by 30
                     // zeros and a 1.
                     domain::WorkspaceAgentSpawnSchedulerResp resp{fmt::format("sched{}", n), fmt::format("c{:031}", n),
                                                                   "", "coder"};
                     w->agents.push_back(AgentRecord(resp.AgentID, resp.ActorID));
                     w->log.push_back("ws spawn_scheduler " + resp.AgentID);
                     return resp;
                   });
  wt::MustRegister(ctx, "workspace.agent_loaded", [w](wa::PureContextPtr, domain::WorkspaceAgentLoadedReq r) {
    w->Note("ws agent_loaded " + r.AgentID + " " + r.ActorID);
  });
  wt::MustRegister(ctx, "workspace.agent_unload",
                   [w](wa::PureContextPtr, domain::AgentUnloadReq r) { w->Note("ws agent_unload " + r.AgentID); });
  // Pause and resume share one handler and one pair of message types; only the call's name in the
  // log tells them apart.
  for (const char* call : {"workspace.agent_pause", "workspace.agent_resume"}) {
    wt::MustRegister(ctx, call,
                     [w, call](wa::PureContextPtr, domain::AgentPauseReq r) -> zb::Result<domain::AgentPauseResp> {
                       // Noted before the lock is taken, since Note takes `mu` itself, and before
                       // the refusal, so refused calls are counted too. The line holds the full
                       // call name, as in "ws workspace.agent_pause", unlike the shorter names of
                       // the other workspace lines.
                       w->Note(fmt::format("ws {} {} {}", call, r.ToAgentID, r.CallerAgentID));
                       std::lock_guard lk(w->mu);
                       if (r.ToAgentID == w->refuse_pause) return zb::Fail(zb::Error("agent is busy"));
                       return domain::AgentPauseResp{true};
                     });
  }
  return {};
}

// GoogleTest builds a new fixture for each test, so the folder, clock, script and logs are not
// shared between tests. The helpers reach the project either by calls through `ref_` or directly
// through its card store.
class TimerFireTest : public ::testing::Test {
 public:
  void SetUp() override {
    fs::create_directories(ProjectDir());
    Options o = boot::FolderOptions(dir_);
    auto w = world_;
    // Agents the project creates become fakes that write to the same log as the workspace, so one
    // log shows the order of calls across all of them.
    o.agents.new_actor = [w](const TopLevelAgentArgs& args) { return FakeAgent(w, args.ActorID); };
    scheduler::Options so;
    so.store = persist::PersistConfig{.Backend = "fs", .DataDir = (dir_ / "sched").string(), .Prefix = "scheduler"};
    // A raw pointer: `clock_` has to outlive the scheduler actor, which the order of the members
    // below provides.
    so.clock = clock_.get();
    const std::string project_dir = ProjectDir();
    auto root = wendrel::app::WithRootActor([project_dir, o, so, made = made_] {
      auto r = std::make_shared<wt::ScriptedActor>("root", std::make_shared<wt::Journal>());
      // The scheduler is spawned before the project, and if that fails the project is not spawned
      // at all.
      r->on_init = [project_dir, o, so, made](const wa::ContextPtr& ctx) -> zb::Status {
        wa::Props sp([so] { return std::make_shared<scheduler::Actor>(so); });
        if (auto s = ctx->Spawn(sp.WithID(*wendrel::id::Parse(kScheduler)), "scheduler"); !s)
          return zb::Fail(s.error());
        return boot::SpawnProject(ctx, project_dir, o, kProject, made);
      };
      return r;
    });
    // Keeps only messages starting with "project: " and appends the card, then the error, whatever
    // order the fields were logged in. A message "project: x" with card "c1" and no error is kept
    // as "project: x card=c1". Fields that are absent or not strings are left out.
    auto hook = wendrel::app::WithLogHook(
        [logged = logged_](std::string_view, std::string_view message, std::string_view, const wa::LogFields& f) {
          if (!message.starts_with("project: ")) return;
          std::string line(message);
          for (const char* key : {"card", "error"}) {
            if (auto it = f.find(key); it != f.end() && it->second.Get<std::string>()) {
              line += fmt::format(" {}={}", key, *it->second.Get<std::string>());
            }
          }
          logged->Add(std::move(line));
        });
    booted_ =
        std::make_unique<wt::Booted>(std::vector<wendrel::app::Option>{root, hook, wendrel::app::WithClock(clock_)});
    ASSERT_TRUE(
        boot::SpawnFake(booted_->app, "workspace", [w](const wa::ContextPtr& ctx) { return FakeWorkspace(ctx, w); }));
    // The references are built from the fixed ids and don't show that the actors are up, hence the
    // wait for the project's start below.
    ref_ = booted_->app->RemoteRef(*wendrel::id::Parse(kProject));
    scheduler_ = booted_->app->RemoteRef(*wendrel::id::Parse(kScheduler));
    ASSERT_TRUE(wt::Eventually([&] { return wt::ActorStarted(booted_->app, *wendrel::id::Parse(kProject)); }));
    // The first tick's pass over the cards is over before a test begins.
    ASSERT_EQ(Err("project.timer_check", zs::Any()), "ok");
  }

  std::string ProjectDir() const { return (dir_ / "proj").string(); }
  std::shared_ptr<Actor> Project() const { return made_->lock(); }
  // Needs a running project whose store is the file-backed one, as neither the locked pointer nor
  // the cast is checked here.
  cards::FSCardStore& Store() const { return *dynamic_cast<cards::FSCardStore*>(Project()->CardStore()); }

  zb::Result<zs::Any> Call(const wa::RefPtr& to, std::string_view call, const zs::Any& payload) {
    return booted_->app->InvokeAsCaller(nullptr, to, call, payload)->Final(wendrel::concurrency::Background());
  }
  // The error text of a project call, "ok" on success.
  std::string Err(std::string_view call, const zs::Any& payload, const wa::RefPtr& to = nullptr) {
    // A null `to` means the project; pass `scheduler_` to call the scheduler. An end-of-stream
    // error counts as success here, whereas Reply reports it as a failure.
    zb::Result<zs::Any> v = Call(to ? to : ref_, call, payload);
    if (v || v.error().Is(zb::kEOF)) return "ok";
    return wt::WithoutHandlerErrorPrefix(v.error().Text());
  }
  std::string Fire(std::string_view id) {
    return Err(kCallExecuteTimerCard,
               zs::Any(domain::ProjectExecuteTimerCardReq{std::string(id), std::string(kProject)}));
  }
  // The answer may arrive as a typed value or as JSON bytes, so both are tried in that order. A
  // failed call marks the test as failed and returns a default T, and the test goes on.
  template <class T>
  T Reply(std::string_view call, const zs::Any& payload) {
    zb::Result<zs::Any> v = Call(ref_, call, payload);
    EXPECT_TRUE(v) << v.error().Text();
    T out{};
    if (!v) return out;
    if (const T* t = v->Get<T>()) return *t;
    const zs::Bytes* b = v->Get<zs::Bytes>();
    EXPECT_TRUE(b != nullptr && zarvo::transport::UnmarshalJSON(b->str(), out));
    return out;
  }

  // Writes straight to the store without a project call. A failed assertion ends only this helper,
  // not the test that called it.
  void Put(std::string_view id, std::string_view text) {
    cards::CardRecord c = cards::DecodeCard(id, text);
    ASSERT_TRUE(Store().Save(c)) << id;
  }
  // A missing card fails the test and yields an empty record; use Exists where absence is an
  // expected outcome.
  cards::CardRecord Card(std::string_view id) {
    zb::Result<cards::CardRecord> c = Store().Get(id);
    EXPECT_TRUE(c) << id;
    return c ? *c : cards::CardRecord{};
  }
  bool Exists(std::string_view id) { return Store().Get(id).has_value(); }
  std::string Data(std::string_view id, std::string_view key) {
    const cards::CardRecord c = Card(id);
    return CardDataString(&c, key);
  }

  // Loads the agent records with actor ids as running agents of the project.
  void StartAgents() {
    // Each agent is spawned under the actor id from its record, which is also the name its fake
    // notes calls under. The first refused spawn ends the loop, leaving later agents unstarted.
    for (const domain::AgentRef& a : world_->agents) {
      if (a.ActorID.empty()) continue;
      domain::ProjectSpawnAgentReq req;
      req.SpawnName = a.ID;
      req.ActorID = a.ActorID;
      req.AgentKind = a.AgentKind;
      ASSERT_EQ(Err("project.spawn_agent", zs::Any(req)), "ok") << a.ID;
    }
  }
  // Waits until `n` lines starting with `prefix` were noted.
  bool AwaitNoted(std::string_view prefix, int n) {
    // Counts from the start of the log or its last Clear, so waiting for a second call means
    // passing 2. The match is by prefix: "ws agent_loaded sched1" also counts a line for
    // "sched10".
    return wt::Eventually([&] { return world_->Count(prefix) >= n; });
  }

  // Must stay above `dir_`, whose initializer reads its path.
  persist::testing::TempDir tmp_;
  fs::path dir_ = tmp_.path();
  std::shared_ptr<wendrel::concurrency::testing::FakeClock> clock_ =
      std::make_shared<wendrel::concurrency::testing::FakeClock>(zb::Time::Unix(1748768400));
  std::shared_ptr<World> world_ = std::make_shared<World>();
  std::shared_ptr<wt::Journal> logged_ = std::make_shared<wt::Journal>();
  // The outer pointer is shared with the factory that fills it in when the actor is made; the weak
  // one inside keeps the fixture from prolonging the actor's life.
  std::shared_ptr<std::weak_ptr<Actor>> made_ = std::make_shared<std::weak_ptr<Actor>>();
  // Declared after the folder, clock and logs so that it is destroyed before them, while what its
  // actors use still exists.
  std::unique_ptr<wt::Booted> booted_;
  wa::RefPtr ref_;
  wa::RefPtr scheduler_;
};

}  // namespace quillnest::project::testing
