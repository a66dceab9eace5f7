// Tests of the dispatch phase on a turn engine, against a stand-in
// aggregator actor that streams scripted chunks and describes images.
#include "pkg/actor/agent/turn/dispatch_phase.h"

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/actor/agent/turn/forced_dispatch.h"
#include "pkg/actor/agent/dispatch/image_descriptions.h"
#include "pkg/actor/agent/dispatch/loop_guard.h"
#include "pkg/actor/agent/tools/outside_content.h"
#include "pkg/llmclient/classify.h"
#include "pkg/llmclient/health.h"
#include "pkg/actor/agent/testing/turn_fakes.h"
#include "pkg/actor/agent/testing/planner_actor.h"
#include "wendrel/app/testing/test_actors.h"
#include "wendrel/concurrency/testing/fake_clock.h"

namespace quillnest::agent::turn {
namespace {

namespace wa = wendrel::actor;
namespace zb = zarvo::base;
using wendrel::app::testing::Booted;
using wendrel::app::testing::Journal;
using wendrel::app::testing::Scripted;

// A stand-in aggregator for whole phases: every request plays the same
// chunks (or fails with `fail`), image descriptions answer `description`.
struct PhaseAggregator {
  std::mutex mu;
  std::vector<domain::AggregatorChunk> chunks;          // guarded by mu
  std::string fail;                                     // guarded by mu
  std::vector<domain::SendSessionMessageReq> requests;  // guarded by mu
  std::vector<std::string> described;                   // guarded by mu
  std::string description = "a red square";
  // Atomic because the dispatch handler reads it after it has let go of mu, while a test sets it
  // without the lock.
  std::atomic<bool> hang{false};

  // The handlers keep a pointer to this object, so it must outlive the actor spawned from these
  // props; the fixture sees to that by the order of its members.
  wa::Props Props() {
    return Scripted("agg", std::make_shared<Journal>(), [this](wa::testing::ScriptedActor& a) {
      a.on_start = [this](const wa::ContextPtr& ctx) -> zb::Status {
        if (zb::Status st = ctx->Register(
                dispatch::kCallDispatch,
                [this](const wa::PureContextPtr&, domain::SendSessionMessageReq req, wa::EmitterPtr out) -> zb::Status {
                  std::vector<domain::AggregatorChunk> play;
                  std::string failure;
                  {
                    // The request is recorded before the outcome is decided, so failed attempts
                    // count in Requests too. The script is copied out so that no chunk is sent
                    // under the lock, where a slow consumer would block Play and Requests.
                    std::lock_guard lk(mu);
                    requests.push_back(std::move(req));
                    play = chunks;
                    failure = fail;
                  }
                  // A scripted failure comes before the first chunk: such an attempt has neither
                  // an announced unit nor partial text.
                  if (!failure.empty()) return zb::Fail(failure);
                  for (const domain::AggregatorChunk& c : play) {
                    if (zb::Status st = out->Send(c); !st) return st;
                  }
                  // The chunks are already out when the stall begins, so the phase knows the
                  // announced unit by then. The wait is bounded, which lets the handler return
                  // even if the consumer stays.
                  if (hang) {  // a stream that stalls until its consumer goes
                    out->Done().WaitFor(wendrel::app::testing::kSafety);
                    return zb::Fail(std::string("consumer gone"));
                  }
                  return {};
                },
                {wa::Streaming<domain::AggregatorChunk>()});
            !st) {
          return st;
        }
        return ctx->Register(
            dispatch::kCallImageRecognize,
            [this](const wa::PureContextPtr&,
                   domain::AIAggregatorImageRecognizeReq req) -> zb::Result<domain::AIAggregatorImageRecognizeResp> {
              std::lock_guard lk(mu);
              described.push_back(req.Image);
              domain::AIAggregatorImageRecognizeResp resp;
              resp.Text = description;
              resp.Model = "vision";
              return resp;
            });
      };
    });
  }
  // The script is replaced as a whole and stays in force: every later request plays it from the
  // start until the next Play, so two dispatches without a Play between them get the same answer.
  void Play(std::vector<domain::AggregatorChunk> c) {
    std::lock_guard lk(mu);
    chunks = std::move(c);
  }
  // Returns a copy, so the caller can go through it without the lock; requests that arrive later
  // do not show up in it.
  std::vector<domain::SendSessionMessageReq> Requests() {
    std::lock_guard lk(mu);
    return requests;
  }
};

// Builds one scripted chunk; what a and b mean depends on the kind. Of("tool_use_start", "c1",
// "shell") sets the call's ID and tool name, while Of("usage", "100") gives 100 input tokens and a
// fixed 5 output tokens. A kind not handled here gets its Kind alone.
domain::AggregatorChunk Of(std::string kind, std::string a = "", std::string b = "") {
  domain::AggregatorChunk c;
  c.Kind = std::move(kind);
  if (c.Kind == "resolved_unit") c.ResolvedUnit = domain::ModelUnit{a, b, ""};
  if (c.Kind == "text_delta" || c.Kind == "reasoning_delta") c.Text = a;
  if (c.Kind == "tool_use_start") {
    c.ToolUseID = a;
    c.ToolName = b;
  }
  if (c.Kind == "tool_use_complete") {
    c.ToolUseID = a;
    c.Input = b;
  }
  if (c.Kind == "stop") c.StopReason = a;
  if (c.Kind == "usage") {
    c.Usage = domain::UsageData{};
    // std::stoll throws on text that does not start with a number, so a usage chunk needs digits
    // in a; the empty default will not do.
    c.Usage->InputTokens = std::stoll(a);
    c.Usage->OutputTokens = 5;
  }
  return c;
}

// The tasks the turn left open.
struct OpenTasks final : InputPort {
  explicit OpenTasks(std::vector<domain::TurnTask> tasks) : tasks(std::move(tasks)) {}
  // The list is the same on each read, whatever the turn does. A turn that completes with this
  // port therefore completes with its tasks still open.
  std::vector<domain::TurnTask> UnfinishedTasks() override { return tasks; }
  const std::vector<domain::TurnTask> tasks;
};

class DispatchPhaseTest : public ::testing::Test {
 protected:
  // All members exist before this body runs, so b can be used here although it is declared last.
  // Both actors are up before a test begins, and a test needs to script agg only before its first
  // dispatch.
  DispatchPhaseTest() {
    agg_ref = *b.app->Spawn(agg.Props(), "agg");
    ctx = testing::SpawnPlannerActor(b, "agent");
  }

