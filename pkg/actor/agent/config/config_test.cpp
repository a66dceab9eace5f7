// The agent's model slot configuration and thinking levels, on an agent
// driven directly through a context that records logs and events, with the
// document in a real file store.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "pkg/actor/agent/config/config_wing.h"
#include "pkg/actor/agent/testing/session_fixture.h"
#include "pkg/actor/agent/session/storage.h"
#include "pkg/actor/agent/testing/file_agent.h"
#include "pkg/actor/agent/turn/turn_engine.h"
#include "pkg/persist/persist.h"
#include "pkg/persist/testing/test_support.h"
#include "wendrel/concurrency/testing/sync.h"
#include "zarvo/transport/json.h"

namespace quillnest::agent::config_test {
namespace {

namespace fs = std::filesystem;
namespace zs = zarvo::schema;
using persist::testing::TempDir;

using testing::AgentConfig;
using testing::DocPath;
using testing::kActorID;
using testing::ReadFile;

// Each test builds a fresh agent over its own temporary directory, calls the configuration
// handlers directly and then looks at what they leave behind: slots, pending unit, events, pushes
// to the workspace and the saved document. The small builders make model refs and slots for the
// tables. Because the store is real, a test can show that something was or was not saved by
// reading, removing or writing the document file.
domain::ModelRef UnitRef(std::string model, std::string provider) {
  domain::ModelRef r;
  r.Kind = "unit";
  r.Unit = domain::ModelUnit{std::move(model), std::move(provider), ""};
  return r;
}
// Makes a ref that names no concrete unit, whatever its kind, so a search for a primary unit has
// to pass over it.
domain::ModelRef Other(std::string kind) {
  domain::ModelRef r;
  r.Kind = std::move(kind);
  r.AggregatorID = "pool-1";
  return r;
}
domain::ModelSlot Slot(std::vector<domain::ModelRef> candidates) {
  domain::ModelSlot s;
  s.Candidates = std::move(candidates);
  return s;
}

// The directory must outlive the fixture, so tests declare it first. The constructor body may use
// ctx and workspace although they are declared after the agent, since all members are initialised
// before it runs.
struct Fixture {
  explicit Fixture(const TempDir& dir) : agent(AgentConfig(dir)) { ctx->services["workspace"] = workspace; }
  // Copies the calls under the ref's lock, because a push can arrive while the test is looking.
  std::vector<std::pair<std::string, zs::Any>> Pushes() {
    std::lock_guard lock(workspace->mu);
    return workspace->calls;
  }
  agent::Actor agent;
  std::shared_ptr<session::testing::RecordingContext> ctx = std::make_shared<session::testing::RecordingContext>();
  std::shared_ptr<session::testing::RecordingRef> workspace = std::make_shared<session::testing::RecordingRef>();
};

// The unit compared is the first concrete one among the candidates, by provider as well as model.
// From an empty slot to auto followed by b, the pending unit is b; adding c behind an unchanged a
// leaves nothing pending.
TEST(AgentConfigureTest, ARunningTurnSwitchesOnlyToAChangedConcretePrimaryUnit) {
  struct Case {
    std::string name;
    domain::ModelSlot current, next;
    std::optional<std::string> pending;  // the pending unit's model
  };
  const Case cases[] = {
      {"changed unit", Slot({UnitRef("a", "p")}), Slot({UnitRef("b", "p")}), "b"},
      {"changed provider", Slot({UnitRef("a", "p")}), Slot({UnitRef("a", "q")}), "a"},
      {"from auto", Slot({}), Slot({Other("auto"), UnitRef("b", "p")}), "b"},
      {"same unit", Slot({UnitRef("a", "p")}), Slot({UnitRef("a", "p"), UnitRef("c", "p")}), std::nullopt},
      {"only auto", Slot({UnitRef("a", "p")}), Slot({Other("auto")}), std::nullopt},
      {"only a pool", Slot({UnitRef("a", "p")}), Slot({Other("aggregator")}), std::nullopt},
      {"no model", Slot({UnitRef("a", "p")}), Slot({UnitRef("", "p")}), std::nullopt},
  };
  for (const Case& c : cases) {
    TempDir dir;
    Fixture f(dir);
    ModelSlots slots;
    slots.primary = c.current;
    f.agent.SetSlots(slots);
    // An engine being set is what makes the agent count as having a running turn.
    f.agent.SetTurnEngine(std::make_shared<turn::TurnEngine>(turn::TurnEngineSetup{}));
    domain::AgentConfigureReq req;
    req.Primary = c.next;
    ASSERT_TRUE(f.agent.Configuration().HandleConfigure(f.ctx, req));
    std::optional<domain::ModelUnit> pending = f.agent.TakePendingChangeUnit();
    EXPECT_EQ(pending ? std::optional<std::string>(pending->Model) : std::nullopt, c.pending) << c.name;
    // The slots themselves are replaced in every case, also where the turn keeps its unit.
    EXPECT_EQ(f.agent.Slots().primary.Candidates.size(), c.next.Candidates.size()) << c.name;
  }

  // Without a running turn nothing is pending; absent slots become empty.
  TempDir dir;
  Fixture f(dir);
  ModelSlots slots;
  // The fast slot is filled first so that the request, which leaves it out, can be seen to empty
  // it.
  slots.fast = Slot({UnitRef("f", "p")});
  f.agent.SetSlots(slots);
  domain::AgentConfigureReq req;
  req.Primary = Slot({UnitRef("b", "p")});
  ASSERT_TRUE(f.agent.Configuration().HandleConfigure(f.ctx, req));
  EXPECT_FALSE(f.agent.TakePendingChangeUnit());
  EXPECT_TRUE(f.agent.Slots().fast.Candidates.empty());
  const std::vector<session::testing::LogLine> logs = f.ctx->Logs();
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(logs.back().message, "agent: reconfigured slots");
}

TEST(AgentConfigureTest, ANewTitleIsCutSavedAndPushedAndAnEqualOneIsNot) {
  TempDir dir;
  Fixture f(dir);
  domain::AgentConfigureReq req;
  req.Title = std::string(70, 't');
  ASSERT_TRUE(f.agent.Configuration().HandleConfigure(f.ctx, req));
  EXPECT_EQ(f.agent.Title(), std::string(64, 't'));
  ASSERT_TRUE(fs::exists(DocPath(dir)));
  EXPECT_NE(ReadFile(DocPath(dir)).find(std::string(64, 't')), std::string::npos);
  // The push reaches the workspace some time after the handler returns, so the test waits for it.
  ASSERT_TRUE(wendrel::concurrency::testing::Eventually([&] { return !f.Pushes().empty(); }));

  // With the document removed, any new save would bring the file back. The repeated request still
  // holds 70 characters, so it equals the stored 64 only if the title is cut before it is
  // compared.
  fs::remove(DocPath(dir));
  const std::size_t pushes = f.Pushes().size();
  ASSERT_TRUE(f.agent.Configuration().HandleConfigure(f.ctx, req));
  EXPECT_FALSE(fs::exists(DocPath(dir))) << "an equal title saves nothing";
  EXPECT_EQ(f.Pushes().size(), pushes);
}

TEST(ThinkingLevelTest, ALevelForAnotherUnitIsStoredAndAnnouncedButLeavesTheActiveLevel) {
  TempDir dir;
  Fixture f(dir);
  {
    std::lock_guard lock(f.agent.Session().Mutex());
    // Gives the running status a unit of its own, so that m2 of p2 counts as another unit. The
    // session's mutex must be held while the record is changed.
    f.agent.Session().Record().Status().Unit = domain::ModelUnit{"m1", "p1", ""};
  }
  domain::SetThinkingLevelReq other;
  other.Unit = domain::ModelUnit{"m2", "p2", "high"};
  other.Level = domain::ThinkingLevel{"effort", "high", 0};
  const zarvo::base::Result<domain::ThinkingLevel> got = f.agent.Configuration().HandleThinkingSetLevel(f.ctx, other);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Effort, "high");
  // The level was accepted and stored, yet the active one stays empty because it belongs to m2,
  // not to m1.
  EXPECT_EQ(f.agent.Configuration().ActiveThinkLevelString(f.ctx), "");
  const auto events = f.ctx->Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "thinking_level");
  EXPECT_EQ(
      *zarvo::transport::MarshalJSON(events[0].second),
      R"({"Unit":{"model":"m2","provider":"p2","thinkLevel":"high"},"Level":{"Mode":"effort","Effort":"high","Budget":0}})");
  // The document's key is the provider, "::" and the model, in that order.
  EXPECT_NE(ReadFile(DocPath(dir)).find("p2::m2"), std::string::npos);

