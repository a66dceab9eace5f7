// Task contracts and the folded flat card list, through the project actor.
#include <string>
#include <vector>

#include "pkg/actor/project/testing/workflow_calls_fixture.h"
#include "pkg/domain/gen/project_review.h"
#include "pkg/domain/gen/project_wiki_part1.h"

namespace quillnest::project::wftest {
namespace {

using WorkflowContractsTest = WorkflowCallsTest;

// The tests here drive two project calls from stored card text to response. One test stores task
// cards with differing output contracts and checks outputs against them. The other stores two
// workflow maps with three tasks and lists the tasks flat under different folds. Cards have to be
// stored with Put before a call can find them, and Outputs builds the request for the contract
// test.
domain::ProjectTaskValidateOutputsReq Outputs(std::string id, std::map<std::string, zs::Any> outputs) {
  domain::ProjectTaskValidateOutputsReq r;
  r.CardID = std::move(id);
  r.Outputs = std::move(outputs);
  return r;
}

TEST_F(WorkflowContractsTest, OutputsAreCheckedAgainstTheTaskCardsContract) {
  Put("json", "---\nid: json\ntype: task\ndata:\n  outputs: '{\"summary\": \"string\", \"count\": \"int\"}'\n---\n");
  Put("table", "---\nid: table\ntype: task\ndata:\n  outputs:\n    count: int\n---\n");
  Put("broken", "---\nid: broken\ntype: task\ndata:\n  outputs: '{count: int'\n---\n");
  Put("none", "---\nid: none\ntype: task\n---\n");

  // The same contract rules hold whether the card keeps them as JSON text or as a nested block.
  // The second contract declares no summary, so passing one also shows that undeclared outputs are
  // accepted.
  for (const char* id : {"json", "table"}) {
    // The count is a double, yet 3.0 passes as an int because it is whole, while 3.5 below does
    // not.
    auto ok = Call<domain::ProjectTaskValidateOutputsResp>(
        kCallTaskValidateOutputs, Outputs(id, {{"summary", std::string("s")}, {"count", 3.0}}));
    EXPECT_TRUE(ok.Valid) << id;
    EXPECT_TRUE(ok.Errors.empty()) << id;
    auto bad = Call<domain::ProjectTaskValidateOutputsResp>(
        kCallTaskValidateOutputs, Outputs(id, {{"summary", std::string("s")}, {"count", 3.5}}));
    EXPECT_FALSE(bad.Valid) << id;
    // A fatal check, since the lines after it read the first error.
    ASSERT_EQ(bad.Errors.size(), 1u) << id;
    EXPECT_EQ(bad.Errors[0].Code, "outputs_type_mismatch");
    EXPECT_EQ(bad.Errors[0].Field, "outputs.count");
    EXPECT_EQ(bad.Errors[0].Message, "outputs.count: expected int, got number");
  }
  // A contract that cannot be read and a missing one both count as no contract.
  for (const char* id : {"broken", "none"}) {
    EXPECT_TRUE(Call<domain::ProjectTaskValidateOutputsResp>(kCallTaskValidateOutputs, Outputs(id, {})).Valid) << id;
  }
  EXPECT_EQ(Err(kCallTaskValidateOutputs, Outputs("", {})), "project.task_validate_outputs: CardID is required");
  EXPECT_TRUE(
      Err(kCallTaskValidateOutputs, Outputs("nope", {})).starts_with("project.task_validate_outputs \"nope\": "));
}

TEST_F(WorkflowContractsTest, TheFlatListFoldsTheTasksOfFoldedMaps) {
  Put("m", "---\nid: m\ntype: workflow\nstatus: doing\ndata:\n  scope:\n    include: [a]\n---\n");
  Put("a", "---\nid: a\ntype: task\nstatus: todo\n---\n");
  Put("b", "---\nid: b\ntype: task\nstatus: todo\nparent: m\n---\n");
  Put("c", "---\nid: c\ntype: task\nstatus: todo\n---\n");
  Put("n", "---\nid: n\ntype: workflow\nstatus: doing\ndata:\n  include: [c]\n---\n");
  // The filter is taken by value, so the caller can change its own copy and list again.
  auto ids = [&](std::optional<domain::WikiWorkflowFilter> filter) {
    domain::WikiListCardsReq r;
    r.Flat = true;
    r.Limit = -1;
    r.OrderBy = "id";
    r.Type = "task";  // applied after folding: the map still decides
    r.WorkflowFilter = std::move(filter);
    std::vector<std::string> out;
    for (const auto& c : Call<domain::WikiListCardsResp>(kCallWikiListCards, r).Cards) out.push_back(c.ID);
    return out;
  };
  EXPECT_EQ(ids(std::nullopt), (std::vector<std::string>{"a", "b", "c"}));
  domain::WikiWorkflowFilter fold;
  fold.FoldedWorkflows = {"m"};
  // Folding m hides a, which its scope includes, and b, whose parent it is. The card c belongs to
  // n, which stays unfolded.
  EXPECT_EQ(ids(fold), (std::vector<std::string>{"c"}));
  fold.FoldedWorkflows = {"n"};  // a top-level include list counts too
  EXPECT_EQ(ids(fold), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace quillnest::project::wftest