  // An engine whose history starts with one user message.
  std::unique_ptr<TurnEngine> Engine(std::string model = "served-model", std::vector<domain::ContentBlock> first = {}) {
    // The fixture's hooks, clock, options, offered tools and retry settings are copied into the
    // setup here. A test has to set them before it calls Engine; a change made afterwards reaches
    // the next engine, not this one.
    TurnEngineSetup s;
    s.turn_id = "t1";
    s.workspace_id = "w1";
    s.agent_id = "a1";
    s.start_req.TurnID = "t1";
    s.start_req.Input.Text = "hello";
    // This unit differs on purpose from the one PoolUnits serves, so an assertion on served-model
    // shows that the request went by the resolved target and not by the unit the start request
    // names.
    s.start_req.Input.Unit = domain::ModelUnit{"asked", "pa", ""};
    domain::ChatMessage m;
    m.ID = "m1";
    m.Role = "user";
    domain::ContentBlock text;
    text.Type = "text";
    text.Text = "hello";
    m.Content.push_back(text);
    // Extra blocks follow the text block, so the first of them has index 1 in message m1. The
    // image test relies on that position. The loop variable hides the fixture's b.
    for (domain::ContentBlock& b : first) m.Content.push_back(std::move(b));
    s.start_req.CompiledContext.Messages = {m};
    if (!offered.empty()) s.start_req.CompiledContext.Capabilities = domain::CompiledCapabilities{offered};
    s.hooks = hooks;
    s.clock = clock;
    s.max_dispatch_retries = max_retries;
    s.dispatch_retry_strategy = retry_strategy;
    // Compared by address: the default port means that the test gave no units of its own. The pool
    // goes into s.hooks and not into the fixture's hooks, so the next Engine call can again make
    // one for another model.
    if (s.hooks.units == &NoUnitPort()) {
      // The fixture owns the pools because engines keep plain pointers to them. Growing the vector
      // moves the unique_ptrs but not the pools, so the pointer held by an earlier engine stays
      // valid.
      pools.push_back(std::make_unique<PoolUnits>(*this, model));
      s.hooks.units = pools.back().get();
    }
    // A copy, because the options are moved into the phase while the next engine needs them again.
    // The constant 0.0 makes the loop guard's choice repeatable: it picks the first correction
    // text, which the repetition test compares with.
    DispatchPhaseOptions o = options;
    o.uniform = [] { return 0.0; };
    // Each call replaces the fixture's phase, and a phase made without a key has a key of its own.
    // Dispatch on an earlier engine would then start from fresh totals, counters and loop guard,
    // so finish with one engine before making the next, or keep a copy of its phase.
    phase = MakeDispatchPhase(std::move(o));
    s.phases.dispatch = phase;
    auto engine = std::make_unique<TurnEngine>(std::move(s));
    engine->InitTurnContext(ctx->Lifecycle());
    engine->InitHistoryFromCompiledContext(ctx);
    engine->InitTools();
    return engine;
  }
  // Runs the phase once, outside the engine's loop, so the state it leaves can be inspected. After
  // an answer with tool calls the state is kAudit, and a test that wants another dispatch sets
  // kDispatch itself.
  zb::Status Dispatch(TurnEngine& e) { return phase(e, ctx, "t1"); }

  PhaseAggregator agg;
  wa::RefPtr agg_ref;
  wa::ContextPtr ctx;
  // The routes of the engines a test does not give units of its own: the
  // aggregator serves every slot on `model`. A test's units derive from it.
  struct PoolUnits : UnitPort {
    explicit PoolUnits(DispatchPhaseTest& t, std::string model = "served-model") : t(t), model(std::move(model)) {}
    // One target for any slot, so a retry has no other route to turn to and meets the same
    // aggregator again.
    std::vector<dispatch::DispatchTarget> ResolveTargets(const wa::PureContextPtr&, const domain::ModelSlot&) override {
      return {{t.agg_ref, domain::ModelUnit{model, "pv", ""}}};
    }
    DispatchPhaseTest& t;
    const std::string model;
  };
  // The diagnostics reported, into `diagnostics`.
  struct Reporting final : StepSink {
    explicit Reporting(DispatchPhaseTest& t) : t(t) {}
    void ReportDiagnostic(const wa::ContextPtr&, const domain::OracleReportDiagnosticReq& d) override {
      t.diagnostics.push_back(d);
    }
    DispatchPhaseTest& t;
  };
  TurnHooks hooks;
  std::vector<std::unique_ptr<PoolUnits>> pools;
  Reporting reporting{*this};
  DispatchPhaseOptions options;
  std::vector<domain::ToolSpec> offered;  // the turn's tools
  // Retries after the first attempt. With the default 0 the first failure is final; with 2 a
  // failing aggregator sees 1 + 2 = 3 requests.
  int max_retries = 0;
  dispatch::DispatchRetryStrategy retry_strategy;
  wa::ClockPtr clock;  // null: the real clock
  TurnPhase phase;
  std::vector<domain::OracleReportDiagnosticReq> diagnostics;  // filled on the run task
  // Declared last, so it is destroyed first: the actors are gone before the aggregator, the ports
  // and the diagnostics that their handlers point to. Keep new members that an actor may reach
  // above it.
  Booted b{{}};
};

TEST_F(DispatchPhaseTest, FinalAnswerCompletesTheTurnWithItsRecords) {
  agg.Play({Of("resolved_unit", "served-model", "pv"), Of("text_delta", "All "), Of("text_delta", "done."),
            Of("usage", "100"), Of("stop", "end_turn")});
  struct Units final : PoolUnits {
    using PoolUnits::PoolUnits;
    std::optional<llmclient::CostRate> CostRateFor(const wa::ContextPtr&, std::string_view provider,
                                                   std::string_view model) override {
      // The rates are per million tokens. The scripted usage is 100 input and 5 output tokens, so
      // the cost is 100 * 10 / 1,000,000 + 5 * 20 / 1,000,000 = 0.001 + 0.0001 = 0.0011, the
      // figure expected below for both the request and the turn.
      if (provider == "pv" && model == "served-model")
        return llmclient::CostRate{.input = 10, .output = 20, .cache_read = 0, .cache_write = 0, .tiers = {}};
      return std::nullopt;
    }
    void OnUsageUpdated(const domain::UsageData& u) override { total = u; }
    std::optional<domain::UsageData> total;
  } units(*this);
  const std::optional<domain::UsageData>& total = units.total;
  hooks.units = &units;
  auto engine = Engine();
  // This test uses the engine's own loop and not Dispatch, so the records are checked as a whole
  // turn leaves them.
  engine->Run(ctx);
  EXPECT_EQ(engine->LoopState(), TurnLoopState::kCompleted) << engine->TurnError();
  const std::vector<domain::ChatMessage> history = engine->History().Messages();
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[1].Role, "assistant");
  EXPECT_EQ(history[1].Content.at(0).Text, "All done.");
  // The history took the start request's messages over: the turn holds one copy.
  EXPECT_TRUE(engine->StartReq().CompiledContext.Messages.empty());
  EXPECT_EQ(history[1].ID.size(), 32u);
  const domain::AgentTurnCompleteReq delta = engine->GetDelta();
  ASSERT_EQ(delta.Turn.RequestStats.size(), 1u);
  // The ID is the turn's ID and the statistic's number in the turn, counted from 1; a second
  // request with usage gets t1-2.
  EXPECT_EQ(delta.Turn.RequestStats[0].ID, "t1-1");
  EXPECT_EQ(delta.Turn.RequestStats[0].Model, "served-model");
  EXPECT_NEAR(delta.Turn.RequestStats[0].Usage->CostTotal, 0.0011, 1e-9);
  // The turn's figure carries what its priced request cost.
  ASSERT_TRUE(delta.Turn.Usage.has_value());
  EXPECT_NEAR(delta.Turn.Usage->CostTotal, 0.0011, 1e-9);
  ASSERT_TRUE(total.has_value());
  EXPECT_EQ(total->InputTokens, 100);
  // The request carried the turn's identity and its history.
  const std::vector<domain::SendSessionMessageReq> sent = agg.Requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].TurnID, "t1");
  EXPECT_EQ(sent[0].WorkspaceID, "w1");
  EXPECT_EQ(sent[0].SlotKind, "primary");
  EXPECT_EQ(sent[0].Unit->Model, "served-model");
  // One message, not two: the answer joined the history after the request was sent.
  ASSERT_EQ(sent[0].Messages.size(), 1u);
  EXPECT_EQ(sent[0].Messages[0].Content[0].Text, "hello");
}

