#include <gmock/gmock.h>

#include "pkg/actor/project/project.h"
#include "pkg/actor/toast/api.h"
#include "pkg/actor/toast/toast.h"
#include "pkg/actor/workspace/testing/workspace_fixture.h"
#include "pkg/actor/workspace/workflow/workflow_wing.h"
#include "pkg/domain/gen/catalogue.h"
#include "pkg/domain/gen/project_wiki_part1.h"
#include "pkg/domain/gen/project_wiki_part3.h"
#include "pkg/domain/gen/project_wiki_part4.h"
#include "pkg/domain/gen/toast.h"
#include "pkg/domain/gen/workspace_workflow.h"
#include "wendrel/id/actor_id.h"

namespace quillnest::workspace {
namespace {
// The scatter sweep comes 5 s after the start and then 5 s after each sweep.
TEST_F(WorkspaceTest, TheScatterSweepRunsEveryFiveSeconds) {
  auto clock = std::make_shared<FakeClock>();
  BootedWorkspace w(dir_.path(), {.clock = clock});
  ASSERT_TRUE(w.Started()) << w.SpawnError();
  ASSERT_TRUE(ActorTestPeer::ScatterSweepScheduled(w.actor()));
  const std::size_t base = clock->PendingTimers();
  ASSERT_GE(base, 1u);
  for (int round = 0; round < 2; ++round) {
    clock->Advance(4s);
    EXPECT_EQ(clock->PendingTimers(), base) << round;
    clock->Advance(1s);
    // The sweep's self-call ran and armed the next one.
    EXPECT_TRUE(clock->WaitForTimers(base)) << round;
  }
}

// Stored event waits come back keyed by project and card, a wait whose
// project runs no actor is logged and left unarmed, and the document is
// written back sorted by project, then card.
TEST_F(WorkspaceTest, StoredEventWaitsReloadSortedAndSkipAbsentProjects) {
  WriteFile(Doc("reventwaits"), R"([
    {"project_id":"22222222222222222222222222222222","task_card_id":"t2","event_kind":"k","event_service":"s",
     "activated_at":"2026-01-01T00:00:00Z","deadline":"2026-01-01T00:10:00Z"},
    {"project_id":"11111111111111111111111111111111","task_card_id":"t9","event_kind":"k","event_service":"s",
     "activated_at":"2026-01-01T00:00:00Z","timeout_s":30},
    {"project_id":"11111111111111111111111111111111","task_card_id":"t1","event_kind":"k","event_service":"s",
     "activated_at":"2026-01-01T00:00:00Z","caller_agent_id":"a"}])");
  BootedWorkspace w(dir_.path());
  ASSERT_TRUE(w.Started()) << w.SpawnError();
  EXPECT_TRUE(
      w.logged().Has(std::string(msg::kEventWaitRearmSkipped) + " card=t2 project=22222222222222222222222222222222"))
      << w.logged().All();
  ASSERT_TRUE(ActorTestPeer::Save(w.actor()));
  auto stored = Decode<std::vector<EventWaitRecord>>(ReadFile(Doc("reventwaits")));
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[0].TaskCardID, "t1");
  EXPECT_EQ(stored[0].CallerAgentID, "a");
  EXPECT_EQ(stored[1].TaskCardID, "t9");
  EXPECT_EQ(stored[1].TimeoutS, 30);
  EXPECT_EQ(stored[2].TaskCardID, "t2");
  EXPECT_EQ(stored[2].Deadline, "2026-01-01T00:10:00Z");
}

