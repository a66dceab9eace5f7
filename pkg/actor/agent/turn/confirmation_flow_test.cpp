// The confirmation flow on an engine whose batch holds one submission:
// autonomous approval, a published request answered by the user, a
// refused submission and a cancelled wait.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/actor/agent/turn/confirmation_flow.h"
#include "pkg/actor/agent/turn/engine_fixture.h"
#include "pkg/domain/step_fold.h"

namespace quillnest::agent::turn {
namespace {

namespace zb = zarvo::base;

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
  std::string answered;
  int published = 0;
  hooks.livePermissionMode = [] { return std::string("autopilot"); };
  hooks.onPlanSubmit = [](const Ctx&, std::string_view) -> zb::Result<std::string> { return std::string("req-1"); };
  hooks.onPlanSubmitted = [&](const Ctx&, std::string_view, std::string_view) {
    ++published;
    return zb::Status();
  };
  hooks.onPlanResolveApproval = [&](const Ctx&, std::string_view answer) {
    answered = answer;
    return interact::PlanResolution{"approve", {MakeTask("1"), MakeTask("2"), MakeTask("3")}, "req-1", ""};
  };
  auto e = Engine("plan_submit");
  ASSERT_TRUE(RunConfirmation(*e, agent, "t1", Chosen()));
  EXPECT_EQ(answered, R"({"decision":"approve"})");
  EXPECT_EQ(published, 0);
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
  std::unique_ptr<TurnEngine> e;
  std::vector<std::string> published;
  hooks.onWorkflowPlanSubmit = [](const Ctx&, std::string_view) -> zb::Result<std::string> {
    return std::string("req-9");
  };
  hooks.onWorkflowStartSubmitted = [&](const Ctx&, std::string_view turn, std::string_view request) {
    published.push_back(std::string(turn) + "/" + std::string(request));
    // A stray answer is refused; the user's own is taken.
    EXPECT_FALSE(e->ReceiveAnswer("req-other", R"({"decision":"reject"})"));
    EXPECT_TRUE(e->ReceiveAnswer("req-9", R"({"decision":"edit"})"));
    return zb::Status();
  };
  hooks.onWorkflowStartResolveSubmit = [](const Ctx&, std::string_view answer) {
    return interact::SubmitResolution{answer.find("edit") != std::string_view::npos ? "edit" : "?", "req-9", ""};
  };
  e = Engine("workflow_plan_submit");
  ASSERT_TRUE(RunConfirmation(*e, agent, "t1", Chosen()));
  EXPECT_EQ(published, std::vector<std::string>{"t1/req-9"});
  EXPECT_EQ(e->History().Messages().back().Content[0].Text, "Workflow started. The map is now active and can be orchestrated.");
  const auto resolved = EventsOfKind("step.interaction_resolved");
  ASSERT_EQ(resolved.size(), 1u);
  EXPECT_EQ(resolved[0].StepID, "t1-workflow-start-req-9");
  EXPECT_EQ(resolved[0].InteractionType, "goal_submit");
}

TEST_F(ConfirmationFlowTest, ARefusedSubmissionIsTheCallsErrorAndADiagnostic) {
  std::vector<domain::OracleReportDiagnosticReq> diagnostics;
  hooks.onGoalCardSubmit = [](const Ctx&, std::string_view) -> zb::Result<std::string> {
    return zb::Fail(zb::Error("goal skill not mounted"));
  };
  hooks.onReportDiagnostic = [&](const Ctx&, const domain::OracleReportDiagnosticReq& d) { diagnostics.push_back(d); };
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
  std::unique_ptr<TurnEngine> e;
  std::vector<std::string> expired;
  hooks.onGoalSubmit = [](const Ctx&, std::string_view) -> zb::Result<std::string> { return std::string("req-3"); };
  hooks.onGoalSubmitted = [&](const Ctx&, std::string_view, std::string_view) {
    e->Cancel();
    return zb::Status();
  };
  hooks.onGoalExpire = [&](const Ctx&, std::string_view request) { expired.emplace_back(request); };
  e = Engine("goal_submit");
  const zb::Status st = RunConfirmation(*e, agent, "t1", Chosen());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(wendrel::concurrency::kCanceled));
  EXPECT_EQ(expired, std::vector<std::string>{"req-3"});
  EXPECT_EQ(e->History().Messages().back().Content[0].Text, "turn cancelled");
  EXPECT_TRUE(e->History().Messages().back().Content[0].IsError);
  EXPECT_EQ(e->Steps().ByID(e->BatchSteps()[0].ID)->State, "failed");
}

TEST_F(ConfirmationFlowTest, ARequestThatNeverReachedTheUserIsRetriedThenFailsTheTurn) {
  struct Case {
    std::string name;
    int failures;         // attempts of the hook that fail before one succeeds
    bool queue_request;   // the hook queues the request with the turn's events, which the bus refuses
    bool waits;           // the request reached the user and the answer is applied
  } cases[] = {
      {"shown at the third attempt", 2, false, true},
      {"never shown", 99, false, false},
      {"queued and dropped by the bus", 0, true, false},
  };
  for (const Case& c : cases) {
    agent = std::make_shared<testing::AgentContext>();
    std::unique_ptr<TurnEngine> e;
    int attempts = 0;
    std::vector<std::string> expired;
    hooks = {};
    hooks.onPlanSubmit = [](const Ctx&, std::string_view) -> zb::Result<std::string> { return std::string("req-5"); };
    hooks.onPlanSubmitted = [&](const Ctx&, std::string_view turn, std::string_view request) -> zb::Status {
      if (++attempts <= c.failures) return zb::Fail(zb::Error("bus down"));
      if (c.queue_request) {
        domain::StepEvent ask;
        ask.Kind = std::string(domain::kStepInteractionRequested);
        ask.StepID = std::string(turn) + "-plan-" + std::string(request);
        ask.TurnID = std::string(turn);
        ask.RequestID = std::string(request);
        e->Steps().Emit(ask);
        agent->fail_step_id = ask.StepID;
        return {};
      }
      EXPECT_TRUE(e->ReceiveAnswer("req-5", R"({"decision":"approve"})"));
      return {};
    };
    hooks.onPlanResolveApproval = [](const Ctx&, std::string_view) { return interact::PlanResolution{"approve", {}, "req-5", ""}; };
    hooks.onPlanExpire = [&](const Ctx&, std::string_view request) { expired.emplace_back(request); };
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

}  // namespace
}  // namespace quillnest::agent::turn