TEST_F(DispatchPhaseTest, ToolCallArgumentsAreRepairedOrEmptiedAndTheTurnGoesToAudit) {
  // The three inputs take three ways. The first has a raw tab inside a JSON string, which is
  // invalid but can be repaired by escaping it. The second is an object cut off after its brace
  // and becomes an empty object with a diagnostic. The third is blank, which counts as a call
  // without arguments and becomes an empty object silently.
  agg.Play({Of("resolved_unit", "served-model", "pv"), Of("text_delta", "Let me look."),
            Of("tool_use_start", "c1", "shell"), Of("tool_use_complete", "c1", "{\"cmd\":\"ls\t-l\"}"),
            Of("tool_use_start", "c2", "shell"), Of("tool_use_complete", "c2", "{"),
            Of("tool_use_start", "c3", "shell"), Of("tool_use_complete", "c3", " "), Of("stop", "tool_use")});
  hooks.steps = &reporting;
  auto engine = Engine();
  ASSERT_TRUE(Dispatch(*engine));
  EXPECT_EQ(engine->LoopState(), TurnLoopState::kAudit);
  // Calls whose arguments were emptied count as open too: each of the three still needs a result.
  EXPECT_EQ(engine->OpenToolCalls(), 3);
  const domain::ChatMessage last = engine->History().Messages().back();
  ASSERT_EQ(last.Content.size(), 4u);
  EXPECT_EQ(last.Content[0].Text, "Let me look.");
  EXPECT_EQ(last.Content[1].Input, "{\"cmd\":\"ls\\t-l\"}");
  EXPECT_EQ(last.Content[2].Input, "{}");
  EXPECT_EQ(last.Content[3].Input, "{}");
  ASSERT_EQ(diagnostics.size(), 1u);  // only the unrepairable call is reported
  EXPECT_EQ(diagnostics[0].Source, "tool_call");
  EXPECT_EQ(diagnostics[0].ToolUseID, "c2");
  ASSERT_TRUE(engine->PhaseAudit(ctx, "t1"));
  EXPECT_FALSE(engine->Batches().empty());
}

TEST_F(DispatchPhaseTest, StartedCallsRunOrFailTheTurnWhateverTheStopReason) {
  struct Case {
    std::string name;
    // Whether the call's tool_use_complete chunk is sent; without it the call has started but its
    // input has not ended.
    bool complete;
    std::string stop;  // empty: no stop chunk
    // For the last case kDispatch means that the phase returned an error and left the engine's
    // state as it was, not that it asked for another dispatch.
    TurnLoopState state;
    std::string error;  // the phase's error, else the turn's
  } cases[] = {
      {"tool use", true, "tool_use", TurnLoopState::kAudit, ""},
      {"a plain end", true, "end_turn", TurnLoopState::kAudit, ""},
      {"the normalised tool use", true, "toolUse", TurnLoopState::kAudit, ""},
      {"no stop chunk", true, "", TurnLoopState::kAudit, ""},
      {"cut by length", true, "length", TurnLoopState::kFailed,
       "turnEngine: the model's answer stopped with reason \"length\" before its 1 tool call(s) could run"},
      {"never completed", false, "end_turn", TurnLoopState::kDispatch,
       "dispatch: tool call \"c1\" (write) started but never completed"},
  };
  for (const Case& c : cases) {
    std::vector<domain::AggregatorChunk> chunks = {Of("resolved_unit", "served-model", "pv"),
                                                   Of("text_delta", "Writing."), Of("tool_use_start", "c1", "write")};
    if (c.complete) chunks.push_back(Of("tool_use_complete", "c1", "{}"));
    if (!c.stop.empty()) chunks.push_back(Of("stop", c.stop));
    agg.Play(chunks);
    auto engine = Engine();
    const zb::Status st = Dispatch(*engine);
    EXPECT_EQ(engine->LoopState(), c.state) << c.name;
    // The two failures arrive by different ways. An answer cut by length fails the turn while the
    // phase itself returns success, so its text is in TurnError; a call that never completed makes
    // the attempt fail, so its text is in the returned status.
    if (c.state == TurnLoopState::kDispatch) {
      ASSERT_FALSE(st) << c.name;
      EXPECT_TRUE(st.error().Text().ends_with(c.error)) << c.name << ": " << st.error().Text();
      EXPECT_EQ(engine->History().Messages().size(), 1u) << c.name;  // nothing taken for an answer
      continue;
    }
    ASSERT_TRUE(st) << c.name << ": " << st.error().Text();
    EXPECT_EQ(engine->TurnError(), c.error) << c.name;
    if (c.state == TurnLoopState::kAudit) {
      EXPECT_EQ(engine->History().Messages().back().Content.back().ToolUseID, "c1") << c.name;
    }
  }
}

