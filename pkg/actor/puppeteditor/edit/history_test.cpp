#include "pkg/actor/puppeteditor/edit/history.h"

#include <gtest/gtest.h>

#include <regex>

namespace quillnest::puppeteditor::edit {
namespace {

TEST(PuppetHistory, SeedHoldsOneInitRevisionWithItsSnapshot) {
  History h = History::Seed();
  ASSERT_EQ(h.revisions.size(), 1u);
  const auto& init = h.revisions[0];
  EXPECT_EQ(init.Sequence, 0);
  EXPECT_EQ(init.CommandKind, "init");
  EXPECT_EQ(init.Author, "system");
  EXPECT_TRUE(init.ParentRevisionID.empty());
  EXPECT_EQ(init.DocumentID, h.document.ID);
  const std::regex id(R"((doc|node|rev)_[0-9a-f]{16})");
  for (const auto& text : {h.document.ID, h.document.Root.Guid, init.ID}) {
    EXPECT_TRUE(std::regex_match(text, id)) << text;
  }
  EXPECT_EQ(h.document.Name, "Untitled");
  EXPECT_EQ(h.document.Root.Kind, "group");
  EXPECT_TRUE(h.document.Root.Enabled);
  ASSERT_EQ(h.snapshots.count(init.ID), 1u);
  EXPECT_EQ(h.snapshots[init.ID].ID, h.document.ID);
}

TEST(PuppetHistory, AppendChainsRevisionsAndKeepsEarlierSnapshots) {
  History h = History::Seed();
  h.document.Root.Name = "One";
  const std::string first = h.Append("set_node_name", "alice", "", "s1", {h.document.Root.Guid}).ID;
  h.document.Root.Name = "Two";
  const auto& second = h.Append("set_node_name", "bob", "agent:x", "s2", {});
  EXPECT_EQ(second.Sequence, 2);
  EXPECT_EQ(second.ParentRevisionID, first);
  EXPECT_EQ(second.AuditSource, "agent:x");
  EXPECT_EQ(h.document.Revision, 2);
  EXPECT_EQ(h.snapshots[first].Root.Name, "One");
  EXPECT_EQ(h.snapshots[second.ID].Root.Name, "Two");
  EXPECT_EQ(h.snapshots[h.revisions[0].ID].Root.Name, "Root");
}

TEST(PuppetHistory, TailReturnsTheNewestInLogOrder) {
  History h = History::Seed();
  for (int i = 1; i <= 4; ++i) h.Append("set_node_z", "u", "", "s" + std::to_string(i), {});
  ASSERT_EQ(h.revisions.size(), 5u);
  auto two = h.Tail(2);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].Sequence, 3);
  EXPECT_EQ(two[1].Sequence, 4);
  EXPECT_EQ(h.Tail(0).size(), 5u);
  EXPECT_EQ(h.Tail(50).size(), 5u);
}

}  // namespace
}  // namespace quillnest::puppeteditor::edit
