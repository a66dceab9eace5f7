// Plans, the worktree check and taking a workflow map, through a running
// agent that is the child of a fake project whose wiki calls work on the
// real card store in a temporary folder, beside a fake workspace that
// records the effects stamp.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/actor/agent/core/project_calls.h"
#include "pkg/actor/agent/core/refused_save.h"
#include "pkg/actor/agent/run/turn_texts.h"
#include "pkg/actor/agent/testing/agent_fixture.h"
#include "pkg/actor/agent/interact/confirmations.h"
#include "pkg/actor/agent/session/agent_chat.h"
#include "pkg/actor/agent/testing/call_record.h"
#include "pkg/actor/agent/testing/tool_turns.h"
#include "pkg/cards/cardstore_fs.h"
#include "pkg/domain/gen/project_wiki_part1.h"
#include "pkg/domain/gen/project_wiki_part3.h"
#include "pkg/domain/gen/project_wiki_part4.h"
#include "pkg/llmclient/testing/fake_provider.h"
#include "pkg/persist/testing/refusing_store.h"
#include "pkg/actor/agent/run/run_wing.h"
#include "zarvo/transport/json.h"

namespace quillnest::agent {
// Named: the folder's tests are compiled together in one unit.
namespace plan_test {

namespace wa = wendrel::actor;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace cards = quillnest::cards;
using context::testing::AgentContainer;
using wendrel::app::testing::Eventually;
using wendrel::app::testing::MustRegister;

// Decoded for the create, edit and map creation calls alike; the map handler reads only the ID.
// The keys are "Id" and "Raw", so a caller that spells them otherwise would not fill the fields
// here.
struct CardWrite {
  std::string ID;
  std::string Raw;
};
ZARVO_RECORD(CardWrite, "plantest", ZARVO_FIELD(ID, "ID", R"(json:"Id")"), ZARVO_FIELD(Raw, "Raw", R"(json:"Raw")"));
// The JSON keys of this request and of WorktreeReq end in "Id", while the clean check and freeze
// requests and the worktree answer end in "ID". Each record follows the spelling of its own call,
// so they can't share one convention.
struct OwnerReq {
  std::string MapID;
  std::string OwnerActorID;
};
ZARVO_RECORD(OwnerReq, "plantest", ZARVO_FIELD(MapID, "MapID", R"(json:"MapId")"),
             ZARVO_FIELD(OwnerActorID, "OwnerActorID", R"(json:"OwnerActorId")"));
struct WorktreeReq {
  std::string WorkflowMapID;
  std::string AgentActorID;
};
ZARVO_RECORD(WorktreeReq, "plantest", ZARVO_FIELD(WorkflowMapID, "WorkflowMapID", R"(json:"WorkflowMapId")"),
             ZARVO_FIELD(AgentActorID, "AgentActorID", R"(json:"AgentActorId")"));
struct WorktreeResp {
  std::string WorktreeID;
};
ZARVO_RECORD(WorktreeResp, "plantest", ZARVO_FIELD(WorktreeID, "WorktreeID", R"(json:"WorktreeID")"));
struct AgentReq {
  std::string AgentActorID;
  std::string TaskCardID;
};
ZARVO_RECORD(AgentReq, "plantest", ZARVO_FIELD(AgentActorID, "AgentActorID", R"(json:"AgentActorID")"),
             ZARVO_FIELD(TaskCardID, "TaskCardID", R"(json:"TaskCardID")"));
// Clean is false by default, so a record that was never filled in does not count as a clean
// worktree.
struct CleanResp {
  bool Clean = false;
  std::vector<std::string> DirtyFiles;
};
ZARVO_RECORD(CleanResp, "plantest", ZARVO_FIELD(Clean, "Clean", R"(json:"Clean")"),
             ZARVO_FIELD(DirtyFiles, "DirtyFiles", R"(json:"DirtyFiles")"));
// The stamp call uses snake case keys, unlike the project's calls above.
struct StampReq {
  std::string ProjectID;
  std::string MapCardID;
};
ZARVO_RECORD(StampReq, "plantest", ZARVO_FIELD(ProjectID, "ProjectID", R"(json:"project_id")"),
             ZARVO_FIELD(MapCardID, "MapCardID", R"(json:"map_card_id")"));

// The fake project: its wiki over the real card store, and what it saw.
struct World : testing::CallRecord {
  // Declared before the store, which is built on a path inside it; members are destroyed in
  // reverse, so the folder also outlives the store.
  persist::testing::TempDir dir;
  cards::FSCardStore store{dir / "wiki", cards::FSCardStoreOptions{cards::RealCardFileOps(), false}};
  // The record's mu guards everything below.
  wa::ContextPtr ctx;
  bool create_fails = false;  // the card is written, the answer is an error
  // Checked before the store is touched, so a failed edit leaves the card as it was. Together with
  // create_fails it makes both the first write and its replacement fail.
  bool edit_fails = false;
  // Empty means that nobody holds the map. A claim that succeeds is not written here, so only a
  // test can make a map owned.
  std::string map_owner;        // the owner another agent holds
  std::string clean = "clean";  // "clean", "dirty", "fail" or "other"

