// Tests of one streamed model request against stand-in aggregator actors
// that play scripted "aiaggregator.dispatch" streams.
#include "pkg/actor/agent/dispatch/dispatch_stream.h"

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/actor/agent/testing/planner_actor.h"
#include "pkg/domain/gen/aigen_part1.h"
#include "pkg/llmclient/errors.h"
#include "wendrel/actor/planner.h"
#include "wendrel/app/testing/test_actors.h"
#include "wendrel/concurrency/testing/fake_clock.h"
#include "wendrel/tree/tree.h"

namespace quillnest::agent::dispatch {
namespace {

namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
namespace zb = zarvo::base;
using wendrel::app::testing::Booted;
using wendrel::app::testing::Eventually;
using wendrel::app::testing::Journal;
using wendrel::app::testing::Scripted;
using wendrel::concurrency::testing::FakeClock;

// Every field but the kind keeps its default, so a bare Chunk("stop") carries no stop reason and
// Chunk("bogus") can stand for a kind the attempt does not know.
domain::AggregatorChunk Chunk(std::string kind) {
  domain::AggregatorChunk c;
  c.Kind = std::move(kind);
  return c;
}
domain::AggregatorChunk Resolved(std::string model, std::string provider) {
  domain::AggregatorChunk c = Chunk("resolved_unit");
  c.ResolvedUnit = domain::ModelUnit{std::move(model), std::move(provider), ""};
  return c;
}
domain::AggregatorChunk TextChunk(std::string kind, std::string text) {
  domain::AggregatorChunk c = Chunk(std::move(kind));
  c.Text = std::move(text);
  return c;
}
// The last argument lands in the one field its kind uses: "READ_FILE" with a start chunk becomes
// ToolName, while Input and InputDelta stay unset.
domain::AggregatorChunk Tool(std::string kind, std::string id, std::string name_or_input) {
  domain::AggregatorChunk c = Chunk(std::move(kind));
  c.ToolUseID = std::move(id);
  // The tests read c.Kind because the parameter kind has already been moved from.
  if (c.Kind == "tool_use_start") c.ToolName = name_or_input;
  if (c.Kind == "tool_use_input_delta") c.InputDelta = name_or_input;
  if (c.Kind == "tool_use_complete") c.Input = name_or_input;
  return c;
}

// One step of a stand-in's stream.
struct Play {
  // The four makers below set one field each. The player looks at gate, hang and fail in that
  // order and takes what is left as a chunk, so chunk must hold a value whenever the other three
  // are unset.
  std::optional<domain::AggregatorChunk> chunk;
  std::string fail;                // end the stream with this error
  bool hang = false;               // wait until the consumer goes
  std::optional<wc::Signal> gate;  // wait for the test to open it
};
Play Send(domain::AggregatorChunk c) { return Play{std::move(c), "", false, std::nullopt}; }
Play Fail(std::string text) { return Play{std::nullopt, std::move(text), false, std::nullopt}; }
Play Hang() { return Play{std::nullopt, "", true, std::nullopt}; }
// The script holds its own copy of the signal while the test calls Notify on another, so this
// relies on copies of a Signal sharing one state.
Play WaitFor(wc::Signal gate) { return Play{std::nullopt, "", false, gate}; }

// A stand-in aggregator: plays its script for every request and keeps the
// requests it was sent.
struct FakeAggregator {
  // Needed because the request handler and the test body run on different threads: the test calls
  // Seen() while a stream is still open.
  std::mutex mu;
  std::vector<Play> script;                         // guarded by mu
  std::vector<domain::SendSessionMessageReq> seen;  // guarded by mu