TEST_F(DispatchPhaseTest, FailedAttemptsAreRetriedThenRecorded) {
  {
    std::lock_guard lk(agg.mu);
    agg.fail = "http 503: overloaded";
  }
  max_retries = 2;
  retry_strategy = [](int, const zb::Error& e) {
    // Retries only while the error carries status 503, which is read back from the aggregator's
    // failure text. The delay is one millisecond because this engine runs on the real clock and
    // waits it out.
    return dispatch::RetryDecision{llmclient::ExtractHTTPStatus(&e) == 503, std::chrono::milliseconds(1)};
  };
  hooks.steps = &reporting;
  auto engine = Engine();
  const zb::Status st = Dispatch(*engine);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().ends_with("http 503: overloaded")) << st.error().Text();
  // The first attempt and two retries. Each retry is announced by a warning, and the last failure
  // is recorded as an error, which makes the three diagnostics below.
  EXPECT_EQ(agg.Requests().size(), 3u);
  ASSERT_EQ(diagnostics.size(), 3u);  // two warnings, then the recorded failure
  EXPECT_EQ(diagnostics[0].Severity, "warning");
  EXPECT_EQ(diagnostics[2].Severity, "error");
  EXPECT_EQ(diagnostics[2].HttpStatus, 503);
}

TEST_F(DispatchPhaseTest, ImagesAreDescribedOnceForTextOnlyModels) {
  domain::ContentBlock image;
  image.Type = "image";
  image.ImageURL = "data:image/png;base64,AAAA";
  struct Sink final : StepSink {
    void OnImageRecognized(std::string_view id, int index, bool, std::string_view text) override {
      stored.emplace_back(std::string(id), index, std::string(text));
    }
    std::vector<std::tuple<std::string, int, std::string>> stored;
  } sink;
  const std::vector<std::tuple<std::string, int, std::string>>& stored = sink.stored;
  hooks.steps = &sink;
  // The model name decides the path: the phase treats deepseek-chat as a model without vision and
  // has the image described, while gpt-4o further down gets the image itself.
  agg.Play({Of("resolved_unit", "deepseek-chat", "pv"), Of("text_delta", "I see it."), Of("stop", "end_turn")});
  auto engine = Engine("deepseek-chat", {image});
  ASSERT_TRUE(Dispatch(*engine));
  engine->SetLoopState(ctx, "t1", TurnLoopState::kDispatch);  // refused once completed; the phase runs anyway
  ASSERT_TRUE(Dispatch(*engine));                             // a second dispatch describes nothing new
  {
    std::lock_guard lk(agg.mu);
    // One entry after two dispatches: the second found the description already made and did not
    // ask again.
    EXPECT_EQ(agg.described, std::vector<std::string>{"data:image/png;base64,AAAA"});
  }
  ASSERT_EQ(stored.size(), 1u);
  // The sink is told the message ID and the block's index; index 1 is the image, as the text block
  // holds 0.
  EXPECT_EQ(stored[0], std::make_tuple(std::string("m1"), 1, std::string("a red square")));
  const domain::ContentBlock sent = agg.Requests().at(0).Messages.at(0).Content.at(1);
  EXPECT_EQ(sent.Type, "text");
  // The reference in the last line names the same place, message m1 and block 1, so the text still
  // points to its image.
  EXPECT_EQ(sent.Text, "[image recognized]\na red square\n[image ref: msg:m1:1]");

  // A model with vision gets the image as it is and nothing is described.
  PhaseAggregator* a = &agg;
  {
    std::lock_guard lk(a->mu);
    a->described.clear();
    // Cleared so that the request at index 0 below is the one of the second engine.
    a->requests.clear();
  }
  auto seeing = Engine("gpt-4o", {image});
  ASSERT_TRUE(Dispatch(*seeing));
  // Held to the end of the test, which works because no further dispatch follows; the aggregator's
  // handlers would wait for this lock.
  std::lock_guard lk(a->mu);
  EXPECT_TRUE(a->described.empty());
  EXPECT_EQ(a->requests.at(0).Messages.at(0).Content.at(1).Type, "image");
}

TEST_F(DispatchPhaseTest, RepeatedIterationsAreCorrectedThenFailTheTurn) {
  const std::string words =
      "I will run the same listing command once more to check whether the folder finally has the file.";
  // Every request gets this same answer, so from the second iteration on the similarity to an
  // earlier one is 1.00.
  agg.Play({Of("resolved_unit", "served-model", "pv"), Of("text_delta", words), Of("tool_use_start", "c", "ls"),
            Of("tool_use_complete", "c", "{}"), Of("stop", "tool_use")});
  auto engine = Engine();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(Dispatch(*engine)) << i;
    // A correction does not stop the calls of the answer that caused it: the state is kAudit in
    // all three rounds.
    EXPECT_EQ(engine->LoopState(), TurnLoopState::kAudit) << i;
    engine->SetLoopState(ctx, "t1", TurnLoopState::kDispatch);
  }
  // The second and third iterations queued one correction each; the next
  // dispatch takes the queued one into the history first.
  const std::vector<domain::ChatMessage> history = engine->History().Messages();
  // One and not two: the correction from the second iteration entered the history when the third
  // began, while the one from the third is still queued here.
  int corrections = 0;
  for (const domain::ChatMessage& m : history) {
    if (m.Role == "user" && m.Content.at(0).Text == dispatch::kLoopCorrections[0]) ++corrections;
  }
  EXPECT_EQ(corrections, 1);
  ASSERT_TRUE(Dispatch(*engine));
  // The old history's size is the index of the first message the fourth dispatch added. That is
  // the second correction, taken in before the request; the answer then repeats itself once more,
  // and with two corrections ignored the guard ends the turn.
  EXPECT_EQ(engine->History().Messages().at(history.size()).Content.at(0).Text, dispatch::kLoopCorrections[0]);
  EXPECT_EQ(engine->LoopState(), TurnLoopState::kFailed);
  EXPECT_EQ(engine->TurnError(),
            "Repetition loop guard: iteration output near-identical to an earlier iteration (similarity 1.00); "
            "turn interrupted after 2 ignored corrections.");
}