  // The id goes into the record's Title, which is the key Get finds it by. A failed save fails the
  // test but returns only from this helper, so the test body goes on.
  void Put(std::string id, std::string raw) {
    cards::CardRecord r;
    r.Title = std::move(id);
    r.Raw = std::move(raw);
    ASSERT_TRUE(store.Save(r));
  }
  // A store that cannot be listed counts as an empty one, so the list and frontier calls then
  // answer no cards instead of an error.
  std::vector<cards::CardRecord> All() {
    zb::Result<std::vector<cards::CardRecord>> listed = store.List();
    if (!listed) return {};
    return std::move(*listed);
  }
  // A missing card reads as an empty string, so a search for text in it fails and the test shows
  // the empty card.
  std::string Raw(std::string_view id) {
    zb::Result<cards::CardRecord> r = store.Get(id);
    return r ? r->Raw : std::string();
  }
};

// Runs when the project actor starts. The context is stored under mu because SetUp polls it from
// the test's side; the handlers each hold a share of the World, so it lives as long as they do.
// The calls become reachable under "project" with the final Expose.
zb::Status ProjectCalls(const std::shared_ptr<World>& w, const wa::ContextPtr& ctx) {
  {
    std::lock_guard lock(w->mu);
    w->ctx = ctx;
  }
  MustRegister(ctx, kCallWikiCreateCard, [w](wa::PureContextPtr, CardWrite req) -> zb::Result<std::string> {
    w->Add("create " + req.ID);
    // A create never overwrites: an id that is already in the store is refused and the stored card
    // stays.
    if (w->store.Get(req.ID)) return zb::Fail(zb::Error("project.wiki.createCard: card already exists"));
    cards::CardRecord r;
    r.Title = req.ID;
    r.Raw = req.Raw;
    if (zb::Status st = w->store.Save(r); !st) return zb::Fail(st.error());
    std::lock_guard lock(w->mu);
    // Answered after the save, so the caller gets a timeout for a card that does exist. A second
    // create under that id would be refused, which is why the agent has to follow up with an edit.
    if (w->create_fails) return zb::Fail(zb::Error("context deadline exceeded"));
    return std::string("{}");
  });
  MustRegister(ctx, kCallWikiEditCard, [w](wa::PureContextPtr, CardWrite req) -> zb::Result<std::string> {
    w->Add("edit " + req.ID);
    {
      std::lock_guard lock(w->mu);
      if (w->edit_fails) return zb::Fail(zb::Error("project.wiki.editCard: disk full"));
    }
    // An edit replaces an existing card and never makes one. After a create that failed by
    // create_fails the card is there, so the edit goes through.
    if (!w->store.Get(req.ID)) return zb::Fail(zb::Error("project.wiki.editCard: card not found"));
    cards::CardRecord r;
    r.Title = req.ID;
    r.Raw = req.Raw;
    if (zb::Status st = w->store.Save(r); !st)
      return zb::Fail(zb::Error("project.wiki.editCard: " + st.error().Text()));
    return std::string("{}");
  });
  MustRegister(ctx, kCallWikiGetCard,
               [w](wa::PureContextPtr, domain::WikiGetCardReq req) -> zb::Result<domain::WikiGetCardResp> {
                 zb::Result<cards::CardRecord> r = w->store.Get(req.ID);
                 // The id is put in front of the store's own error, so the agent sees which card
                 // was not found.
                 if (!r) return zb::Fail(zb::Error("project.wiki.getCard \"" + req.ID + "\": " + r.error().Text()));
                 return domain::WikiGetCardResp{req.ID, r->Raw};
               });
  // Task cards of a map (other listings, the skills' among them, see none).
  MustRegister(ctx, kCallWikiListCards, [w](wa::PureContextPtr, domain::WikiListCardsReq req) {
    domain::WikiListCardsResp out;
    // Requests that are not for a map's tasks return before Add, so they leave no trace in the
    // record that tests compare.
    if (req.Type != "task" || req.Parent.empty()) return out;
    w->Add("list " + req.Parent);
    for (const cards::CardRecord& r : w->All()) {
      if (r.Type != "task" || r.Parent != req.Parent) continue;
      domain::DadaVaveListItem item;
      item.ID = r.Title;
      item.Type = r.Type;
      item.Status = r.Status;
      item.Parent = r.Parent;
      if (r.Data) {
        for (const auto& [k, v] : *r.Data) {
          // Only string values are passed on; data of another kind is left out of the item. A
          // task's category is written as plain text and so reaches the agent this way.
          if (v.kind == cards::DataValue::Kind::kString) item.Data[k] = zs::Any(v.text);
        }
      }
      out.Cards.push_back(std::move(item));
    }
    return out;
  });
  // A map made under a known id answers its card; any other id an answer
  // of another kind.
  MustRegister(ctx, kCallWikiCreateMap, [w](wa::PureContextPtr, CardWrite req) -> zs::Any {
    w->Add("map " + req.ID);
    if (req.ID != "map-9") return zs::Any(std::string("ok"));
    domain::WikiCreateMapResp made;
    made.Card.ID = req.ID;
    return zs::Any(made);
  });
  MustRegister(ctx, kCallWikiFrontier, [w](wa::PureContextPtr, domain::WikiFrontierReq req) {
    domain::WikiFrontierResp out;
    for (const cards::CardRecord& r : w->All()) {
      if (r.Type == "task" && r.Parent == req.MapID && (r.Status == "todo" || r.Status == "backlog")) {
        out.TaskCards.push_back(domain::FrontierTaskCard{r.Title, r.Title, r.Status, {}});
      }
    }
    return out;
  });
  MustRegister(ctx, kCallWikiSetMapOwner, [w](wa::PureContextPtr, OwnerReq req) -> zb::Result<std::string> {
    // Recorded before the owner is checked, so a refused claim is seen by the tests as well.
    w->Add("owner " + req.MapID);
    std::lock_guard lock(w->mu);
    // A claim fails only when another actor holds the map; the holder may claim it again and gets
    // the same answer as the first time.
    if (!w->map_owner.empty() && w->map_owner != req.OwnerActorID) {
      return zb::Fail(zb::Error("project.wiki.set_map_owner: card \"" + req.MapID + "\" already bound to owner \"" +
                                w->map_owner + "\""));
    }
    return std::string("{}");
  });
  MustRegister(ctx, kCallWorkflowCreateWorktree, [w](wa::PureContextPtr, WorktreeReq req) {
    w->Add("worktree " + req.WorkflowMapID);
    // The worktree's id is derived from the map, so a test can predict it: "map-2" gives
    // "wt-map-2".
    return WorktreeResp{"wt-" + req.WorkflowMapID};
  });
  MustRegister(ctx, kCallWorktreeCleanCheck, [w](wa::PureContextPtr, AgentReq) -> zb::Result<zs::Any> {
    std::string mode;
    {
      std::lock_guard lock(w->mu);
      mode = w->clean;
    }
    w->Add("clean " + mode);
    if (mode == "fail") return zb::Fail(zb::Error("git status: exit 128"));
    // An answer that arrives without an error but is not the expected record; the agent has to
    // treat it as a failure and not as a clean worktree.
    if (mode == "other") return zs::Any(std::string("ok"));
    if (mode == "dirty") return zs::Any(CleanResp{false, {"a.go", "b.go"}});
    return zs::Any(CleanResp{true, {}});
  });
  MustRegister(ctx, kCallReviewChangesetFreeze, [w](wa::PureContextPtr, AgentReq req) {
    w->Add("freeze " + req.TaskCardID);
    return std::string("{}");
  });
  return ctx->RegisterDomain("project").Expose();
}

// Builds the setup function that the container runs for the fake workspace. The stamp is recorded
// with the length of the project id in place of its value, so a test can expect "stamp map-1 32"
// without knowing the id.
std::function<void(const wa::ContextPtr&)> WorkspaceCalls(const std::shared_ptr<World>& w) {
  return [w](const wa::ContextPtr& ctx) {
    MustRegister(ctx, kCallStampMutatingEffects, [w](wa::PureContextPtr, StampReq req) {
      w->Add("stamp " + req.MapCardID + " " + std::to_string(req.ProjectID.size()));
      return std::string("{}");
    });
  };
}

// Takes the marshalled text without checking for an error, so pass only values that can be
// marshalled.
std::string JSON(const zs::Any& v) { return *zarvo::transport::MarshalJSON(v); }
// Hands the call its JSON as raw bytes, so the tests control the exact spelling of the keys and
// can leave fields out.
zs::Any Payload(std::string json) { return zs::Any(zs::Bytes(std::move(json))); }

// The order in SetUp matters: the project must be running before the agent can be made its child.
// Tests then drive the agent through its calls, or run code in its context with c.Run, and read
// its state through locked copies.
class PlanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    c.SpawnScripted("project", [w = world](const wa::ContextPtr& ctx) { return ProjectCalls(w, ctx); });
    // The project starts on its own, so the context may not be there when SpawnScripted returns;
    // the agent needs it as its parent on the next line.
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard lock(world->mu);
      return world->ctx != nullptr;
    }));
    c.SpawnUnder(world->ctx);
    // The agent's store is wrapped so that saves can be refused later by setting the shared flag;
    // with the flag false they go through. The "yolo" permission mode is what lets the model's
    // workflow start be approved without a user.
    c.Spawn("coder", [r = refuse](Actor::Config& cfg) {
      cfg.permission_mode = "yolo";
      cfg.store = std::make_shared<persist::testing::RefusingStore>(cfg.store, r, std::string(kReadOnly));
    });
  }
  // Writes the mount straight into the agent's document, bypassing the calls that would normally
  // add it. The plan tests need it because plan_submit is refused without this skill.
  void MountPlanSkill() {
    std::lock_guard lock(c.Agent()->Session().Mutex());
    domain::AgentComponentMount m;
    m.CardID = "skill:plan-module";
    m.Kind = "skill";
    m.Enabled = true;
    c.Agent()->Session().Document().component_mounts.push_back(m);
  }
  // Returns a copy taken under the session's lock, so a test can look at it while the agent goes
  // on. Each use takes a new copy, and a later change to the plan does not show in an earlier one.
  session::PlanState Plan() {
    std::lock_guard lock(c.Agent()->Session().Mutex());
    return c.Agent()->Session().Document().plan;
  }
  // A copy as well: changing the result does not change the session. Tests that prepare state take
  // the lock and write through Record().Raw() themselves.
  domain::RawSession Raw() {
    std::lock_guard lock(c.Agent()->Session().Mutex());
    return c.Agent()->Session().Record().Raw();
  }

  static constexpr std::string_view kReadOnly = "write agent document: Read-only file system";
  // Set, the agent's store refuses every save.
  std::shared_ptr<std::atomic<bool>> refuse = std::make_shared<std::atomic<bool>>(false);
  // Must stay above the container, whose initializer passes it to WorkspaceCalls; members are
  // initialized in the order they are declared.
  std::shared_ptr<World> world = std::make_shared<World>();
  AgentContainer c{/*with_manager=*/true, /*fake_runtime_clock=*/false, WorkspaceCalls(world)};
};