  // The actor's callbacks capture this, so the object must outlive the container that runs the
  // actor. The fixture ensures that by its member order.
  wa::Props Props(std::string name) {
    return Scripted(name, std::make_shared<Journal>(), [this](wa::testing::ScriptedActor& a) {
      a.on_start = [this](const wa::ContextPtr& ctx) -> zb::Status {
        return ctx->Register(
            kCallDispatch,
            [this](const wa::PureContextPtr&, domain::SendSessionMessageReq req, wa::EmitterPtr out) -> zb::Status {
              // The script is copied under the lock and played without it. A gate or hang step can
              // block for long, and holding mu through it would block Seen() as well.
              std::vector<Play> plays;
              {
                std::lock_guard lk(mu);
                // Recorded before the first step plays, so a target whose script fails at once
                // still counts as asked.
                seen.push_back(std::move(req));
                plays = script;
              }
              for (const Play& p : plays) {
                if (p.gate) {
                  // The result of the wait is not looked at: the script goes on once the gate
                  // opens or the safety limit runs out.
                  p.gate->WaitFor(wendrel::app::testing::kSafety);
                  continue;
                }
                if (p.hang) {
                  // Keeps the stream open and silent, which is what lets the idle, pause and
                  // cancellation tests end the attempt from the consumer's side.
                  out->Done().WaitFor(wendrel::app::testing::kSafety);
                  return zb::Fail(std::string("consumer gone"));
                }
                // Where this stands in the script decides its effect: as the first step it makes
                // the attempt turn to its next target, after a chunk it ends the attempt with the
                // text received so far.
                if (!p.fail.empty()) return zb::Fail(p.fail);
                if (zb::Status st = out->Send(*p.chunk); !st) return st;
              }
              // A script that runs out closes the stream without an error. With an empty script
              // that happens before any chunk, the "ends before open" case.
              return {};
            },
            {wa::Streaming<domain::AggregatorChunk>()});
      };
    });
  }
  // Returns a copy, so the caller can go on reading after the lock is released, even if another
  // request is recorded.
  std::vector<domain::SendSessionMessageReq> Seen() {
    std::lock_guard lk(mu);
    return seen;
  }
};

// The turn side of an attempt: steps and events kept in order.
class FakeHost final : public DispatchHost {
 public:
  domain::TurnAction OpenStep(std::string_view kind, std::string_view title) override {
    domain::TurnAction a;
    // One counter serves both kinds, so the number shows the order of opening: reasoning first
    // gives t1-rsn-001, and the text step after it t1-llm-002.
    a.ID = fmt::format("t1-{}-{:03}", kind == "llm_call" ? "llm" : "rsn", ++seq);
    a.Kind = std::string(kind);
    a.Title = std::string(title);
    a.State = "running";
    steps.push_back(a);
    // Raised after the step is stored. Tests poll this counter from their own thread to learn that
    // the first delta of an attempt has arrived.
    ++opened;
    return a;
  }
  // Appends instead of replacing, so steps holds each stored version of a step and may list the
  // same ID several times.
  void UpsertStep(const domain::TurnAction& step) override { steps.push_back(step); }
  // Events wait here until FlushEvents moves them to published, so a test can tell an event that
  // was only emitted from one that was sent out.
  void EmitStepEvent(domain::StepEvent event) override { queued.push_back(std::move(event)); }
  zb::Status FlushEvents(const wa::ContextPtr&) override {
    std::lock_guard lk(mu);
    // Counts calls, also those that find the queue empty, so the bound on flushes in the
    // coalescing test covers idle flushes too.
    ++flushes;
    published.insert(published.end(), queued.begin(), queued.end());
    queued.clear();
    return {};
  }
  bool PauseRequested() override { return pause.load(); }
  wc::Signal Done() override { return done; }
  // The child is tied to its parent and its cancel function only, not to the pause flag. In these
  // tests a pause can therefore reach the attempt only through PauseRequested.
  std::pair<wc::ContextPtr, wc::CancelFunc> LifecycleWithCancel(const wc::ContextPtr& parent) override {
    return wc::WithCancel(parent);
  }
  void OnResolvedUnit(const domain::ModelUnit& unit) override { resolved.push_back(unit.Model); }
  void OnRouteUnitFailed(const domain::ModelUnit& unit) override { failed_units.push_back(unit.Model); }
  void OnIdleTimeout(const std::optional<domain::ModelUnit>& unit, const std::optional<domain::UsageData>&) override {
    // An attempt that times out with no unit to report is recorded as "none", so the call still
    // leaves an entry.
    idle_units.push_back(unit ? unit->Model : std::string("none"));
  }