  // The turn's own unit sets the active level; a second level replaces the
  // first entry.
  domain::SetThinkingLevelReq own;
  own.Unit = domain::ModelUnit{"m1", "p1", ""};
  own.Level = domain::ThinkingLevel{"budget", "", 2048};
  ASSERT_TRUE(f.agent.Configuration().HandleThinkingSetLevel(f.ctx, own));
  own.Level = domain::ThinkingLevel{"effort", "low", 0};
  ASSERT_TRUE(f.agent.Configuration().HandleThinkingSetLevel(f.ctx, own));
  // The active level string is the mode, "effort", and not the effort "low".
  EXPECT_EQ(f.agent.Configuration().ActiveThinkLevelString(f.ctx), "effort");
  const domain::GetThinkingRegistryResp registry = f.agent.Configuration().ThinkingRegistry();
  // Three settings leave two entries, as the second level for m1 replaced the first. m1 of p1
  // comes first although m2 was set before it, so the list does not follow the order of setting.
  ASSERT_EQ(registry.Entries.size(), 2u);
  EXPECT_EQ(registry.Entries[0].Unit.Provider, "p1");
  EXPECT_EQ(registry.Entries[0].Unit.Model, "m1");
  EXPECT_EQ(registry.Entries[0].Level.Effort, "low");
  EXPECT_EQ(f.agent.BuildStatusUpdate().ThinkLevel, "effort");
}