TEST_F(PlanTest, ASubmittedPlanIsACardTheStoreKeepsUnderItsDerivedIDUntilItsTasksAreDone) {
  // The body holds lines that look like front matter. If the reader looked for the last "---"
  // instead of the one the writer put there, "id: not-this" would end up in the card's header.
  const std::string body = "# Steps\n\n---\nid: not-this\n---\n";
  const std::string submit =
      R"({"Title":"  Add OAuth login (beta)! ","Body":)" + JSON(zs::Any(body)) +
      R"(,"Tasks":[{"Id":"a","Subject":"--- it's ---","Status":"pending"}],"Policy":{"Mode":"auto"}})";
  // The same valid plan is first sent without the skill mounted, so the refusal can come only from
  // the missing mount.
  zb::Result<std::string> refused = c.Call<std::string>("plan_submit", Payload(submit));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "plan_submit: plan-module skill must be mounted and used before submitting a plan");
  MountPlanSkill();
  // A title of spaces only counts as missing, since the title is trimmed before it is checked.
  refused = c.Call<std::string>("plan_submit", Payload(R"({"Title":"  ","Body":"x"})"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "plan_submit: Title is required");
  // The mode is written as a line of the card's front matter, so a line break or "---" in it could
  // end the header early; it is refused before a card is written.
  refused = c.Call<std::string>("plan_submit", Payload(R"({"Title":"T","Body":"x","Policy":{"Mode":"a\n---"}})"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "plan_submit: policy Mode must be one line without \"---\"");
  // None of the three refusals has left anything of a plan behind, so the next submission starts
  // from an empty state.
  EXPECT_TRUE(Plan().Status.empty());

  zb::Result<std::string> made = c.Call<std::string>("plan_submit", Payload(submit));
  ASSERT_TRUE(made) << made.error().Text();
  const session::PlanState plan = Plan();
  // The card's id is "plan-", the title in lower case with other characters turned into single
  // hyphens, and the request id from its 27th character on. "Add OAuth login (beta)!" gives
  // "add-oauth-login-beta": the space and bracket make one hyphen and the closing ")!" leaves
  // none.
  const std::string card = "plan-add-oauth-login-beta-" + plan.RequestID.substr(26);
  EXPECT_EQ(*made, "Plan submitted for approval (requestId=" + plan.RequestID + ", card=" + card + ").");
  EXPECT_EQ(plan.Status, "pending_approval");
  EXPECT_EQ(plan.Title, "Add OAuth login (beta)!");
  EXPECT_EQ(plan.PlanCardID, card);
  // The card is read back under the derived id, its front matter ends
  // where the writer ended it and its tasks decode as submitted.
  zb::Result<cards::CardRecord> stored = world->store.Get(card);
  ASSERT_TRUE(stored) << stored.error().Text();
  EXPECT_EQ(stored->Title, card);
  EXPECT_EQ(stored->Status, "pending_approval");
  EXPECT_NE(stored->Raw.find("  mode: auto\n"), std::string::npos) << stored->Raw;
  ASSERT_TRUE(stored->Data && stored->Data->contains("tasksJson")) << stored->Raw;
  zs::Any tasks;
  ASSERT_TRUE(zarvo::transport::UnmarshalJSON(stored->Data->at("tasksJson").text, tasks)) << stored->Raw;
  // The subject has an apostrophe, which would end the single-quoted value unless it is escaped,
  // and "---", which could be taken for the end of the front matter. Both must come back
  // unchanged.
  EXPECT_EQ(JSON(tasks), R"([{"id":"a","status":"pending","subject":"--- it's ---"}])");
  // The body is compared with the tail of the raw card, so it has to be stored byte for byte, its
  // last line break included.
  EXPECT_EQ(stored->Raw.substr(stored->Raw.size() - body.size()), body);

  refused = c.Call<std::string>("plan_submit", Payload(R"({"Title":"Again","Body":"x"})"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "plan already submitted (requestId=" + plan.RequestID + "); await approval");

  // Approved with tasks A and B: completing A and cancelling B leave it
  // approved; the next update completes it, and the card follows.
  {
    // Stands in for the user's approval by writing the state directly. The tasks go both into the
    // plan and into the session's task list under the same ids, because the updates below name a
    // task by its id and the plan's progress has to follow.
    std::lock_guard lock(c.Agent()->Session().Mutex());
    session::PlanState& p = c.Agent()->Session().Document().plan;
    p.Status = "approved";
    p.PendingTasks.clear();
    p.ApprovedTasks = {domain::Task{"A", "first", "pending", ""}, domain::Task{"B", "second", "pending", ""}};
    c.Agent()->Session().Record().Raw().Tasks = {domain::TurnTask{"A", "first", "pending", ""},
                                                 domain::TurnTask{"B", "second", "pending", ""}};
  }
  ASSERT_TRUE(c.Call<zs::Any>("task_update", Payload(R"({"Id":"A","Status":"completed"})")));
  EXPECT_EQ(Plan().Status, "approved");
  // The card was written again with the task's change although the plan's status stayed the same,
  // and the policy's mode survived the rewrite.
  EXPECT_NE(world->Raw(card).find("  status: approved\n  mode: auto\n  tasksJson: '[{\"id\":\"A\","), std::string::npos)
      << world->Raw(card);
  ASSERT_TRUE(c.Call<zs::Any>("task_cancel", Payload(R"({"Id":"B"})")));
  EXPECT_EQ(Plan().Status, "approved");
  // A is already completed, so this update changes no task. It is needed because the cancellation
  // alone did not complete the plan; now A is completed and B cancelled, and nothing is left open.
  ASSERT_TRUE(c.Call<zs::Any>("task_update", Payload(R"({"Id":"A","Status":"completed"})")));
  EXPECT_EQ(Plan().Status, "completed");
  EXPECT_NE(world->Raw(card).find("  status: completed\n"), std::string::npos) << world->Raw(card);
}

struct ListOut {
  std::vector<domain::Task> Tasks;
};
ZARVO_RECORD(ListOut, "plantest", ZARVO_FIELD(Tasks, "Tasks", R"(json:"Tasks")"));

// Tasks keep the order in which they were created, and a subject is kept as given: " second " does
// not lose its spaces, whereas a plan's title is trimmed.
TEST_F(PlanTest, TheTaskListAnswersThePublishedTasksInOrder) {
  zb::Result<ListOut> none = c.Call<ListOut>("task_list");
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_TRUE(none->Tasks.empty());
  for (const std::string subject : {"first", " second "}) {
    // The subject goes through JSON() to be quoted and escaped before it is spliced into the
    // payload.
    ASSERT_TRUE(c.Call<zs::Any>("task_create",
                                Payload(R"({"Subject":)" + JSON(zs::Any(subject)) + R"(,"ActiveForm":"doing"})")));
  }
  zb::Result<ListOut> listed = c.Call<ListOut>("task_list");
  ASSERT_TRUE(listed) << listed.error().Text();
  ASSERT_EQ(listed->Tasks.size(), 2u);
  EXPECT_EQ(listed->Tasks[0].Subject, "first");
  EXPECT_EQ(listed->Tasks[1].Subject, " second ");
  EXPECT_EQ(listed->Tasks[1].Status, "pending");
  EXPECT_EQ(listed->Tasks[1].ActiveForm, "doing");
  // The request carries no id, so the agent makes one of 32 characters.
  EXPECT_EQ(listed->Tasks[1].ID.size(), 32u);
}

// Covers the three outcomes of writing the plan's card: create fails but the edit saves it, the
// same again for a second plan, and both fail. In the last case the plan is still submitted, just
// without a card.
TEST_F(PlanTest, ACardWriteThatFailsFallsBackToAReplacementAndNoCardLeavesThePlanWithoutOne) {
  MountPlanSkill();
  {
    std::lock_guard lock(c.Agent()->Session().Mutex());
    domain::SessionGoal g;
    g.Condition = "ship";
    // The goal is set because the ids of plan cards are collected on it, which is checked below.
    c.Agent()->Session().Record().Raw().Goal = g;
  }
  // A pending plan blocks the next submission, so the test marks it as rejected before it submits
  // another.
  auto reopen = [&] {
    std::lock_guard lock(c.Agent()->Session().Mutex());
    c.Agent()->Session().Document().plan.Status = "rejected";
  };
  {
    std::lock_guard lock(world->mu);
    // Stays set to the end of the test, so all three submissions have to fall back to an edit.
    world->create_fails = true;
  }
  zb::Result<std::string> first = c.Call<std::string>("plan_submit", Payload(R"({"Title":"One","Body":" "})"));
  ASSERT_TRUE(first) << first.error().Text();
  const std::string card1 = Plan().PlanCardID;
  EXPECT_TRUE(card1.starts_with("plan-one-")) << card1;
  EXPECT_NE(first->find(", card=" + card1 + ")."), std::string::npos) << *first;
  // Exactly one create and one edit, both under the same id: the fallback replaces the card that
  // the failed create may have left and does not make a second one.
  EXPECT_EQ(world->Calls(), (std::vector<std::string>{"create " + card1, "edit " + card1}));

  reopen();
  zb::Result<std::string> second = c.Call<std::string>("plan_submit", Payload(R"({"Title":"Two","Body":"b"})"));
  ASSERT_TRUE(second);
  // The second card is added after the first, so a goal keeps the cards of its rejected plans too.
  EXPECT_EQ(Raw().Goal->PlanCardIDs, (std::vector<std::string>{card1, Plan().PlanCardID}));

  reopen();
  {
    std::lock_guard lock(world->mu);
    world->edit_fails = true;
  }
  zb::Result<std::string> third = c.Call<std::string>("plan_submit", Payload(R"({"Title":"Three","Body":"b"})"));
  ASSERT_TRUE(third);
  // With no confirmed card the answer leaves out its "card=" part and the plan's card id stays
  // empty, although the create did leave a card in the store.
  EXPECT_EQ(*third, "Plan submitted for approval (requestId=" + Plan().RequestID + ").");
  EXPECT_EQ(Plan().PlanCardID, "");
  EXPECT_EQ(Plan().Status, "pending_approval");
  // The third plan adds no id to the goal, not even an empty one.
  EXPECT_EQ(Raw().Goal->PlanCardIDs.size(), 2u);
}

// Anything but a clear answer of "clean" must come back as not clean: a failing call, an answer of
// another kind, or no project to ask.
TEST_F(PlanTest, TheWorktreeCheckFailsClosed) {
  struct Case {
    std::string mode;
    bool clean;
    std::vector<std::string> dirty;
    std::string error;  // empty: an answer
  };
  const Case cases[] = {
      {"clean", true, {}, ""},
      {"dirty", false, {"a.go", "b.go"}, ""},
      {"fail", false, {}, "git status: exit 128"},
      {"other", false, {}, "worktree clean check returned unexpected type"},
  };
  for (const Case& k : cases) {
    {
      std::lock_guard lock(world->mu);
      world->clean = k.mode;
    }
    WorktreeCheck got;
    // The check needs the agent's own context, which leads to its parent project, so it is run
    // inside the agent. The result is read once Run has returned.
    c.Run([&](const wa::ContextPtr& ctx) { got = c.Agent()->Run().TurnEnd().CheckWorktreeClean(ctx); });
    EXPECT_EQ(got.clean, k.clean) << k.mode;
    EXPECT_EQ(got.dirty_files, k.dirty) << k.mode;
    // An empty expected text is found in any string, so for "clean" and "dirty" this line proves
    // nothing; the next one requires that there was no error.
    EXPECT_NE((got.error ? got.error->Text() : std::string()).find(k.error), std::string::npos) << k.mode;
    EXPECT_EQ(got.error.has_value(), !k.error.empty()) << k.mode;
  }
  // Without a parent there is no answer either.
  const WorktreeCheck orphan =
      CheckWorktreeClean(std::make_shared<session::testing::RecordingContext>(), "me", nullptr);
  EXPECT_FALSE(orphan.clean);
  ASSERT_TRUE(orphan.error);
  EXPECT_EQ(orphan.error->Text(), "no parent project actor");

  // The freeze is asked for only with a workflow worktree.
  c.Run([&](const wa::ContextPtr& ctx) { c.Agent()->Run().TurnEnd().FreezeReviewChangeset(ctx); });
  // No workflow is active yet, so the project must not have been asked at all.
  EXPECT_FALSE(world->Saw("freeze"));
  {
    std::lock_guard lock(c.Agent()->Session().Mutex());
    domain::RawSession& raw = c.Agent()->Session().Record().Raw();
    // The second value is the worktree, which is what makes the freeze go ahead; the card it names
    // comes from the goal's bound task, hence "freeze card-7".
    raw.ActiveWorkflow = domain::ActiveWorkflow{"map", "wt-1"};
    domain::SessionGoal g;
    g.BoundTaskCardID = "card-7";
    raw.Goal = g;
  }
  c.Run([&](const wa::ContextPtr& ctx) { c.Agent()->Run().TurnEnd().FreezeReviewChangeset(ctx); });
  EXPECT_TRUE(world->Saw("freeze card-7"));
}

// The fake answers with a card only for "map-9", so "map-8" shows how an answer of another kind is
// reported.
TEST_F(PlanTest, AMapCreationAnswersTheCardsIDOrFailsOnAnAnswerOfAnotherKind) {
  c.Run([&](const wa::ContextPtr& ctx) {
    zb::Result<std::string> odd = CallWikiCreateMap(ctx, "map-8", "Ship it", "", nullptr);
    ASSERT_FALSE(odd);
    EXPECT_TRUE(odd.error().Text().starts_with("wiki_create_map returned unexpected type ")) << odd.error().Text();
    zb::Result<std::string> made = CallWikiCreateMap(ctx, "map-9", "Ship it", "notes", nullptr);
    ASSERT_TRUE(made) << made.error().Text();
    EXPECT_EQ(*made, "map-9");
    // A context without a parent fails with the same text as the worktree check.
    zb::Result<std::string> none =
        CallWikiCreateMap(std::make_shared<session::testing::RecordingContext>(), "m", "", "", nullptr);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().Text(), "no parent project actor");
  });
  // The request did reach the project; it was the answer that was refused, so an error here does
  // not prove that no map was made.
  EXPECT_TRUE(world->Saw("map map-8"));
}

// The data block has a blank line before the next key. An edit that adds a key to the block has to
// cope with it and leave the rest of the text as it is.
const std::string kMap =
    "---\nid: map-1\ntype: workflow\nstatus: doing\ndestination: \"Ship it\"\ndata:\n  kind: x\n\ntags: []\n---\n\n# "
    "map-1\n";

// An empty category leaves out the whole data block. The agent takes a task without a category as
// coding work, while "research", "explore" and "review" are not.
void PutTask(World& w, std::string id, std::string map, std::string status, std::string category) {
  std::string raw = "---\nid: " + id + "\ntype: task\nstatus: " + status + "\nparent: " + map + "\n";
  if (!category.empty()) raw += "data:\n  category: " + category + "\n";
  w.Put(std::move(id), raw + "---\n\nwork\n");
}

// A start shown to the user lists the agent as waiting on the user, as a
// goal confirmation does, until it is answered either way.
TEST_F(PlanTest, AShownWorkflowStartListsTheAgentAsWaitingUntilItIsAnswered) {
  world->Put("map-1", kMap);
  PutTask(*world, "t1", "map-1", "todo", "research");
  const interact::Confirmations& h = c.Agent()->Services().confirmations;
  // The rejection comes first because it leaves nothing active, so the same map can be submitted
  // again; the approval activates the map and would stand in the way of another round.
  for (const std::string answer : {R"({"decision":"reject","feedback":"not now"})", R"({"decision":"approve"})"}) {
    std::string id;
    c.Run([&](const wa::ContextPtr& ctx) {
      zb::Result<std::string> made = h.workflow->SubmitWorkflowStart(ctx, R"({"MapCardId":"map-1"})");
      ASSERT_TRUE(made) << made.error().Text();
      id = *made;
      ASSERT_TRUE(h.workflow->ShowWorkflowStart(ctx, "turn-1", id));
    });
    // What the agent pushes arrives later than the call returns, so both the rise and the fall of
    // the flag are waited for.
    EXPECT_TRUE(Eventually([&] { return c.PushedGoalSubmitPending(); })) << answer;
    c.Run([&](const wa::ContextPtr& ctx) { (void)h.workflow->AnswerWorkflowStart(ctx, answer); });
    EXPECT_TRUE(Eventually([&] { return !c.PushedGoalSubmitPending(); })) << answer;
    EXPECT_FALSE(Raw().PendingWorkflowStart) << answer;
  }
  EXPECT_TRUE(Raw().ActiveWorkflow);
}

// Follows one agent through repeated submissions, undecided answers, a lost claim and at last an
// approval. Each step relies on the one before having cleared the pending start without activating
// the map.
TEST_F(PlanTest, OnlyAnExplicitApprovalActivatesAProposedWorkflow) {
  world->Put("map-1", kMap);
  // Both tasks are done, so the frontier is empty, and their categories are in mixed case, so the
  // later check for a worktree also shows that case is ignored.
  PutTask(*world, "t1", "map-1", "done", "Research");
  PutTask(*world, "t2", "map-1", "done", "EXPLORE");
  world->Put("map-2", "# map two\n");
  PutTask(*world, "t3", "map-2", "todo", "");
  const interact::Confirmations& h = c.Agent()->Services().confirmations;

  std::string first;
  c.Run([&](const wa::ContextPtr& ctx) {
    zb::Result<std::string> id = h.workflow->SubmitWorkflowStart(ctx, R"({"MapCardId":"map-1"})");
    ASSERT_TRUE(id) << id.error().Text();
    first = *id;
    // Submitting the same map while it is pending gives back the first request's id, so a repeated
    // call does not open a second question.
    EXPECT_EQ(*h.workflow->SubmitWorkflowStart(ctx, R"({"MapCardId":"map-1"})"), first);
    zb::Result<std::string> other = h.workflow->SubmitWorkflowStart(ctx, R"({"MapCardId":"map-2"})");
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().Text(), "workflow_start: confirmation already pending for \"map-1\"");
    ASSERT_TRUE(h.workflow->ShowWorkflowStart(ctx, "turn-1", first));
  });
  ASSERT_TRUE(Raw().PendingWorkflowStart);
  // The destination comes from the map's front matter without its quotes, and with no task open
  // the frontier is replaced by a sentence.
  EXPECT_EQ(Raw().PendingWorkflowStart->InterpretedGoal,
            "Start workflow map map-1.\nDestination: Ship it\n\nInitial frontier:\nNo frontier tasks yet.");
  {
    std::lock_guard lock(c.Agent()->Session().Mutex());
    const auto& pending = c.Agent()->Session().Document().pending_interaction;
    ASSERT_TRUE(pending);
    // The step's id joins the turn and the request, so an answer can be matched to the start it
    // was asked for.
    EXPECT_EQ(pending->StepID, "turn-1-workflow-start-" + first);
    EXPECT_EQ(pending->Type, "workflow_start");
  }

  // Answers that do not decide anything reject: nothing is claimed.
  for (const std::string answer : {"not json", R"({"feedback":"hm"})"}) {
    c.Run([&](const wa::ContextPtr& ctx) {
      // In the first round this returns the start that is still pending; in the second it makes a
      // new one, as the first answer has cleared it.
      ASSERT_TRUE(h.workflow->SubmitWorkflowStart(ctx, R"({"MapCardId":"map-1"})"));
      interact::SubmitResolution r = h.workflow->AnswerWorkflowStart(ctx, answer);
      EXPECT_EQ(r.decision, "reject") << answer;
    });
    EXPECT_FALSE(Raw().PendingWorkflowStart) << answer;
    EXPECT_FALSE(Raw().ActiveWorkflow) << answer;
  }
  // The claim is made only on approval, so up to here the project was never asked for the owner.
  EXPECT_FALSE(world->Saw("owner"));

  // Another agent owns the map: the approval is reported as a rejection.
  {
    std::lock_guard lock(world->mu);
    world->map_owner = "someone-else";
  }
  c.Run([&](const wa::ContextPtr& ctx) {
    ASSERT_TRUE(h.workflow->SubmitWorkflowStart(ctx, R"({"MapCardId":"map-1"})"));
    interact::SubmitResolution r = h.workflow->AnswerWorkflowStart(ctx, R"({"decision":"approve"})");
    // The user approved, but the decision reported is "reject", with the project's error kept at
    // the end of the feedback. The pending start is cleared even so, and a new one must be
    // submitted to try again.
    EXPECT_EQ(r.decision, "reject");
    EXPECT_TRUE(r.feedback.starts_with("workflow activation failed: ")) << r.feedback;
    EXPECT_TRUE(
        r.feedback.ends_with("project.wiki.set_map_owner: card \"map-1\" already bound to owner \"someone-else\""))
        << r.feedback;
  });
  EXPECT_FALSE(Raw().PendingWorkflowStart);
  EXPECT_FALSE(Raw().ActiveWorkflow);

  // Research and explore cards only: no worktree, "coding" written false.
  {
    std::lock_guard lock(world->mu);
    // Frees the map again, so the same approval now gets its claim.
    world->map_owner.clear();
  }
  c.Run([&](const wa::ContextPtr& ctx) {
    ASSERT_TRUE(h.workflow->SubmitWorkflowStart(ctx, R"({"MapCardId":"map-1"})"));
    EXPECT_EQ(h.workflow->AnswerWorkflowStart(ctx, R"({"decision":"approve"})").decision, "approve");
  });
  ASSERT_TRUE(Raw().ActiveWorkflow);
  EXPECT_EQ(Raw().ActiveWorkflow->MapCardID, "map-1");
  EXPECT_EQ(Raw().ActiveWorkflow->WorktreeID, "");
  EXPECT_FALSE(world->Saw("worktree"));
  // The new key goes at the end of the data block, after its blank line and before "tags", which
  // keeps "kind: x" and all other keys in place.
  EXPECT_NE(world->Raw("map-1").find("data:\n  kind: x\n\n  coding: false\ntags: []\n"), std::string::npos)
      << world->Raw("map-1");
  // The stamp is not part of the approval's answer and may come after it, so it is waited for.
  EXPECT_TRUE(Eventually([&] { return world->Saw("stamp map-1 32"); }));
}

// One coding task is enough: "t3" is research, but "t4" has no category, so the map gets a
// worktree and "coding: true".
TEST_F(PlanTest, TheDirectStartActivatesCodingWorkWithAnOwnerWorktree) {
  world->Put("map-2", "# map two\n");
  PutTask(*world, "t3", "map-2", "todo", "research");
  PutTask(*world, "t4", "map-2", "todo", "");
  zb::Result<zs::Any> started = c.Call<zs::Any>("workflow_start", Payload(R"({"MapCardId":"map-2"})"));
  ASSERT_TRUE(started) << started.error().Text();
  EXPECT_NE(JSON(*started).find("map-2"), std::string::npos);
  ASSERT_TRUE(Raw().ActiveWorkflow);
  EXPECT_EQ(Raw().ActiveWorkflow->WorktreeID, "wt-map-2");
  // A map without front matter gets a new one with just the data block, and its old text follows
  // unchanged.
  EXPECT_EQ(world->Raw("map-2"), "---\ndata:\n  coding: true\n---\n\n# map two\n");
  EXPECT_TRUE(world->Saw("worktree map-2"));

  // The same map again changes nothing; another one is refused.
  const std::size_t before = world->Calls().size();
  // Succeeds without asking the project for anything new, which the count at the end of the test
  // checks.
  ASSERT_TRUE(c.Call<zs::Any>("workflow_start", Payload(R"({"MapCardId":"map-2"})")));
  // This map is not in the store, yet the error speaks of the active workflow: that is checked
  // before the map is looked up.
  zb::Result<zs::Any> other = c.Call<zs::Any>("workflow_start", Payload(R"({"MapCardId":"map-3"})"));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Text(), "agent.workflow_start: workflow \"map-2\" is already active");
  // The missing id is reported although a workflow is active, so the arguments are checked first.
  zb::Result<zs::Any> empty = c.Call<zs::Any>("workflow_start", Payload(R"({})"));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "agent.workflow_start: MapCardId is required");
  std::vector<std::string> after = world->Calls();
  // A stamp may arrive after the first count was taken, so stamps are left out of the second. If
  // the first count did include one, the second is lower by one, hence "at most" and not "equal".
  after.erase(std::remove_if(after.begin(), after.end(), [](const std::string& s) { return s.starts_with("stamp"); }),
              after.end());
  EXPECT_LE(after.size(), before);
}

