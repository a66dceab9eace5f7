// The engine's ports as an agent that gives nothing answers them: each
// default is the answer the engine acts on as "nothing to do".
#include "pkg/actor/agent/turn/turn_hooks.h"

#include <memory>

#include <gtest/gtest.h>

#include "pkg/actor/agent/testing/engine_fixture.h"

namespace quillnest::agent::turn {
namespace {

TEST(TurnHooksTest, TheDefaultsAnswerNothing) {
  const Ctx ctx = std::make_shared<testing::AgentContext>();
  const TurnHooks hooks;
  EXPECT_FALSE(hooks.steps->NextSeq());  // an event keeps its own number
  EXPECT_TRUE(hooks.steps->Checkpoint(ctx));
  EXPECT_FALSE(hooks.steps->SaveSnapshot("id", "bytes"));  // nothing kept: the read shows in full
  EXPECT_TRUE(hooks.units->ResolveTargets(nullptr, domain::ModelSlot{}).empty());
  EXPECT_FALSE(hooks.units->CompactsInTurn());
  EXPECT_EQ(hooks.units->TokenBudget(), 0);
  EXPECT_FALSE(hooks.units->TakePendingUnitChange());
  EXPECT_FALSE(hooks.units->TakePendingToolsChange("m"));
  EXPECT_FALSE(hooks.children->ChildLiveness(ctx, "tu-1"));  // no children watched
  EXPECT_FALSE(hooks.children->StartToolHeartbeat());
  EXPECT_FALSE(hooks.tools->LivePermissionMode());
  EXPECT_TRUE(hooks.tools->AllowsCallableScope("any.callable"));
  EXPECT_FALSE(hooks.tools->HasProjectApproval("p1", "project.write"));
  EXPECT_TRUE(hooks.tools->ValidateAssessment("complete_candidate"));
  EXPECT_TRUE(hooks.input->TakePendingSubmits().empty());
  EXPECT_TRUE(hooks.input->UnfinishedTasks().empty());
  const auto contract = hooks.card->ClosingContract(ctx);
  ASSERT_TRUE(contract);
  EXPECT_FALSE(*contract);
  EXPECT_EQ(hooks.plan, nullptr);
  EXPECT_EQ(hooks.workflow, nullptr);
}

// A sink that only says what follows a flush hears of a forced one too.
TEST(TurnHooksTest, AForcedFlushIsAFlushUnlessTheSinkTellsThemApart) {
  struct Sink final : StepSink {
    void AfterFlush() override { ++flushes; }
    int flushes = 0;
  } sink;
  sink.AfterForcedFlush();
  EXPECT_EQ(sink.flushes, 1);
}

}  // namespace
}  // namespace quillnest::agent::turn
