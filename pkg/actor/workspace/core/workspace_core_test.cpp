#include "pkg/actor/workspace/core/workspace_core.h"

#include <cstdint>
#include <chrono>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace quillnest::workspace {
namespace {

RandomSource Zeros() {
  return [](std::span<std::uint8_t> out) {
    for (std::uint8_t& b : out) b = 0;
    return true;
  };
}

// The mounts snapshot lists system projects first; within each group the
// registry's order stays.
TEST(WorkspaceCoreTest, MountsSnapshotPutsSystemProjectsFirstInRegistryOrder) {
  WorkspaceCore core(Zeros());
  std::vector<domain::ProjectRef> list;
  for (const auto& [name, system] : std::vector<std::pair<std::string, bool>>{
           {"a", false}, {"meta", true}, {"b", false}, {"plugins", true}, {"c", false}}) {
    domain::ProjectRef p;
    p.Name = name;
    p.System = system;
    list.push_back(p);
  }
  core.ReplaceMounts(std::move(list));
  std::vector<std::string> names;
  for (const domain::ProjectRef& p : core.MountsSnapshot()) names.push_back(p.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"meta", "plugins", "a", "b", "c"}));
}

// Loaded event waits are keyed by project and card (the last record of a
// pair wins), keep a deadline only when it parses, and snapshot ordered by
// project, then card.
TEST(WorkspaceCoreTest, EventWaitsLoadByProjectAndCard) {
  WorkspaceCore core(Zeros());
  auto wait = [](std::string project, std::string card, std::string deadline, std::string kind = "k") {
    EventWaitRecord r;
    r.ProjectID = std::move(project);
    r.TaskCardID = std::move(card);
    r.Deadline = std::move(deadline);
    r.EventKind = std::move(kind);
    return r;
  };
  core.LoadEventWaitRecords({wait("p2", "c1", "2030-01-02T03:04:05Z"), wait("p1", "c2", "not a time"),
                             wait("p1", "c1", ""), wait("p2", "c1", "", "later")});

  struct Want {
    const char* key;
    bool deadline;
    const char* kind;
  };
  const Want wants[] = {{"p1/c1", false, "k"}, {"p1/c2", false, "k"}, {"p2/c1", false, "later"}};
  std::map<std::string, EventWaitState> table = core.EventWaitTable();
  ASSERT_EQ(table.size(), std::size(wants));
  for (const Want& w : wants) {
    SCOPED_TRACE(w.key);
    auto it = table.find(w.key);
    ASSERT_NE(it, table.end());
    EXPECT_EQ(it->second.deadline.has_value(), w.deadline);
    EXPECT_EQ(it->second.record.EventKind, w.kind);
  }
  core.LoadEventWaitRecords({wait("p3", "c9", "2030-01-02T03:04:05Z")});
  table = core.EventWaitTable();
  ASSERT_EQ(table.size(), 1u);
  EXPECT_TRUE(table.begin()->second.deadline.has_value());

  core.LoadEventWaitRecords({wait("p2", "a", ""), wait("p1", "z", ""), wait("p1", "b", "")});
  std::vector<std::string> order;
  for (const EventWaitRecord& r : core.EventWaitsSnapshot()) order.push_back(r.ProjectID + "/" + r.TaskCardID);
  EXPECT_EQ(order, (std::vector<std::string>{"p1/b", "p1/z", "p2/a"}));
}

domain::AgentRef Agent(std::string id) {
  domain::AgentRef a;
  a.ID = std::move(id);
  return a;
}

zarvo::base::Time At(int seconds) {
  return *zarvo::base::Time::ParseRFC3339(fmt::format("2030-01-01T00:00:{:02d}Z", seconds));
}

// A teardown is given out once until it settles; a result of an older
// generation changes nothing; a failure counts an attempt and a success
// clears them.
TEST(WorkspaceCoreTest, TeardownsSettleOnlyUnderTheirGeneration) {
  WorkspaceCore core(Zeros());
  std::vector<ClaimedTeardown> first = core.ClaimTeardowns({Agent("a"), Agent("b")}, At(0));
  ASSERT_EQ(first.size(), 2u);
  EXPECT_TRUE(core.ClaimTeardowns({Agent("a")}, At(1)).empty());  // still running

  struct Step {
    const char* name;
    std::uint64_t generation;
    std::optional<std::string> failure;
    bool stale;
    std::int64_t attempts;
  };
  const Step steps[] = {
      {"another generation", first[0].generation + 1, std::string("boom"), true, 0},
      {"failure", first[0].generation, std::string("boom"), false, 1},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    const TeardownSettled got = core.SettleTeardown("a", s.generation, s.failure);
    EXPECT_EQ(got.stale, s.stale);
    EXPECT_EQ(got.attempts, s.attempts);
  }
  EXPECT_EQ(core.DeletionRetrySnapshot().Errors.at("a"), "boom");
  std::vector<ClaimedTeardown> again = core.ClaimTeardowns({Agent("a")}, At(2));
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].generation, first[0].generation + 1);
  EXPECT_EQ(core.SettleTeardown("a", again[0].generation, std::string("again")).attempts, 2);
  core.ClaimTeardowns({Agent("a")}, At(3));
  EXPECT_FALSE(core.SettleTeardown("a", again[0].generation + 1, std::nullopt).stale);
  EXPECT_EQ(core.DeletionRetrySnapshot().Errors.count("a"), 0u);
  EXPECT_EQ(core.DeletionRetrySnapshot().Attempts.count("a"), 0u);
}