TEST_F(PlanTest, TheModelsPlanIsDecodedAndRecordedWithItsCard) {
  MountPlanSkill();
  // The provider is set up with the tool and its schema before the turn starts; the scripted
  // answers are a tool call first and closing text after it.
  testing::RunTurnsOfferingAgentTool(
      c, "prov-plan-submit", "plan_submit",
      R"({"type":"object","properties":{"Title":{"type":"string"},"Body":{"type":"string"}}})");
  testing::ScriptToolCallThenText("plan_submit", R"({"Title":"Retry the upload","Body":"1. wrap it"})", "Planned.");
  c.Run([&](const wa::ContextPtr& ctx) {
    domain::TurnInput in;
    in.Text = "plan it";
    (void)session::CreateUserTurn(ctx, c.Agent()->Session(), in);
    // The user's turn is recorded before the run starts, so the run has a message to answer.
    ASSERT_TRUE(c.Agent()->Run().StartTurnWithName(ctx, "", in));
  });
  // The run goes on after StartTurnWithName returns; its finish in the log is the sign that the
  // tool has run and the plan can be read.
  ASSERT_TRUE(Eventually([&] { return c.LogCount(kLogRunFinished) == 1; }));
  const session::PlanState plan = Plan();
  EXPECT_EQ(plan.Title, "Retry the upload");
  EXPECT_TRUE(plan.PlanCardID.starts_with("plan-retry-the-upload-")) << plan.PlanCardID;
  zb::Result<cards::CardRecord> stored = world->store.Get(plan.PlanCardID);
  ASSERT_TRUE(stored) << stored.error().Text();
  EXPECT_EQ(stored->Body, "1. wrap it");
}

