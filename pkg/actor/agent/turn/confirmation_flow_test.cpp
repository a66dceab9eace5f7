// The confirmation flow on an engine whose batch holds one submission:
// autonomous approval, a published request answered by the user, a
// refused submission and a cancelled wait.
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/actor/agent/turn/confirmation_flow.h"
#include "pkg/actor/agent/turn/confirmation_host.h"
#include "pkg/actor/agent/testing/confirmation_fakes.h"
#include "pkg/actor/agent/testing/engine_fixture.h"
#include "pkg/domain/step_fold.h"

namespace quillnest::agent::turn {
namespace {

namespace zb = zarvo::base;

// The diagnostics reported, kept in `list`.
struct Reports final : StepSink {
  explicit Reports(std::vector<domain::OracleReportDiagnosticReq>& list) : list(list) {}
  void ReportDiagnostic(const Ctx&, const domain::OracleReportDiagnosticReq& d) override { list.push_back(d); }
  std::vector<domain::OracleReportDiagnosticReq>& list;
};

class ConfirmationFlowTest : public ::testing::Test {
 protected:
  std::unique_ptr<TurnEngine> Engine(const std::string& callable) {
    TurnEngineSetup s;
    s.turn_id = "t1";
    s.hooks = hooks;
    auto e = std::make_unique<TurnEngine>(std::move(s));
    call.ID = "tu-1";
    call.CallableID = callable;
    call.LLMName = callable;
    call.Input = R"({"Title":"T"})";
    call.EffectKind = "irreversible";
    e->SetPendingCalls({call});
    EXPECT_TRUE(e->PhaseAudit(agent, "t1"));
    return e;
  }
  interact::ChosenConfirmation Chosen() {
    return **interact::ChooseConfirmation(std::span<const tools::PendingToolCall>(&call, 1));
  }
  std::vector<domain::StepEvent> EventsOfKind(const std::string& kind) {
    std::vector<domain::StepEvent> out;
    for (const auto& e : agent->Events()) {
      if (e.Kind == kind) out.push_back(e);
    }
    return out;
  }
  static domain::Task MakeTask(std::string id) {
    domain::Task t;
    t.ID = id;
    t.Subject = "task " + id;
    t.Status = "pending";
    return t;
  }

