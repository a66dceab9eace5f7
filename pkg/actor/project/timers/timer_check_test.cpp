// The tick's follow-up of scheduled cards' runs, through the real project
// actor over a temporary folder on a fake clock, with a fake workspace and
// fake agents whose "agent_status" answers are scripted and which note
// what they are sent.
#include "pkg/actor/project/testing/card_hooks.h"
#include "pkg/actor/project/timers/timer_check.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "pkg/actor/project/cardcheck/card_metadata.h"
#include "pkg/cards/cardstore.h"
#include "pkg/cards/cardstore_fs.h"
#include "pkg/actor/project/project.h"
#include "pkg/actor/project/testing/project_boot_fixture.h"
#include "pkg/actor/project/schedule/timer_agents.h"
#include "pkg/actor/project/schedule/timer_fields.h"
#include "pkg/actor/project/timers/timer_sync.h"
#include "pkg/domain/gen/agent.h"
#include "pkg/domain/gen/agent_chat.h"
#include "pkg/domain/gen/agent_lifecycle.h"
#include "pkg/domain/gen/agent_scheduler.h"
#include "pkg/domain/gen/project_part2.h"
#include "pkg/domain/gen/workspace_agent_loaded.h"
#include "pkg/domain/gen/workspace_part1.h"
#include "pkg/persist/testing/test_support.h"
#include "wendrel/app/testing/inspect.h"
#include "wendrel/app/testing/test_actors.h"
#include "wendrel/concurrency/testing/fake_clock.h"

namespace quillnest::project {
namespace tick_test {
namespace {

using namespace std::chrono_literals;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wa = wendrel::actor;
namespace wt = wendrel::app::testing;
namespace fs = std::filesystem;

constexpr std::string_view kProject = "0123456789abcdef0123456789abcdef";
// The first letters of these two ids do real work: the fake agents file their scripted states and
// prefix their log entries by them, so the executor shows up as "a ..." and the reviewer as "b
// ...". Any further agent id needs a first letter of its own.
constexpr std::string_view kExec = "a0000000000000000000000000000001";
constexpr std::string_view kReviewer = "b0000000000000000000000000000002";

// What the fake agents answer and what everyone was sent, in order.
struct World : boot::CallLog {
  // The fake workspace hands this list out when the project asks for its agents, so a reference
  // resolves only to an agent named here. "agent:nobody" is absent and therefore ends its run as
  // not found.
  std::vector<domain::AgentRef> agents;
  // Per agent (first letter of its actor id): the state it reports; "never"
  // answers only when the call ends, "none" answers without a value.
  std::map<std::string, std::string> states;
  // Run inside each "agent_status" call, before it answers.
  std::function<void()> on_status;
};

// Reads of the card files pass through here: the next read of a text
// holding `marker` by the arming thread fails (so the store drops its
// caches), and the read after it by the probed thread asks `lock_held`
// whether the card's lock is held meanwhile. Reads by the store's watcher
// are let through.
struct ReadProbe {
  std::mutex mu;
  std::string marker;                 // guarded by mu
  // The phase moves 0 to 1 in Arm, 1 to 2 on the refused read and 2 to 0 on the probed read, so
  // one arming gives at most one refusal and one probe.
  int phase = 0;                      // 0 off, 1 fail the next marked read, 2 probe the next; guarded by mu
  std::thread::id fail_on, probe_on;  // guarded by mu
  std::function<bool()> lock_held;
  std::optional<bool> held_at_read;  // guarded by mu