// No one answers a question here: SetUp gave the agent the "yolo" mode, and the start must go from
// the model's tool call to an active map by itself.
TEST_F(PlanTest, TheModelsStartIsApprovedInItsAutonomousModeAndActivatesTheMap) {
  world->Put("map-1", kMap);
  PutTask(*world, "t1", "map-1", "todo", "review");
  testing::RunTurnsOfferingAgentTool(c, "prov-plan-workflow", "workflow_start",
                                     R"({"type":"object","properties":{"MapCardId":{"type":"string"}}})");
  testing::ScriptToolCallThenText("workflow_start", R"({"MapCardId":"map-1"})", "Started.");
  c.Run([&](const wa::ContextPtr& ctx) {
    domain::TurnInput in;
    in.Text = "run the map";
    (void)session::CreateUserTurn(ctx, c.Agent()->Session(), in);
    ASSERT_TRUE(c.Agent()->Run().StartTurnWithName(ctx, "", in));
  });
  ASSERT_TRUE(Eventually([&] { return c.LogCount(kLogRunFinished) == 1; }));
  ASSERT_TRUE(Raw().ActiveWorkflow);
  EXPECT_EQ(Raw().ActiveWorkflow->MapCardID, "map-1");
  EXPECT_FALSE(Raw().PendingWorkflowStart);
  EXPECT_NE(world->Raw("map-1").find("  coding: false\n"), std::string::npos) << world->Raw("map-1");
  const std::vector<llmclient::testing::RecordedRequest> requests =
      llmclient::testing::FakeProvider::Shared().Requests();
  // One request is answered with the tool call and the next carries the tool's result, so the text
  // the model is told is looked for in the second.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[1].body.find("Workflow started. The map is now active and can be orchestrated."),
            std::string::npos)
      << requests[1].body;
}

