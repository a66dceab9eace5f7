// Tests of step records, step events and tool batches.
#include <gtest/gtest.h>

#include "pkg/actor/agent/testing/turn_fakes.h"
#include "pkg/actor/agent/testing/engine_fixture.h"
#include "pkg/actor/agent/tools/tool_batches.h"
#include "pkg/actor/agent/turn/turn_engine.h"

namespace quillnest::agent::turn {
namespace {

namespace zb = zarvo::base;
using testing::AgentContext;

// Leaves Meta, Time and EventSeq unset, since the log fills those when the event is queued. The
// turn id is fixed to "t1", so a test using this helper sets the engine's turn_id to the same
// value.
domain::StepEvent StepEv(std::string kind, std::string step_id = "s") {
  domain::StepEvent e;
  e.Kind = std::move(kind);
  e.StepID = std::move(step_id);
  e.TurnID = "t1";
  e.Role = "assistant";
  return e;
}

// The number is padded to three digits and a longer one is kept whole: 7 gives "007", 1234 gives
// "1234". A kind without a short name of its own, such as "other", falls back to "step".
TEST(TurnStepsTest, StepIDs) {
  struct Case {
    std::string kind;
    std::int64_t seq;
    std::string id;
  };
  const Case cases[] = {{"tool_call", 7, "t1-tool-007"},   {"tool_call", 1234, "t1-tool-1234"},
                        {"llm_call", 10, "t1-llm-010"},    {"reasoning", 1, "t1-reasoning-001"},
                        {"turn_start", 2, "t1-start-002"}, {"error", 3, "t1-err-003"},
                        {"other", 4, "t1-step-004"}};
  for (const Case& c : cases) EXPECT_EQ(StepID("t1", c.kind, c.seq), c.id);
  // A turn id may hold a dash itself. It goes into the step id unchanged, so the step number is
  // what follows the last dash, not the second field.
  const domain::TurnAction step = NewStep(4, "turn-12", "tool_call", "read");
  EXPECT_EQ(step.ID, "turn-12-tool-004");
  EXPECT_EQ(step.State, "running");
  EXPECT_EQ(step.Seq, 4);
}

// Traced by row: the highest of 1, 2 and 3 is 3; "007a" is not a number as a whole, so it counts
// for nothing; "t1-nodash" and the step of t2 are passed over, which leaves 5; a step with a t1 id
// but another TurnID is ignored, which leaves 4; no steps give 0.
TEST(TurnStepsTest, StepNumbersContinueAcrossARun) {
  struct Case {
    std::vector<std::string> ids;
    std::int64_t seq;
  };
  // "other:" marks a step saved under another turn.
  const Case cases[] = {
      {{"t1-llm-001", "t1-tool-002", "t1-tool-003"}, 3},
      {{"t1-tool-007a"}, 0},
      {{"t1-nodash", "t2-tool-009", "t1-tool-005"}, 5},
      {{"t1-tool-004", "other:t1-tool-009"}, 4},
      {{}, 0},
  };
  for (const Case& c : cases) {
    std::vector<domain::Step> steps;
    for (const std::string& id : c.ids) {
      domain::Step s;
      const bool other = id.starts_with("other:");
      s.ID = other ? id.substr(6) : id;
      // The "other:" row gets TurnID "t9" although its id still starts with "t1-". This pins down
      // that the id prefix alone does not make a step part of the turn.
      s.TurnID = other ? "t9" : (id.starts_with("t2") ? "t2" : "t1");
      steps.push_back(s);
    }
    // The empty row has no first id to print, hence the guard before ids[0].
    EXPECT_EQ(InitialStepSeqForTurn(steps, "t1"), c.seq) << (c.ids.empty() ? "" : c.ids[0]);
  }
}

// A second Upsert under a known id replaces the record where it stands: the title becomes "a2" and
// the order still lists each id once, in first-seen order.
TEST(TurnStepsTest, UpsertKeepsPlaceAndFirstStartTime) {
  TurnEngineSetup s;
  s.turn_id = "t1";
  TurnEngine engine(std::move(s));
  engine.Steps().Upsert(NewStep(1, "t1", "tool_call", "a"));
  engine.Steps().Upsert(NewStep(2, "t1", "tool_call", "b"));
  domain::TurnAction again = NewStep(1, "t1", "tool_call", "a2");
  engine.Steps().Upsert(again);
  EXPECT_EQ(engine.Steps().Order(), (std::vector<std::string>{"t1-tool-001", "t1-tool-002"}));
  EXPECT_EQ(engine.Steps().ByID("t1-tool-001")->Title, "a2");
  // Only a step seen for the first time is stamped. The second record for step 1 came fresh from
  // NewStep without a start time and replaced the stamped one whole, so a caller that wants to
  // keep the time must carry it over, for instance by editing what ByID returns.
  EXPECT_TRUE(engine.Steps().ByID("t1-tool-001")->StartedAt.empty());
  EXPECT_FALSE(engine.Steps().ByID("t1-tool-002")->StartedAt.empty());
}

TEST(TurnStepsTest, APublicationIsRetriedAndHooksSeeEachEventOnceAfterItsCommit) {
  auto agent = std::make_shared<AgentContext>();
  struct Sink final : StepSink {
    explicit Sink(AgentContext& agent) : agent(agent) {}
    void OnStepEvent(const domain::StepEvent& e) override {
      // A hook only ever sees an event that is already on the bus.
      bool on_bus = false;
      // Events are matched by EventSeq, which the log hands out once per event, so a match means
      // this very event was published and not another one of the same step.
      for (const domain::StepEvent& b : agent.Events()) on_bus = on_bus || b.EventSeq == e.EventSeq;
      EXPECT_TRUE(on_bus) << e.StepID;
      seen.push_back(e.StepID);
    }
    void AfterFlush() override { ++after_flush; }
    AgentContext& agent;
    std::vector<std::string> seen;
    int after_flush = 0;
  } sink(*agent);
  const std::vector<std::string>& seen_by_hook = sink.seen;
  const int& after_flush = sink.after_flush;
  TurnEngineSetup s;
  s.turn_id = "t1";
  s.hooks.steps = &sink;
  TurnEngine engine(std::move(s));
  EXPECT_TRUE(engine.Steps().Flush(agent));
  EXPECT_EQ(after_flush, 0);  // an empty queue calls no hook
  for (int i = 1; i <= 5; ++i) engine.Steps().Emit(StepEv(i == 3 ? "block.delta" : "step.opened", std::to_string(i)));
  // Offers are counted, not events: offers 1 and 2 carry events 1 and 2, offer 3 fails for event
  // 3, and offer 4 carries event 3 again. The failure is used up by then, so Flush still succeeds.
  agent->fail_emit_at = 3;  // the third event's first offer fails
  ASSERT_TRUE(engine.Steps().Flush(agent));
  EXPECT_EQ(after_flush, 1);
  // A second flush shows that the event counter runs on across flushes: this event gets number 6,
  // not 1.
  engine.Steps().Emit(StepEv("step.closed", "6"));
  ASSERT_TRUE(engine.Steps().Flush(agent));
  std::vector<std::string> on_bus;
  std::vector<std::int32_t> seqs;
  for (const domain::StepEvent& e : agent->Events()) {
    on_bus.push_back(e.StepID);
    seqs.push_back(e.EventSeq);
  }
  // The retry is made in place, before events 4 and 5 are offered, so a passing failure does not
  // change the order on the bus.
  EXPECT_EQ(on_bus, (std::vector<std::string>{"1", "2", "3", "4", "5", "6"}));
  EXPECT_EQ(seqs, (std::vector<std::int32_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(seen_by_hook, (std::vector<std::string>{"1", "2", "3", "4", "5", "6"}));
  // Neither the event nor the setup gave a Meta, so this is the value the log filled in while
  // queuing.
  EXPECT_EQ(agent->Events()[0].Meta, "agent");
}

TEST(TurnStepsTest, AnEventTheBusKeepsRefusingIsDroppedAndHoldsNothingBack) {
  auto agent = std::make_shared<AgentContext>();
  struct Sink final : StepSink {
    void OnStepEvent(const domain::StepEvent& e) override { seen.push_back(e.StepID); }
    void ForwardEvent(const Ctx&, std::string_view, const domain::StepEvent& e) override {
      forwarded.push_back(e.StepID);
    }
    std::vector<std::string> seen, forwarded;
  } sink;
  std::vector<std::string>& seen_by_hook = sink.seen;
  std::vector<std::string>& forwarded = sink.forwarded;
  TurnEngineSetup s;
  s.turn_id = "t1";
  s.logger = agent->logger;
  s.hooks.steps = &sink;
  TurnEngine engine(std::move(s));
  for (int i = 1; i <= 5; ++i) engine.Steps().Emit(StepEv(i == 3 ? "block.delta" : "step.opened", std::to_string(i)));
  // Unlike fail_emit_at, which spoils a single offer, this refuses event 3 at each attempt, so its
  // kStepPublishAttempts offers run out and it is dropped.
  agent->fail_step_id = "3";
  zb::Status st = engine.Steps().Flush(agent);
  ASSERT_FALSE(st);
  // The text names the event's kind, not its step id; "block.delta" is what tells event 3 from its
  // neighbours here. The bus error stays reachable as the cause.
  EXPECT_EQ(st.error().Text(), "emit step block.delta: bus down");
  ASSERT_NE(st.error().Cause(), nullptr);
  EXPECT_TRUE(agent->logger->Has("error turnEngine: step emit failed"));
  // A dropped event is not put back. The queue is empty even after a failed flush, so the next
  // flush starts clean of the old error and succeeds.
  EXPECT_EQ(engine.Steps().Queued(), 0u);
  engine.Steps().Emit(StepEv("step.closed", "6"));
  ASSERT_TRUE(engine.Steps().Flush(agent));
  std::vector<std::string> on_bus;
  for (const domain::StepEvent& e : agent->Events()) on_bus.push_back(e.StepID);
  // Bus, OnStepEvent and ForwardEvent must agree on the same list: an event that was dropped
  // reaches none of them.
  const std::vector<std::string> committed = {"1", "2", "4", "5", "6"};
  EXPECT_EQ(on_bus, committed);
  EXPECT_EQ(seen_by_hook, committed);
  EXPECT_EQ(forwarded, committed);
}

TEST(TurnStepsTest, CommitFailureFailsTheTurn) {
  auto agent = std::make_shared<AgentContext>();
  agent->fail_step_id = "s";
  TurnEngineSetup s;
  s.turn_id = "t1";
  // The phase itself succeeds and never changes the loop state. The failure comes from the flush
  // in PhaseCommit after it, which RunLoop hands to FailTurn; without that the loop would dispatch
  // again and again.
  s.phases.dispatch = [](TurnEngine& e, const Ctx&, std::string_view) -> zb::Status {
    e.Steps().Emit(StepEv("step.opened"));
    return {};
  };
  TurnEngine engine(std::move(s));
  engine.Run(agent);
  EXPECT_EQ(engine.LoopState(), TurnLoopState::kFailed);
  EXPECT_EQ(engine.TurnError(), "emit step step.opened: bus down");
}

TEST(TurnStepsTest, ExitClosesOpenStepsAndAnswersOrphanToolUses) {
  struct Case {
    std::string name;
    bool cancel;
    std::string llm_event;
  };
  // Only the model step depends on how the turn ended: closed without an error after a cancel,
  // failed otherwise. The open tool step is reported as an error in both rows, and the completed
  // third step yields no event.
  const Case cases[] = {{"cancelled", true, "step.closed"}, {"failed", false, "step.error"}};
  for (const Case& c : cases) {
    auto agent = std::make_shared<AgentContext>();
    TurnEngineSetup s;
    s.turn_id = "t1";
    // Set after the engine is built and before Run, so the phase, which is called from within Run,
    // finds it filled.
    TurnEngine* self = nullptr;
    s.phases.dispatch = [&](TurnEngine& e, const Ctx&, std::string_view id) -> zb::Status {
      e.Steps().Upsert(NewStep(1, id, "llm_call", "model"));
      e.Steps().Upsert(NewStep(2, id, "tool_call", "read"));
      domain::TurnAction done = NewStep(3, id, "tool_call", "list");
      done.State = "completed";
      e.Steps().Upsert(done);
      domain::ChatMessage answer;
      answer.Role = "assistant";
      // Two tool uses are asked for and only "u1" is answered below, so "u2" is the one the engine
      // has to answer itself when the turn ends.
      for (const char* use : {"u1", "u2"}) {
        domain::ContentBlock b;
        b.Type = "tool_use";
        b.ToolUseID = use;
        answer.Content.push_back(b);
      }
      e.AppendMessage(answer);
      domain::ChatMessage result;
      result.Role = "tool";
      domain::ContentBlock r;
      r.Type = "tool_result";
      r.ToolUseID = "u1";
      result.Content.push_back(r);
      e.AppendMessage(result);
      if (c.cancel) {
        // Cancel does not change the loop state at once. The phase returns success, its commit
        // still runs, and the next pass of RunLoop sees the ended lifecycle and moves to
        // kCancelled.
        self->Cancel();
        return {};
      }
      return zb::Fail(zb::Error("boom"));
    };
    TurnEngine engine(std::move(s));
    self = &engine;
    engine.Run(agent);
    std::vector<std::string> closing;
    // Joined with spaces, so an event without an error ends in a blank; the expected cancelled
    // text has that blank too.
    for (const domain::StepEvent& e : agent->Events()) closing.push_back(e.StepID + " " + e.Kind + " " + e.Error);
    EXPECT_EQ(closing, (std::vector<std::string>{
                           "t1-llm-001 " + c.llm_event + (c.cancel ? " " : " turn ended while step was still open"),
                           "t1-tool-002 step.error turn ended while step was still open"}))
        << c.name;
    const std::vector<domain::ChatMessage> h = engine.History().Messages();
    ASSERT_EQ(h.size(), 4u) << c.name;  // the user's message, the answer, one result, one reconciliation
    EXPECT_EQ(h[3].Role, "tool");
    EXPECT_EQ(h[3].ID, "t1");
    EXPECT_EQ(h[3].Content[0].ToolUseID, "u2");
    EXPECT_TRUE(h[3].Content[0].IsError);
    EXPECT_EQ(h[3].Content[0].Text, "tool result unavailable: turn ended before this tool call resolved");
  }
}

// The order in which the agent hears of events, interactions and
// checkpoints; queued "step.opened" events numbered `seq` when set.
struct OrderAgent final : agent::testing::NoTurnAgent {
  // All hooks write to one list, so a test can check the order between different hook interfaces
  // and not only within one.
  void OnStepEvent(const domain::StepEvent& e) override { order.push_back("step " + e.Kind); }
  void OnInteractionRequested(const Ctx&, std::string_view, std::string_view, std::string_view request_id,
                              std::string_view, const TaskMap&) override {
    order.push_back("interaction " + std::string(request_id));
  }
  zb::Status Checkpoint(const Ctx&) override {
    order.push_back("checkpoint");
    return {};
  }
  std::optional<std::int64_t> NextSeq() override { return seq; }
  std::optional<std::int64_t> seq;
  std::vector<std::string> order;
};

// Suppression covers queued events only. Event "a" is flushed first and reaches the hook but not
// the bus, then the interaction is published and its hooks run: step event, request, checkpoint.
TEST(TurnStepsTest, ImmediateInteractionGoesOutEvenForAChild) {
  auto agent = std::make_shared<AgentContext>();
  OrderAgent recorder;
  recorder.seq = 42;
  const std::vector<std::string>& order = recorder.order;
  TurnEngineSetup s;
  s.turn_id = "t1";
  s.suppress_event_emit = true;
  s.hooks = recorder.Hooks();
  TurnEngine engine(std::move(s));
  engine.Steps().Emit(StepEv("step.opened", "a"));
  domain::StepEvent ask = StepEv("step.interaction_requested", "b");
  ask.RequestID = "r1";
  ASSERT_TRUE(engine.Steps().EmitImmediate(agent, ask));
  EXPECT_EQ(order, (std::vector<std::string>{"step step.opened", "step step.interaction_requested", "interaction r1",
                                             "checkpoint"}));
  ASSERT_EQ(agent->Events().size(), 1u);  // the queued one stays off the bus
  // The interaction request takes its Seq from NextSeq although it was not queued; the immediate
  // "step.opened" below does not.
  EXPECT_EQ(agent->Events()[0].Seq, 42);
  // Event "a" used number 1 without going to the bus, so the EventSeq values seen there can have
  // gaps.
  EXPECT_EQ(agent->Events()[0].EventSeq, 2);
  domain::StepEvent opened = StepEv("step.opened", "c");
  ASSERT_TRUE(engine.Steps().EmitImmediate(agent, opened));
  EXPECT_EQ(agent->Events()[1].Seq, 0);  // an immediate "step.opened" gets no session number
}

TEST(TurnStepsTest, AnImmediateInteractionCallsItsHooksOnceAndOnlyOncePublished) {
  struct Case {
    std::string name;
    int fail_emit_at;
    std::string fail_step_id;
    bool published;  // by the second call
  } cases[] = {{"the first offer fails", 1, "", true}, {"the bus refuses it", 0, "b", false}};
  // EmitImmediate makes one offer per call. In the first row offer 1 fails and the second call
  // makes offer 2, which passes; in the second row the step id is refused both times.
  for (const Case& c : cases) {
    auto agent = std::make_shared<AgentContext>();
    agent->fail_emit_at = c.fail_emit_at;
    agent->fail_step_id = c.fail_step_id;
    OrderAgent recorder;
    const std::vector<std::string>& order = recorder.order;
    TurnEngineSetup s;
    s.turn_id = "t1";
    s.hooks = recorder.Hooks();
    TurnEngine engine(std::move(s));
    domain::StepEvent ask = StepEv("step.interaction_requested", "b");
    ask.RequestID = "r1";
    zb::Status st = engine.Steps().EmitImmediate(agent, ask);
    EXPECT_FALSE(st) << c.name;
    EXPECT_TRUE(order.empty()) << c.name;           // nothing is told of a request nobody saw
    st = engine.Steps().EmitImmediate(agent, ask);  // the caller's retry
    EXPECT_EQ(st.has_value(), c.published) << c.name;
    if (c.published) {
      EXPECT_EQ(order, (std::vector<std::string>{"step step.interaction_requested", "interaction r1", "checkpoint"}))
          << c.name;
      // Two calls, one event: the failed call left nothing behind that could be published later as
      // a duplicate.
      EXPECT_EQ(agent->Events().size(), 1u) << c.name;
    } else {
      // The prefix "emitStepImmediate" sets this error apart from the one Flush returns for a
      // queued event.
      EXPECT_EQ(st.error().Text(), "emitStepImmediate emit step.interaction_requested: bus down") << c.name;
      EXPECT_TRUE(order.empty()) << c.name;
    }
  }
}

tools::PendingToolCall ToolCall(std::string id, std::string effect) {
  tools::PendingToolCall c;
  c.ID = std::move(id);
  c.LLMName = "tool_" + c.ID;
  c.Input = "{}";
  c.EffectKind = std::move(effect);
  return c;
}

// Only neighbouring calls with effect "none" are grouped. In the first filled row the last "none"
// stays behind the mutating call instead of joining the first two, so call order is kept; two
// "reversible" calls in a row still get a batch each.
TEST(ToolBatchesTest, ReadOnlyRunsShareABatch) {
  struct Case {
    std::vector<std::string> effects;
    std::vector<std::size_t> sizes;
  };
  const Case cases[] = {
      {{}, {}},
      {{"none", "none", "mutating", "none"}, {2, 1, 1}},
      {{"none", "none", "mutating", "none", "reversible", "reversible"}, {2, 1, 1, 1, 1}},
      {{"", "none", "none"}, {1, 2}},  // an undeclared effect changes things
      {{"irreversible", ""}, {1, 1}},
  };
  for (const Case& c : cases) {
    std::vector<tools::PendingToolCall> calls;
    // The id is the call's index in the row, which lets the check below look up the effect that
    // was declared for it.
    for (std::size_t i = 0; i < c.effects.size(); ++i) calls.push_back(ToolCall(std::to_string(i), c.effects[i]));
    std::vector<std::size_t> sizes;
    for (const tools::ToolExecutionBatch& b : tools::PartitionToolCalls(calls)) {
      sizes.push_back(b.calls.size());
      for (const tools::PendingToolCall& call : b.calls) {
        // An empty effect comes back written as "mutating"; the others come back as they were
        // given.
        EXPECT_EQ(call.EffectKind,
                  c.effects[std::stoul(call.ID)].empty() ? "mutating" : c.effects[std::stoul(call.ID)]);
      }
    }
    EXPECT_EQ(sizes, c.sizes);
  }
}

TEST(ToolBatchesTest, AuditOpensOneStepPerCallAndNumbersOn) {
  auto agent = std::make_shared<AgentContext>();
  TurnEngineSetup s;
  s.turn_id = "t1";
  s.step_seq = 7;  // a resumed turn
  int executes = 0;
  bool dispatched_again = false;
  s.phases.dispatch = [&](TurnEngine& e, const Ctx& ctx, std::string_view id) -> zb::Status {
    // Dispatch runs twice: first with no execute behind it, then after the audit phase has found
    // no batch left, with executes at 3. The second call ends the turn.
    if (executes > 0) {
      dispatched_again = true;
      e.SetLoopState(ctx, id, TurnLoopState::kCompleted);
      return {};
    }
    // Splits into {a, b}, {c} and {d}, which is why three executes are expected for four calls.
    e.SetPendingCalls({ToolCall("a", "none"), ToolCall("b", "none"), ToolCall("c", "mutating"), ToolCall("d", "none")});
    e.SetLoopState(ctx, id, TurnLoopState::kAudit);
    return {};
  };
  s.phases.execute = [&](TurnEngine& e, const Ctx& ctx, std::string_view id) -> zb::Status {
    ++executes;
    // The execute phase has to move on to the next batch itself. PhaseAudit only reads the index,
    // so without this it would open new steps for the same batch.
    e.AdvanceBatch();
    e.SetLoopState(ctx, id, TurnLoopState::kAudit);
    return {};
  };
  TurnEngine engine(std::move(s));
  engine.Run(agent);
  EXPECT_EQ(executes, 3);
  EXPECT_TRUE(dispatched_again);
  EXPECT_EQ(engine.Steps().Order(),
            (std::vector<std::string>{"t1-tool-008", "t1-tool-009", "t1-tool-010", "t1-tool-011"}));
  // Numbering goes on from 7, so the third call, "c", gets step 10.
  const domain::TurnAction step = *engine.Steps().ByID("t1-tool-010");
  EXPECT_EQ(step.ToolUseID, "c");
  EXPECT_EQ(step.Meta, "c");
  EXPECT_EQ(step.Title, "tool_c");
  std::vector<std::string> opened;
  for (const domain::StepEvent& e : agent->Events()) {
    // The filter is needed because no phase here finishes the steps; closing them on exit adds
    // error events after the opened ones.
    if (e.Kind == "step.opened") opened.push_back(e.StepID + " " + e.Block->Type + " " + e.Block->ToolUseID);
  }
  EXPECT_EQ(opened.size(), 4u);
  EXPECT_EQ(opened[0], "t1-tool-008 tool_use a");
  EXPECT_TRUE(engine.Batches().empty());
}

}  // namespace
}  // namespace quillnest::agent::turn
