#include "pkg/actor/workspace/core/workspace_core.h"

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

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
  for (const auto& [name, system] : std::vector<std::pair<std::string, bool>>{
           {"a", false}, {"meta", true}, {"b", false}, {"plugins", true}, {"c", false}}) {
    domain::ProjectRef p;
    p.Name = name;
    p.System = system;
    core.mounts.push_back(p);
  }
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

}  // namespace
}  // namespace quillnest::workspace