TEST_F(DispatchPhaseTest, UnfinishedTasksGetOneReminderAndEmptyToolUseIsRetriedThrice) {
  domain::TurnTask task;
  task.ID = "1";
  task.Subject = "write the tests";
  task.Status = "in_progress";
  OpenTasks open({task});
  hooks.input = &open;
  agg.Play({Of("resolved_unit", "served-model", "pv"), Of("text_delta", "Finished."), Of("stop", "end_turn")});
  auto engine = Engine();
  // The answer would be final, but a task is open, so the phase appends the reminder and asks for
  // another dispatch. The next answer completes the turn although the task is still in progress,
  // as the reminder is given once a turn.
  ASSERT_TRUE(Dispatch(*engine));
  EXPECT_EQ(engine->LoopState(), TurnLoopState::kDispatch);
  EXPECT_TRUE(engine->AcceptingInjects());
  EXPECT_EQ(engine->History().Messages().back().Content.at(0).Text, BuildUnfinishedTaskReminderText({&task, 1}));
  ASSERT_TRUE(Dispatch(*engine));
  EXPECT_EQ(engine->LoopState(), TurnLoopState::kCompleted);

  agg.Play({Of("resolved_unit", "served-model", "pv"), Of("text_delta", "hmm"), Of("stop", "tool_use")});
  // Without open tasks no reminder can cause a further dispatch, so the kDispatch states below
  // come from the empty tool use alone.
  hooks.input = &NoInputPort();
  auto empty = Engine();
  // Three rounds because kMaxEmptyToolUseRetries is 3; the fourth answer of this kind is accepted
  // as the final one.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(Dispatch(*empty));
    EXPECT_EQ(empty->LoopState(), TurnLoopState::kDispatch) << i;
  }
  ASSERT_TRUE(Dispatch(*empty));
  EXPECT_EQ(empty->LoopState(), TurnLoopState::kCompleted);
  // The user's message and one answer: the texts of the three retried answers were dropped, so the
  // model does not see them again.
  EXPECT_EQ(empty->History().Messages().size(), 2u);  // only the fourth answer's text is kept
}

TEST_F(DispatchPhaseTest, OnePhaseTableServesManyEnginesEachWithItsOwnTurnState) {
  domain::TurnTask task;
  task.ID = "1";
  task.Subject = "write the tests";
  task.Status = "in_progress";
  OpenTasks open({task});
  hooks.input = &open;
  agg.Play({Of("resolved_unit", "served-model", "pv"), Of("text_delta", "Finished."), Of("stop", "end_turn")});
  auto first = Engine();
  // Copied before the second Engine call replaces the fixture's phase. Both engines are then run
  // on this one table, which the second was not built with.
  const TurnPhase shared = phase;
  auto second = Engine();
  // Each turn gets its own reminder, whichever engine used the table first.
  for (TurnEngine* e : {first.get(), second.get()}) {
    ASSERT_TRUE(shared(*e, ctx, "t1"));
    EXPECT_EQ(e->LoopState(), TurnLoopState::kDispatch);
    EXPECT_EQ(e->History().Messages().back().Content.at(0).Text, BuildUnfinishedTaskReminderText({&task, 1}));
  }
  // The first engine's reminder is still remembered after the second engine used the same table,
  // so this dispatch completes the turn.
  ASSERT_TRUE(shared(*first, ctx, "t1"));
  EXPECT_EQ(first->LoopState(), TurnLoopState::kCompleted);
}

// A turn whose last batch spawned one child through `tu-1`, its step open.
void SpawnOneChild(TurnEngine& e) {
  // The ID tu-1 ties everything here together: the call in the answer, its result, the tracked
  // call and the result a test delivers later. A different ID in one of these places would break
  // the link.
  domain::ChatMessage use;
  use.ID = "m2";
  use.Role = "assistant";
  domain::ContentBlock b;
  b.Type = "tool_use";
  b.ToolUseID = "tu-1";
  b.ToolName = "agent_review";
  b.Input = "{}";
  use.Content.push_back(b);
  domain::ChatMessage result;
  result.ID = "m3";
  result.Role = "tool";
  domain::ContentBlock r;
  r.Type = "tool_result";
  r.ToolUseID = "tu-1";
  r.Text = R"({"ChildActorId":"c1"})";
  result.Content.push_back(r);
  e.History().QueuePending({use, result});
  // The step stays running after the spawn call itself has returned; it is closed when the child's
  // result is taken in, which the test below checks through this ID.
  domain::TurnAction step;
  step.ID = "t1-tool-001";
  step.State = "running";
  e.Steps().Upsert(step);
  tools::PendingToolCall call;
  call.ID = "tu-1";
  call.LLMName = "agent_review";
  call.CallableID = std::string(kSpawnByTypeCallable);
  const SpawnCallResult spawned{r.Text, false};
  // One call with its result and its step, each passed as a span of length one. From here on the
  // child counts as pending, and the next dispatch waits for it.
  e.Children().Track(nullptr, {&call, 1}, {&spawned, 1}, {&step, 1});
}

TEST_F(DispatchPhaseTest, PendingChildrenAreAwaitedBeforeTheRequestAndAPauseDefersThem) {
  agg.Play({Of("resolved_unit", "served-model", "pv"), Of("text_delta", "Reviewed."), Of("stop", "end_turn")});
  auto engine = Engine();
  SpawnOneChild(*engine);
  // Requested before the dispatch, so the phase meets the pause while the child is pending. It
  // returns success, keeps the child and leaves kDispatch, so the same phase can be run again
  // after the resume.
  engine->RequestPause();
  ASSERT_TRUE(Dispatch(*engine));
  EXPECT_EQ(engine->LoopState(), TurnLoopState::kDispatch);
  EXPECT_TRUE(engine->Children().HasPending());
  EXPECT_TRUE(agg.Requests().empty());

  engine->ResumeUserPause(ctx->Lifecycle());
  ChildResult done{"tu-1", {}, std::nullopt};
  done.result.Summary = "no findings";
  done.result.InputTokens = 7;
  // Delivered before the dispatch starts, so the wait finds the result ready and this test needs
  // no second thread.
  engine->Children().Deliver(done);
  ASSERT_TRUE(Dispatch(*engine));
  EXPECT_EQ(engine->LoopState(), TurnLoopState::kCompleted) << engine->TurnError();
  const std::vector<domain::SendSessionMessageReq> sent = agg.Requests();
  ASSERT_EQ(sent.size(), 1u);
  // A child's report reaches the model as outside content, as any tool's.
  EXPECT_EQ(sent[0].Messages.back().Content.at(0).Text, tools::MarkOutsideContent("agent_review", "no findings"));
  EXPECT_EQ(engine->Steps().ByID("t1-tool-001")->Title, "Explore Result");  // no kind map here
  EXPECT_EQ(engine->Steps().ByID("t1-tool-001")->State, "completed");
}

