#include "wendrel/internal/cell/dispatch.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "wendrel/actor/call_id.h"
#include "wendrel/actor/relay.h"
#include "wendrel/concurrency/context.h"
#include "wendrel/concurrency/testing/fake_clock.h"
#include "wendrel/internal/cell/errors.h"
#include "wendrel/internal/cell/testing/test_app.h"

namespace wendrel::internal::cell {
namespace {

namespace zb = zarvo::base;
using message::FrameKind;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::MakeID;
using testing::TestRef;

constexpr id::CorID kCor = 7;

// Every answer frame, as "<kind>: <body>".
class FrameLog final : public DeliveryHost {
 public:
  zb::Status Deliver(const actor::RefPtr&, actor::Envelope&& env) override {
    std::lock_guard<std::mutex> lk(mu_);
    const char* kind = env.Frame.Kind == FrameKind::kError ? "error"
                       : env.Frame.Kind == FrameKind::kEnd ? "end"
                                                           : "reply";
    lines_.push_back(fmt::format("{}: {}", kind, env.Frame.Body));
    return {};
  }
  void RootEscalated(const zb::Error&) override {}
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lk(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The cell's side, recording what dispatch asks of it. One named lane,
// "side", is declared.
class FakeOwner final : public DispatchOwner {
 public:
  actor::ContextPtr NewCallContext(handler::InvokeEnv&, const concurrency::ContextPtr&) override { return nullptr; }
  std::shared_ptr<ScriptRuntimeOwner> ScriptOwner() const override { return nullptr; }
  std::optional<actor::HandlerMode> LoopMode(std::string_view lane) const override {
    if (lane == "side") return actor::kStateful;
    return std::nullopt;
  }
  void HandOn(std::string_view lane, LaneItem&& item) override {
    handed_on.push_back(fmt::format("{} {}", lane, item.env.Frame.CallID));
  }
  LaneMetrics& MetricsOf(std::string_view lane) override { return *metrics_.For(lane); }
  void RefreshProjection() override { ++refreshes; }
  void RecoverFromPanic(std::string_view what) override { panics.emplace_back(what); }
  zb::Status ControlScript(const handler::InvokeEnv&, std::shared_ptr<actor::Definition>, bool) override {
    ++controls;
    return {};
  }

  std::vector<std::string> handed_on;
  std::vector<std::string> panics;
  int refreshes = 0;
  int controls = 0;

 private:
  LaneMetricsSet metrics_;
};

// A dispatcher of actor 2 over a fake owner, a handler table with
// "t.call" (counts its runs; throws while `fail` is set) and "t.side" (on
// the named lane), and the caller, actor 1, whose answers are logged.
struct Fixture {
  Fixture() {
    const zb::Status call = table->Register("t.call", [this](actor::ContextPtr) -> zb::Status {
      ++runs;
      if (fail) throw std::runtime_error("boom");
      return {};
    });
    EXPECT_TRUE(call.has_value());
    const zb::Status side = table->Register("t.side", [this](actor::ContextPtr) { ++runs; }, {actor::WithLoop("side")});
    EXPECT_TRUE(side.has_value());
    DispatchConfig config{
        .self = std::make_shared<TestRef>(MakeID(2)), .answers = CallAnswers::New(log, nullptr), .replies = replies};
    dispatch = std::make_unique<Dispatcher>(std::move(config), owner);
  }

  // A call from actor 1 as a lane takes it up: its registration opened.
  LaneItem Item(std::string call_id) {
    LaneItem item;
    item.env.Sender = caller;
    item.env.Frame.From = caller->ID();
    item.env.Frame.Kind = FrameKind::kCall;
    item.env.Frame.CorID = kCor;
    item.env.Frame.CallID = std::move(call_id);
    replies->Open(kCor, caller->ID());
    return item;
  }

  std::shared_ptr<FrameLog> log = std::make_shared<FrameLog>();
  std::shared_ptr<ReplyRegistry> replies = std::make_shared<ReplyRegistry>();
  handler::TablePtr table = handler::NewTable();
  actor::RefPtr caller = std::make_shared<TestRef>(MakeID(1));
  FakeOwner owner;
  std::unique_ptr<Dispatcher> dispatch;
  int runs = 0;
  bool fail = false;
};

// A call that must not run gets one error frame with its fixed text and
// one end frame, never reaches a handler, and its registration is closed.
TEST(DispatcherTest, CallsThatDoNotRunGetOneErrorAndOneEnd) {
  struct Case {
    const char* name;
    std::string call_id;
    std::function<void(LaneItem&, LifeRefs&)> change;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"cancelled while queued", "t.call", [](LaneItem& item, LifeRefs&) { item.cancelled = true; },
       std::string(concurrency::kCanceled.Text())},
      {"no handler table", "t.call", [](LaneItem&, LifeRefs& life) { life.handlers = nullptr; },
       std::string(kErrHandlerTableNotInitialized.Text())},
      {"no handler", "t.missing", [](LaneItem&, LifeRefs&) {}, NotRegisteredAnswer("t.missing")},
      {"script control from a stranger", std::string(actor::kCallScriptReload), [](LaneItem&, LifeRefs&) {},
       std::string(kErrPolicyDenied.Text())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    LaneItem item = f.Item(c.call_id);
    LifeRefs life{nullptr, f.table};
    c.change(item, life);
    f.dispatch->RunQueued(actor::kLoopOwner, item, life);
    EXPECT_THAT(f.log->Lines(), ElementsAre("error: " + c.want, "end: "));
    EXPECT_EQ(f.runs, 0);
    EXPECT_EQ(f.owner.controls, 0);
    EXPECT_EQ(f.replies->Len(), 0u) << "the registration stays open";
  }
}

// A call relayed for an outside caller runs only where that caller's role
// could reach from outside; an actor's own calls are not held to it.
TEST(DispatcherTest, RelayedCallsMeetTheVisibilityOfOutsideCalls) {
  struct Case {
    std::string call_id, role;
    bool relayed, runs;
  } cases[] = {
      {"t.admin", "viewer", true, false}, {"t.admin", "", true, false},      {"t.admin", "admin", true, true},
      {"t.call", "admin", true, false},   {"t.public", "", true, true},      {"t.public", "viewer", true, true},
      {"t.admin", "viewer", false, true}, {"t.call", "viewer", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call_id + " " + c.role + (c.relayed ? " relayed" : ""));
    Fixture f;
    for (auto [id, v] :
         {std::pair{"t.admin", actor::kVisibilityAdmin}, std::pair{"t.public", actor::kVisibilityPublic}}) {
      ASSERT_TRUE(f.table->Register(id,
                                    [&f](actor::ContextPtr) -> zb::Status {
                                      ++f.runs;
                                      return {};
                                    },
                                    {actor::WithVisibility(v)}));
    }
    LaneItem item = f.Item(c.call_id);
    id::Identity caller;
    caller.Kind = id::IdentityKind::kToken;
    caller.Role = id::Role(c.role);
    item.env.Frame.Headers = actor::CallerHeaders(caller, c.relayed).front();
    f.dispatch->RunQueued(actor::kLoopOwner, item, LifeRefs{nullptr, f.table});
    EXPECT_EQ(f.runs, c.runs ? 1 : 0);
    if (!c.runs) {
      const std::string visibility = c.call_id == "t.admin" ? "admin" : "internal";
      EXPECT_THAT(f.log->Lines(), ElementsAre(fmt::format("error: {}: {} visibility={}", kErrPolicyDenied.Text(),
                                                          c.call_id, visibility),
                                              "end: "));
    }
  }
}

// A handler's fault is answered "actor panic: ..." once and reported to
// supervision once; a call that failed refreshes no projection.
TEST(DispatcherTest, AFaultIsAnsweredAndReportedOnce) {
  Fixture f;
  f.fail = true;
  LaneItem item = f.Item("t.call");
  f.dispatch->RunQueued(actor::kLoopOwner, item, LifeRefs{nullptr, f.table});
  const std::string what = concurrency::DescribePanic(std::make_exception_ptr(std::runtime_error("boom")));
  EXPECT_THAT(f.log->Lines(), ElementsAre("error: " + ActorPanic(what).Text(), "end: "));
  EXPECT_THAT(f.owner.panics, ElementsAre(what));
  EXPECT_EQ(f.owner.refreshes, 0);
  EXPECT_EQ(f.replies->Len(), 0u);

  f.fail = false;
  LaneItem again = f.Item("t.call");
  f.dispatch->RunQueued(actor::kLoopOwner, again, LifeRefs{nullptr, f.table});
  EXPECT_EQ(f.runs, 2);
  EXPECT_EQ(f.owner.refreshes, 1) << "a call that ran refreshes the projection";
  EXPECT_EQ(f.owner.panics.size(), 1u);
}

// A call queued on the owner lane whose handler belongs to a named lane is
// handed on there, with its registration, instead of run on the owner lane.
TEST(DispatcherTest, ACallForANamedLaneIsHandedOnNotRun) {
  Fixture f;
  LaneItem item = f.Item("t.side");
  f.dispatch->RunQueued(actor::kLoopOwner, item, LifeRefs{nullptr, f.table});
  EXPECT_THAT(f.owner.handed_on, ElementsAre("side t.side"));
  EXPECT_EQ(f.runs, 0);
  EXPECT_THAT(f.log->Lines(), IsEmpty());
  EXPECT_EQ(f.replies->Len(), 1u) << "the named lane ends the registration";

  LaneItem on_side = f.Item("t.side");
  f.dispatch->RunQueued("side", on_side, LifeRefs{nullptr, f.table});
  EXPECT_EQ(f.runs, 1) << "on its own lane it runs";
}

// A lane serves with its own memory of the handler: one lookup for a run of
// calls to the same id, yet a table that changed (a reload) or was replaced
// (a restart) is obeyed from the next call on.
TEST(DispatcherTest, ALaneFindsItsHandlerOnceAndFollowsTableChanges) {
  Fixture f;
  handler::InvokerCache invokers;
  for (int i = 0; i < 3; ++i) {
    LaneItem item = f.Item("t.call");
    f.dispatch->RunQueued(actor::kLoopOwner, item, LifeRefs{nullptr, f.table}, &invokers);
  }
  EXPECT_EQ(f.runs, 3);
  EXPECT_EQ(invokers.Lookups(), 1u);

  int reloaded_runs = 0;
  auto reloaded = std::make_shared<handler::Invoker>();
  reloaded->CallID = "t.call";
  reloaded->Loop = std::string(actor::kLoopOwner);
  reloaded->Run = [&](handler::InvokeEnv&&) {
    ++reloaded_runs;
    return false;
  };
  f.table->Put("t.call", reloaded);
  LaneItem after_reload = f.Item("t.call");
  f.dispatch->RunQueued(actor::kLoopOwner, after_reload, LifeRefs{nullptr, f.table}, &invokers);
  EXPECT_EQ(reloaded_runs, 1) << "the replaced handler ran after a reload";

  int restarted_runs = 0;
  handler::TablePtr restarted = handler::NewTable();
  ASSERT_TRUE(restarted->Register("t.call", [&](actor::ContextPtr) { ++restarted_runs; }).has_value());
  LaneItem after_restart = f.Item("t.call");
  f.dispatch->RunQueued(actor::kLoopOwner, after_restart, LifeRefs{nullptr, restarted}, &invokers);
  EXPECT_EQ(restarted_runs, 1) << "the old table's handler ran after a restart";
  EXPECT_EQ(f.runs, 3);
}

// A lane's run reads the clock about once per call: a call queued before
// the run's last call ended starts when that one ended, one its sender
// serves in place starts when it was queued, any other when it is taken
// up. Its wait and run are measured from that start, and the run learns
// when it ended.
TEST(DispatcherTest, ARunReadsTheClockOncePerCall) {
  const zb::Time t0 = zb::Time::FromSysTime(std::chrono::system_clock::time_point(std::chrono::seconds(1000)));
  auto at = [&](int ms) { return t0.Add(std::chrono::milliseconds(ms)); };
  struct Case {
    const char* name;
    int queued_ms;
    int last_end_ms;  // 0: the run's first call
    bool in_place;
    bool with_run_clock;
    std::uint64_t want_wait_ms;
    std::uint64_t want_exec_ms;
  };
  // The clock reads 10 ms while the call runs.
  const std::vector<Case> cases = {
      {"first call of a run", 2, 0, false, true, 8, 0},
      {"queued before the last call ended", 2, 6, false, true, 4, 4},
      {"queued after the last call ended", 7, 6, false, true, 3, 0},
      {"served in place", 4, 0, true, true, 0, 6},
      {"without a run clock", 2, 6, true, false, 8, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    concurrency::testing::FakeClock clock(at(10));
    Fixture f;
    DispatchConfig config{.self = std::make_shared<TestRef>(MakeID(2)),
                          .clock = &clock,
                          .answers = CallAnswers::New(f.log, nullptr),
                          .replies = f.replies};
    Dispatcher dispatch(std::move(config), f.owner);
    LaneItem item = f.Item("t.call");
    item.env.EnqueuedAt = at(c.queued_ms);
    item.served_in_place = c.in_place;
    RunClock run;
    if (c.last_end_ms != 0) run.last_end = at(c.last_end_ms);
    dispatch.RunQueued(actor::kLoopOwner, item, LifeRefs{nullptr, f.table}, nullptr, c.with_run_clock ? &run : nullptr);
    EXPECT_EQ(f.runs, 1);
    const LaneRuntimeStats s = f.owner.MetricsOf(actor::kLoopOwner).Snapshot("owner", 0, 0, at(10));
    ASSERT_EQ(s.Recent.size(), 1u);
    EXPECT_EQ(s.Recent.back().WaitNs, c.want_wait_ms * 1'000'000);
    EXPECT_EQ(s.Recent.back().ExecNs, c.want_exec_ms * 1'000'000);
    if (c.with_run_clock) {
      EXPECT_EQ(run.last_end, at(10));
    }
  }
}

}  // namespace
}  // namespace wendrel::internal::cell