  // Must be called on the thread that will make the read to be refused, since the caller's thread
  // id is what Read compares in phase 1. The verdict of an earlier probe is not cleared here.
  void Arm(std::string m, std::function<bool()> held) {
    std::lock_guard lk(mu);
    marker = std::move(m);
    lock_held = std::move(held);
    fail_on = std::this_thread::get_id();
    phase = 1;
  }
  void ProbeThisThread() {
    std::lock_guard lk(mu);
    probe_on = std::this_thread::get_id();
  }
  // Empty until a probed read has happened, so a test that expects true also proves that the read
  // reached the file at all.
  std::optional<bool> Held() {
    std::lock_guard lk(mu);
    return held_at_read;
  }
  zb::Result<std::string> Read(cards::CardFileOps& real, const std::string& path) {
    // The real read comes first because the marker is looked for in the file's text, not in its
    // path. A read that fails by itself is passed on and leaves the phase alone.
    zb::Result<std::string> r = real.ReadFile(path);
    if (!r) return r;
    std::function<bool()> held;
    {
      std::lock_guard lk(mu);
      if (phase == 0 || r->find(marker) == std::string::npos) return r;
      if (phase == 1) {
        // A marked read by another thread gets its text and leaves the refusal pending for the
        // arming thread.
        if (std::this_thread::get_id() != fail_on) return r;
        phase = 2;
        // Without this refusal the store could answer the monitor's second read of the card from
        // its cache. That read would then never come through here and the lock could not be
        // observed.
        return zb::Fail(zb::Error("probe: read refused"));
      }
      if (std::this_thread::get_id() != probe_on) return r;
      // Switched off before the callback runs, so that further reads pass straight through while
      // it is still working.
      phase = 0;
      held = lock_held;
    }
    // Called with `mu` released: the callback waits for a second thread, and other reads of card
    // files need `mu` in the meantime. The text is returned only afterwards, so the answer
    // describes the moment of the read.
    const bool h = held();
    std::lock_guard lk(mu);
    held_at_read = h;
    return r;
  }
};

// The handlers hold the world by shared pointer and so may outlive the test's own reference to it.
// `id` is the actor id, of which only the first letter is used.
wa::ActorPtr FakeAgent(std::shared_ptr<World> w, std::string id) {
  auto a = std::make_shared<wt::ScriptedActor>("agent", std::make_shared<wt::Journal>());
  a->on_start = [w, id](const wa::ContextPtr& ctx) -> zb::Status {
    const std::string n = id.substr(0, 1);
    wt::MustRegister(ctx, "agent_status", [w, n](wa::PureContextPtr c) -> zb::Result<zs::Any> {
      std::string state;
      std::function<void()> hook;
      {
        // State and hook are copied under the lock and used outside it, because a hook may call
        // OnStatus, which takes the same lock and would otherwise deadlock. As the state is copied
        // before the hook runs, a hook can change only later answers. An agent without a scripted
        // state reports "".
        std::lock_guard lk(w->mu);
        state = w->states[n];
        hook = w->on_status;
      }
      // Noted before the hook and before any wait, so a poll that never gets an answer still
      // appears in the log.
      w->Note(n + " agent_status");
      if (hook) hook();
      if (state == "never") {
        // Holds the call until its context ends, which forces the monitor to run into its own
        // deadline. The error returned afterwards is not the one the monitor logs; that one reads
        // "context deadline exceeded".
        c->Lifecycle()->Done().Wait();
        return zb::Fail(zb::Error("ended"));
      }
      if (state == "none") return zs::Any();
      domain::AgentStatusResp r;
      r.State = state;
      return zs::Any(r);
    });
    wt::MustRegister(ctx, "chat_submit", [w, n](wa::PureContextPtr, domain::AgentChatSubmitReq r) {
      w->Note(n + " chat_submit " + r.Text);
      return domain::AgentChatSubmitResp{};
    });
    wt::MustRegister(ctx, "scheduler_unbind", [w, n](wa::PureContextPtr, domain::AgentSchedulerUnbindReq r) {
      w->Note(n + " scheduler_unbind " + r.SchedulerCardID);
    });
    return {};
  };
  return a;
}

domain::AgentRef Agent(std::string id, std::string_view actor_id) {
  domain::AgentRef a;
  // The ID is what a reference such as "agent:exec" names. Most cards in these tests use the actor
  // id as the reference instead, and both forms resolve.
  a.ID = std::move(id);
  a.ActorID = std::string(actor_id);
  a.AgentKind = "coder";
  return a;
}

// A scheduled card on a daily cron with `data` lines (two blanks in).
std::string Scheduled(std::string_view id, std::string_view data, std::string_view body = "Do the work\n") {
  // `data` is pasted inside the `data:` map behind the schedule, so each of its lines needs the
  // two blanks and a closing newline. The fixed "status: doing" is the status line that ExpectRun
  // finds when a run ends without touching it, and the tag "nightly" is carried over to the result
  // cards.
  return fmt::format(
      "---\nid: {}\ntitle: Nightly\ntags: [nightly]\nstatus: doing\ndata:\n  schedule:\n"
      "    cron: \"0 9 * * *\"\n{}---\n{}",
      id, data, body);
}

// Each test boots a whole app with a project actor and then drives ticks by hand through Run.
// Callbacks given to the app capture the shared pointers rather than `this`, so they do not depend
// on the fixture's lifetime. Time stands still unless a test advances the clock, which makes
// stamps predictable and keeps clock-driven ticks out of tests that do not ask for them.
class TimerCheckTest : public ::testing::Test {
 public:
  void SetUp() override {
    fs::create_directories(ProjectDir());
    Options o = boot::FolderOptions(dir_);
    auto w = world_;
    o.agents.new_actor = [w](const TopLevelAgentArgs& args) { return FakeAgent(w, args.ActorID); };
    auto job = job_;
    // The hook is installed once at boot but looks through `job_` at every tick, which lets Run
    // swap the work per call. An empty function means a plain tick.
    o.tick = [job](const wa::PureContextPtr& ctx) {
      if (*job) (*job)(ctx);
    };
    auto steps = steps_;
    auto made = made_;
    // The later steps note the run state the follow-up left in "scheduler:order".
    o.tick_steps.workflow_updater = [steps, made](const wa::PureContextPtr&) {
      // Stays "-" when the actor is gone or the card does not exist, as in the ticks of SetUp and
      // of the tests that never create this card.
      std::string state = "-";
      if (auto a = made->lock()) {
        if (zb::Result<cards::CardRecord> c = a->CardStore()->Get("scheduler:order"); c) {
          state = CardDataString(&*c, "run_status");
        }
      }
      steps->Add("updater " + state);
    };
    o.tick_steps.residual_sweep = [steps](const wa::PureContextPtr&) { steps->Add("sweep"); };
    auto probe = probe_;
    auto card_hooks = std::make_shared<project::testing::ScriptedCardHooks>();
    card_hooks->read = [probe](cards::CardFileOps& real, const std::string& path) { return probe->Read(real, path); };
    o.cards = card_hooks;
    const std::string project_dir = ProjectDir();
    auto root = boot::RootWithProject(project_dir, o, kProject, made);
    auto hook = wendrel::app::WithLogHook(
        [logged = logged_](std::string_view level, std::string_view message, std::string_view, const wa::LogFields& f) {
          // Keeps the messages the tests look for, such as "project: timer ..." and "project:
          // instance map ...", and drops the rest of the app's log. A new expectation on a message
          // with another beginning needs its prefix added here.
          if (!message.starts_with("project: t") && !message.starts_with("project: i") &&
              !message.starts_with("project: c")) {
            return;
          }
          std::string line = fmt::format("{} {}", level, message);
          // Fields are appended in this fixed order, whatever order the logger used, so tests can
          // compare whole lines such as "... card=scheduler:unreadable instance=m-gone error=card
          // not found". Fields that are missing or hold no string are left out.
          for (const char* key : {"card", "instance", "id", "error"}) {
            auto it = f.find(key);
            if (it != f.end() && it->second.Get<std::string>())
              line += fmt::format(" {}={}", key, *it->second.Get<std::string>());
          }
          logged->Add(std::move(line));
        });
    booted_ =
        std::make_unique<wt::Booted>(std::vector<wendrel::app::Option>{root, hook, wendrel::app::WithClock(clock_)});
    ASSERT_TRUE(
        boot::SpawnFake(booted_->app, "workspace", [w](const wa::ContextPtr& ctx) { return Workspace(ctx, w); }));
    ref_ = booted_->app->RemoteRef(*wendrel::id::Parse(kProject));
    // The weak pointer behind Project() must be filled and the actor started before the ticks
    // below, which dereference it.
    ASSERT_TRUE(wt::Eventually([&] { return wt::ActorStarted(booted_->app, *wendrel::id::Parse(kProject)); }));
    world_->agents = {Agent("exec", kExec), Agent("rev", kReviewer)};
    for (const domain::AgentRef& a : world_->agents) {
      // Loading an agent needs an actor context, and a tick provides one. The agents are loaded
      // here so that the tests' logs hold only what their own ticks cause.
      Run([&](const wa::PureContextPtr& ctx) {
        ASSERT_TRUE(Project()->TimerAgentsOf()->EnsureSchedulerAgentLoaded(ctx, a));
      });
    }
    // The load reports can arrive after the tick has ended. Clearing the log before both are in
    // would let a late one slip into a test's log and break the exact comparisons.
    ASSERT_TRUE(wt::Eventually([&] { return world_->Count("ws agent_loaded") == 2; }));
    world_->Clear();
    // The two loading ticks above also ran the later steps, so their entries are counted here and
    // cut off again by Steps().
    steps_before_ = steps_->Lines().size();
  }