TEST_F(DispatchPhaseTest, CancellingTheTurnDuringTheChildWaitFailsThePhase) {
  auto engine = Engine();
  SpawnOneChild(*engine);
  // The phase blocks until the child reports, and no one delivers a result here, so it runs on
  // another thread while this one cancels. The cancel may land before the wait begins or during
  // it; both must end with kCanceled and without a request.
  auto waiting = std::async(std::launch::async, [&] { return Dispatch(*engine); });
  engine->Cancel();
  const zb::Status st = waiting.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(wendrel::concurrency::kCanceled));
  EXPECT_TRUE(agg.Requests().empty());
}

// The forced closing call, driven phase by phase on an engine whose
// answer just ended without tool calls.
class ForcedDispatchTest : public DispatchPhaseTest {
 protected:
  // Runs after the base constructor and before any engine exists, so the hooks and offered tools
  // set here are copied into each engine. The model sees the tool's name with underscores, while
  // the call that runs uses the dotted callable ID.
  ForcedDispatchTest() {
    contract.card_id = "c";
    contract.callable = "project.report_submit";
    contract.tool.Name = "project_report_submit";
    contract.tool.CallableID = "project.report_submit";
    contract.tool.InputSchema = R"({"type":"object"})";
    contract.tool.EffectKind = "mutating";
    offered = {contract.tool};
    hooks.tools = &yolo;
    hooks.card = &card;
  }
  // A new turn with its own forced dispatch.
  std::unique_ptr<TurnEngine> Turn() {
    // Made anew for each turn, before Engine. The lambda stands in for the real tool call: it
    // records what would run and returns the reply set at that moment, so a test can change
    // call_reply between turns.
    forced = MakeForcedDispatch(
        {}, nullptr, [this](const Ctx&, const wa::RefPtr&, std::string_view callable, std::string_view input) {
          sent.emplace_back(std::string(callable) + " " + std::string(input));
          return call_reply;
        });
    return Engine();
  }
  // Enters the forced dispatch and runs its phase once.
  zb::Status Forced(TurnEngine& e) {
    // Entering comes first: it reads the contract and sets the state, and the phase then works on
    // that contract. A test that expects the entry to be refused calls maybe_enter itself.
    EXPECT_TRUE(forced.maybe_enter(e, ctx, "t1"));
    EXPECT_EQ(e.LoopState(), TurnLoopState::kForcedDispatch);
    return forced.phase(e, ctx, "t1");
  }
  // Scripts an answer with the given calls, numbered call-1, call-2 and so on. The stop chunk
  // comes last, so a test that adds a usage chunk inserts it before the final element.
  static std::vector<domain::AggregatorChunk> Calls(std::vector<std::pair<std::string, std::string>> calls) {
    std::vector<domain::AggregatorChunk> out = {Of("resolved_unit", "served-model", "pv")};
    int n = 0;
    for (const auto& [name, input] : calls) {
      const std::string id = "call-" + std::to_string(++n);
      out.push_back(Of("tool_use_start", id, name));
      out.push_back(Of("tool_use_complete", id, input));
    }
    out.push_back(Of("stop", "tool_use"));
    return out;
  }

  // The card owes `contract` (or none, or its read fails, as `owes`
  // says) and its completion fails with `complete_error` when set.
  struct Card final : CardCloser {
    explicit Card(ForcedDispatchTest& t) : t(t) {}
    zb::Result<std::optional<dispatch::ForcedIOContract>> ClosingContract(const wa::ContextPtr&) override {
      if (owes == Owes::kError) return zb::Fail(zb::Error("cards unreadable"));
      if (owes == Owes::kNone) return std::optional<dispatch::ForcedIOContract>();
      // Counts only the reads that return a contract, so it tells how often a turn entered the
      // forced dispatch with one.
      ++t.resolved;
      return std::optional<dispatch::ForcedIOContract>(t.contract);
    }
    zb::Status CompleteForcedIO(const wa::ContextPtr&, std::string_view card, std::string_view output) override {
      // A failing completion leaves no entry in completed, so that list holds just the cards that
      // were really closed.
      if (complete_error) return zb::Fail(*complete_error);
      t.completed.emplace_back(std::string(card) + "=" + std::string(output));
      return {};
    }
    enum class Owes { kContract, kNone, kError } owes = Owes::kContract;
    std::optional<zb::Error> complete_error;
    ForcedDispatchTest& t;
  };

  dispatch::ForcedIOContract contract;
  ForcedDispatch forced;
  int resolved = 0;
  std::vector<std::string> completed;
  testing::FixedMode yolo{"yolo"};  // the owner's mode runs the closing call
  Card card{*this};
  std::vector<std::string> sent;
  // The reply's text, whether the call failed, and an empty last field.
  tools::ToolCallReply call_reply{"report stored", false, {}};
};

TEST_F(ForcedDispatchTest, ProviderAnswersThatAreNotOneCallFailTheTurn) {
  const struct {
    std::vector<domain::AggregatorChunk> chunks;
    std::string error;
  } cases[] = {
      {{Of("resolved_unit", "served-model", "pv"), Of("text_delta", "Here is my report."), Of("stop", "end_turn")},
       "forced IO dispatch for card \"c\": forced dispatch produced no tool call (provider ignored forced "
       "ToolChoice)"},
      {Calls({{"project_report_submit", "{}"}, {"project_report_submit", "{}"}}),
       "forced IO dispatch for card \"c\": forced dispatch produced 2 tool calls, want exactly 1"},
      {Calls({{"other_tool", "{}"}}),
       "forced IO dispatch for card \"c\": forced dispatch called \"other_tool\", want \"project_report_submit\""},
      {Calls({{"project_report_submit", "[1]"}}),
       "forced IO dispatch for card \"c\": arguments are not a JSON object: "},
  };
  for (const auto& c : cases) {
    // Four ways to miss the contract: no call, two calls, another tool, and arguments that are
    // valid JSON but an array and not an object. None of them may reach the callable, so sent
    // stays empty throughout.
    agg.Play(c.chunks);
    auto engine = Turn();
    const zb::Status st = Forced(*engine);
    ASSERT_FALSE(st);
    // Compared by its beginning because the last error goes on with a detail after the colon that
    // the test does not fix.
    EXPECT_TRUE(st.error().Text().starts_with(c.error)) << st.error().Text();
    EXPECT_TRUE(sent.empty());
  }
  // The request offered the contract's tool alone and forced it.
  const std::vector<domain::SendSessionMessageReq> reqs = agg.Requests();
  ASSERT_FALSE(reqs.empty());
  ASSERT_EQ(reqs[0].Tools.size(), 1u);
  EXPECT_EQ(reqs[0].Tools[0].Name, "project_report_submit");
  EXPECT_EQ(reqs[0].ToolChoice, R"({"type":"function","function":{"name":"project_report_submit"}})");
  EXPECT_TRUE(reqs[0].Messages.back().Content.at(0).Text.starts_with("[Turn-end IO contract] Task card \"c\""));
}