  // "kind:step" of every published event.
  std::vector<std::string> Published() {
    // An event with a delta reads like "block.delta:t1-llm-002=Hello world". One without ends
    // after the step ID, like "step.opened:t1-llm-002".
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (const domain::StepEvent& e : published) {
      out.push_back(e.Kind + ":" + e.StepID + (e.Delta.empty() ? "" : "=" + e.Delta));
    }
    return out;
  }

  // Read by the test while an attempt runs on another thread.
  std::size_t PublishedCount() {
    std::lock_guard lk(mu);
    return published.size();
  }

  // Covers what the test may read during an attempt. The lists without a mark are written by the
  // attempt's thread and read by tests only after its outcome has been received.
  std::mutex mu;
  int seq = 0;
  std::vector<domain::TurnAction> steps;
  std::vector<domain::StepEvent> queued;
  std::vector<domain::StepEvent> published;  // guarded by mu while an attempt runs
  // Atomic because the test sets it while the attempt polls it from another thread.
  std::atomic<bool> pause{false};
  std::atomic<int> opened{0};  // steps opened, read while an attempt runs
  int flushes = 0;             // guarded by mu
  wc::Signal done;
  std::vector<std::string> resolved, failed_units, idle_units;
};

class DispatchStreamTest : public ::testing::Test {
 protected:
  DispatchStreamTest() {
    // Member b is declared last but is already built here, since all members are initialized
    // before the constructor body runs.
    for (int i = 0; i < 3; ++i)
      aggs[i].ref = *b.app->Spawn(aggs[i].fake.Props(fmt::format("agg{}", i)), fmt::format("agg{}", i));
    ctx = testing::SpawnPlannerActor(b, "turn");
  }

  // Targets are indexes into aggs, and units pair with them by position. A target beyond the end
  // of units gets an empty unit, so Attempt({0}) leaves the choice of model to the aggregator.
  DispatchAttempt Attempt(std::vector<int> targets, std::vector<domain::ModelUnit> units = {}) {
    DispatchAttempt a;
    a.turn_id = "t1";
    a.request.SessionID = "t1";
    a.request.SlotKind = "primary";
    for (std::size_t i = 0; i < targets.size(); ++i) {
      a.targets.push_back({aggs[targets[i]].ref, i < units.size() ? units[i] : domain::ModelUnit{}});
    }
    // Differs from every unit the scripts announce, so an event that carries "served" proves the
    // announced unit won over the turn's own.
    a.input_unit = domain::ModelUnit{"asked", "pi", ""};
    // Points into the fixture, so the step outlives the attempt. A test that runs several attempts
    // resets llm_step between them, or the next one would find the step of the last.
    a.llm_step = &llm_step;
    return a;
  }
  DispatchOutcome Run(DispatchAttempt a) { return RunDispatch(ctx, host, std::move(a), clock); }
  // Runs the attempt on a thread of its own while the test moves the clock.
  std::future<DispatchOutcome> RunAsync(DispatchAttempt a) {
    // The lambda is mutable so that the attempt can be moved out of its capture. The future of
    // std::async waits in its destructor, so the thread cannot outlive the fixture even when an
    // assertion leaves the test early.
    return std::async(std::launch::async, [this, a = std::move(a)]() mutable { return Run(std::move(a)); });
  }

