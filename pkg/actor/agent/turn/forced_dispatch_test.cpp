// The forced closing call on a small host of its own, without an engine or
// a model: when a turn enters it, and what each end of its one request
// leaves. The engine-driven cases are in dispatch_phase_test.cpp.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/actor/agent/testing/engine_fixture.h"
#include "pkg/actor/agent/turn/forced_dispatch.h"

namespace quillnest::agent::turn {
namespace {

namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
namespace zb = zarvo::base;

// Stands in for the engine: it returns a canned answer to the request and notes what the phase did
// in public fields the tests compare. ProjectID, Roots and Facts are not overridden, so the base
// class's empty values apply and no project or root enters the permission decision.
class FakeForcedHost final : public ForcedDispatchHost {
 public:
  FakeForcedHost(TurnHooks hooks, const wa::LoggerPtr& log)
      : hooks_(std::move(hooks)), steps_(hooks_, "", true, clock_, log) {}

  const TurnHooks& Hooks() const override { return hooks_; }
  bool IsCancelled() const override { return cancelled; }
  bool PauseRequested() const override { return paused; }
  wc::Signal DoneSignal() const override { return done; }
  void SetLoopState(const Ctx&, std::string_view, TurnLoopState s) override { state = s; }
  void FailTurn(const Ctx&, std::string_view, const zb::Error& error) override { failure = error.Text(); }
  void ReportDiagnosticIfSet(const Ctx&, std::string_view, std::string_view message, std::string_view) override {
    diagnostics.emplace_back(message);
  }
  void AppendMessage(domain::ChatMessage message) override { history.push_back(std::move(message)); }
  // Counts up before returning, so the first step gets 1.
  std::int64_t NextStepSeq() override { return ++seq; }
  StepLog& Steps() override { return steps_; }
  wa::Clock& Clock() const override { return *clock_; }
  const std::vector<domain::ToolSpec>& OfferedTools() const override { return offered_tools; }
  dispatch::DispatchOutcome DispatchForced(const Ctx&, std::string_view, const domain::ToolSpec& tool,
                                           domain::TurnAction&) override {
    // Notes each request by its tool name. A case can thus tell that the request was made, how
    // often and with which tool. The llm_step argument is left untouched.
    offered.push_back(tool.Name);
    return answer;
  }
  void RecordOutcome(const Ctx&, std::string_view, domain::TurnAction&, const dispatch::DispatchResult&) override {
    records.emplace_back("outcome");
  }
  void RecordFailure(const Ctx&, std::string_view, const zb::Error&, domain::TurnAction&,
                     const dispatch::DispatchResult&) override {
    records.emplace_back("failure");
  }

  bool cancelled = false;
  bool paused = false;
  wc::Signal done;
  // Starts at kDispatch, the state a turn is in before it enters the forced one, so a case that
  // expects no move compares against this value.
  TurnLoopState state = TurnLoopState::kDispatch;
  std::string failure;
  std::vector<std::string> diagnostics;
  std::vector<domain::ChatMessage> history;
  std::int64_t seq = 0;
  dispatch::DispatchOutcome answer;
  // What the turn offers, set by the test and searched by callable id. `offered` below is the
  // opposite direction: what the phase passed to DispatchForced.
  std::vector<domain::ToolSpec> offered_tools;
  std::vector<std::string> offered;
  std::vector<std::string> records;