  std::shared_ptr<testing::AgentContext> agent = std::make_shared<testing::AgentContext>();
  TurnHooks hooks;
  tools::PendingToolCall call;
};

TEST_F(ConfirmationFlowTest, AutonomousModesApprovePlansAtOnce) {
  struct Plan final : testing::NoPlanConfirmation {
    zb::Result<std::string> SubmitPlan(const Ctx&, std::string_view) override { return std::string("req-1"); }
    zb::Status ShowPlanApproval(const Ctx&, std::string_view, std::string_view) override {
      ++published;
      return {};
    }
    interact::PlanResolution AnswerPlanApproval(const Ctx&, std::string_view answer) override {
      answered = answer;
      return interact::PlanResolution{
          "approve", {MakeTask("1"), MakeTask("2"), MakeTask("3")}, "req-1", "", std::nullopt};
    }
    std::string answered;
    int published = 0;
  } plan;
  struct Autopilot final : ToolGate {
    std::optional<std::string> LivePermissionMode() override { return "autopilot"; }
  } gate;
  hooks.tools = &gate;
  hooks.plan = &plan;
  auto e = Engine("plan_submit");
  ASSERT_TRUE(RunConfirmation(*e, agent, "t1", Chosen()));
  EXPECT_EQ(plan.answered, R"({"decision":"approve"})");
  EXPECT_EQ(plan.published, 0);
  const std::vector<domain::ChatMessage> h = e->History().Messages();
  ASSERT_EQ(h.size(), 7u);  // the plan's result, then three create_task pairs
  EXPECT_EQ(h[0].Content[0].Text, "Plan approved. Proceed with execution.");
  EXPECT_EQ(h[1].Content[0].ToolName, "create_task");
  EXPECT_EQ(h[6].Role, "tool");
  const domain::TurnAction step = *e->Steps().ByID(e->BatchSteps()[0].ID);
  EXPECT_EQ(step.State, "completed");
  const auto resolved = EventsOfKind("step.interaction_resolved");
  ASSERT_EQ(resolved.size(), 1u);
  EXPECT_EQ(resolved[0].StepID, "t1-plan-req-1");
  EXPECT_EQ(resolved[0].InteractionType, "plan_approval");
  EXPECT_TRUE(EventsOfKind("step.interaction_requested").empty());
}

TEST_F(ConfirmationFlowTest, APublishedRequestWaitsForTheUsersDecision) {
  struct Workflow final : testing::NoWorkflowConfirmation {
    zb::Result<std::string> SubmitWorkflowPlan(const Ctx&, std::string_view) override { return std::string("req-9"); }
    zb::Status ShowWorkflowStart(const Ctx&, std::string_view turn, std::string_view request) override {
      published.push_back(std::string(turn) + "/" + std::string(request));
      // A stray answer is refused; the user's own is taken.
      EXPECT_FALSE(e->ReceiveAnswer("req-other", R"({"decision":"reject"})"));
      EXPECT_TRUE(e->ReceiveAnswer("req-9", R"({"decision":"edit"})"));
      return {};
    }
    interact::SubmitResolution AnswerWorkflowStart(const Ctx&, std::string_view answer) override {
      return interact::SubmitResolution{answer.find("edit") != std::string_view::npos ? "edit" : "?", "req-9", "",
                                        std::nullopt};
    }
    std::unique_ptr<TurnEngine> e;
    std::vector<std::string> published;
  } workflow;
  hooks.workflow = &workflow;
  std::unique_ptr<TurnEngine>& e = workflow.e;
  e = Engine("workflow_plan_submit");
  ASSERT_TRUE(RunConfirmation(*e, agent, "t1", Chosen()));
  EXPECT_EQ(workflow.published, std::vector<std::string>{"t1/req-9"});
  EXPECT_EQ(e->History().Messages().back().Content[0].Text,
            "Workflow started. The map is now active and can be orchestrated.");
  const auto resolved = EventsOfKind("step.interaction_resolved");
  ASSERT_EQ(resolved.size(), 1u);
  EXPECT_EQ(resolved[0].StepID, "t1-workflow-start-req-9");
  EXPECT_EQ(resolved[0].InteractionType, "goal_submit");
}

// The wing publishes its request itself; the agent (a delegated child
// showing it to its parent) learns of it from the sink, once it is shown.
TEST_F(ConfirmationFlowTest, AShownRequestIsToldToTheAgentOnce) {
  struct Shown final : StepSink {
    void OnConfirmationShown(const Ctx&, std::string_view request_id) override { ids.emplace_back(request_id); }
    std::vector<std::string> ids;
  } sink;
  struct Plan final : testing::NoPlanConfirmation {
    zb::Result<std::string> SubmitPlan(const Ctx&, std::string_view) override { return std::string("req-3"); }
    zb::Status ShowPlanApproval(const Ctx&, std::string_view, std::string_view) override {
      // Not told before it is shown.
      EXPECT_TRUE(sink->ids.empty());
      EXPECT_TRUE(e->ReceiveAnswer("req-3", R"({"decision":"approve"})"));
      return {};
    }
    interact::PlanResolution AnswerPlanApproval(const Ctx&, std::string_view) override {
      return interact::PlanResolution{"approve", {}, "req-3", "", std::nullopt};
    }
    Shown* sink = nullptr;
    std::unique_ptr<TurnEngine> e;
  } plan;
  plan.sink = &sink;
  hooks.steps = &sink;
  hooks.plan = &plan;
  plan.e = Engine("plan_submit");
  ASSERT_TRUE(RunConfirmation(*plan.e, agent, "t1", Chosen()));
  EXPECT_EQ(sink.ids, std::vector<std::string>{"req-3"});
}

TEST_F(ConfirmationFlowTest, ARefusedSubmissionIsTheCallsErrorAndADiagnostic) {
  std::vector<domain::OracleReportDiagnosticReq> diagnostics;
  struct GoalCard final : testing::NoGoalCardConfirmation {
    zb::Result<std::string> SubmitGoalCard(const Ctx&, std::string_view) override {
      return zb::Fail(zb::Error("goal skill not mounted"));
    }
  } goal_card;
  hooks.goal_card = &goal_card;
  Reports reports(diagnostics);
  hooks.steps = &reports;
  auto e = Engine("goal_card_submit");
  ASSERT_TRUE(RunConfirmation(*e, agent, "t1", Chosen()));
  const domain::ContentBlock result = e->History().Messages().back().Content[0];
  EXPECT_EQ(result.Text, "goal skill not mounted");
  EXPECT_TRUE(result.IsError);
  EXPECT_EQ(e->Steps().ByID(e->BatchSteps()[0].ID)->State, "failed");
  ASSERT_EQ(diagnostics.size(), 1u);
  EXPECT_EQ(diagnostics[0].Source, "goal_card_submit");
  EXPECT_EQ(diagnostics[0].CallableID, "goal_card_submit");
  EXPECT_EQ(diagnostics[0].Severity, "error");
}

TEST_F(ConfirmationFlowTest, CancellingTheWaitExpiresTheRequest) {
  struct Goal final : testing::NoGoalConfirmation {
    zb::Result<std::string> SubmitGoal(const Ctx&, std::string_view) override { return std::string("req-3"); }
    zb::Status ShowGoalSubmit(const Ctx&, std::string_view, std::string_view) override {
      e->Cancel();
      return {};
    }
    void DropGoalSubmit(const Ctx&, std::string_view request) override { expired.emplace_back(request); }
    std::unique_ptr<TurnEngine> e;
    std::vector<std::string> expired;
  } goal;
  hooks.goal = &goal;
  std::unique_ptr<TurnEngine>& e = goal.e;
  e = Engine("goal_submit");
  const zb::Status st = RunConfirmation(*e, agent, "t1", Chosen());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(wendrel::concurrency::kCanceled));
  EXPECT_EQ(goal.expired, std::vector<std::string>{"req-3"});
  EXPECT_EQ(e->History().Messages().back().Content[0].Text, "turn cancelled");
  EXPECT_TRUE(e->History().Messages().back().Content[0].IsError);
  EXPECT_EQ(e->Steps().ByID(e->BatchSteps()[0].ID)->State, "failed");
}

TEST_F(ConfirmationFlowTest, ARequestThatNeverReachedTheUserIsRetriedThenFailsTheTurn) {
  struct Case {
    std::string name;
    int failures;        // attempts of the hook that fail before one succeeds
    bool queue_request;  // the hook queues the request with the turn's events, which the bus refuses
    bool waits;          // the request reached the user and the answer is applied
  } cases[] = {
      {"shown at the third attempt", 2, false, true},
      {"never shown", 99, false, false},
      {"queued and dropped by the bus", 0, true, false},
  };
  for (const Case& c : cases) {
    agent = std::make_shared<testing::AgentContext>();
    struct Plan final : testing::NoPlanConfirmation {
      Plan(const Case& c, testing::AgentContext& agent) : c(c), agent(agent) {}
      zb::Result<std::string> SubmitPlan(const Ctx&, std::string_view) override { return std::string("req-5"); }
      zb::Status ShowPlanApproval(const Ctx&, std::string_view turn, std::string_view request) override {
        if (++attempts <= c.failures) return zb::Fail(zb::Error("bus down"));
        if (c.queue_request) {
          domain::StepEvent ask;
          ask.Kind = std::string(domain::kStepInteractionRequested);
          ask.StepID = std::string(turn) + "-plan-" + std::string(request);
          ask.TurnID = std::string(turn);
          ask.RequestID = std::string(request);
          e->Steps().Emit(ask);
          agent.fail_step_id = ask.StepID;
          return {};
        }
        EXPECT_TRUE(e->ReceiveAnswer("req-5", R"({"decision":"approve"})"));
        return {};
      }
      interact::PlanResolution AnswerPlanApproval(const Ctx&, std::string_view) override {
        return interact::PlanResolution{"approve", {}, "req-5", "", std::nullopt};
      }
      void DropPlanApproval(const Ctx&, std::string_view request) override { expired.emplace_back(request); }
      const Case& c;
      testing::AgentContext& agent;
      std::unique_ptr<TurnEngine> e;
      int attempts = 0;
      std::vector<std::string> expired;
    } plan(c, *agent);
    hooks = {};
    hooks.plan = &plan;
    std::unique_ptr<TurnEngine>& e = plan.e;
    const int& attempts = plan.attempts;
    const std::vector<std::string>& expired = plan.expired;
    e = Engine("plan_submit");
    const zb::Status st = RunConfirmation(*e, agent, "t1", Chosen());
    const domain::ContentBlock result = e->History().Messages().back().Content[0];
    if (c.waits) {
      ASSERT_TRUE(st) << c.name << ": " << st.error().Text();
      EXPECT_EQ(attempts, 3) << c.name;
      EXPECT_EQ(result.Text, "Plan approved. Proceed with execution.") << c.name;
      EXPECT_TRUE(expired.empty()) << c.name;
      continue;
    }
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(st.error().Text().starts_with("plan_submit request could not be shown to the user: ")) << c.name;
    EXPECT_TRUE(st.error().Text().ends_with("bus down")) << c.name << ": " << st.error().Text();
    EXPECT_EQ(attempts, kConfirmationPublishAttempts) << c.name;
    EXPECT_EQ(expired, std::vector<std::string>{"req-5"}) << c.name;
    EXPECT_FALSE(e->ReceiveAnswer("req-5", "{}")) << c.name;  // nothing waits any more
    EXPECT_EQ(result.Text, st.error().Text()) << c.name;
    EXPECT_TRUE(result.IsError) << c.name;
    EXPECT_EQ(e->Steps().ByID(e->BatchSteps()[0].ID)->State, "failed") << c.name;
  }
}

// The confirmation's own host, without an engine: the batch is one step,
// the answer's other call still open.
class FakeConfirmationHost final : public ConfirmationHost {
 public:
  FakeConfirmationHost(TurnHooks hooks, const wendrel::actor::LoggerPtr& log, domain::TurnAction step)
      : hooks_(std::move(hooks)), steps_(hooks_, "", true, wendrel::actor::RealClock(), log) {
    steps_.Upsert(step);
    batch_.push_back(std::move(step));
  }
  const TurnHooks& Hooks() const override { return hooks_; }
  bool IsAutonomousMode() const override { return autonomous; }
  std::optional<domain::ModelUnit> TurnUnit() const override { return unit; }
  const std::vector<domain::TurnAction>& BatchSteps() const override { return batch_; }
  int OpenToolCalls() const override { return open_calls; }
  void AddOpenToolCalls(int n) override { open_calls += n; }
  void AppendMessage(domain::ChatMessage message) override { history.push_back(std::move(message)); }
  StepLog& Steps() override { return steps_; }
  InteractionSlot& Interaction() override { return interaction_; }
  wendrel::concurrency::Signal DoneSignal() const override { return done; }

