// Binding an unconfirmed goal to a task card, through a running agent that
// is the child of a fake project whose wiki works on the real card store:
// the refusals, the question, the answers (only an explicit approval claims
// the card), the expiry and an answer after a restart.
#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "pkg/actor/agent/run/turn_services.h"
#include "pkg/actor/agent/components/agent_component.h"
#include "pkg/actor/agent/testing/agent_fixture.h"
#include "pkg/actor/agent/interact/confirmations.h"
#include "pkg/actor/agent/testing/agent_harness.h"
#include "pkg/actor/agent/testing/wiki_agent_fixture.h"
#include "pkg/actor/agent/testing/wiki_project.h"
#include "zarvo/transport/json.h"

namespace quillnest::agent {
// Named: the folder's tests are compiled together in one unit.
namespace goal_card_test {

namespace wa = wendrel::actor;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;
using context::testing::AgentContainer;
using wendrel::app::testing::Eventually;

zs::Any Payload(std::string json) { return zs::Any(zs::Bytes(std::move(json))); }

class GoalCardTest : public testing::WikiAgentTest {
 protected:
  void SetUp() override {
    WikiAgentTest::SetUp();
    // A fatal failure in the base class returns only from the base's SetUp, so it has to be
    // checked before the wiki and the agent are used.
    if (HasFatalFailure()) return;
    wiki->PutTask("t1", "todo", "Fix the upload retry.");
    SetGoal(false);
  }
  // Replaces the whole goal, which also clears a card bound by an earlier step.
  void SetGoal(bool confirmed) {
    std::lock_guard lock(c.Agent()->Session().Mutex());
    domain::SessionGoal g;
    g.Condition = "make uploads reliable";
    g.InterpretedGoal = confirmed ? "reliable uploads" : "";
    g.Confirmed = confirmed;
    c.Agent()->Session().Record().Raw().Goal = g;
  }
  // Returns a copy taken under the lock, so the tests can inspect it while the agent goes on
  // working.
  std::optional<domain::SessionGoal> Goal() {
    std::lock_guard lock(c.Agent()->Session().Mutex());
    return c.Agent()->Session().Record().Raw().Goal;
  }
  std::optional<session::PendingInteraction> Pending() {
    std::lock_guard lock(c.Agent()->Session().Mutex());
    return c.Agent()->Session().Document().pending_interaction;
  }
  const interact::Confirmations& Hooks() { return c.Agent()->Services().confirmations; }
  // The model's proposal; its request id.
  std::string Propose(std::string input) {
    std::string id;
    c.Run([&](const wa::ContextPtr& ctx) {
      zb::Result<std::string> r = Hooks().goal_card->SubmitGoalCard(ctx, input);
      // The assertion leaves only the lambda; after a failure Propose returns an empty id and the
      // test runs on.
      ASSERT_TRUE(r) << r.error().Text();
      id = *r;
    });
    return id;
  }
  // Also serves as a probe: it succeeds only while the proposal with this id is open, and the
  // tests use that to see whether one is gone.
  zb::Status Announce(std::string_view request_id) {
    zb::Status st;
    c.Run([&](const wa::ContextPtr& ctx) { st = Hooks().goal_card->ShowGoalCardSubmit(ctx, "turn-1", request_id); });
    return st;
  }
};

TEST_F(GoalCardTest, AProposalIsRefusedUntilItNamesACardThatCanBeRead) {
  struct Case {
    std::string name;
    int goal;  // 0: none, 1: unconfirmed, 2: confirmed
    std::string request, error;
  };
  const Case cases[] = {
      {"no goal", 0, R"({"CardId":"t1"})", "goal_card_submit: no active goal"},
      {"confirmed", 2, R"({"CardId":"t1"})",
       "goal_card_submit: goal already confirmed (interpretedGoal=\"reliable uploads\")"},
      {"blank id", 1, R"({"CardId":"  "})", "goal_card_submit: CardId is empty"},
      {"unknown card", 1, R"({"CardId":"nope"})", "goal_card_submit: task card \"nope\" unavailable: "},
  };
  for (const Case& k : cases) {
    if (k.goal == 0) {
      std::lock_guard lock(c.Agent()->Session().Mutex());
      c.Agent()->Session().Record().Raw().Goal.reset();
    } else {
      SetGoal(k.goal == 2);
    }
    zb::Result<std::string> r = c.Call<std::string>("goal_card_submit", Payload(k.request));
    ASSERT_FALSE(r) << k.name;
    // Only the start is compared, because the text for the unknown card goes on with the project's
    // own cause.
    EXPECT_TRUE(r.error().Text().starts_with(k.error)) << k.name << ": " << r.error().Text();
    // No request was issued, so there is nothing to show.
    zb::Status shown = Announce("");
    ASSERT_FALSE(shown) << k.name;
    EXPECT_EQ(shown.error().Text(), "goal_card_submit: no pending card proposal") << k.name;
  }
}

TEST_F(GoalCardTest, TheQuestionCarriesTheInterpretationOnlyWhenThereIsOne) {
  // The spaces around "t1" and "retry uploads" must be gone from the question. The second round
  // proposes while the first question is still unanswered, so it also shows that a new proposal
  // replaces the open one.
  for (const auto& [request, task] :
       std::vector<std::pair<std::string, std::string>>{{R"({"CardId":" t1 "})", R"({"cardId":"t1"})"},
                                                        {R"({"CardId":"t1","InterpretedGoal":" retry uploads "})",
                                                         R"({"cardId":"t1","interpretedGoal":"retry uploads"})"}}) {
    zb::Result<std::string> id = c.Call<std::string>("goal_card_submit", Payload(request));
    ASSERT_TRUE(id) << id.error().Text();
    EXPECT_EQ(id->size(), 32u);
    ASSERT_TRUE(Announce(*id));
    const std::optional<session::PendingInteraction> asked = Pending();
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->Type, "goal_card_submit");
    EXPECT_EQ(asked->StepID, "turn-1-goal-card-submit-" + *id);
    EXPECT_EQ(asked->RequestID, *id);
    EXPECT_EQ(*zarvo::transport::MarshalJSON(zs::Any(asked->Task)), task);
  }
}

TEST_F(GoalCardTest, OnlyAnExplicitApprovalClaimsTheCardAndBindsTheGoal) {
  // "claimed" means that the move to "doing" was attempted, and "bound" that it went through. They
  // differ in the "moved meanwhile" row, where the project refuses the attempt.
  struct Case {
    std::string name, answer;
    bool moved;  // another agent took the card after the proposal
    std::string decision, claim_error;
    bool claimed, bound;
  };
  // The confirming row has to stay last: it leaves the goal confirmed, and a confirmed goal
  // refuses the next proposal.
  const Case cases[] = {
      {"undecodable", "not json", false, "reject", "", false, false},
      {"no decision", R"({"feedback":"hm"})", false, "reject", "", false, false},
      {"rejected", R"({"decision":"reject","feedback":"no"})", false, "reject", "", false, false},
      {"moved meanwhile", R"({"decision":"approve"})", true, "approve",
       "goal_card_submit: claim task card: wendrel.handler.error: project.wiki.setStatus: card \"t1\" is \"doing\", "
       "expected \"todo\"",
       true, false},
      {"edit", R"({"decision":"edit"})", false, "edit", "", true, true},
  };
  for (const Case& k : cases) {
    wiki->PutTask("t1", "todo", "Fix the upload retry.");
    const std::string id = Propose(R"({"CardId":"t1","InterpretedGoal":"retry uploads"})");
    // The card can still be read after the move, so the approval gets as far as the claim and
    // fails there.
    if (k.moved) wiki->PutTask("t1", "doing", "Fix the upload retry.");
    // The record of calls spans all rows; remembering its length limits the search below to what
    // this answer caused.
    const std::size_t calls = wiki->Calls().size();
    interact::GoalCardResolution r;
    c.Run([&](const wa::ContextPtr& ctx) { r = Hooks().goal_card->AnswerGoalCardSubmit(ctx, k.answer); });
    EXPECT_EQ(r.decision, k.decision) << k.name;
    EXPECT_EQ(r.request_id, id) << k.name;
    EXPECT_EQ(r.claim_error ? r.claim_error->Text() : std::string(), k.claim_error) << k.name;
    const std::vector<std::string> after = wiki->Calls();
    EXPECT_EQ(std::find(after.begin() + static_cast<std::ptrdiff_t>(calls), after.end(), "status t1 todo->doing") !=
                  after.end(),
              k.claimed)
        << k.name;
    // The proposal is gone whatever the answer.
    EXPECT_FALSE(Announce(id)) << k.name;
    const std::optional<domain::SessionGoal> goal = Goal();
    ASSERT_TRUE(goal) << k.name;
    EXPECT_EQ(goal->Confirmed, k.bound) << k.name;
    EXPECT_EQ(r.card_id, k.bound ? "t1" : "") << k.name;
    if (!k.bound) {
      // Without a binding the goal keeps the condition from the fixture, even when the claim was
      // attempted.
      EXPECT_EQ(goal->Condition, "make uploads reliable") << k.name;
      EXPECT_EQ(goal->BoundTaskCardID, "") << k.name;
      continue;
    }
    EXPECT_EQ(wiki->Status("t1"), "doing");
    EXPECT_EQ(goal->Condition, "Fix the upload retry.");
    EXPECT_EQ(goal->InterpretedGoal, "retry uploads");
    EXPECT_EQ(goal->BoundTaskCardID, "t1");
    EXPECT_EQ(goal->Status, "active");
    // The approval asks for no budget of its own, so this number comes from the agent kind's
    // configuration.
    EXPECT_EQ(goal->MaxTurns, 200);
    // Taken only after the last use of Goal(), which locks the same mutex, and held to the end of
    // the row while the mounts are read.
    std::lock_guard lock(c.Agent()->Session().Mutex());
    bool mode = false;
    for (const domain::AgentComponentMount& m : c.Agent()->Session().Document().component_mounts) {
      mode = mode || (m.CardID == components::kGoalModeCard && m.Enabled);
    }
    EXPECT_TRUE(mode);
  }
}

TEST_F(GoalCardTest, OnlyItsOwnRequestExpiresAProposal) {
  const std::string id = Propose(R"({"CardId":"t1"})");
  // An expiry with a foreign id must leave the proposal open, which the next line shows by
  // announcing it.
  c.Run([&](const wa::ContextPtr& ctx) { Hooks().goal_card->DropGoalCardSubmit(ctx, "another"); });
  EXPECT_TRUE(Announce(id));
  c.Run([&](const wa::ContextPtr& ctx) { Hooks().goal_card->DropGoalCardSubmit(ctx, id); });
  EXPECT_FALSE(Announce(id));
}

TEST_F(GoalCardTest, AnAnswerAfterARestartIsResolvedByTheAgent) {
  const std::string id = Propose(R"({"CardId":"t1"})");
  // Announcing stores the pending interaction; no turn loop is waiting for it, so the answer has
  // to be resolved by the agent itself.
  ASSERT_TRUE(Announce(id));
  // AnswersJson is a string that itself holds JSON, hence the escaped quotes inside the raw
  // literal.
  zb::Result<zs::Any> answered = c.Call<zs::Any>(
      "turn_answer", Payload(R"({"AnswersJson":"{\"decision\":\"approve\"}","RequestId":")" + id + "\"}"));
  // An error with the text "EOF" is accepted as well; the checks on the goal below show whether
  // the answer took effect.
  ASSERT_TRUE(answered || answered.error().Text() == "EOF") << answered.error().Text();
  ASSERT_TRUE(Goal());
  EXPECT_EQ(Goal()->BoundTaskCardID, "t1");
  EXPECT_TRUE(Goal()->Confirmed);
  EXPECT_FALSE(Pending());
}

// The question kept across a restart still has its proposal, so it can be
// shown again and answered.
TEST(GoalCardRestartTest, ARestoredQuestionKeepsItsProposal) {
  persist::testing::TempDir dir;
  {
    // The inner block destroys the first agent before the second one opens the same directory, as
    // in a real restart.
    testing::Harness first(dir);
    first.AddTurn("turn-1", "assistant", "paused", 1);
    // Only the request id, the type and the task are filled in; the card id in the task is all the
    // restored proposal has to go on.
    first.SetPending(session::PendingInteraction{
        "turn-1", "", "req-9", "goal_card_submit", {{"cardId", zs::Any(std::string("card-7"))}}});
    first.agent->Storage().SaveMailbox(first.ctx);
  }
  testing::Harness h(dir);
  const interact::Confirmations& hooks = h.agent->Services().confirmations;
  // The restored question answers to its own id only; a wrong id is tried first and must not use
  // the proposal up.
  EXPECT_FALSE(hooks.goal_card->ShowGoalCardSubmit(h.ctx, "turn-1", "req-other"));
  ASSERT_TRUE(hooks.goal_card->ShowGoalCardSubmit(h.ctx, "turn-1", "req-9"));
  std::lock_guard lock(h.agent->Session().Mutex());
  ASSERT_TRUE(h.agent->Session().Document().pending_interaction);
  EXPECT_EQ(*zarvo::transport::MarshalJSON(zs::Any(h.agent->Session().Document().pending_interaction->Task)),
            R"({"cardId":"card-7"})");
}

}  // namespace goal_card_test
}  // namespace quillnest::agent