  struct Agg {
    FakeAggregator fake;
    wa::RefPtr ref;
  };
  FakeClock clock;  // the attempt's own limits; the container keeps real time
  FakeHost host;
  domain::TurnAction llm_step;
  Agg aggs[3];
  wa::ContextPtr ctx;
  // Last, so that the container stops before the state its actors use goes.
  Booted b{{}};
};

// The clock never moves here, so no tick can send the reasoning: it goes out because a chunk of
// another kind follows it.
TEST_F(DispatchStreamTest, RoutesEveryChunkKindAndForwardsReasoningBeforeText) {
  aggs[0].fake.script = {Send(Resolved("served", "pv")),
                         Send(TextChunk("reasoning_delta", "think ")),
                         Send(TextChunk("reasoning_delta", "more")),
                         Send(TextChunk("text_delta", "Hello ")),
                         Send(TextChunk("text_delta", "world")),
                         Send(Tool("tool_use_start", "c1", "READ_FILE")),
                         Send(Tool("tool_use_input_delta", "c1", "{\"path\":")),
                         Send(Tool("tool_use_input_delta", "zz", "ignored")),
                         Send(Tool("tool_use_input_delta", "c1", "\"a\"}")),
                         Send(Tool("tool_use_complete", "c1", "{\"path\":\"a\"}")),
                         Send(Tool("tool_use_start", "c2", "no_such_tool")),
                         Send(Tool("tool_use_input_delta", "c2", "{\"x\":1}")),
                         Send(Tool("tool_use_complete", "c2", "")),
                         Send([] {
                           // A chunk with a nested field needs several statements, so a lambda
                           // called on the spot builds it inside the initializer list.
                           domain::AggregatorChunk c = Chunk("usage");
                           c.Usage = domain::UsageData{};
                           c.Usage->InputTokens = 42;
                           return c;
                         }()),
                         Send([] {
                           domain::AggregatorChunk c = Chunk("stop");
                           c.StopReason = "tool_use";
                           return c;
                         }())};
  domain::ToolSpec read;
  // The tool is registered in lower case while the script asks for "READ_FILE", so the lookup must
  // ignore case and LLMName must keep the model's spelling.
  read.Name = "read_file";
  read.CallableID = "project.read";
  read.ServiceName = "project";
  read.EffectKind = "none";
  DispatchAttempt a = Attempt({0});
  a.tools = tools::BuildToolIndex({read});
  const DispatchOutcome out = Run(std::move(a));
  ASSERT_FALSE(out.error) << out.error->Text();
  EXPECT_EQ(out.result.text, "Hello world");
  EXPECT_EQ(out.result.reasoning_text, "think more");
  EXPECT_EQ(out.result.reasoning_step_id, "t1-rsn-001");
  EXPECT_EQ(out.result.stop_reason, "tool_use");
  ASSERT_TRUE(out.result.usage.has_value());
  EXPECT_EQ(out.result.usage->InputTokens, 42);
  // Two calls, not three: the input chunk for "zz" has no start chunk before it and adds no entry.
  ASSERT_EQ(out.result.calls.size(), 2u);
  EXPECT_EQ(out.result.calls[0].LLMName, "READ_FILE");
  EXPECT_EQ(out.result.calls[0].CallableID, "project.read");
  EXPECT_EQ(out.result.calls[0].ServiceName, "project");
  EXPECT_EQ(out.result.calls[0].EffectKind, "none");
  EXPECT_FALSE(out.result.calls[0].UnknownTool);
  EXPECT_EQ(out.result.calls[0].Input, "{\"path\":\"a\"}");
  EXPECT_TRUE(out.result.calls[1].UnknownTool);
  EXPECT_EQ(out.result.calls[1].CallableID, "");
  EXPECT_EQ(out.result.calls[1].Input, "");  // the completion replaces the input, also when empty
  EXPECT_EQ(out.resolved_unit.Model, "served");
  EXPECT_EQ(host.resolved, std::vector<std::string>{"served"});
  EXPECT_EQ(llm_step.ID, "t1-llm-002");
  EXPECT_EQ(llm_step.Text, "Hello world");
  // Five text and reasoning chunks would be wrong to show as one event each: the two pieces of
  // each step arrive joined, after that step's opening. The tool, usage and stop chunks publish
  // nothing.
  EXPECT_EQ(host.Published(),
            (std::vector<std::string>{"step.opened:t1-rsn-001", "block.delta:t1-rsn-001=think more",
                                      "step.opened:t1-llm-002", "block.delta:t1-llm-002=Hello world"}));
  // Steps carry the unit the aggregator announced.
  EXPECT_EQ(host.published[0].Model, "served");
  EXPECT_EQ(host.published[0].StepType, "reasoning");
  EXPECT_EQ(host.published[2].StepType, "text");
  ASSERT_TRUE(host.published[2].Block.has_value());
  EXPECT_EQ(host.published[2].Block->Type, "text");
  // Nothing may stay queued when the attempt returns, or the page would lose the last delta.
  EXPECT_TRUE(host.queued.empty());
}

// Fifty pieces must give two events, the step's opening and one joined delta. One event per piece
// would give 51.
TEST_F(DispatchStreamTest, DeltasAreCoalescedUntilATickOrAChunkOfAnotherKind) {
  std::vector<Play> script = {Send(Resolved("m", "p"))};
  std::string all;
  for (int i = 0; i < 50; ++i) {
    const std::string piece = fmt::format("w{} ", i);
    all += piece;
    script.push_back(Send(TextChunk("text_delta", piece)));
  }
  script.push_back(Send(Chunk("stop")));
  aggs[0].fake.script = script;
  const DispatchOutcome out = Run(Attempt({0}));  // the clock stands still: no tick
  ASSERT_FALSE(out.error) << out.error->Text();
  EXPECT_EQ(out.result.text, all);
  EXPECT_EQ(llm_step.Text, all);
  EXPECT_EQ(host.Published(), (std::vector<std::string>{"step.opened:t1-llm-001", "block.delta:t1-llm-001=" + all}));
  std::lock_guard lk(host.mu);
  EXPECT_LE(host.flushes, 2);  // at the stop chunk and at the end, not once per piece
}

TEST_F(DispatchStreamTest, TheAttemptEndsWithoutWaitingForItsNodeToLeaveTheTree) {
  // Holds the stream between its text and its stop chunk, which gives the test a point after the
  // node's spawn and before its removal to arm the hook.
  const wc::Signal mid;
  aggs[0].fake.script = {Send(TextChunk("text_delta", "ok")), WaitFor(mid), Send(Chunk("stop"))};
  // A change hook of the tree that holds every change signalled while it
  // is armed, as a slow rebuild of the topology behind it would.
  struct Hold {
    // While this is false the hook lets changes through, so booting and spawning are neither held
    // nor counted.
    std::atomic<bool> armed{false};
    std::atomic<int> held{0};
    wc::Signal release;
  };
  // Shared with the hook, which stays registered in the tree and may still be called after the
  // test body has returned.
  auto hold = std::make_shared<Hold>();
  b.app->Tree()->OnChange([hold] {
    if (!hold->armed.load()) return;
    ++hold->held;
    hold->release.WaitFor(wendrel::app::testing::kSafety);
  });
  std::future<DispatchOutcome> out = RunAsync(Attempt({0}));
  // The node's spawn has signalled once the aggregator has the request.
  ASSERT_TRUE(Eventually([&] { return aggs[0].fake.Seen().size() == 1; }));
  // Must come before mid is notified. Otherwise the attempt could finish and its node leave before
  // the hook holds anything.
  hold->armed.store(true);
  mid.Notify();
  // The hook is still blocking at this point, so an attempt that waited for the removal could not
  // become ready. The result is kept so that the hook is released before get() is called.
  const bool ended = out.wait_for(wendrel::app::testing::kSafety) == std::future_status::ready;
  EXPECT_TRUE(ended) << "the attempt waited for the node's removal";
  hold->release.Notify();
  const DispatchOutcome got = out.get();
  ASSERT_FALSE(got.error) << got.error->Text();
  EXPECT_EQ(got.result.text, "ok");
  // The node leaves all the same.
  EXPECT_TRUE(Eventually([&] { return hold->held.load() == 1 && b.app->Tree()->Children(ctx->Self()).empty(); }));
  // Changes made while the container stops should pass the hook freely.
  hold->armed.store(false);
}

// The first two targets fail before sending a chunk, so the attempt moves on each time, and their
// errors do not show in the outcome once the third opens.
TEST_F(DispatchStreamTest, TriesTargetsInOrderUntilOneOpens) {
  aggs[0].fake.script = {Fail("http 503: overloaded")};
  aggs[1].fake.script = {Fail("http 502: bad gateway")};
  aggs[2].fake.script = {Send(Resolved("m3", "p3")), Send(TextChunk("text_delta", "ok"))};
  const DispatchOutcome out = Run(
      Attempt({0, 1, 2}, {domain::ModelUnit{"m1", "p1", ""}, domain::ModelUnit{}, domain::ModelUnit{"m3", "p3", ""}}));
  ASSERT_FALSE(out.error) << out.error->Text();
  EXPECT_EQ(out.result.text, "ok");
  EXPECT_EQ(host.failed_units, std::vector<std::string>{"m1"});  // the second target names no unit
  ASSERT_EQ(aggs[0].fake.Seen().size(), 1u);
  EXPECT_EQ(aggs[0].fake.Seen()[0].Unit->Model, "m1");
  EXPECT_FALSE(aggs[0].fake.Seen()[0].UnitPinned);
  // An empty unit in the target is sent as no unit at all, not as a unit with an empty model.
  EXPECT_FALSE(aggs[1].fake.Seen().at(0).Unit.has_value());
  EXPECT_EQ(aggs[2].fake.Seen().size(), 1u);
}

TEST_F(DispatchStreamTest, UnitLockedSlotTriesOnlyItsFirstTargetPinned) {
  aggs[0].fake.script = {Fail("http 503: overloaded")};
  // This target would succeed, so a wrong move to it would show as an outcome without an error.
  aggs[1].fake.script = {Send(Resolved("m2", "p2"))};
  DispatchAttempt a = Attempt({0, 1}, {domain::ModelUnit{"m1", "p1", ""}, domain::ModelUnit{"m2", "p2", ""}});
  a.unit_locked = true;
  const DispatchOutcome out = Run(std::move(a));
  ASSERT_TRUE(out.error);
  // The runtime names the handler's failure around the provider's text.
  EXPECT_TRUE(out.error->Text().ends_with("http 503: overloaded")) << out.error->Text();
  EXPECT_TRUE(aggs[0].fake.Seen().at(0).UnitPinned);
  EXPECT_TRUE(aggs[1].fake.Seen().empty());
}

// Text received before a failure stays in the result, so a caller gets both the error and "par". A
// stream that opened and then closed without a stop chunk counts as success with an empty stop
// reason.
TEST_F(DispatchStreamTest, EndsAndFailuresOfTheStream) {
  struct Case {
    std::string name;
    std::vector<Play> script;
    std::string want_error;  // empty: no error
    std::string want_text;
  } cases[] = {
      {"ends before open", {}, "dispatch stream ended before stream open", ""},
      {"error mid-stream keeps the partial text",
       {Send(Resolved("m", "p")), Send(TextChunk("text_delta", "par")), Fail("llmclient: stream closed unexpectedly")},
       "llmclient: stream closed unexpectedly",
       "par"},
      {"unknown kind", {Send(Resolved("m", "p")), Send(Chunk("bogus"))}, "unknown chunk kind: bogus", ""},
      {"no stop chunk", {Send(Resolved("m", "p")), Send(TextChunk("text_delta", "done"))}, "", "done"},
      {"a call started and never completed",
       {Send(Resolved("m", "p")), Send(TextChunk("text_delta", "t")), Send(Tool("tool_use_start", "c", "write")),
        Send(Tool("tool_use_input_delta", "c", "{")), Send(Chunk("stop"))},
       "dispatch: tool call \"c\" (write) started but never completed",
       "t"},
  };
  for (const Case& c : cases) {
    {
      std::lock_guard lk(aggs[0].fake.mu);
      aggs[0].fake.script = c.script;
    }
    // All cases share the fixture's step, so it is cleared to keep one case's text out of the
    // next.
    llm_step = {};
    const DispatchOutcome out = Run(Attempt({0}));
    if (c.want_error.empty()) {
      // The message after << is evaluated only when the expectation fails, so error->Text() is not
      // reached while error is empty.
      EXPECT_FALSE(out.error) << c.name << ": " << out.error->Text();
      EXPECT_EQ(out.result.stop_reason, "") << c.name;
    } else {
      ASSERT_TRUE(out.error) << c.name;
      EXPECT_TRUE(out.error->Text().ends_with(c.want_error)) << c.name << ": " << out.error->Text();
    }
    EXPECT_EQ(out.result.text, c.want_text) << c.name;
  }
  EXPECT_EQ(Run(Attempt({})).error->Text(), "dispatch: no model target available");
}

TEST_F(DispatchStreamTest, IdleLimitIsLongUntilTheFirstActiveChunkThenNinetySeconds) {
  aggs[0].fake.script = {Send(Resolved("slow", "ps")), Hang()};
  std::future<DispatchOutcome> out = RunAsync(Attempt({0}));
  // The open limit stays as the idle limit (the resolved unit is no
  // activity), beside the delta ticker.
  ASSERT_TRUE(clock.WaitForTimers(2));
  // 179 s is one second short of kIdleBeforeActivity, and the next advance reaches 180 s exactly.
  // Both timers had to exist first, or the limit would be counted from a later moment.
  clock.Advance(std::chrono::seconds(179));
  // A short wait in real time gives the attempt's thread a chance to end too early and be caught.
  EXPECT_EQ(out.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  clock.Advance(std::chrono::seconds(1));
  const DispatchOutcome got = out.get();
  ASSERT_TRUE(got.error);
  // The provider and model in the text come from the resolved unit chunk, not from the turn's own
  // unit, "asked".
  EXPECT_EQ(got.error->Text(), "llmclient: stream idle timeout [provider=ps model=slow]");
  EXPECT_EQ(host.idle_units, std::vector<std::string>{"slow"});

  host.idle_units.clear();
  aggs[0].fake.script = {Send(Resolved("slow", "ps")), Send(TextChunk("text_delta", "x")), Hang()};
  llm_step = {};
  out = RunAsync(Attempt({0}));
  // The first run opened no step, as it got only a resolved unit, so a count of one belongs to
  // this run.
  ASSERT_TRUE(Eventually([&] { return host.opened.load() >= 1; }));  // the text chunk arrived
  // After a text chunk the limit is kIdleAfterActivity: 89 s must pass quietly and one more second
  // ends the stream.
  clock.Advance(std::chrono::seconds(89));
  EXPECT_EQ(out.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(out.get().result.text, "x");
  EXPECT_EQ(host.idle_units, std::vector<std::string>{"slow"});
}

TEST_F(DispatchStreamTest, EveryActiveChunkMovesTheIdleDeadline) {
  const wc::Signal gate;
  aggs[0].fake.script = {Send(Resolved("m", "p")), Send(TextChunk("text_delta", "a")), WaitFor(gate),
                         Send(TextChunk("text_delta", "b")), Hang()};
  std::future<DispatchOutcome> out = RunAsync(Attempt({0}));
  ASSERT_TRUE(Eventually([&] { return host.opened.load() >= 1; }));
  // Uses up 50 of the 90 s allowed after "a". Chunk "b" then has to start a new 90 s.
  clock.Advance(std::chrono::seconds(50));
  gate.Notify();
  // The second piece reaches the page at a tick.
  ASSERT_TRUE(Eventually([&] {
    // Advances again on each poll, because "b" may arrive after a given tick has already fired.
    clock.Advance(kDeltaTick);
    // Three events are the step's opening, the delta "a" and the delta "b".
    return host.PublishedCount() >= 3;
  }));
  clock.Advance(std::chrono::seconds(40));  // 90 s after the first chunk, 40 s after the second
  EXPECT_EQ(out.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  // Brings the silence after "b" to 40 + 50 = 90 s, where the moved deadline must end the attempt.
  clock.Advance(std::chrono::seconds(50));
  const DispatchOutcome got = out.get();
  EXPECT_TRUE(got.error->Is(llmclient::ErrStreamIdleTimeout));
  EXPECT_EQ(got.result.text, "ab");
}

// Having a tool named plan_submit in the index is enough to raise the limit before activity from
// 180 s to 900 s. The model need not call it.
TEST_F(DispatchStreamTest, PlanSubmitAmongTheToolsAllowsNineHundredSecondsOfThought) {
  aggs[0].fake.script = {Send(Resolved("slow", "ps")), Hang()};
  domain::ToolSpec plan;
  plan.Name = "plan_submit";
  DispatchAttempt a = Attempt({0});
  a.tools = tools::BuildToolIndex({plan});
  std::future<DispatchOutcome> out = RunAsync(std::move(a));
  ASSERT_TRUE(clock.WaitForTimers(2));
  clock.Advance(std::chrono::seconds(899));
  EXPECT_EQ(out.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  clock.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(out.get().error->Is(llmclient::ErrStreamIdleTimeout));
}

TEST_F(DispatchStreamTest, PauseIsNoticedAtTheNextTickAndCancellationAtOnce) {
  aggs[0].fake.script = {Send(Resolved("m", "p")), Send(TextChunk("text_delta", "so far")), Hang()};
  std::future<DispatchOutcome> out = RunAsync(Attempt({0}));
  ASSERT_TRUE(Eventually([&] { return host.opened.load() >= 1; }));
  host.pause = true;
  // One tick of 60 ms is far below every idle limit, so the end that follows can only come from
  // the pause.
  clock.Advance(kDeltaTick);
  DispatchOutcome got = out.get();
  ASSERT_TRUE(got.error);
  EXPECT_TRUE(got.error->Is(kErrPausedByUser));
  EXPECT_EQ(got.result.text, "so far");

  host.pause = false;
  llm_step = {};
  out = RunAsync(Attempt({0}));
  // The counter runs on across both attempts: the first left it at one, so two means the second
  // has received its text.
  ASSERT_TRUE(Eventually([&] { return host.opened.load() >= 2; }));
  // The clock is not advanced afterwards, so the attempt must wake on the signal itself and not on
  // a tick.
  host.done.Notify();
  got = out.get();
  ASSERT_TRUE(got.error);
  EXPECT_TRUE(got.error->Is(wc::kCanceled));
}

TEST(DecodeChunkTest, TakesTheRecordOrItsJSONBytes) {
  domain::AggregatorChunk c = TextChunk("text_delta", "hi");
  EXPECT_EQ(DecodeChunk(zarvo::schema::Any(c))->Text, "hi");
  const auto from_json = DecodeChunk(zarvo::schema::Any(zarvo::schema::Bytes(R"({"Kind":"stop","StopReason":"end"})")));
  ASSERT_TRUE(from_json) << from_json.error().Text();
  EXPECT_EQ(from_json->StopReason, "end");
  // Cut JSON comes back as an error that starts with "recv: ", not as an empty chunk.
  EXPECT_TRUE(DecodeChunk(zarvo::schema::Any(zarvo::schema::Bytes("{"))).error().Text().starts_with("recv: "));
  // Only the record and Bytes are accepted. A plain string is refused by its type, before its
  // content matters.
  EXPECT_TRUE(
      DecodeChunk(zarvo::schema::Any(std::string("x"))).error().Text().starts_with("recv: unexpected chunk type "));
}

}  // namespace
}  // namespace quillnest::agent::dispatch