// The sweep passes over fresh teardowns and agents out of attempts, and
// takes up stale teardowns, clearing their mark; a retry leaves the mark.
TEST(WorkspaceCoreTest, IdleTeardownsSkipFreshAndExhausted) {
  WorkspaceCore core(Zeros());
  core.ClaimTeardowns({Agent("fresh"), Agent("stale")}, At(0));
  core.EditDeletions([](DeletionBook& d) { d.in_flight_since["fresh"] = At(50); });
  core.LoadDeletionRetry(DeletionRetryState{{}, {{"spent", 3}}});
  const std::vector<domain::AgentRef> all{Agent("fresh"), Agent("stale"), Agent("spent"), Agent("idle")};
  auto ids = [](const std::vector<domain::AgentRef>& list) {
    std::vector<std::string> out;
    for (const domain::AgentRef& a : list) out.push_back(a.ID);
    return out;
  };
  EXPECT_EQ(ids(core.IdleTeardowns(all, At(55), std::chrono::seconds(10))),
            (std::vector<std::string>{"stale", "spent", "idle"}));
  EXPECT_EQ(core.ClaimTeardowns({Agent("stale")}, At(55)).size(), 0u);  // the retry left the mark
  std::vector<std::string> cleared;
  EXPECT_EQ(ids(core.IdleTeardowns(all, At(55), std::chrono::seconds(10), 3, &cleared)),
            (std::vector<std::string>{"stale", "idle"}));
  EXPECT_EQ(cleared, (std::vector<std::string>{"stale"}));
  EXPECT_EQ(core.ClaimTeardowns({Agent("stale")}, At(56)).size(), 1u);
}

// A respawned project's actor id lands only on the entry it was spawned
// for: a list changed meanwhile keeps its own.
TEST(WorkspaceCoreTest, RespawnedActorIDNeedsTheSameEntry) {
  WorkspaceCore core(Zeros());
  domain::ProjectRef a;
  a.Name = "a";
  a.Path = "/a";
  domain::ProjectRef b = a;
  b.Name = "b";
  core.ReplaceMounts({a});
  EXPECT_FALSE(core.SetRespawnedActorID(0, b, "id-b"));
  EXPECT_FALSE(core.SetRespawnedActorID(1, a, "id-a"));
  EXPECT_TRUE(core.SetRespawnedActorID(0, a, "id-a"));
  EXPECT_EQ(core.MountsInOrder().at(0).ActorID, "id-a");
}

// A kind is added once; a put replaces it in place.
TEST(WorkspaceCoreTest, KindConfigsAddOnceAndPutInPlace) {
  WorkspaceCore core(Zeros());
  domain::AgentKindConfig c;
  c.Kind = "k";
  c.DisplayName = "one";
  EXPECT_TRUE(core.AddKindConfig(c));
  c.DisplayName = "two";
  EXPECT_FALSE(core.AddKindConfig(c));
  EXPECT_EQ(core.KindConfigsSnapshot().at(0).DisplayName, "one");
  core.PutKindConfig(c);
  ASSERT_EQ(core.KindConfigsSnapshot().size(), 1u);
  EXPECT_EQ(core.KindConfigsSnapshot().at(0).DisplayName, "two");
  EXPECT_TRUE(core.EraseKindConfig("k"));
  EXPECT_FALSE(core.EraseKindConfig("k"));
}

// A clone record stays pending while pages follow and goes after the
// last; one that went already is not brought back.
TEST(WorkspaceCoreTest, CloneRecordAdvancesUntilTheLastPage) {
  WorkspaceCore core(Zeros());
  core.PutClone("c", CloneState{});
  EXPECT_TRUE(core.AdvanceClone("c", true));
  EXPECT_TRUE(core.ClonesSnapshot().at("c").PendingHistory);
  EXPECT_TRUE(core.AdvanceClone("c", false));
  EXPECT_FALSE(core.AdvanceClone("c", true));
  EXPECT_TRUE(core.ClonesSnapshot().empty());
}

// The "Agents" change counter counts each edit once at most: a counted
// edit always, an uncounted one only once it notes a write, however often
// it does.
TEST(WorkspaceCoreTest, AgentEditsCountOneWriteAtMost) {
  WorkspaceCore core(Zeros());
  auto writes = [&] { return core.ReadAgents([](const AgentsView& v) { return v.writes; }); };
  const std::uint64_t start = writes();
  EXPECT_TRUE(core.EditAgents([](AgentsEdit& e) { return e.Counted(); }));
  EXPECT_EQ(writes(), start + 1);
  EXPECT_FALSE(core.EditAgentsUncounted([](AgentsEdit& e) {
    e.runtime["a"].State = "running";
    return e.Counted();
  }));
  EXPECT_EQ(writes(), start + 1);
  const std::uint64_t seen = core.EditAgentsUncounted([](AgentsEdit& e) {
    e.list.emplace_back().ID = "a";
    e.NoteWrite();
    e.NoteWrite();
    EXPECT_TRUE(e.Counted());
    return e.Writes();
  });
  EXPECT_EQ(seen, start + 2);
  EXPECT_EQ(writes(), start + 2);
  EXPECT_EQ(core.AgentWrites(), start + 2);
}

}  // namespace
}  // namespace quillnest::workspace
