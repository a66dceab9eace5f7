// The compaction lock on a running agent and the run's default step id.
#include "pkg/actor/agent/compaction/lock.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "pkg/actor/agent/compaction/compact_turn.h"
#include "pkg/actor/agent/core/refused_save.h"
#include "pkg/actor/agent/testing/agent_fixture.h"
#include "pkg/persist/testing/refusing_store.h"
#include "pkg/actor/agent/session/session_record.h"

namespace quillnest::agent::compaction {
namespace {

namespace wa = wendrel::actor;
namespace zb = zarvo::base;
using context::testing::AgentContainer;

// Checks that one compaction run at a time holds an agent's lock, that the lock reaches the
// agent's document, and that a refused save leaves nothing held. The first two tests drive a
// spawned agent and look at its session record under the session mutex, or at its document through
// the container. The last one needs no agent: it fills a bare session record with events and steps
// and asks for the next default step id.
TEST(CompactionLockTest, OneRunAtATimeAndOnlyItsTurnReleases) {
  AgentContainer c;
  c.Spawn();
  zb::Status first, second;
  std::string started_at;
  c.Run([&](const wa::ContextPtr& ctx) {
    first = AcquireCompactionLock(ctx, c.Agent()->Session(), "t-1", "auto");
    {
      // The mutex is held for this read alone, in a block of its own, because
      // AcquireCompactionLock must be called without it and the second attempt follows at once.
      std::lock_guard lock(c.Agent()->Session().Mutex());
      started_at = c.Agent()->Session().Record().Raw().CompactionLock->StartedAt;
    }
    second = AcquireCompactionLock(ctx, c.Agent()->Session(), "t-2", "user");
  });
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_FALSE(second);
  // The refusal names the holder, t-1 with trigger auto, and not the t-2 and user of the refused
  // call.
  EXPECT_EQ(second.error().Text(),
            "compaction: already in progress (turn t-1, trigger auto, started at " + started_at + ")");
  EXPECT_NE(c.Document().find(R"("CompactionLock":{"TurnID":"t-1")"), std::string::npos) << c.Document();

  // A release by a turn that does not hold the lock leaves it in place; the release by t-1 further
  // down removes it from the document.
  c.Run([&](const wa::ContextPtr& ctx) { ReleaseCompactionLock(ctx, c.Agent()->Session(), "t-2"); });
  EXPECT_NE(c.Document().find("CompactionLock"), std::string::npos);
  c.Run([&](const wa::ContextPtr& ctx) { ReleaseCompactionLock(ctx, c.Agent()->Session(), "t-1"); });
  EXPECT_EQ(c.Document().find("CompactionLock"), std::string::npos) << c.Document();
}

// A compaction whose lock the store refuses to save does not run: the call
// fails as a turn whose steps cannot be saved, and no lock is left held.
TEST(CompactionLockTest, ARunWhoseLockTheStoreRefusesFailsAndHoldsNoLock) {
  constexpr std::string_view kReadOnly = "write agent document: Read-only file system";
  // Shared with the store and false at first, so that the agent spawns on a store that still
  // accepts writes; it is true only around the compaction call.
  auto refuse = std::make_shared<std::atomic<bool>>(false);
  AgentContainer c;
  c.Spawn("coder", [&](Actor::Config& cfg) {
    cfg.store = std::make_shared<persist::testing::RefusingStore>(cfg.store, refuse, std::string(kReadOnly));
  });
  refuse->store(true);
  zb::Result<zarvo::schema::Any> got =
      c.Call<zarvo::schema::Any>(kCallCompact, zarvo::schema::Any(CompactReq{"t-1", "user"}));
  refuse->store(false);
  ASSERT_FALSE(got);
  // The store's reason must come through inside the turn-not-saved text, whatever the call path
  // puts around it.
  EXPECT_NE(got.error().Text().find(fmt::format(fmt::runtime(kFmtTurnNotSaved), kReadOnly)), std::string::npos)
      << got.error().Text();
  std::lock_guard lock(c.Agent()->Session().Mutex());
  EXPECT_FALSE(c.Agent()->Session().Record().Raw().CompactionLock);
}

TEST(CompactionLockTest, ADefaultStepIdIsNeverReused) {
  struct Case {
    const char* name;
    int events;
    std::vector<std::string> steps;
    std::string want;
  } cases[] = {
      {"first run", 0, {}, "t-compaction-001"},
      {"after one event", 1, {"t-compaction-001"}, "t-compaction-002"},
      // A failed run left its step but no event.
      {"after a failed run", 1, {"t-compaction-001", "t-compaction-002"}, "t-compaction-003"},
  };
  for (const Case& k : cases) {
    session::SessionRecord rec;
    for (int i = 0; i < k.events; ++i) {
      domain::CompactionEvent e;
      e.TurnID = "t";
      rec.Raw().CompactionEvents.push_back(e);
    }
    // An event of another turn must not move the count: if it did, the first case would give 002
    // instead of 001.
    domain::CompactionEvent other;
    other.TurnID = "u";
    rec.Raw().CompactionEvents.push_back(other);
    // In the last case one event makes the count start at 002, a step already holds that id, and
    // so 003 is the first free one.
    for (const std::string& id : k.steps) {
      domain::Step s;
      s.ID = id;
      s.TurnID = "t";
      rec.AppendStep(s);
    }
    EXPECT_EQ(DefaultCompactionStepID(rec, "t"), k.want) << k.name;
  }
}

}  // namespace
}  // namespace quillnest::agent::compaction