TEST_F(ForcedDispatchTest, OneCallRunsIsRecordedAndCompletesTheCard) {
  // The name differs from the contract's tool name in case and lacks its prefix, yet the call is
  // accepted. The keys are given with week first to show the serialising: what runs has body
  // first.
  std::vector<domain::AggregatorChunk> answer = Calls({{"Report_Submit", R"({"week":3,"body":"all good"})"}});
  answer.insert(answer.end() - 1, Of("usage", "120"));
  agg.Play(answer);
  struct Units final : PoolUnits {
    using PoolUnits::PoolUnits;
    void OnContextBudgetUpdated(const domain::UsageData&) override { ++budget_updates; }
    void OnUsageUpdated(const domain::UsageData&) override { ++usage_updates; }
    int budget_updates = 0, usage_updates = 0;
  } units(*this);
  const int& budget_updates = units.budget_updates;
  const int& usage_updates = units.usage_updates;
  hooks.units = &units;
  auto engine = Turn();
  ASSERT_TRUE(Forced(*engine));
  EXPECT_EQ(engine->LoopState(), TurnLoopState::kCompleted);
  // What runs is the input as read and checked, serialised once.
  EXPECT_EQ(sent, std::vector<std::string>{R"(project.report_submit {"body":"all good","week":3})"});
  EXPECT_EQ(completed, std::vector<std::string>{"c=report stored"});
  const std::vector<domain::ChatMessage> h = engine->History().Messages();
  ASSERT_GE(h.size(), 3u);
  EXPECT_EQ(h[h.size() - 2].Role, "assistant");
  EXPECT_EQ(h[h.size() - 2].Content.back().ToolName, "Report_Submit");
  EXPECT_EQ(h.back().Role, "tool");
  EXPECT_EQ(h.back().Content.at(0).Text, "report stored");
  std::optional<domain::TurnAction> step;
  for (const std::string& id : engine->Steps().Order()) {
    // Keeps the last step of this kind; its title is the name the model used, while its CallableID
    // comes from the contract.
    if (engine->Steps().ByID(id)->Kind == "tool_call") step = engine->Steps().ByID(id);
  }
  ASSERT_TRUE(step.has_value());
  EXPECT_EQ(step->Title, "Report_Submit");
  EXPECT_EQ(step->State, "completed");
  EXPECT_EQ(step->CallableID, "project.report_submit");
  // The forced request counts in the turn's usage, not in its context budget.
  EXPECT_EQ(usage_updates, 1);
  // The closing call's request offers one tool and forces it, so it is recorded without the budget
  // update of an ordinary dispatch.
  EXPECT_EQ(budget_updates, 0);
  // Entered once per turn.
  EXPECT_FALSE(forced.maybe_enter(*engine, ctx, "t1"));
  // Still 1 after the second attempt to enter: that one was refused before the card's contract was
  // read again.
  EXPECT_EQ(resolved, 1);
}

TEST_F(ForcedDispatchTest, AFailingCallableOrCompletionFailsTheTurn) {
  agg.Play(Calls({{"project_report_submit", "{}"}}));
  // The reply is 600 characters long to show the two treatments: the error text keeps the first
  // 512 and adds three dots, while the history keeps all 600, marked as an error.
  call_reply = {std::string(600, 'x'), true, {}};
  auto engine = Turn();
  zb::Status st = Forced(*engine);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "forced IO dispatch for card \"c\": forced IO toolcall project.report_submit failed: " +
                                   std::string(512, 'x') + "...");
  EXPECT_EQ(engine->History().Messages().back().Content.at(0).Text.size(), 600u);
  EXPECT_TRUE(engine->History().Messages().back().Content.at(0).IsError);

  call_reply = {"stored", false, {}};
  // Here the callable succeeds and the card's completion fails. The error says that the callable
  // has already run, as repeating the whole step would run it a second time.
  card.complete_error = zb::Error("card locked");
  auto second = Turn();
  st = Forced(*second);
  ASSERT_FALSE(st);
  EXPECT_EQ(
      st.error().Text(),
      "forced IO completion for card \"c\" failed (callable project.report_submit already executed): card locked");
}

TEST_F(ForcedDispatchTest, APauseRepeatsTheForcedDispatchAtTheNextTurnEnd) {
  agg.Play(Calls({{"project_report_submit", "{}"}}));
  auto engine = Turn();
  engine->RequestPause();
  ASSERT_TRUE(Forced(*engine));
  // The pause sends the turn back to an ordinary dispatch without running the callable. It also
  // lifts the rule of one entry per turn, so the forced dispatch can be entered again after the
  // resume, and the contract is read a second time.
  EXPECT_EQ(engine->LoopState(), TurnLoopState::kDispatch);
  EXPECT_TRUE(sent.empty());
  engine->ResumeUserPause(ctx->Lifecycle());
  ASSERT_TRUE(Forced(*engine));
  EXPECT_EQ(engine->LoopState(), TurnLoopState::kCompleted);
  EXPECT_EQ(resolved, 2);
}

TEST_F(ForcedDispatchTest, WithoutAContractTheTurnCompletes) {
  card.owes = Card::Owes::kNone;
  auto engine = Turn();
  // False leaves the turn to the caller, which completes it. An unreadable contract gives true
  // instead, because the entry has then set the state itself, to failed, and the caller must not
  // overwrite it.
  EXPECT_FALSE(forced.maybe_enter(*engine, ctx, "t1"));
  card.owes = Card::Owes::kError;
  auto failing = Turn();
  EXPECT_TRUE(forced.maybe_enter(*failing, ctx, "t1"));
  EXPECT_EQ(failing->LoopState(), TurnLoopState::kFailed);
  EXPECT_EQ(failing->TurnError(), "forced IO contract resolution failed: cards unreadable");
}

}  // namespace
}  // namespace quillnest::agent::turn