// The data entry goes in place of the old one and what was nested under
// it, else at the end of the data block, made when there is none.
TEST(SetDataLineInRawTest, PutsOneEntryInTheDataBlock) {
  const struct {
    std::string raw;
    std::optional<std::string> want;
  } cases[] = {
      {"---\nid: m\n---\nbody\n", "---\nid: m\ndata:\n  k: 'v'\n---\nbody\n"},
      {"---\nid: m\ndata:\n  a: 1\n---\n", "---\nid: m\ndata:\n  a: 1\n  k: 'v'\n---\n"},
      {"---\ndata:\n    k: old\n      nested: 1\n    b: 2\nid: m\n---\n",
       "---\ndata:\n    k: 'v'\n    b: 2\nid: m\n---\n"},
      {"---\ndata: {}\n---\n", "---\ndata:\n  k: 'v'\n---\n"},
      {"---\ndata: {a: 1}\n---\n", std::nullopt},
      {"no front matter\n", std::nullopt},
      {"---\nid: m\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(SetDataLineInRaw(c.raw, "k", "'v'"), c.want) << c.raw;
}

// The workspace over a real project (no git), with the real toast service
// beside it, and the workflow map "m" with one task card per title.
class WorkflowProjectTest : public WorkspaceTest {
 protected:
  struct Task {
    std::string title;
    std::optional<std::string> exec;  // JSON of the card's exec table
  };
  void Boot(const std::vector<Task>& tasks) {
    BootOptions o;
    o.project_factory = [store = dir_.path() + "/project-store", sys = dir_.path() + "/data"](
                            const std::string& path, bool cards) -> wa::ActorPtr {
      project::Options po;
      po.store = persist::PersistConfig{.Backend = "fs", .DataDir = store, .Prefix = "project"};
      po.system_project_dir = sys;
      return project::NewActor(path, cards, po)();
    };
    o.before_workspace = [](const wa::ContextPtr& ctx) {
      Result<wa::RefPtr> made = ctx->Spawn(wa::Props([] { return toast::NewActor(); }), "toast");
      EXPECT_TRUE(made) << made.error().Text();
    };
    w_ = std::make_unique<BootedWorkspace>(dir_.path(), std::move(o));
    ASSERT_TRUE(w_->Started()) << w_->SpawnError();
    const std::string folder = dir_.path() + "/proj";
    fs::create_directories(folder);
    auto mounted = w_->Call<domain::ProjectRef>("workspace.mount",
                                                zs::Any(domain::WorkspaceMountReq{folder, "proj", ""}), "admin");
    ASSERT_TRUE(mounted) << mounted.error().Text();
    project_id_ = mounted->ActorID;
    project_ = ActorTestPeer::Ctx(w_->actor())->LookupID(*wendrel::id::Parse(project_id_));
    ASSERT_TRUE(project_);
    ASSERT_TRUE(Project<domain::WikiCreateMapResp>("project.wiki_create_map", domain::WikiCreateMapReq{"m"}));
    for (const Task& t : tasks) {
      domain::WikiCreateTaskCardReq req;
      req.MapID = "m";
      req.Title = t.title;
      req.Question = "Do it.";
      if (t.exec) {
        ASSERT_TRUE(zarvo::transport::UnmarshalJSON(*t.exec, req.Exec));
      }
      auto made = Project<domain::WikiCreateTaskCardResp>("project.wiki_create_task_card", req);
      ASSERT_TRUE(made) << t.title << ": " << made.error().Text();
    }
  }
  template <class T>
  zb::Result<T> Project(std::string_view call, const zs::Any& payload) {
    return w_->Through<T>(project_, call, payload);
  }
  std::string Raw(const std::string& id) {
    auto card = Project<domain::WikiGetCardResp>("project.wiki_get_card", domain::WikiGetCardReq{id});
    return card ? card->Raw : "error: " + card.error().Text();
  }
  // The card taken up, as the engine's dispatcher does before a gate waits.
  void Claim(const std::string& id) {
    domain::WikiClaimTaskCardReq req;
    req.ID = id;
    req.Status = "doing";
    req.ExpectedStatuses = {"todo"};
    auto claimed = Project<domain::WikiClaimTaskCardResp>("project.wiki_claim_task_card", req);
    ASSERT_TRUE(claimed) << claimed.error().Text();
  }
  wa::RefPtr Toasts() { return w_->app()->LookupService(toast::kServiceName); }
  std::vector<domain::ToastCard> Notices() {
    auto state = w_->Through<domain::ToastStateResp>(Toasts(), toast::kCallState, domain::ToastStateReq{});
    EXPECT_TRUE(state) << state.error().Text();
    return state ? state->Cards : std::vector<domain::ToastCard>{};
  }
  // The task cards the toast queue's notices would decide, in queue order.
  std::vector<std::string> NoticedCards() {
    std::vector<std::string> out;
    for (domain::ToastCard& c : Notices()) {
      const std::string* card = c.ActionArgs["TaskCardId"].Get<std::string>();
      out.push_back(card ? *card : "?");
    }
    return out;
  }

  std::unique_ptr<BootedWorkspace> w_;
  std::string project_id_;
  wa::RefPtr project_;
};

// The approved plan's tool-call cards with their callables and its gate
// cards are stamped onto the map card, once however often it is stamped;
// the call names what it is missing.
TEST_F(WorkflowProjectTest, AnApprovedPlansMutatingEffectsAreStampedOntoItsMap) {
  Boot({{"write", R"({"kind":"toolcall","callable":"project.write_file"})"},
        {"plain", std::nullopt},
        {"sign-off", R"({"kind":"gate"})"}});
  // As the agent sends it once the plan is approved.
  const std::string stamp = fmt::format(R"({{"project_id":"{}","map_card_id":"m"}})", project_id_);
  for (int round = 0; round < 2; ++round) {
    auto done = w_->Call<zs::Any>(kCallStampMutatingEffects, zs::Any(zs::Bytes(stamp)));
    ASSERT_TRUE(done) << done.error().Text();
  }
  const std::string map = Raw("m");
  const std::string line =
      R"(  stamped_effects: '[{"card":"sign-off","kind":"gate"},{"card":"write","kind":"toolcall",)"
      R"("callable":"project.write_file"}]')";
  EXPECT_THAT(map, ::testing::HasSubstr("\n" + line + "\n")) << map;
  EXPECT_EQ(map.find("stamped_effects"), map.rfind("stamped_effects"));

  const struct {
    StampWorkflowMutatingEffectsReq req;
    std::string error;
  } refused[] = {
      {{"", "m"}, "workspace.stamp_workflow_mutating_effects: project_id and map_card_id are required"},
      {{project_id_, ""}, "workspace.stamp_workflow_mutating_effects: project_id and map_card_id are required"},
      {{std::string(32, 'e'), "m"},
       "workspace.stamp_workflow_mutating_effects: project \"eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee\" not found"},
  };
  for (const auto& c : refused) {
    auto got = w_->Call<zs::Any>(kCallStampMutatingEffects, zs::Any(c.req));
    ASSERT_FALSE(got) << c.error;
    EXPECT_THAT(got.error().Text(), ::testing::HasSubstr(c.error));
  }
}

// A person decides a waiting gate from the page: approved, the card is
// done with the approval in its outputs and its toast is gone; rejected,
// the card failed with the reason. A gate is decided once, and only a gate.
TEST_F(WorkflowProjectTest, APersonDecidesAWaitingGateOnce) {
  Boot({{"sign-off", R"({"kind":"gate"})"}, {"veto", R"({"kind":"gate"})"}, {"write", std::nullopt}});
  Claim("sign-off");
  Claim("veto");
  // A notice of the same gate posted by someone else goes with it.
  domain::ToastShowReq notice;
  notice.Title = "Approve sign-off";
  notice.ActionLabel = "Approve";
  notice.ActionCallable = "workspace.gate_reject";
  notice.ActionArgs = {{"TaskCardId", zs::Any(std::string("sign-off"))}};
  ASSERT_TRUE(w_->Through<domain::ToastShowResp>(Toasts(), toast::kCallShow, notice));
  ASSERT_EQ(NoticedCards(), (std::vector<std::string>{"sign-off", "veto", "sign-off"}));

  domain::WorkspaceGateApproveReq approve;
  approve.ProjectID = project_id_;
  approve.TaskCardID = "sign-off";
  approve.Note = "looks right";
  auto approved = w_->Call<domain::WorkspaceGateApproveResp>("workspace.gate_approve", approve, "developer");
  ASSERT_TRUE(approved) << approved.error().Text();
  EXPECT_EQ(approved->Status, "done");
  const std::string signed_off = Raw("sign-off");
  EXPECT_THAT(signed_off, ::testing::HasSubstr("status: done")) << signed_off;
  EXPECT_THAT(signed_off, ::testing::HasSubstr("approved_at")) << signed_off;
  EXPECT_THAT(signed_off, ::testing::HasSubstr("looks right")) << signed_off;
  EXPECT_EQ(NoticedCards(), (std::vector<std::string>{"veto"}));

  domain::WorkspaceGateRejectReq reject;
  reject.ProjectID = project_id_;
  reject.TaskCardID = "veto";
  reject.Reason = "not now";
  auto rejected = w_->Call<domain::WorkspaceGateRejectResp>("workspace.gate_reject", reject, "developer");
  ASSERT_TRUE(rejected) << rejected.error().Text();
  EXPECT_EQ(rejected->Status, "failed");
  const std::string vetoed = Raw("veto");
  EXPECT_THAT(vetoed, ::testing::HasSubstr("status: failed")) << vetoed;
  EXPECT_THAT(vetoed, ::testing::HasSubstr("not now")) << vetoed;
  EXPECT_TRUE(Notices().empty());

  const struct {
    std::string name, card, role, caller, error;
  } refused[] = {
      {"decided already", "sign-off", "developer", "", "expected"},
      {"not a gate", "write", "developer", "", R"(task card "write" is not a gate card)"},
      {"agent without its id", "veto", "agent", "", "workspace.gate_approve: CallerAgentId is required"},
      {"agent named by another", "veto", "agent", std::string(32, 'c'), " is not agent " + std::string(32, 'c')},
      {"no card", "", "developer", "", "workspace.gate_approve: ProjectId and TaskCardId are required"},
  };
  for (const auto& c : refused) {
    domain::WorkspaceGateApproveReq req;
    req.ProjectID = project_id_;
    req.TaskCardID = c.card;
    req.CallerAgentID = c.caller;
    auto got = w_->Call<domain::WorkspaceGateApproveResp>("workspace.gate_approve", req, c.role);
    ASSERT_FALSE(got) << c.name;
    EXPECT_THAT(got.error().Text(), ::testing::HasSubstr(c.error)) << c.name;
  }
  EXPECT_THAT(Raw("write"), ::testing::HasSubstr("status: todo"));
}

// A gate that begins to wait, however its card got to "doing", puts one
// notice on the toast queue whose button approves it; a gate that stops
// waiting, however it left, takes it back. A card that is no gate, or a
// gate that waits already, adds nothing.
TEST_F(WorkflowProjectTest, AGateThatWaitsAsksTheUserOnceUntilItStops) {
  Boot({{"claimed", R"({"kind":"gate"})"},
        {"set", R"({"kind":"gate"})"},
        {"edited", R"({"kind":"gate"})"},
        {"deleted", R"({"kind":"gate"})"},
        {"plain", std::nullopt}});
  auto set_status = [&](const std::string& id, const std::string& status) {
    domain::WikiSetStatusReq req;
    req.ID = id;
    req.Status = status;
    auto set = Project<domain::WikiSetStatusResp>("project.wiki_set_status", req);
    ASSERT_TRUE(set) << id << ": " << set.error().Text();
  };
  auto edit_status = [&](const std::string& id, const std::string& from, const std::string& to) {
    domain::WikiEditCardReq req;
    req.ID = id;
    req.Raw = Raw(id);
    const std::size_t at = req.Raw.find("status: " + from);
    ASSERT_NE(at, std::string::npos) << req.Raw;
    req.Raw.replace(at, from.size() + 8, "status: " + to);
    auto edited = Project<domain::WikiEditCardResp>("project.wiki_edit_card", req);
    ASSERT_TRUE(edited) << id << ": " << edited.error().Text();
  };
  const struct {
    std::string name;
    std::function<void()> step;
    std::vector<std::string> noticed;
  } steps[] = {
      {"claimed", [&] { Claim("claimed"); }, {"claimed"}},
      {"set to doing", [&] { set_status("set", "doing"); }, {"claimed", "set"}},
      {"set to doing again", [&] { set_status("set", "doing"); }, {"claimed", "set"}},
      {"edited to doing", [&] { edit_status("edited", "todo", "doing"); }, {"claimed", "set", "edited"}},
      {"no gate", [&] { set_status("plain", "doing"); }, {"claimed", "set", "edited"}},
      {"deleted gate waits", [&] { Claim("deleted"); }, {"claimed", "set", "edited", "deleted"}},
      {"given back", [&] { set_status("claimed", "todo"); }, {"set", "edited", "deleted"}},
      {"edited to done", [&] { edit_status("edited", "doing", "done"); }, {"set", "deleted"}},
      {"deleted",
       [&] {
         auto gone =
             Project<domain::WikiDeleteCardResp>("project.wiki_delete_card", domain::WikiDeleteCardReq{"deleted"});
         ASSERT_TRUE(gone) << gone.error().Text();
       },
       {"set"}},
  };
  for (const auto& c : steps) {
    c.step();
    EXPECT_EQ(NoticedCards(), c.noticed) << c.name;
  }

  // The notice as the page shows it, its button standing for the gate's
  // approval of this project's card, the form described by that call's
  // request type.
  const std::vector<domain::ToastCard> notices = Notices();
  ASSERT_EQ(notices.size(), 1u);
  domain::ToastCard notice = notices[0];
  EXPECT_EQ(notice.Title, "Gate \"set\" waits for your approval");
  EXPECT_EQ(notice.Body, "Do it.");
  EXPECT_EQ(notice.Source, "internal:" + project_id_);
  EXPECT_EQ(notice.ActionLabel, "Approve");
  EXPECT_EQ(notice.ActionCallable, "workspace.gate_approve");
  const std::string* project = notice.ActionArgs["ProjectId"].Get<std::string>();
  ASSERT_NE(project, nullptr);
  EXPECT_EQ(*project, project_id_);
  EXPECT_EQ(domain::SchemaNameTable::Get().Find(notice.ActionSchemaID), "WorkspaceGateApproveReq");
  EXPECT_EQ(notice.DurationMs, 0);

  // Pressed: the call the button stands for, with its arguments as they
  // are, approves the gate, and the notice is gone.
  domain::WorkspaceGateApproveReq approve;
  approve.ProjectID = *project;
  approve.TaskCardID = *notice.ActionArgs["TaskCardId"].Get<std::string>();
  auto approved = w_->Call<domain::WorkspaceGateApproveResp>(notice.ActionCallable, approve, "developer");
  ASSERT_TRUE(approved) << approved.error().Text();
  EXPECT_THAT(Raw("set"), ::testing::HasSubstr("status: done"));
  EXPECT_TRUE(Notices().empty());
}

}  // namespace
}  // namespace quillnest::workspace
