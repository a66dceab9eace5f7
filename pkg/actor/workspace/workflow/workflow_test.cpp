#include "pkg/actor/workspace/testing/workspace_fixture.h"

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

}  // namespace
}  // namespace quillnest::workspace