namespace quillnest::agent::turn {
namespace {

TEST_F(DispatchPhaseTest, CalibrationComparesTheAppendedEstimateWithTheGrowthOfRealInput) {
  struct Units final : PoolUnits {
    using PoolUnits::PoolUnits;
    void Calibrate(const tokenest::CharCounts&, std::int64_t est, std::int64_t actual) override {
      calibrations.emplace_back(est, actual);
    }
    void OnContextBudgetEstimate(std::int64_t tokens) override { estimates.push_back(tokens); }
    std::vector<std::pair<std::int64_t, std::int64_t>> calibrations;  // (estimate, actual growth)
    std::vector<std::int64_t> estimates;
  } units(*this);
  const auto& calibrations = units.calibrations;
  const auto& estimates = units.estimates;
  hooks.units = &units;
  agg.Play({Of("resolved_unit", "served-model", "pv"), Of("tool_use_start", "c1", "read"),
            Of("tool_use_complete", "c1", "{}"), Of("usage", "10000"), Of("stop", "tool_use")});
  auto engine = Engine();
  // Real input is 10000 tokens here. It becomes the base of the next comparison, so no sample is
  // passed on yet.
  ASSERT_TRUE(Dispatch(*engine));
  EXPECT_TRUE(calibrations.empty());  // the first answer has nothing to compare with
  // The tool's result is appended and counted; the next request grew by 2500.
  domain::ChatMessage result;
  result.Role = "tool";
  domain::ContentBlock r;
  r.Type = "tool_result";
  r.ToolUseID = "c1";
  r.Text = std::string(4000, 'x');
  result.Content.push_back(r);
  // Goes through the engine, not straight into the history, so the message is part of the estimate
  // that the next answer is compared with.
  engine->AppendMessage(result);
  engine->SetLoopState(ctx, "t1", TurnLoopState::kDispatch);
  agg.Play({Of("resolved_unit", "served-model", "pv"), Of("text_delta", "ok"), Of("usage", "12500"),
            Of("stop", "end_turn")});
  ASSERT_TRUE(Dispatch(*engine));
  ASSERT_EQ(calibrations.size(), 1u);
  EXPECT_GT(calibrations[0].first, 0);
  // The growth of real input between the two requests: 12500 - 10000 = 2500. The estimate beside
  // it covers what was appended in between.
  EXPECT_EQ(calibrations[0].second, 2500);
  // Both answers reported their usage, so no estimate had to stand in for it.
  EXPECT_TRUE(estimates.empty());
  const domain::AgentTurnCompleteReq delta = engine->GetDelta();
  ASSERT_EQ(delta.Turn.RequestStats.size(), 2u);
  EXPECT_EQ(delta.Turn.RequestStats[1].ID, "t1-2");
  // The turn's usage adds up its requests: 10000 + 12500 = 22500.
  EXPECT_EQ(delta.Turn.Usage->InputTokens, 22500);
}

TEST_F(DispatchPhaseTest, AnswerWithoutUsageShowsAnEstimateAndAClosingCallCanTakeTheTurnOver) {
  struct Units final : PoolUnits {
    using PoolUnits::PoolUnits;
    void OnContextBudgetEstimate(std::int64_t tokens) override { estimates.push_back(tokens); }
    std::vector<std::int64_t> estimates;
  } units(*this);
  const std::vector<std::int64_t>& estimates = units.estimates;
  hooks.units = &units;
  int forced = 0;
  options.maybe_enter_forced_dispatch = [&](TurnEngine& e, const Ctx& c, std::string_view id) {
    ++forced;
    // The hook has to set the state before it returns true, because the phase then leaves the turn
    // as it is; without this line the turn would stay in kDispatch.
    e.SetLoopState(c, id, TurnLoopState::kForcedDispatch);
    return true;
  };
  agg.Play({Of("resolved_unit", "served-model", "pv"), Of("text_delta", "Done."), Of("stop", "end_turn")});
  auto engine = Engine();
  ASSERT_TRUE(Dispatch(*engine));
  EXPECT_EQ(forced, 1);
  EXPECT_EQ(engine->LoopState(), TurnLoopState::kForcedDispatch);
  ASSERT_EQ(estimates.size(), 1u);
  // With no usage chunk there is no real count, so the budget is shown from an estimate; its size
  // depends on the estimator, and the test asks only that it is positive.
  EXPECT_GT(estimates[0], 0);
  EXPECT_TRUE(engine->GetDelta().Turn.RequestStats.empty());  // no usage, no statistic
}

}  // namespace
}  // namespace quillnest::agent::turn

namespace quillnest::agent::turn {
namespace {

TEST_F(DispatchPhaseTest, AStalledStreamIsChargedToItsUnitAndReportedAsATimeout) {
  auto fake_clock = std::make_shared<wendrel::concurrency::testing::FakeClock>();
  clock = fake_clock;
  struct Units final : PoolUnits {
    using PoolUnits::PoolUnits;
    void RecordStats(const wa::ContextPtr&, const domain::AIStatsRecord& r) override { records.push_back(r); }
    std::vector<domain::AIStatsRecord> records;  // read after the phase returned
  } units(*this, "served-model");
  const std::vector<domain::AIStatsRecord>& records = units.records;
  hooks.units = &units;
  // The announced unit differs from the routed served-model on pv, which shows that the timeout is
  // charged to the unit the stream announced. After this chunk the stream stays silent.
  agg.Play({Of("resolved_unit", "stalled-model", "ps")});
  agg.hang = true;
  auto engine = Engine();
  // The phase blocks until the clock moves, so it runs on another thread while this one advances
  // the time.
  std::future<zb::Status> done = std::async(std::launch::async, [&] { return Dispatch(*engine); });
  // The clock may move only once the timers exist. Advancing earlier would let the time pass
  // before the idle limit is set, and the phase would go on waiting.
  ASSERT_TRUE(fake_clock->WaitForTimers(2));  // the idle limit and the delta ticker
  // The stream has brought its unit but no text or call, so the limit for a stream without
  // activity applies.
  fake_clock->Advance(dispatch::kIdleBeforeActivity);
  const zb::Status st = done.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "llmclient: stream idle timeout [provider=ps model=stalled-model]");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].ID, "t1-timeout-1");
  EXPECT_EQ(records[0].WorkspaceID, "w1");
  EXPECT_EQ(records[0].Model, "stalled-model");
  EXPECT_EQ(records[0].ErrorCode, "timeout");
  // The key is the provider and the model joined by two colons. The snapshot does not belong to
  // this engine, so the test asks for at least one failure and not for an exact number.
  EXPECT_GE(llmclient::HealthSnapshot().at("ps::stalled-model").consecutive_failures, 1);
}

}  // namespace
}  // namespace quillnest::agent::turn