// While the store refuses to save, taking a workflow map fails where it is
// asked and leaves the agent as the store holds it: the direct start fails
// its call, the model's start fails its tool, and a start shown to the user
// or approved fails the turn. The map's claim and
// the worktree stay where the project made them.
TEST_F(PlanTest, AWorkflowStartOrPlanTheStoreRefusesFailsAndIsTakenBack) {
  world->Put("map-1", kMap);
  world->Put("map-2", "# map two\n");
  PutTask(*world, "t3", "map-2", "todo", "");
  const interact::Confirmations& h = c.Agent()->Services().confirmations;
  // The expected texts are built from the agent's own formats and the refusing store's error, so
  // they follow a change of wording. A failed tool or call uses this one, a failed turn the next.
  const std::string not_saved = fmt::format(fmt::runtime(kFmtChangeNotSaved), kPrefixWorkflowStart, kReadOnly);
  const std::string turn_not_saved = fmt::format(fmt::runtime(kFmtTurnNotSaved), kReadOnly);
  // The start waiting for the user, the active workflow, the plan, the open
  // question and the mounts.
  const auto state = [&] {
    // Takes the session's lock itself, so call it without holding that lock. The result is one
    // line of text, which lets a failed comparison show at once which part differs.
    std::lock_guard lock(c.Agent()->Session().Mutex());
    const session::DocumentState& doc = c.Agent()->Session().Document();
    const domain::RawSession& raw = c.Agent()->Session().Record().Raw();
    return fmt::format("start {} | workflow {} | plan {} {} {} | asked {} | mounts {}",
                       raw.PendingWorkflowStart ? raw.PendingWorkflowStart->MapCardID : "none",
                       raw.ActiveWorkflow ? raw.ActiveWorkflow->MapCardID : "none", doc.plan.Title, doc.plan.RequestID,
                       doc.plan.PlanCardID, doc.pending_interaction ? doc.pending_interaction->Type : "none",
                       doc.component_mounts.size());
  };
  const auto run = [&](std::function<std::string(const wa::ContextPtr&)> act) {
    std::string error;
    c.Run([&](const wa::ContextPtr& ctx) { error = act(ctx); });
    return error;
  };
  // Works for any result with an error. "succeeded" occurs in none of the wanted texts, so a call
  // that went through by mistake fails its case.
  const auto text = [](const auto& got) { return got ? std::string("succeeded") : got.error().Text(); };
  const struct {
    std::string_view name;
    // May be empty; the loop then goes straight to the act with the state left by the case before.
    std::function<void()> prime;  // with the store taking saves
    std::function<std::string()> act;
    std::string want;
  } cases[] = {
      {"the model's start",
       {},
       [&] {
         return run([&](const wa::ContextPtr& ctx) {
           return text(h.workflow->SubmitWorkflowStart(ctx, R"({"MapCardId":"map-1"})"));
         });
       },
       not_saved},
      {"the start shown",
       [&] {
         run([&](const wa::ContextPtr& ctx) {
           return text(h.workflow->SubmitWorkflowStart(ctx, R"({"MapCardId":"map-1"})"));
         });
       },
       [&] {
         return run([&](const wa::ContextPtr& ctx) {
           std::string id;
           {
             // The id is read in a block of its own, so the lock is released before the start is
             // shown.
             std::lock_guard lock(c.Agent()->Session().Mutex());
             id = c.Agent()->Session().Record().Raw().PendingWorkflowStart->RequestID;
           }
           zb::Status shown = h.workflow->ShowWorkflowStart(ctx, "turn-1", id);
           return shown ? std::string("succeeded") : shown.error().Text();
         });
       },
       turn_not_saved},
      {"the start approved",
       {},
       [&] {
         return run([&](const wa::ContextPtr& ctx) {
           // A failed save is reported apart from the decision. Without one the decision is
           // returned, which does not match the wanted text and so fails the case.
           interact::SubmitResolution r = h.workflow->AnswerWorkflowStart(ctx, R"({"decision":"approve"})");
           return r.not_saved ? r.not_saved->Text() : r.decision;
         });
       },
       turn_not_saved},
      {"workflow_start",
       [&] {
         std::lock_guard lock(c.Agent()->Session().Mutex());
         c.Agent()->Session().Record().Raw().PendingWorkflowStart.reset();
       },
       [&] { return text(c.Call<zs::Any>("workflow_start", Payload(R"({"MapCardId":"map-2"})"))); }, not_saved},
  };
  for (const auto& k : cases) {
    if (k.prime) k.prime();
    // Taken after prime, so what prime changed is part of the state that has to be kept.
    const std::string before = state();
    // Refuses saves only during the act. It is lifted again before the next case, whose prime has
    // to be able to save.
    refuse->store(true);
    const std::string got = k.act();
    refuse->store(false);
    EXPECT_NE(got.find(k.want), std::string::npos) << k.name << ": " << got;
    // The error alone is not enough: the change must also be gone from memory, or the agent would
    // act on a state that its store does not hold.
    EXPECT_EQ(state(), before) << k.name;
  }
  // The claim reached the project before the save failed, and taking back the agent's own state
  // does not undo it.
  EXPECT_TRUE(world->Saw("owner map-2"));
}

}  // namespace plan_test
}  // namespace quillnest::agent