  bool autonomous = false;
  std::optional<domain::ModelUnit> unit;
  int open_calls = 2;
  std::vector<domain::ChatMessage> history;
  wendrel::concurrency::Signal done;

 private:
  const TurnHooks hooks_;
  StepLog steps_;
  InteractionSlot interaction_;
  std::vector<domain::TurnAction> batch_;
};

// However the wait ends, the submission's call is answered exactly once:
// one tool result in the history, one open call fewer, its step closed;
// a failure that is the agent's is reported with the turn's unit.
TEST(ConfirmationHostTest, EveryEndAnswersTheCallOnce) {
  enum class End { kAutonomous, kAnswered, kRefused, kCancelled, kUnshown };
  struct Case {
    std::string name;
    End end;
    bool ok;
    std::string result;
    std::string state;
    bool reported;
  } cases[] = {
      {"approved at once", End::kAutonomous, true, "Plan approved. Proceed with execution.", "completed", false},
      {"answered by the user", End::kAnswered, true, "Plan approved. Proceed with execution.", "completed", false},
      {"submission refused", End::kRefused, true, "no plans here", "failed", true},
      {"turn cancelled", End::kCancelled, false, "turn cancelled", "failed", false},
      {"never shown", End::kUnshown, false, "plan_submit request could not be shown to the user: bus down", "failed",
       true},
  };
  for (const Case& c : cases) {
    auto agent = std::make_shared<testing::AgentContext>();
    tools::PendingToolCall call;
    call.ID = "tu-1";
    call.CallableID = "plan_submit";
    call.LLMName = "plan_submit";
    call.Input = R"({"Title":"T"})";
    domain::TurnAction step;
    step.ID = "s-1";
    step.ToolUseID = call.ID;
    step.State = "running";
    FakeConfirmationHost* host = nullptr;
    std::vector<domain::OracleReportDiagnosticReq> reports;
    struct Plan final : testing::NoPlanConfirmation {
      Plan(const Case& c, FakeConfirmationHost*& host) : c(c), host(host) {}
      zb::Result<std::string> SubmitPlan(const Ctx&, std::string_view) override {
        if (c.end == End::kRefused) return zb::Fail(zb::Error("no plans here"));
        return std::string("req-1");
      }
      zb::Status ShowPlanApproval(const Ctx&, std::string_view, std::string_view request) override {
        if (c.end == End::kUnshown) return zb::Fail(zb::Error("bus down"));
        if (c.end == End::kCancelled) host->done.Notify();
        if (c.end == End::kAnswered) {
          EXPECT_TRUE(host->Interaction().Receive(request, R"({"decision":"approve"})"));
        }
        return {};
      }
      interact::PlanResolution AnswerPlanApproval(const Ctx&, std::string_view) override {
        return interact::PlanResolution{"approve", {}, "req-1", "", std::nullopt};
      }
      const Case& c;
      FakeConfirmationHost*& host;
    } plan(c, host);
    TurnHooks hooks;
    hooks.plan = &plan;
    Reports sink(reports);
    hooks.steps = &sink;
    FakeConfirmationHost fake(hooks, agent->logger, step);
    host = &fake;
    fake.autonomous = c.end == End::kAutonomous;
    fake.unit = domain::ModelUnit{"m-1", "p-1", ""};

    const zb::Status st = RunConfirmation(fake, agent, "t1", **interact::ChooseConfirmation(std::span(&call, 1)));
    EXPECT_EQ(static_cast<bool>(st), c.ok) << c.name;
    ASSERT_EQ(fake.history.size(), 1u) << c.name;
    EXPECT_EQ(fake.history[0].Role, "tool") << c.name;
    EXPECT_EQ(fake.history[0].Content[0].ToolUseID, "tu-1") << c.name;
    EXPECT_EQ(fake.history[0].Content[0].Text, c.result) << c.name;
    EXPECT_EQ(fake.open_calls, 1) << c.name;
    EXPECT_EQ(fake.Steps().ByID("s-1")->State, c.state) << c.name;
    EXPECT_FALSE(fake.Interaction().Receive("req-1", "{}")) << c.name;  // nothing waits any more
    ASSERT_EQ(reports.size(), c.reported ? 1u : 0u) << c.name;
    if (c.reported) {
      ASSERT_TRUE(reports[0].Unit) << c.name;
      EXPECT_EQ(reports[0].Unit->Model, "m-1") << c.name;
      EXPECT_EQ(reports[0].ToolUseID, "tu-1") << c.name;
    }
  }
}

}  // namespace
}  // namespace quillnest::agent::turn