 private:
  // Members are initialised in this order, and steps_ is built from both hooks_ and clock_, so it
  // has to stay last.
  const wa::ClockPtr clock_ = wa::RealClock();
  const TurnHooks hooks_;
  StepLog steps_;
};

// The shared contract of both tests. The tool names no service, so RunCall targets the agent
// itself, and its schema asks only for an object, which an input such as {"a":1} meets.
dispatch::ForcedIOContract Contract() {
  dispatch::ForcedIOContract c;
  c.card_id = "c";
  c.callable = "project.report_submit";
  c.tool.Name = "project_report_submit";
  c.tool.CallableID = "project.report_submit";
  c.tool.InputSchema = R"({"type":"object"})";
  return c;
}

// A turn enters the forced dispatch once, only when the agent owns a
// contract and the turn goes on; a contract that cannot be read fails it.
TEST(ForcedDispatchHostTest, ATurnEntersOnceWhenTheAgentOwnsAContract) {
  enum class Has { kNoHook, kError, kNone, kContract };
  struct Case {
    std::string name;
    Has has;
    bool cancelled;
    bool attempted;
    bool entered;
    TurnLoopState state;
    std::string failure;
  } cases[] = {
      {"no contract hook", Has::kNoHook, false, false, false, TurnLoopState::kDispatch, ""},
      {"no contract", Has::kNone, false, false, false, TurnLoopState::kDispatch, ""},
      {"a contract", Has::kContract, false, false, true, TurnLoopState::kForcedDispatch, ""},
      {"a contract, tried this turn", Has::kContract, false, true, false, TurnLoopState::kDispatch, ""},
      {"a contract, turn cancelled", Has::kContract, true, false, false, TurnLoopState::kDispatch, ""},
      {"an unreadable contract", Has::kError, false, false, true, TurnLoopState::kDispatch, "card store down"},
  };
  for (const Case& c : cases) {
    auto agent = std::make_shared<testing::AgentContext>();
    // Gives one of three answers: a failed Result, a good Result with an empty optional, or a
    // contract. The first two look alike to a careless caller, yet one ends the turn and the other
    // lets it go on.
    struct Card final : CardCloser {
      explicit Card(Has has) : has(has) {}
      zb::Result<std::optional<dispatch::ForcedIOContract>> ClosingContract(const wa::ContextPtr&) override {
        if (has == Has::kError) return zb::Fail(zb::Error("card store down"));
        if (has == Has::kNone) return std::optional<dispatch::ForcedIOContract>();
        return std::optional<dispatch::ForcedIOContract>(Contract());
      }
      const Has has;
    } card(c.has);
    TurnHooks hooks;
    if (c.has != Has::kNoHook) hooks.card = &card;
    FakeForcedHost host(hooks, agent->logger);
    host.cancelled = c.cancelled;
    ForcedDispatchState state;
    state.attempted = c.attempted;
    EXPECT_EQ(EnterForcedDispatch(host, agent, "t1", state), c.entered) << c.name;
    EXPECT_EQ(host.state, c.state) << c.name;
    // The contract must be held exactly when the turn moved to kForcedDispatch. The unreadable
    // case returns true as well but keeps kDispatch, because this host's FailTurn stores only the
    // text.
    EXPECT_EQ(state.contract.has_value(), c.state == TurnLoopState::kForcedDispatch) << c.name;
    if (c.failure.empty()) {
      EXPECT_TRUE(host.failure.empty()) << c.name << ": " << host.failure;
    } else {
      // Compared by its end, since EnterForcedDispatch puts its own wording in front of the card's
      // error.
      EXPECT_TRUE(host.failure.ends_with(c.failure)) << c.name << ": " << host.failure;
    }
  }
}

// A paused request is left for the next turn end and records nothing; a
// failed one is recorded as a failure and fails the turn for its card; an
// answer that is not the contract's one call is recorded as an outcome and
// refused. Every end clears the contract.
TEST(ForcedDispatchHostTest, EachEndOfTheRequestIsRecordedOnce) {
  // `error` and `calls` make up the canned answer; the remaining fields are what the phase should
  // leave. The error is compared by its beginning, so "provider down" may follow the card's
  // prefix.
  struct Case {
    std::string name;
    std::optional<zb::Error> error;
    std::vector<dispatch::StreamedToolCall> calls;
    bool ok;
    std::vector<std::string> records;
    TurnLoopState state;
    std::string error_prefix;
  } cases[] = {
      {"paused", zb::Error(dispatch::kErrPausedByUser), {}, true, {}, TurnLoopState::kDispatch, ""},
      {"failed",
       zb::Error("provider down"),
       {},
       false,
       {"failure"},
       TurnLoopState::kForcedDispatch,
       "forced IO dispatch for card \"c\": "},
      {"no call",
       std::nullopt,
       {},
       false,
       {"outcome"},
       TurnLoopState::kForcedDispatch,
       "forced IO dispatch for card \"c\": forced dispatch produced no tool call"},
      {"the contract's call",
       std::nullopt,
       {{"call-1", "project_report_submit", "project.report_submit", "", "mutating", false, R"({"a":1})"}},
       true,
       {"outcome"},
       TurnLoopState::kCompleted,
       ""},
  };
  for (const Case& c : cases) {
    auto agent = std::make_shared<testing::AgentContext>();
    std::vector<std::string> sent;
    struct Yolo final : ToolGate {
      std::optional<std::string> LivePermissionMode() override { return "yolo"; }  // the owner's mode runs the call
    } gate;
    TurnHooks hooks;
    hooks.tools = &gate;
    FakeForcedHost host(hooks, agent->logger);
    // The contract's callable has to be among these, or Run refuses before the request and
    // `offered` stays empty.
    host.offered_tools = {Contract().tool};
    host.state = TurnLoopState::kForcedDispatch;
    host.answer.error = c.error;
    host.answer.result.calls = c.calls;
    // The same shape EnterForcedDispatch leaves: contract set and attempt marked. That makes the
    // reset of the mark by a pause visible.
    ForcedDispatchState state{Contract(), true};
    const tools::ToolCaller call = [&](const Ctx&, const wa::RefPtr&, std::string_view callable,
                                       std::string_view input) {
      sent.push_back(std::string(callable) + " " + std::string(input));
      return tools::ToolCallReply{"stored", false, {}};
    };
    // RunCall gives an error reply when the context has no planner, even with a caller passed in,
    // so the recording lambda would not be reached without this.
    agent->planner = std::make_shared<testing::StubPlanner>();
    const zb::Status st = RunForcedDispatch(host, agent, "t1", state, call);
    EXPECT_EQ(static_cast<bool>(st), c.ok) << c.name << ": " << (st ? "" : st.error().Text());
    if (!st) {
      EXPECT_TRUE(st.error().Text().starts_with(c.error_prefix)) << c.name << ": " << st.error().Text();
    }
    // One entry is expected in each case, the paused and failed ones included: the request goes
    // out once and is not repeated.
    EXPECT_EQ(host.offered, std::vector<std::string>{"project_report_submit"}) << c.name;
    EXPECT_EQ(host.records, c.records) << c.name;
    EXPECT_EQ(host.state, c.state) << c.name;
    EXPECT_FALSE(state.contract) << c.name;
    // A pause alone takes the mark back, so that a later turn end can try again; a failure or a
    // refusal keeps it and is not retried in the same turn.
    EXPECT_EQ(state.attempted, c.name != "paused") << c.name;
    // The tool may run only where the turn is to complete. For "no call" the count is 0 because
    // the refusal comes before RunCall.
    EXPECT_EQ(sent.size(), c.state == TurnLoopState::kCompleted ? 1u : 0u) << c.name;
  }
}

}  // namespace
}  // namespace quillnest::agent::turn
