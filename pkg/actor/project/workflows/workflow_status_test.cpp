/*
 * Drives status changes, claims, task outputs and map ownership mostly through the fixture's
 * calls, comparing the returned error text, or "ok" on success, and then the stored card and the
 * announced events. Small maps are written as raw card text by a shared helper, and the steps
 * within a test build on the cards left by the earlier ones. Three tests run two threads against
 * one card to check that competing changes do not undo each other. The last one builds the call
 * object directly over a temporary store, with its own file reader, to force failed verifications.
 */
#include <algorithm>
#include <atomic>
#include <thread>

#include "pkg/actor/project/cardcheck/card_metadata.h"
#include "pkg/cards/cardstore_fs.h"
#include "pkg/actor/project/workflowgraph/workflow_topo.h"
#include "pkg/actor/project/testing/workflow_calls_fixture.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quillnest::project::wftest {
namespace {

using WorkflowStatusTest = WorkflowCallsTest;

// A map "m" with the given task cards (id, status, depends_on).
void MapWith(WorkflowCallsTest& t, std::string_view extra,
             const std::vector<std::tuple<std::string, std::string, std::string>>& tasks) {
  std::string include;
  for (const auto& [id, status, deps] : tasks) {
    include += (include.empty() ? "" : ", ") + id;
    // The dependency text goes into the brackets as it stands: "a, b" becomes a list of two and ""
    // an empty list.
    t.Put(id, fmt::format("---\nid: {}\ntype: task\ntags: [m]\nstatus: {}\nparent: m\ndata:\n  depends_on: [{}]\n---\n",
                          id, status, deps));
  }
  // The extra text lands inside the map's data block, so it needs a two-space indent and a closing
  // newline.
  t.Put("m", fmt::format("---\nid: m\ntype: workflow\nstatus: doing\ndata:\n  scope:\n    include: [{}]\n{}---\n",
                         include, extra));
}

// Leaving out the expected status gives an unguarded request.
domain::WikiSetStatusReq Status(std::string id, std::string status, std::string expected = "") {
  domain::WikiSetStatusReq r;
  r.ID = std::move(id);
  r.Status = std::move(status);
  r.ExpectedStatus = std::move(expected);
  return r;
}

TEST_F(WorkflowStatusTest, StatusChangesAreGuardedAndChecked) {
  // Card c waits for a, which is done, and b, which is not, so the refusal below names b alone.
  MapWith(*this, "", {{"a", "done", ""}, {"b", "todo", ""}, {"c", "todo", "a, b"}});
  const struct {
    domain::WikiSetStatusReq req;
    std::string want;
  } cases[] = {
      {Status("c", ""), "project.wiki.set_status: status \"\" is not recognized"},
      {Status("c", "doing", "TODO"), "project.wiki.set_status: expected status \"TODO\", got \"todo\""},
      {Status("c", "In Progress"), "project.wiki.set_status: cannot claim task card \"c\": dependencies not done: b"},
      {Status("c", "backlog", "todo"), "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(Err(kCallWikiSetStatus, c.req), c.want) << c.req.Status;
  const auto resp = Call<domain::WikiSetStatusResp>(kCallWikiSetStatus, Status("c", "todo"));
  // Shows that the fourth case was really saved.
  EXPECT_EQ(resp.PreviousStatus, "backlog");
  EXPECT_EQ(resp.Card.Status, "todo");
}

TEST_F(WorkflowStatusTest, DoneWritesEvidenceAndDropsTheReviewChangeset) {
  Put("t", "---\nid: t\ntype: task\nstatus: doing\ndata:\n  reviewChangeset: \"snap-1\"\n---\nbody\n");
  domain::WikiSetStatusReq r = Status("t", "done");
  // The inner quotes check that the evidence survives both the JSON escaping and the quoting in
  // the card text.
  r.Evidence = {"tests pass", "diff \"reviewed\""};
  ASSERT_EQ(Err(kCallWikiSetStatus, r), "ok");
  const std::string raw = Card("t").Raw;
  // The JSON sits in single quotes, so its backslashes stay as they are.
  EXPECT_NE(raw.find("  review_evidence: '[\"tests pass\",\"diff \\\"reviewed\\\"\"]'\n"), std::string::npos) << raw;
  EXPECT_EQ(raw.find("reviewChangeset"), std::string::npos) << raw;
  EXPECT_NE(raw.find("status: done\n"), std::string::npos) << raw;
}

TEST_F(WorkflowStatusTest, TheLastTaskDoneCompletesAnUnownedMapOnly) {
  const struct {
    std::string extra;
    std::string want;
  } cases[] = {{"", "done"}, {"  ownerAgentId: agent-1\n", "doing"}};
  // Each round writes all three cards anew, so the second one starts again with b at "doing" and
  // the map open.
  for (const auto& c : cases) {
    MapWith(*this, c.extra, {{"a", "done", ""}, {"b", "doing", "a"}});
    ASSERT_EQ(Err(kCallWikiSetStatus, Status("b", "done")), "ok");
    // Finishing b leaves no open task: the map without an owner follows to "done", the owned one
    // stays at "doing".
    EXPECT_EQ(Card("m").Status, c.want) << c.extra;
    EXPECT_TRUE(events_->Await("card_changed b"));
    if (c.want == "done") {
      EXPECT_TRUE(events_->Await("card_changed m"));
    }
  }
}

TEST_F(WorkflowStatusTest, ClaimsAreGuardedAndGetTheResolvedInputs) {
  MapWith(*this, "", {{"up", "done", ""}, {"down", "todo", "up"}, {"free", "todo", ""}});
  Put("solo", "---\nid: solo\ntype: task\nstatus: todo\n---\n");
  // Three bindings of which one can resolve: the map gets a subject below, but up has no outputs
  // to supply "text" and the map never gets "missing".
  ASSERT_EQ(Err(kCallWikiSetTaskDependencies,
                domain::WikiSetTaskDependenciesReq{
                    "m",
                    "down",
                    {"up"},
                    {{"topic", "$map", "subject"}, {"draft", "up", "text"}, {"lost", "$map", "missing"}}}),
            "ok");
  ASSERT_EQ(Err(kCallWikiSetMapInputs, domain::WikiSetMapInputsReq{"m", {{"subject", std::string("owls")}}}), "ok");

  // The list of expected statuses is left out, which makes the claim unguarded.
  domain::WikiClaimTaskCardReq unguarded{"down", "doing"};
  EXPECT_EQ(Err(kCallWikiClaimTaskCard, unguarded),
            "project.wiki.claim_task_card: ExpectedStatuses is required (claim must be guarded)");
  // The answer is kept as text because the checks below look at whether the Inputs field appears
  // at all, and with exactly which keys.
  const std::string claim = JSON(kCallWikiClaimTaskCard, domain::WikiClaimTaskCardReq{"down", "doing", {"todo"}});
  domain::WikiClaimTaskCardResp resp;
  ASSERT_TRUE(zarvo::transport::UnmarshalJSON(claim, resp)) << claim;
  EXPECT_EQ(resp.PreviousStatus, "todo");
  EXPECT_EQ(resp.Raw, Card("down").Raw);
  EXPECT_NE(claim.find(R"("Inputs":{"topic":"owls"})"), std::string::npos) << claim;
  EXPECT_EQ(Err(kCallWikiClaimTaskCard, domain::WikiClaimTaskCardReq{"down", "doing", {"todo"}}),
            "project.wiki.claim_task_card: expected status one of [todo], got \"doing\"");
  EXPECT_EQ(Err(kCallWikiClaimTaskCard, domain::WikiClaimTaskCardReq{"down", "done", {"backlog", "TODO"}}),
            "project.wiki.claim_task_card: expected status one of [backlog TODO], got \"doing\"");
  // The first card has a parent but no bindings, the second has no parent; either way the field is
  // absent rather than empty.
  for (const char* id : {"free", "solo"}) {
    const std::string other = JSON(kCallWikiClaimTaskCard, domain::WikiClaimTaskCardReq{id, "doing", {"todo"}});
    EXPECT_EQ(other.find("Inputs"), std::string::npos) << other;
  }
}

TEST_F(WorkflowStatusTest, OfTwoClaimsAtOnceOneWins) {
  Put("t", "---\nid: t\ntype: task\nstatus: todo\n---\n");
  // Atomic because both threads may add to it.
  std::atomic<int> won{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      if (Err(kCallWikiClaimTaskCard, domain::WikiClaimTaskCardReq{"t", "doing", {"todo"}}) == "ok") ++won;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(won.load(), 1);
}

TEST_F(WorkflowStatusTest, OutputsAreStoredWholeAndPromotedIntoTheMapInputs) {
  MapWith(*this, "", {{"a", "done", ""}, {"b", "todo", ""}});
  // Has an outputs field that is empty, unlike b, which has no such field; the promotions below
  // treat the two differently. It is also missing from the map's include list and belongs to the
  // map only by parent and tag.
  Put("c", "---\nid: c\ntype: task\ntags: [m]\nstatus: done\nparent: m\ndata:\n  task_outputs: {}\n---\n");
  EXPECT_EQ(Err(kCallWikiSetTaskOutputs, domain::WikiSetTaskOutputsReq{""}),
            "project.wiki.set_task_outputs: CardId is required");
  // Written without spaces and with keys in alphabetical order, because it is compared as exact
  // text with the stored and the re-encoded form.
  const std::string nested = R"({"list":[1,"two",{"x":true}],"n":2.5,"table":{"deep":{"k":"v"}}})";
  zarvo::transport::AnyMap outputs;
  ASSERT_TRUE(zarvo::transport::UnmarshalJSON(nested, outputs));
  ASSERT_EQ(Err(kCallWikiSetTaskOutputs, domain::WikiSetTaskOutputsReq{"a", outputs}), "ok");
  EXPECT_NE(Card("a").Raw.find("  task_outputs: " + nested + "\n"), std::string::npos) << Card("a").Raw;
  WorkflowCalls& calls = *Project()->WorkflowEdits();
  // Reads the stored field back through the call object to check that nested lists and tables keep
  // their shape.
  std::optional<workflowgraph::ValueTable> back = calls.CardTaskOutputs("a");
  ASSERT_TRUE(back);
  EXPECT_EQ(*zarvo::transport::MarshalJSON(*back), nested);
  ASSERT_EQ(Err(kCallWikiSetTaskOutputs, domain::WikiSetTaskOutputsReq{"a", {{"only", 1}}}), "ok");
  // A second set replaces the whole table; nothing of the nested value is merged in.
  EXPECT_EQ(*zarvo::transport::MarshalJSON(*calls.CardTaskOutputs("a")), R"({"only":1})");

  EXPECT_EQ(Err(kCallWikiPromoteNodeOutputs, domain::WikiPromoteNodeOutputsReq{"m", "b"}),
            "project.wiki.promote_node_outputs: node \"b\" has no task_outputs to promote");
  const auto first = Call<domain::WikiPromoteNodeOutputsResp>(kCallWikiPromoteNodeOutputs,
                                                              domain::WikiPromoteNodeOutputsReq{"m", "a"});
  EXPECT_EQ(*zarvo::transport::MarshalJSON(first.Inputs), R"({"only":1})");
  // Promoting an empty table is accepted and leaves the inputs as they were, yet it still gives
  // the graph a new revision and announces it.
  const auto empty = Call<domain::WikiPromoteNodeOutputsResp>(kCallWikiPromoteNodeOutputs,
                                                              domain::WikiPromoteNodeOutputsReq{"m", "c"});
  EXPECT_EQ(*zarvo::transport::MarshalJSON(empty.Inputs), R"({"only":1})");
  EXPECT_NE(empty.Revision, first.Revision);
  EXPECT_TRUE(events_->Await("graph_changed m " + empty.Revision));
}

TEST_F(WorkflowStatusTest, OwnersBindOnceToAMapAndAreClearedWithTheirAgent) {
  MapWith(*this, "", {{"a", "done", ""}, {"b", "todo", ""}});
  // Neither a workflow nor a task, so it serves as the card that cannot have an owner.
  Put("w", "---\nid: w\ntype: wiki\n---\n");
  const auto bind = [&](std::string id, std::string owner) {
    return Err(kCallWikiSetMapOwner, domain::WikiSetMapOwnerReq{std::move(id), std::move(owner)});
  };
  EXPECT_EQ(Call<domain::WikiSetMapOwnerResp>(kCallWikiSetMapOwner, domain::WikiSetMapOwnerReq{"m", "A"})
                .PreviousOwnerActorID,
            "");
  // Binding the same owner again succeeds and reports that owner as the previous one.
  EXPECT_EQ(Call<domain::WikiSetMapOwnerResp>(kCallWikiSetMapOwner, domain::WikiSetMapOwnerReq{"m", "A"})
                .PreviousOwnerActorID,
            "A");
  // A map refuses a different owner while it has one.
  EXPECT_EQ(bind("m", "B"), "project.wiki.set_map_owner: card \"m\" already bound to owner \"A\"");
  EXPECT_EQ(bind("w", "A"), "project.wiki.set_map_owner: card \"w\" is type \"wiki\", not workflow or task");
  EXPECT_EQ(bind("b", "B"), "ok");
  // A task card, unlike a map, may pass straight from one owner to another: B is replaced by C and
  // reported.
  EXPECT_EQ(Call<domain::WikiSetMapOwnerResp>(kCallWikiSetMapOwner, domain::WikiSetMapOwnerReq{"b", "C"})
                .PreviousOwnerActorID,
            "B");

  const std::string before_b = Card("b").Raw;
  EXPECT_EQ(Err(kCallWikiUnbindAgent, domain::ProjectWikiUnbindAgentReq{"nobody"}), "ok");
  // Unbinding an agent that owns nothing leaves the card's text unchanged to the byte.
  EXPECT_EQ(Card("b").Raw, before_b);
  EXPECT_EQ(Err(kCallWikiUnbindAgent, domain::ProjectWikiUnbindAgentReq{"A"}), "ok");
  EXPECT_EQ(Owner("m"), "");
  EXPECT_EQ(Card("m").Raw.find("ownerAgentId"), std::string::npos);
  EXPECT_EQ(Card("m").Status, "failed");
  EXPECT_EQ(Err(kCallWikiUnbindAgent, domain::ProjectWikiUnbindAgentReq{"C"}), "ok");
  // The owner is written in quotes here, to check that the quoted form is recognized and removed
  // as well.
  Put("q", "---\nid: q\ntype: task\ntags: [m]\nstatus: doing\nparent: m\ndata:\n  ownerAgentId: \"Q\"\n---\n");
  EXPECT_EQ(Owner("q"), "Q");
  EXPECT_EQ(Err(kCallWikiUnbindAgent, domain::ProjectWikiUnbindAgentReq{"Q"}), "ok");
  EXPECT_EQ(Card("q").Raw.find("ownerAgentId"), std::string::npos) << Card("q").Raw;
  EXPECT_EQ(Card("b").Raw.find("ownerAgentId"), std::string::npos);
  // Unbinding a task clears its owner but, unlike for the map, leaves its status alone.
  EXPECT_EQ(Card("b").Status, "todo");
  EXPECT_TRUE(events_->Await("card_changed b"));
}

TEST_F(WorkflowStatusTest, OfTwoAgentsBindingOneMapOneIsRefused) {
  Put("m", "---\nid: m\ntype: workflow\nstatus: doing\n---\n");
  // Each thread writes only its own slot, so the results need no lock; the index is captured by
  // value because the loop goes on changing it.
  std::vector<std::string> got(2);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      got[i] = Err(kCallWikiSetMapOwner, domain::WikiSetMapOwnerReq{"m", i ? "B" : "A"});
    });
  }
  for (auto& t : threads) t.join();
  // Either agent may win. Sorting puts "ok" before the refusal, which starts with "project", so
  // the checks do not depend on the order.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got[0], "ok");
  // The owner's name is left out of the comparison, as it may be A or B.
  EXPECT_TRUE(got[1].starts_with("project.wiki.set_map_owner: card \"m\" already bound to owner ")) << got[1];
}

// An unbinding that read the card before a claim saved must not write the
// old status back: the claim would be undone and the task handed out again.
TEST_F(WorkflowStatusTest, AnUnbindingBesideAClaimKeepsTheClaim) {
  for (int round = 0; round < 10; ++round) {
    Put("t", "---\nid: t\ntype: task\nstatus: todo\ndata:\n  ownerAgentId: W\n---\n");
    std::thread unbind([&] { EXPECT_EQ(Err(kCallWikiUnbindAgent, domain::ProjectWikiUnbindAgentReq{"W"}), "ok"); });
    std::thread claim([&] {
      // The claim must succeed in either order, since removing the owner does not change the
      // status it expects.
      EXPECT_EQ(Err(kCallWikiClaimTaskCard, domain::WikiClaimTaskCardReq{"t", "doing", {"todo"}}), "ok");
    });
    unbind.join();
    claim.join();
    // Both changes have to survive: the claim's status and the removal of the owner.
    EXPECT_EQ(Card("t").Status, "doing") << round;
    EXPECT_EQ(Owner("t"), "") << round;
  }
}

// The status change checks its save against the file itself: a writer
// outside the store replaces the file after every save here.
TEST(WorkflowStatusVerifyTest, AnOutsideWriterAfterEverySaveExhaustsTheAttempts) {
  persist::testing::TempDir dir;
  auto store = std::make_shared<cards::FSCardStore>(dir / "wiki", cards::FSCardStoreOptions{.watch = false});
  auto clock = std::make_shared<wendrel::concurrency::testing::FakeClock>();
  workflowgraph::Topology topo(store, nullptr, clock);
  cards::CardRecord t = cards::DecodeCard("t", "---\nid: t\ntype: task\nstatus: todo\n---\n");
  ASSERT_TRUE(store->Save(t));
  const std::string path = (fs::path(store->WikiPath()) / cards::CardFileName("t")).string();
  int reads = 0;
  WorkflowCalls::Deps deps{store, &topo, nullptr, clock, {}, {}, {}};
  // Stands in for the read after the save. It first replaces the file with a card at "blocked" and
  // returns that text, so the comparison with the saved text fails in every attempt.
  deps.read_file = [&](std::string_view) -> zb::Result<std::string> {
    ++reads;
    persist::testing::WriteFile(path, "---\nid: t\ntype: task\nstatus: blocked\n---\n");
    return persist::testing::ReadFile(path);
  };
  WorkflowCalls calls(deps);
  // Without an expected status the "blocked" card does not stop a retry. The null context is not
  // reached by any announcement, because no attempt gets past the verification.
  zb::Result<domain::WikiSetStatusResp> r = calls.SetStatus(nullptr, Status("t", "doing"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "project.wiki.set_status: concurrent writers kept overwriting card \"t\" (3 attempts)");
  // One read for each attempt.
  EXPECT_EQ(reads, 3);

  // Now the read itself fails every time, so the call ends with the verification error instead of
  // the message about concurrent writers.
  deps.read_file = [](std::string_view) -> zb::Result<std::string> { return zb::Fail(zb::Error("gone")); };
  WorkflowCalls unreadable(deps);
  r = unreadable.SetStatus(nullptr, Status("t", "doing"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "project.wiki.set_status: verify after save: gone");
}

}  // namespace
}  // namespace quillnest::project::wftest
