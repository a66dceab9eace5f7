// Workflow plans through a running agent that is the child of a fake
// project whose wiki works on the real card store: the refusals, the plan
// card and the map the call writes, the start the model's tool asks for,
// and a map that cannot be made.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/actor/agent/core/refused_save.h"
#include "pkg/actor/agent/run/turn_services.h"
#include "pkg/actor/agent/testing/agent_fixture.h"
#include "pkg/actor/agent/interact/confirmations.h"
#include "pkg/actor/agent/testing/wiki_agent_fixture.h"
#include "pkg/actor/agent/testing/wiki_project.h"
#include "zarvo/transport/json.h"

namespace quillnest::agent {
// Named: the folder's tests are compiled together in one unit.
namespace workflow_plan_test {

namespace wa = wendrel::actor;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;
using context::testing::AgentContainer;
using wendrel::app::testing::Eventually;

// The request travels as undecoded JSON bytes, so the test spells the field names itself and no
// request struct stands between it and the call.
zs::Any Payload(std::string json) { return zs::Any(zs::Bytes(std::move(json))); }

struct Cards {
  std::string PlanCardID;
  std::string MapCardID;
};
// The members end in "ID" but the reply's keys end in "Id"; without these tags the two ids would
// not be found in the answer.
ZARVO_RECORD(Cards, "workflowplantest", ZARVO_FIELD(PlanCardID, "PlanCardID", R"(json:"PlanCardId")"),
             ZARVO_FIELD(MapCardID, "MapCardID", R"(json:"MapCardId")"));

// The line under "## Goal" is what the map card must show as its destination; a body without that
// heading falls back to the title.
constexpr std::string_view kGoalBody = "## Goal\nShip the importer\n## Steps\n1. read";

class WorkflowPlanTest : public testing::WikiAgentTest {
 protected:
  // Title and body go through the JSON marshaller because they hold characters that need escaping,
  // such as the line breaks of kGoalBody and the tab of the blank title; the flag prints as true
  // or false by itself.
  static std::string Request(std::string_view title, std::string_view body, bool non_coding) {
    return fmt::format(R"({{"Title":{},"Body":{},"NonCoding":{}}})", *zarvo::transport::MarshalJSON(zs::Any(title)),
                       *zarvo::transport::MarshalJSON(zs::Any(body)), non_coding);
  }
};

TEST_F(WorkflowPlanTest, ASubmissionIsRefusedWhileAPlanWaitsOrAWorkflowRunsOrItLacksATitleOrBody) {
  struct Case {
    std::string name, status, workflow, title, body, error;
  };
  // Each row puts one obstacle in the way and keeps the rest valid. The blank title is a space and
  // a tab, so a check for an empty string alone would let it pass.
  const Case cases[] = {
      {"plan waiting", "pending_approval", "", "T", "B",
       "workflow_plan_submit: plan approval pending (requestId=r-1); await resolution first"},
      {"workflow active", "", "map-z", "T", "B", "workflow_plan_submit: workflow \"map-z\" is already active"},
      {"blank title", "rejected", "", " \t", "B", "workflow_plan_submit: Title is required"},
      {"empty body", "", "", "T", "", "workflow_plan_submit: Body is required"},
  };
  for (const Case& k : cases) {
    {
      // The lock ends with this block, so the test does not hold the session's mutex while it
      // waits for the agent's answer.
      std::lock_guard lock(c.Agent()->Session().Mutex());
      session::PlanState& plan = c.Agent()->Session().Document().plan;
      plan.Status = k.status;
      plan.RequestID = "r-1";
      plan.Title = "kept";
      // Without the reset, "map-z" from the second row would still be active in the third and
      // fourth, which could then be refused for the wrong reason.
      c.Agent()->Session().Record().Raw().ActiveWorkflow.reset();
      if (!k.workflow.empty())
        c.Agent()->Session().Record().Raw().ActiveWorkflow = domain::ActiveWorkflow{k.workflow, ""};
    }
    zb::Result<Cards> r = c.Call<Cards>("workflow_plan_submit", Payload(Request(k.title, k.body, false)));
    ASSERT_FALSE(r) << k.name;
    EXPECT_EQ(r.error().Text(), k.error) << k.name;
    // The title and request id set above survive, so a refusal comes before the plan is touched.
    EXPECT_EQ(Plan().Title, "kept") << k.name;
    EXPECT_EQ(Plan().RequestID, "r-1") << k.name;
  }
  // Checked after all four rows: none of the refusals reached the wiki.
  EXPECT_TRUE(wiki->Calls().empty());
}

TEST_F(WorkflowPlanTest, TheCallWritesThePlanCardAndAMapThatLinksToItWithoutAskingForAStart) {
  {
    std::lock_guard lock(c.Agent()->Session().Mutex());
    session::PlanState& plan = c.Agent()->Session().Document().plan;
    plan.Status = "rejected";
    // A task left over from the earlier plan; the submission has to clear it while it leaves the
    // status alone.
    plan.PendingTasks = {domain::PlanTaskRef{"a", "old", "", {}, "", ""}};
  }
  // The spaces around the title are there to be trimmed, both in the stored title and in the
  // card's id.
  zb::Result<Cards> r = c.Call<Cards>("workflow_plan_submit", Payload(Request(" Data import ", kGoalBody, true)));
  ASSERT_TRUE(r) << r.error().Text();
  const session::PlanState plan = Plan();
  EXPECT_EQ(plan.Title, "Data import");
  EXPECT_EQ(plan.Plan, kGoalBody);
  EXPECT_EQ(plan.Status, "rejected");  // a workflow plan is not put to approval
  EXPECT_TRUE(plan.PendingTasks.empty());
  EXPECT_EQ(plan.RequestID.size(), 32u);
  // The id is built from the title and the last 6 of the request id's 32 characters, as substr(26)
  // takes them. The map's id then puts "workflow-" before the whole plan card id, giving
  // "workflow-plan-data-import-" and the same 6 characters.
  EXPECT_EQ(r->PlanCardID, "plan-data-import-" + plan.RequestID.substr(26));
  EXPECT_EQ(plan.PlanCardID, r->PlanCardID);
  EXPECT_EQ(r->MapCardID, "workflow-" + r->PlanCardID);
  EXPECT_NE(wiki->Raw(r->PlanCardID), "");
  EXPECT_EQ(wiki->Raw(r->MapCardID), "---\nid: " + r->MapCardID +
                                         "\ntype: workflow\nstatus: doing\ndestination: Ship the importer\n---\n\n"
                                         "**Plan:** [[" +
                                         r->PlanCardID + "]]\n\n" + std::string(kGoalBody) + "\n");
  // NonCoding has nothing to mark here: no start was asked for.
  EXPECT_FALSE(Raw().PendingWorkflowStart);
  EXPECT_FALSE(Raw().ActiveWorkflow);
}

TEST_F(WorkflowPlanTest, TheModelsToolAsksForTheStartAndMarksItNonCodingOnlyWhenTold) {
  const interact::Confirmations& h = c.Agent()->Services().confirmations;
  // The marked round comes first, so a NonCoding flag that stuck to the agent would show up in the
  // second round.
  for (const bool non_coding : {true, false}) {
    std::string id;
    c.Run([&](const wa::ContextPtr& ctx) {
      zb::Result<std::string> r = h.workflow->SubmitWorkflowPlan(ctx, Request("Plain work", "no heading", non_coding));
      ASSERT_TRUE(r) << r.error().Text();
      id = *r;
    });
    const std::optional<domain::PendingWorkflowStart> pending = Raw().PendingWorkflowStart;
    ASSERT_TRUE(pending) << non_coding;
    // The id the tool returns is the key of the waiting start, and DropWorkflowStart below takes
    // the same one.
    EXPECT_EQ(pending->RequestID, id);
    EXPECT_EQ(pending->NonCoding, non_coding);
    EXPECT_EQ(pending->MapCardID, "workflow-" + Plan().PlanCardID);
    EXPECT_TRUE(pending->MapCardID.starts_with("workflow-plan-plain-work-")) << pending->MapCardID;
    // The body has no goal heading, so the title serves as destination.
    EXPECT_EQ(pending->Destination, "Plain work");
    // Dropping the start lets the second round submit with none waiting from the first.
    c.Run([&](const wa::ContextPtr& ctx) { h.workflow->DropWorkflowStart(ctx, id); });
  }
}

// A map that cannot be made fails the call and takes the agent's plan
// back to what it was; the plan card stays where the project wrote it.
TEST_F(WorkflowPlanTest, AMapThatCannotBeMadeLeavesThePlanCardBehindAndThePlanAsItWas) {
  wiki->FailMaps(true);
  zb::Result<Cards> r = c.Call<Cards>("workflow_plan_submit", Payload(Request("Data import", "b", false)));
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().Text(),
      "workflow_plan_submit: create workflow map failed: wendrel.handler.error: project.wiki.createMap: disk full");
  // The agent had no plan before the call, so being taken back means empty fields here.
  EXPECT_EQ(Plan().Title, "");
  EXPECT_EQ(Plan().RequestID, "");
  EXPECT_EQ(Plan().PlanCardID, "");
  const std::vector<std::string> calls = wiki->Calls();
  // The failed call returns no ids, so the plan card is found through the wiki's record: the one
  // "create" whose id does not start with "workflow-". What follows "create " is the id to read
  // the card by.
  const auto created = std::find_if(calls.begin(), calls.end(), [](const std::string& call) {
    return call.starts_with("create ") && !call.starts_with("create workflow-");
  });
  ASSERT_NE(created, calls.end());
  EXPECT_NE(wiki->Raw(created->substr(std::string_view("create ").size())), "");
}

// A workflow plan the store refuses fails its call, or the model's tool,
// with the store's error; the agent's record of the plan is as stored, and
// the cards stay where the project wrote them.
TEST_F(WorkflowPlanTest, APlanTheStoreRefusesFailsItsCallAndIsTakenBack) {
  const interact::Confirmations& h = c.Agent()->Services().confirmations;
  // Joins the plan's fields and the waiting start into one string, so a single comparison shows
  // whether anything of them changed.
  const auto state = [&] {
    const session::PlanState plan = Plan();
    const domain::RawSession raw = Raw();
    return fmt::format("{}|{}|{}|{}|{}", plan.Title, plan.Plan, plan.RequestID, plan.PlanCardID,
                       raw.PendingWorkflowStart ? raw.PendingWorkflowStart->MapCardID : "none");
  };
  const struct {
    std::string_view name;
    std::function<std::string()> act;
  } cases[] = {
      {"the call",
       [&] {
         zb::Result<Cards> r = c.Call<Cards>("workflow_plan_submit", Payload(Request("Data import", kGoalBody, false)));
         return r ? std::string("succeeded") : r.error().Text();
       }},
      {"the model's tool",
       [&] {
         std::string got;
         c.Run([&](const wa::ContextPtr& ctx) {
           zb::Result<std::string> r = h.workflow->SubmitWorkflowPlan(ctx, Request("Plain work", "no heading", true));
           got = r ? std::string("succeeded") : r.error().Text();
         });
         return got;
       }},
  };
  for (const auto& k : cases) {
    // Taken anew for each case, so the second is measured against what the first left behind.
    const std::string before = state();
    // The store refuses only while the case acts; it writes again before the checks and the next
    // case.
    refuse->store(true);
    const std::string got = k.act();
    refuse->store(false);
    EXPECT_EQ(got, fmt::format(fmt::runtime(kFmtChangeNotSaved), kPrefixWorkflowPlanSubmit, kReadOnly)) << k.name;
    EXPECT_EQ(state(), before) << k.name;
  }
  // Only the agent's own record is rolled back; cards already written by the project are not
  // removed.
  EXPECT_FALSE(wiki->Calls().empty()) << "the cards are written";
}

}  // namespace workflow_plan_test
}  // namespace quillnest::agent