  static zb::Status Workspace(const wa::ContextPtr& ctx, std::shared_ptr<World> w) {
    if (zb::Status st = ctx->RegisterDomain("workspace").Expose(); !st) return st;
    wt::MustRegister(ctx, "workspace.list_agents", [w](wa::PureContextPtr, domain::WorkspaceListAgentsReq r) {
      std::lock_guard lk(w->mu);
      // Another project's id gets an empty list, so the agents resolve only if the monitor asks
      // for its own project.
      if (r.ProjectID != kProject) return domain::AgentRefListResp{};
      return domain::AgentRefListResp{w->agents};
    });
    wt::MustRegister(ctx, "workspace.agent_loaded", [w](wa::PureContextPtr, domain::WorkspaceAgentLoadedReq r) {
      w->Note("ws agent_loaded " + r.AgentID);
    });
    wt::MustRegister(ctx, "workspace.agent_unload",
                     [w](wa::PureContextPtr, domain::AgentUnloadReq r) { w->Note("ws agent_unload " + r.AgentID); });
    return {};
  }

  std::string ProjectDir() const { return (dir_ / "proj").string(); }
  std::shared_ptr<Actor> Project() const { return made_->lock(); }
  cards::FSCardStore& Store() const { return *dynamic_cast<cards::FSCardStore*>(Project()->CardStore()); }

