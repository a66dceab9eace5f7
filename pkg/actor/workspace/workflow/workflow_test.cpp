#include <gmock/gmock.h>

#include "pkg/actor/project/project.h"
#include "pkg/actor/workspace/testing/workspace_fixture.h"
#include "pkg/actor/workspace/workflow/workflow_wing.h"
#include "pkg/domain/gen/project_wiki_part1.h"
#include "pkg/domain/gen/project_wiki_part4.h"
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

// A real project: the approved plan's tool-call cards with their callables
// and its gate cards are stamped onto the map card, once however often it
// is stamped; the call names what it is missing.
TEST_F(WorkspaceTest, AnApprovedPlansMutatingEffectsAreStampedOntoItsMap) {
  BootOptions o;
  o.project_factory = [store = dir_.path() + "/project-store", sys = dir_.path() + "/data"](
                          const std::string& path, bool cards) -> wa::ActorPtr {
    project::Options po;
    po.store = persist::PersistConfig{.Backend = "fs", .DataDir = store, .Prefix = "project"};
    po.system_project_dir = sys;
    return project::NewActor(path, cards, po)();
  };
  BootedWorkspace w(dir_.path(), std::move(o));
  ASSERT_TRUE(w.Started()) << w.SpawnError();
  const std::string folder = dir_.path() + "/proj";
  fs::create_directories(folder);
  auto mounted = w.Call<domain::ProjectRef>("workspace.mount", zs::Any(domain::WorkspaceMountReq{folder, "proj", ""}),
                                            "admin");
  ASSERT_TRUE(mounted) << mounted.error().Text();
  wa::RefPtr project = ActorTestPeer::Ctx(w.actor())->LookupID(*wendrel::id::Parse(mounted->ActorID));
  ASSERT_TRUE(project);
  ASSERT_TRUE(w.Through<domain::WikiCreateMapResp>(project, "project.wiki_create_map", domain::WikiCreateMapReq{"m"}));
  const struct {
    std::string title;
    std::optional<std::string> exec;  // JSON of the card's exec table
  } tasks[] = {
      {"write", R"({"kind":"toolcall","callable":"project.write_file"})"},
      {"plain", std::nullopt},
      {"sign-off", R"({"kind":"gate"})"},
  };
  for (const auto& t : tasks) {
    domain::WikiCreateTaskCardReq req;
    req.MapID = "m";
    req.Title = t.title;
    req.Question = "Do it.";
    if (t.exec) {
      ASSERT_TRUE(zarvo::transport::UnmarshalJSON(*t.exec, req.Exec));
    }
    auto made = w.Through<domain::WikiCreateTaskCardResp>(project, "project.wiki_create_task_card", req);
    ASSERT_TRUE(made) << t.title << ": " << made.error().Text();
  }
  // As the agent sends it once the plan is approved.
  const std::string stamp = fmt::format(R"({{"project_id":"{}","map_card_id":"m"}})", mounted->ActorID);
  for (int round = 0; round < 2; ++round) {
    auto done = w.Call<zs::Any>(kCallStampMutatingEffects, zs::Any(zs::Bytes(stamp)));
    ASSERT_TRUE(done) << done.error().Text();
  }
  auto map = w.Through<domain::WikiGetCardResp>(project, "project.wiki_get_card", domain::WikiGetCardReq{"m"});
  ASSERT_TRUE(map) << map.error().Text();
  const std::string line =
      R"(  stamped_effects: '[{"card":"sign-off","kind":"gate"},{"card":"write","kind":"toolcall",)"
      R"("callable":"project.write_file"}]')";
  EXPECT_THAT(map->Raw, ::testing::HasSubstr("\n" + line + "\n")) << map->Raw;
  EXPECT_EQ(map->Raw.find("stamped_effects"), map->Raw.rfind("stamped_effects"));

  const struct {
    StampWorkflowMutatingEffectsReq req;
    std::string error;
  } refused[] = {
      {{"", "m"}, "workspace.stamp_workflow_mutating_effects: project_id and map_card_id are required"},
      {{mounted->ActorID, ""}, "workspace.stamp_workflow_mutating_effects: project_id and map_card_id are required"},
      {{std::string(32, 'e'), "m"}, "workspace.stamp_workflow_mutating_effects: project \"eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee\" not found"},
  };
  for (const auto& c : refused) {
    auto got = w.Call<zs::Any>(kCallStampMutatingEffects, zs::Any(c.req));
    ASSERT_FALSE(got) << c.error;
    EXPECT_THAT(got.error().Text(), ::testing::HasSubstr(c.error));
  }
}

}  // namespace
}  // namespace quillnest::workspace