// Everything after the first "::" is the model, so "prov::model::x" gives provider "prov" and
// model "model::x". The key "plain" has no separator and yields no entry.
TEST(ThinkingLevelTest, StoredKeysSplitAtTheFirstSeparatorAndOthersAreDropped) {
  TempDir dir;
  {
    // Nothing has been saved yet, so the document's directory has to be made by hand. The stream
    // is a temporary, which closes and flushes the file before the agent loads it.
    fs::create_directories(DocPath(dir).parent_path());
    std::ofstream(DocPath(dir)) << R"({"thinkingRegistry":{"prov::model::x":{"Mode":"budget","Effort":"","Budget":99},)"
                                   R"("plain":{"Mode":"effort","Effort":"high","Budget":0}}})";
  }
  Fixture f(dir);
  f.agent.Storage().LoadMailbox(f.ctx);
  const domain::GetThinkingRegistryResp registry = f.agent.Configuration().ThinkingRegistry();
  ASSERT_EQ(registry.Entries.size(), 1u);
  EXPECT_EQ(registry.Entries[0].Unit.Provider, "prov");
  EXPECT_EQ(registry.Entries[0].Unit.Model, "model::x");
  EXPECT_EQ(registry.Entries[0].Level.Budget, 99);
  // The stored key holds only provider and model, so the unit's own think level comes back empty.
  EXPECT_EQ(registry.Entries[0].Unit.ThinkLevel, "");
  // Without a set level, an empty turn unit and an empty primary slot the
  // active level is empty.
  EXPECT_EQ(f.agent.Configuration().ActiveThinkLevelString(f.ctx), "");
}

}  // namespace
}  // namespace quillnest::agent::config_test