  // One tick, run as the runtime runs it; `fn` first, inside it.
  void Run(std::function<void(const wa::PureContextPtr&)> fn = {}) {
    *job_ = std::move(fn);
    zb::Result<zs::Any> v = booted_->app->InvokeAsCaller(nullptr, ref_, "project.timer_check", zs::Any())
                                ->Final(wendrel::concurrency::Background());
    *job_ = nullptr;
    // End of stream counts as success, because a call that returns no value ends that way.
    ASSERT_TRUE(v || v.error().Is(zb::kEOF)) << v.error().Text();
  }
  // One tick that waits on the clock: the clock moves on until it ends.
  void RunAdvancing() {
    auto call = booted_->app->InvokeAsCaller(nullptr, ref_, "project.timer_check", zs::Any());
    // The final wait moves to a second thread because the deadline inside the tick runs on the
    // fake clock, which only this thread advances. Waiting here directly would hang.
    auto done = std::async(std::launch::async, [call] { return call->Final(wendrel::concurrency::Background()); });
    ASSERT_TRUE(wt::Eventually([&] {
      if (done.wait_for(0s) == std::future_status::ready) return true;
      // Small steps let the deadline pass without knowing its length. The same steps may also set
      // off the project's own periodic ticks, so callers must not count on exactly one tick having
      // run.
      clock_->Advance(1s);
      return false;
    }));
    zb::Result<zs::Any> v = done.get();
    ASSERT_TRUE(v || v.error().Is(zb::kEOF)) << v.error().Text();
  }
  void Put(std::string_view id, std::string_view text) {
    cards::CardRecord c = cards::DecodeCard(id, text);
    // Saves on the calling thread, which matters when the read probe has been armed by that
    // thread.
    ASSERT_TRUE(Store().Save(c)) << id;
  }
  void OnStatus(std::function<void()> fn) {
    std::lock_guard lk(world_->mu);
    world_->on_status = std::move(fn);
  }
  void SetState(std::string_view agent, std::string state) {
    std::lock_guard lk(world_->mu);
    world_->states[std::string(agent.substr(0, 1))] = std::move(state);
  }
  cards::CardRecord Card(std::string_view id) {
    zb::Result<cards::CardRecord> c = Store().Get(id);
    EXPECT_TRUE(c) << id;
    // A missing card fails the test but yields an empty record, so the caller's next checks report
    // instead of crashing.
    return c ? *c : cards::CardRecord{};
  }
  std::string RunStatus(std::string_view id) {
    const cards::CardRecord c = Card(id);
    return CardDataString(&c, "run_status");
  }
  // The texts of the result cards of `id`, in id order.
  std::vector<std::string> Results(std::string_view id) {
    std::vector<std::string> out;
    zb::Result<std::vector<cards::CardRecord>> all = Store().List();
    EXPECT_TRUE(all);
    if (!all) return out;
    // Within one second the unsuffixed title sorts first: "scheduler:p #2025-06-01-090000" comes
    // before the same text with "-2", because a prefix is smaller than the longer string.
    std::sort(all->begin(), all->end(), [](const auto& a, const auto& b) { return a.Title < b.Title; });
    for (const cards::CardRecord& c : *all) {
      // The " #" keeps out the scheduled card itself and the results of cards whose id merely
      // begins the same way, such as "scheduler:p" and "scheduler:plain".
      if (c.Title.starts_with(std::string(id) + " #")) out.push_back(c.Raw);
    }
    return out;
  }
  // The card's run status and status line after a check, and its one result
  // card holding `want_result` (none when it is empty).
  void ExpectRun(const std::string& id, std::string_view name, std::string_view want_run,
                 std::string_view want_status_line, std::string_view want_result) {
    const cards::CardRecord card = Card(id);
    EXPECT_EQ(CardDataString(&card, "run_status"), want_run) << name;
    EXPECT_EQ(card.Status, want_status_line) << name;
    std::vector<std::string> results = Results(id);
    if (want_result.empty()) {
      EXPECT_TRUE(results.empty()) << name;
    } else {
      // The assertion leaves only this helper, not the test, but that is enough to keep the access
      // to the first element below from running on an empty list.
      ASSERT_EQ(results.size(), 1u) << name;
      EXPECT_NE(results[0].find(want_result), std::string::npos) << name << "\n" << results[0];
    }
  }
  // The steps noted since the test began.
  std::vector<std::string> Steps() {
    std::vector<std::string> all = steps_->Lines();
    return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(steps_before_), all.end());
  }
  std::vector<std::string> LogOf(std::size_t n) {
    // Messages sent by a tick may be noted after the tick has ended, hence the wait. More than `n`
    // entries are accepted, so tests that forbid extras must compare the returned log.
    EXPECT_TRUE(wt::Eventually([&] { return world_->Log().size() >= n; }))
        << fmt::format("{}", fmt::join(world_->Log(), "\n"));
    return world_->Log();
  }

  persist::testing::TempDir tmp_;
  fs::path dir_ = tmp_.path();
  // 09:00:00 UTC on 1 June 2025.
  std::shared_ptr<wendrel::concurrency::testing::FakeClock> clock_ =
      std::make_shared<wendrel::concurrency::testing::FakeClock>(zb::Time::Unix(1748768400));
  std::shared_ptr<World> world_ = std::make_shared<World>();
  std::shared_ptr<ReadProbe> probe_ = std::make_shared<ReadProbe>();
  std::shared_ptr<wt::Journal> logged_ = std::make_shared<wt::Journal>();
  std::shared_ptr<wt::Journal> steps_ = std::make_shared<wt::Journal>();
  std::size_t steps_before_ = 0;
  std::shared_ptr<std::function<void(const wa::PureContextPtr&)>> job_ =
      std::make_shared<std::function<void(const wa::PureContextPtr&)>>();
  std::shared_ptr<std::weak_ptr<Actor>> made_ = std::make_shared<std::weak_ptr<Actor>>();
  // Declared after the folder, clock, world and journals, so it is destroyed before them and the
  // app never outlives what it uses.
  std::unique_ptr<wt::Booted> booted_;
  wa::RefPtr ref_;
};

// Both strings show the clock's starting time, one as used in result card ids and one as used in
// their dates. They hold only in tests that have not advanced the clock.
constexpr std::string_view kStamp = "2025-06-01-090000";
constexpr std::string_view kNow = "2025-06-01T09:00:00Z";

// Which cards a tick follows: agent-action runs end at the next tick, so
// they show whether a card was looked at.
TEST_F(TimerCheckTest, OnlyOpenRunsOfScheduledCardsAreFollowed) {
  const std::string act = "  schedule_type: agent_action\n";
  struct Case {
    std::string id;
    std::string text;
    std::string want;
  } cases[] = {
      {"scheduler:running", Scheduled("scheduler:running", act + "  run_status: running\n"), "idle"},
      {"scheduler:every",
       "---\nid: scheduler:every\ndata:\n  schedule_type: agent_action\n  run_status: running\n  schedule:\n"
       "    expression: every 5 minutes\n---\n",
       "idle"},
      {"scheduler:review", Scheduled("scheduler:review", act + "  run_status: pending_review\n"), "failed"},
      {"scheduler:idle", Scheduled("scheduler:idle", act + "  run_status: idle\n"), "idle"},
      {"scheduler:failed", Scheduled("scheduler:failed", act + "  run_status: failed\n"), "failed"},
      {"scheduler:other", Scheduled("scheduler:other", act + "  run_status: paused\n"), "paused"},
      {"scheduler:unscheduled",
       "---\nid: scheduler:unscheduled\ndata:\n  schedule_type: agent_action\n  run_status: running\n---\n", "running"},
      {"plain",
       "---\nid: plain\ndata:\n  schedule_type: agent_action\n  run_status: running\n  schedule:\n"
       "    cron: \"0 9 * * *\"\n---\n",
       "running"},
  };
  // All cards exist before the one tick, so followed and ignored cards are judged side by side.
  // "plain" differs from a followed card only in lacking the "scheduler:" prefix, "unscheduled"
  // only in having no schedule, and "every" shows that an expression counts as a schedule just
  // like a cron line.
  for (const Case& c : cases) Put(c.id, c.text);
  Run();
  for (const Case& c : cases) {
    EXPECT_EQ(RunStatus(c.id), c.want) << c.id;
    // Only the run without a reviewer to poll wrote a result card.
    EXPECT_EQ(Results(c.id).size(), c.id == "scheduler:review" ? 1u : 0u) << c.id;
  }
  EXPECT_NE(Results("scheduler:review")[0].find("\n\npending_review run has no reviewer agent to poll.\n"),
            std::string::npos);
}

TEST_F(TimerCheckTest, PromptRuns) {
  const std::string exec = fmt::format("  executor_ref: \"{}\"\n", kExec);
  const std::string rev = fmt::format("  reviewer_ref: \"{}\"\n", kReviewer);
  struct Case {
    std::string name;
    std::string data;
    std::string exec_state;
    std::string want_run;
    std::string want_status_line;
    std::string want_note;    // a reviewer's request, or ""
    std::string want_result;  // a part of the result card's body, or "" for none
  } cases[] = {
      {"review", exec + rev, "idle", "pending_review", "doing",
       fmt::format("b chat_submit Review the output of timer card scheduler:review executed by {}. "
                   "Provide a brief assessment.",
                   kExec),
       ""},
      {"empty-state", exec, "", "idle", "doing", "", fmt::format("- Status: completed\n- Executor: {}\n", kExec)},
      {"busy", exec + rev, "running", "running", "doing", "", ""},
      {"no-value", exec, "none", "running", "doing", "", ""},
      {"unknown", "  executor_ref: \"agent:nobody\"\n", "idle", "failed", "failed", "",
       "- Status: failed\n- Executor: agent:nobody\n\nscheduler: agent not found: agent:nobody\n"},
      {"agent-failed", exec, "failed", "failed", "failed", "",
       fmt::format("- Status: failed\n- Executor: {0}\n\nscheduler: agent failed: {0}\n", kExec)},
      {"no-executor", rev, "idle", "failed", "failed", "",
       "- Status: failed\n- Executor: \n\nScheduler run has no executor agent to poll.\n"},
  };
  for (const Case& c : cases) {
    const std::string id = "scheduler:" + c.name;
    SetState(kExec, c.exec_state);
    SetState(kReviewer, "idle");
    // Emptied per case so that the count awaited below covers this run alone.
    world_->Clear();
    Put(id, Scheduled(id, c.data + "  run_status: running\n"));
    Run();
    ExpectRun(id, c.name, c.want_run, c.want_status_line, c.want_result);
    if (!c.want_note.empty()) {
      // Two entries are due: the poll of the executor and the request to the reviewer. The
      // reviewer is not asked for its state in the same tick, so the run rests in "pending_review"
      // although the reviewer is already idle.
      std::vector<std::string> log = LogOf(2);
      EXPECT_NE(std::find(log.begin(), log.end(), c.want_note), log.end()) << fmt::format("{}", fmt::join(log, "\n"));
    }
    // Removes the card so that a run left open, as in "busy", is not followed again under the next
    // case's agent state.
    ASSERT_TRUE(Store().Delete(id));
  }
}

TEST_F(TimerCheckTest, ResultCards) {
  SetState(kExec, "idle");
  const std::string data = fmt::format("  executor_ref: \"{}\"\n  run_status: running\n", kExec);
  Put("scheduler:p", Scheduled("scheduler:p", data));
  Run();
  // Reopens the run by writing just this field, without a fire. The clock has not moved, so the
  // second result card meets the id of the first and has to take the suffix "-2".
  ASSERT_TRUE(SaveTimerState(Store(), "scheduler:p", {{"run_status", "running"}}));
  Run();  // the same second
  ASSERT_TRUE(wt::Eventually([&] { return Results("scheduler:p").size() == 2; }));
  const std::vector<std::string> results = Results("scheduler:p");
  // Compares the entire card text. The tags are the scheduled card's own with "automation-log"
  // added, and the closing part has no detail paragraph because a completed run gives none.
  EXPECT_EQ(results[0], fmt::format("---\nid: scheduler:p #{0}\ntags: [nightly, automation-log]\ncreated: {1}\n"
                                    "modified: {1}\n---\n\nTimer card **scheduler:p** executed at {1}.\n\n"
                                    "- Status: completed\n- Executor: {2}\n",
                                    kStamp, kNow, kExec));
  EXPECT_TRUE(results[1].starts_with(fmt::format("---\nid: scheduler:p #{}-2\n", kStamp))) << results[1];
  // Result cards are never followed themselves.
  const cards::CardRecord result = Card(fmt::format("scheduler:p #{}", kStamp));
  // The result's id also begins with "scheduler:", so the missing schedule is what keeps later
  // ticks from treating it as a scheduled card.
  EXPECT_TRUE(result.Type.empty());
  EXPECT_EQ(ParseScheduleFromFrontmatter(result.Raw).Cron, "");
  EXPECT_EQ(RunStatus("scheduler:p"), "idle");
}

TEST_F(TimerCheckTest, WorkflowRuns) {
  Put("m-done", "---\nid: m-done\ntype: workflow\nstatus: done\n---\n");
  Put("m-cancelled", "---\nid: m-cancelled\ntype: workflow\nstatus: cancelled\n---\n");
  Put("m-doing", "---\nid: m-doing\ntype: workflow\nstatus: doing\n---\n");
  // The executor's state is left unscripted on purpose: a workflow run is judged by the status of
  // its instance map alone.
  const std::string head = fmt::format("  schedule_type: workflow\n  executor_ref: \"{}\"\n", kExec);
  const std::string rev = fmt::format("  reviewer_ref: \"{}\"\n", kReviewer);
  struct Case {
    std::string name;
    std::string data;
    std::string want_run;
    std::string want_status_line;
    std::string want_result;
  } cases[] = {
      {"review", head + rev + "  current_instance: \"m-done\"\n", "pending_review", "doing", ""},
      {"done", head + "  current_instance: \"m-done\"\n", "idle", "doing", "- Status: completed\n"},
      {"cancelled", head + rev + "  current_instance: \"m-cancelled\"\n", "failed", "doing",
       "- Status: cancelled\n- Executor: " + std::string(kExec) +
           "\n\nInstance map **m-cancelled** reached terminal status \"cancelled\".\n"},
      {"running", head + "  current_instance: \"m-doing\"\n", "running", "doing", ""},
      {"no-instance", head, "failed", "failed",
       "- Status: failed\n- Executor: " + std::string(kExec) +
           "\n\nWorkflow-bound scheduler run has no current_instance; run marked failed.\n"},
      {"unreadable", head + "  current_instance: \"m-gone\"\n", "failed", "failed",
       "\n\nInstance map **m-gone** could not be read; run marked failed.\n"},
  };
  // The failing cases differ in the status line. A cancelled map ends the run as failed but leaves
  // the card at "doing", and it skips the review although a reviewer is named. A missing or
  // unreadable map also turns the status line to "failed".
  for (const Case& c : cases) {
    const std::string id = "scheduler:" + c.name;
    Put(id, Scheduled(id, c.data + "  run_status: running\n"));
    Run();
    ExpectRun(id, c.name, c.want_run, c.want_status_line, c.want_result);
    ASSERT_TRUE(Store().Delete(id));
  }
  // The log is never cleared between the cases, so this equality covers all six: one review
  // request was sent and no agent was polled.
  EXPECT_EQ(LogOf(1), std::vector<std::string>{
                          fmt::format("b chat_submit Review the output of timer card scheduler:review executed by {}. "
                                      "Provide a brief assessment.",
                                      kExec)});
  EXPECT_EQ(logged_->Count("warn project: instance map unreadable, converging scheduler to failed "
                           "card=scheduler:unreadable instance=m-gone error=card not found"),
            1)
      << fmt::format("{}", fmt::join(logged_->Lines(), "\n"));
}

TEST_F(TimerCheckTest, AgentTaskRuns) {
  SetState(kExec, "idle");
  const std::string exec = fmt::format("  executor_ref: \"{}\"\n  run_status: running\n", kExec);
  const std::string rev = fmt::format("  reviewer_ref: \"{}\"\n", kReviewer);
  // This card names a reviewer on purpose: its run must still go straight to "idle", since agent
  // tasks are not reviewed.
  Put("scheduler:eph", Scheduled("scheduler:eph",
                                 "  schedule_type: agent_task\n  bind_mode: ephemeral\n"
                                 "  last_run_agent: \"eph-1\"\n" +
                                     rev + exec));
  Put("scheduler:task", Scheduled("scheduler:task", "  schedule_type: task\n" + exec));
  Put("scheduler:bound", Scheduled("scheduler:bound",
                                   "  schedule_type: agent_task\n  bind_mode: bound\n"
                                   "  last_run_agent: \"kept\"\n" +
                                       exec));
  Run();
  for (const char* id : {"scheduler:eph", "scheduler:task", "scheduler:bound"}) {
    const cards::CardRecord card = Card(id);
    EXPECT_EQ(CardDataString(&card, "run_status"), "idle") << id;
    ASSERT_EQ(Results(id).size(), 1u) << id;
    EXPECT_NE(Results(id)[0].find("- Status: completed\n"), std::string::npos) << id;
  }
  EXPECT_EQ(LastRunAgentOf(Card("scheduler:eph")), "");
  // The field is emptied, not removed. The "task" card below never had it and gains it with an
  // empty value, while the bound card keeps its agent.
  EXPECT_NE(Card("scheduler:eph").Raw.find("  last_run_agent: \"\"\n"), std::string::npos);
  EXPECT_NE(Card("scheduler:task").Raw.find("  last_run_agent: \"\"\n"), std::string::npos);
  EXPECT_EQ(LastRunAgentOf(Card("scheduler:bound")), "kept");
  // Only the ephemeral run with an agent lets its agent go; none is reviewed.
  LogOf(5);
  Run();  // a tick with nothing to do: nothing more comes
  std::vector<std::string> log = world_->Log();
  // Sorted because the messages have no fixed order among themselves. The five are one poll per
  // card, plus one unbind sent to the executor and one unload sent to the workspace for "eph-1",
  // the agent named in `last_run_agent`.
  std::sort(log.begin(), log.end());
  EXPECT_EQ(log, (std::vector<std::string>{"a agent_status", "a agent_status", "a agent_status",
                                           "a scheduler_unbind scheduler:eph", "ws agent_unload eph-1"}));
}

TEST_F(TimerCheckTest, ReviewRuns) {
  // The runs start out in "pending_review", as if the executor had already finished, so the
  // reviewer's state decides each outcome.
  const std::string head =
      fmt::format("  executor_ref: \"{}\"\n  reviewer_ref: \"{}\"\n  run_status: pending_review\n", kExec, kReviewer);
  struct Case {
    std::string name;
    std::string reviewer_state;
    std::string want_run;
    std::string want_status_line;
    std::string want_result;
  } cases[] = {
      {"failed", "failed", "failed", "failed",
       fmt::format("- Status: failed\n- Executor: {0}\n\nscheduler: agent failed: {0}\n", kReviewer)},
      {"idle", "idle", "idle", "doing", fmt::format("- Status: completed\n- Executor: \n- Reviewer: {}\n", kReviewer)},
      {"busy", "running", "pending_review", "doing", ""},
  };
  for (const Case& c : cases) {
    const std::string id = "scheduler:" + c.name;
    SetState(kReviewer, c.reviewer_state);
    Put(id, Scheduled(id, head));
    Run();
    ExpectRun(id, c.name, c.want_run, c.want_status_line, c.want_result);
    ASSERT_TRUE(Store().Delete(id));
  }
}

TEST_F(TimerCheckTest, UnansweredPollLeavesTheRunOpen) {
  SetState(kExec, "never");
  Put("scheduler:slow",
      Scheduled("scheduler:slow", fmt::format("  executor_ref: \"{}\"\n  run_status: running\n", kExec)));
  // A deadline is neither of the two convergence errors, so it is logged as a warning and must not
  // end the run.
  const std::string warning =
      "warn project: timer executor check failed card=scheduler:slow error=agent.status: context deadline exceeded";
  RunAdvancing();
  // At least one, not exactly one, since advancing the clock may let periodic ticks poll the agent
  // as well.
  EXPECT_GE(logged_->Count(warning), 1) << fmt::format("{}", fmt::join(logged_->Lines(), "\n"));
  const int after_first = logged_->Count(warning);
  RunAdvancing();
  // A further warning proves that the run was polled again and not given up after the first
  // timeout.
  EXPECT_GT(logged_->Count(warning), after_first);
  EXPECT_EQ(RunStatus("scheduler:slow"), "running");
  EXPECT_TRUE(Results("scheduler:slow").empty());
}

// An edit saved while the tick polls the agent survives the run-state
// write; a card deleted meanwhile stays deleted.
TEST_F(TimerCheckTest, RunStateWritesGoOverTheFreshCard) {
  SetState(kExec, "failed");
  const std::string data = fmt::format("  executor_ref: \"{}\"\n  run_status: running\n", kExec);
  Put("scheduler:e", Scheduled("scheduler:e", data, "old body\n"));
  // The hook runs inside the poll, after the tick has listed the card and before it writes the run
  // state, which is exactly the gap an edit could fall into.
  OnStatus([this, data] {
    OnStatus(nullptr);  // once
    // Armed on the same thread that saves below: the read refused is the one this save makes of
    // its own text. The tick thread's next read of "edited body" is then the probed one.
    probe_->Arm("edited body", [this] {
      std::mutex& lock = Store().LockTitle("scheduler:e");
      // The lock is tried from a second thread because the probe runs on the tick's thread, which
      // should own it already, and try_lock on a std::mutex by its owner is undefined.
      return std::async(std::launch::async,
                        [&lock] {
                          if (!lock.try_lock()) return true;
                          lock.unlock();
                          return false;
                        })
          .get();
    });
    cards::CardRecord edited = cards::DecodeCard("scheduler:e", Scheduled("scheduler:e", data, "edited body\n"));
    EXPECT_TRUE(Store().Save(edited));
  });
  // The job runs on the thread that goes on to follow the cards, so its id tells the monitor's
  // read from those of other threads.
  Run([this](const wa::PureContextPtr&) { probe_->ProbeThisThread(); });
  const cards::CardRecord card = Card("scheduler:e");
  EXPECT_NE(card.Raw.find("edited body"), std::string::npos) << card.Raw;
  // The body comes from the edit and the state from the monitor, so both writes are present in one
  // card. Writing back the listed copy would have restored "old body".
  EXPECT_EQ(CardDataString(&card, "run_status"), "failed");
  EXPECT_EQ(card.Status, "failed");
  // The fresh copy was read under the card's lock, so nothing could land
  // between that read and the write.
  EXPECT_EQ(probe_->Held(), std::optional<bool>(true));

  Put("scheduler:d", Scheduled("scheduler:d", data));
  // This hook stays installed but runs once, because "scheduler:d" is the only open run left:
  // "scheduler:e" has already failed. The agent still reports "failed", so the monitor does try to
  // write the state of a card that is gone.
  OnStatus([this] { EXPECT_TRUE(Store().Delete("scheduler:d")); });
  Run();
  EXPECT_FALSE(Store().Get("scheduler:d"));
}

// A run started by a real fire goes to its reviewer, then ends.
TEST_F(TimerCheckTest, AFiredRunIsReviewedThenEnds) {
  SetState(kExec, "idle");
  SetState(kReviewer, "idle");
  // Only `executor` and `reviewer` are given here. The references that the other tests write by
  // hand are filled in by the fire itself.
  Put("scheduler:fired",
      Scheduled("scheduler:fired", "  executor: agent:exec\n  reviewer: agent:rev\n", "write the report\n"));
  zb::Result<zs::Any> fired =
      booted_->app
          ->InvokeAsCaller(nullptr, ref_, "project.execute_timer_card",
                           zs::Any(domain::ProjectExecuteTimerCardReq{"scheduler:fired", std::string(kProject)}))
          ->Final(wendrel::concurrency::Background());
  ASSERT_TRUE(fired || fired.error().Is(zb::kEOF)) << fired.error().Text();
  ASSERT_EQ(RunStatus("scheduler:fired"), "running");
  Run();
  EXPECT_EQ(RunStatus("scheduler:fired"), "pending_review");
  // The request is awaited before the next tick so that the log shows the review asked for before
  // the reviewer is polled.
  ASSERT_TRUE(wt::Eventually([&] { return world_->Count("b chat_submit Review the output") == 1; }))
      << fmt::format("{}", fmt::join(world_->Log(), "\n"));
  Run();
  EXPECT_EQ(RunStatus("scheduler:fired"), "idle");
  const std::vector<std::string> results = Results("scheduler:fired");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_NE(results[0].find("- Status: completed\n- Executor: \n- Reviewer: agent:rev\n"), std::string::npos)
      << results[0];
  // The executor receives the card's body as its prompt. It is awaited since the fire does not
  // guarantee that the text has arrived when its call returns.
  EXPECT_TRUE(wt::Eventually([&] { return world_->Count("a chat_submit write the report") == 1; }));
  std::vector<std::string> log = world_->Log();
  EXPECT_NE(std::find(log.begin(), log.end(),
                      "b chat_submit Review the output of timer card scheduler:fired executed by agent:exec. "
                      "Provide a brief assessment."),
            log.end());
}

TEST_F(TimerCheckTest, StepsRunAfterTheCards) {
  Put("scheduler:order", Scheduled("scheduler:order", "  schedule_type: agent_action\n  run_status: running\n"));
  Run();
  // "updater idle" shows that the updater already sees the run state written by this very tick.
  // "updater running" would mean that it ran before the cards were followed.
  EXPECT_EQ(Steps(), (std::vector<std::string>{"updater idle", "sweep"}));
}

// A tick whose listing fails ends early but arms the next one, so the
// ticks go on and pick up again once the cards can be listed.
TEST_F(TimerCheckTest, FailedListingArmsTheNextTick) {
  const fs::path wiki = Store().WikiPath();
  // Drops the store's cached list, then puts a file where the folder was.
  probe_->Arm("drop the caches", [] { return false; });
  Put("note", "---\nid: note\n---\ndrop the caches\n");
  // The listing must fail on the disk itself, so the folder is moved aside and a plain file takes
  // its name. This works only with the cached list gone, hence the refused read during the save
  // above.
  fs::rename(wiki, wiki.string() + ".aside");
  persist::testing::WriteFile(wiki.string(), "not a folder");
  const std::string failed = "error project: timer check failed error=project.timer.check: list cards: ";
  auto failures = [&] {
    int n = 0;
    for (const std::string& l : logged_->Lines()) n += l.starts_with(failed) ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(wt::Eventually([&] {
    // No tick is started by hand here. Repeated failures can come only from ticks that arm their
    // successor even though their own listing failed.
    if (failures() >= 3) return true;
    clock_->Advance(5s);
    return false;
  })) << fmt::format("{}", fmt::join(logged_->Lines(), "\n"));
  // A failed listing ends the tick before the later steps, so any entry here would mean that they
  // ran without the cards having been followed.
  EXPECT_TRUE(Steps().empty());
  fs::remove(wiki);
  fs::rename(wiki.string() + ".aside", wiki);
  ASSERT_TRUE(wt::Eventually([&] {
    // The first step noted after the folder is back proves that a tick got past the listing, again
    // without being started by hand.
    if (!Steps().empty()) return true;
    clock_->Advance(5s);
    return false;
  })) << fmt::format("{}", fmt::join(logged_->Lines(), "\n"));
}

}  // namespace
}  // namespace tick_test
}  // namespace quillnest::project
