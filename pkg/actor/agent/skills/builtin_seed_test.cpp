// The built-in seeding, migration, reconciliation and metadata restore over
// mount lists, with descriptors from a small table.
#include "pkg/actor/agent/skills/builtin_seed.h"

#include <gtest/gtest.h>

#include <map>

namespace quillnest::agent::skills {
namespace {

domain::ComponentDescriptor D(std::string id, std::string kind) {
  domain::ComponentDescriptor d;
  d.Ref.CardID = id;
  d.Ref.Kind = std::move(kind);
  d.Title = "Title " + id;
  d.Icon = "icon";
  return d;
}

const std::map<std::string, domain::ComponentDescriptor>& Table() {
  static const auto* t = new std::map<std::string, domain::ComponentDescriptor>{
      {"builtin:bundle:a", D("builtin:bundle:a", "bundle")},
      {"builtin:bundle:b", D("builtin:bundle:b", "bundle")},
      {"builtin:bundle:interface-controls", D("builtin:bundle:interface-controls", "bundle")},
      {"builtin:bundle:coordinator-wearable", D("builtin:bundle:coordinator-wearable", "bundle")},
      {"agent-chat:parent", D("agent-chat:parent", "agent-chat")},
  };
  return *t;
}

std::optional<domain::ComponentDescriptor> Describe(std::string_view id) {
  auto it = Table().find(std::string(id));
  if (it == Table().end()) return std::nullopt;
  return it->second;
}

domain::CardRef Ref(std::string id, std::string scope, bool disabled = false) {
  domain::CardRef r;
  r.ID = std::move(id);
  r.Scope = std::move(scope);
  r.Disabled = disabled;
  r.Order = 5;
  return r;
}

std::map<std::string, std::string> Refs(const components::MountLists& l) {
  std::map<std::string, std::string> out;
  for (const domain::CardRef& r : *l.card_refs) out[r.ID] = r.Scope + (r.Disabled ? ",off" : "");
  return out;
}

TEST(BuiltinSeedTest, WhatAnAgentCarries) {
  domain::AgentKindConfig config;
  config.DefaultBundleIDs = {"builtin:bundle:a", "builtin:bundle:coordinator-wearable", "builtin:bundle:a"};
  struct Case {
    std::string name;
    SeedAgent agent;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"release build", {"coder", "", {}, false}, {"builtin:bundle:a", "builtin:bundle:a"}},
      {"dev build",
       {"coder", "", {}, true},
       {"builtin:bundle:a", "builtin:bundle:coordinator-wearable", "builtin:bundle:a"}},
      {"child with extras",
       {"coder", "parent", {"builtin:bundle:b", "builtin:bundle:a"}, false},
       {"builtin:bundle:a", "builtin:bundle:a", "agent-chat:parent", "builtin:bundle:b"}},
      {"read-only child",
       {"explorer", "parent", {"builtin:bundle:b"}, false},
       {"builtin:bundle:a", "builtin:bundle:a"}},
  };
  for (const Case& c : cases) EXPECT_EQ(BuiltinCardsToSeed(config, c.agent), c.want) << c.name;
}

TEST(BuiltinSeedTest, SeedingIntoCardRefsKeepsDisabledOnesAndScopesExtras) {
  components::MountLists l;
  l.card_refs = std::vector<domain::CardRef>{Ref("agent-chat:parent", "builtin", true)};
  const std::vector<std::string> seed = {"builtin:bundle:a", "builtin:bundle:a", "agent-chat:parent",
                                         "builtin:bundle:b", "builtin:bundle:nowhere"};
  ASSERT_TRUE(SeedBuiltinLists(l, seed, {"builtin:bundle:b"}, "T", Describe, Describe, nullptr));
  EXPECT_EQ(Refs(l), (std::map<std::string, std::string>{{"agent-chat:parent", "builtin,off"},
                                                         {"builtin:bundle:a", "builtin"},
                                                         {"builtin:bundle:b", "project"}}));
  ASSERT_EQ(l.mounts.size(), 3u);
  EXPECT_EQ(l.mounts[1].Title, "Title builtin:bundle:a");
  EXPECT_EQ(l.mounts[1].MountedAt, "T");
  EXPECT_FALSE(SeedBuiltinLists(l, seed, {"builtin:bundle:b"}, "T", Describe, Describe, nullptr));

  // Without references an id listed twice is mounted twice.
  components::MountLists plain;
  ASSERT_TRUE(SeedBuiltinLists(plain, {"builtin:bundle:a", "builtin:bundle:a"}, {}, "T", Describe, Describe,
                               [] { return std::string("id"); }));
  EXPECT_EQ(plain.mounts.size(), 2u);
  EXPECT_FALSE(plain.card_refs);
}

TEST(BuiltinSeedTest, RetiredIDsMoveToTheirSuccessorOrGo) {
  auto [moved, changed] = MigrateRenamedCardRefs(
      {Ref("builtin:bundle:omnibox", "project", true), Ref("builtin:bundle:a", "builtin")}, Describe);
  EXPECT_TRUE(changed);
  ASSERT_EQ(moved.size(), 2u);
  EXPECT_EQ(moved[0].ID, "builtin:bundle:interface-controls");
  EXPECT_EQ(moved[0].Scope, "project");
  EXPECT_EQ(moved[0].Order, 0);
  EXPECT_FALSE(moved[0].Disabled);
  EXPECT_EQ(moved[0].Source, "bundle");

  auto [dropped, changed2] =
      MigrateRenamedCardRefs({Ref("builtin:bundle:omnibox", "user"),
                              Ref("builtin:bundle:interface-controls", "builtin"), Ref("builtin:prompt:debug", "user")},
                             Describe);
  EXPECT_TRUE(changed2);
  ASSERT_EQ(dropped.size(), 1u) << "the successor is present, and debug's has no descriptor";
  EXPECT_EQ(dropped[0].ID, "builtin:bundle:interface-controls");
}

TEST(BuiltinSeedTest, TheReconciliationRemovesOnlySeededBundlesTheKindDropped) {
  components::MountLists l;
  l.card_refs = std::vector<domain::CardRef>{Ref("builtin:bundle:a", "builtin"), Ref("builtin:bundle:b", "builtin"),
                                             Ref("builtin:bundle:interface-controls", "user"),
                                             Ref("agent-chat:parent", "builtin")};
  domain::AgentKindConfig config;
  EXPECT_FALSE(ReconcileBuiltinBundleLists(l, config, false, Describe)) << "an empty kind removes nothing";
  config.Kind = "coder";
  config.DefaultBundleIDs = {"builtin:bundle:a"};
  ASSERT_TRUE(ReconcileBuiltinBundleLists(l, config, false, Describe));
  EXPECT_EQ(Refs(l), (std::map<std::string, std::string>{{"agent-chat:parent", "builtin"},
                                                         {"builtin:bundle:a", "builtin"},
                                                         {"builtin:bundle:interface-controls", "user"}}));
  EXPECT_EQ(l.mounts.size(), 3u);
}

TEST(BuiltinSeedTest, TheRestoreGivesBackDisplayFieldsAndAlwaysChangesStoredRefs) {
  components::MountLists l;
  l.card_refs = std::vector<domain::CardRef>{Ref("builtin:bundle:a", "builtin"), Ref("skill:deploy", "user")};
  l.mounts = components::MountsFromCardRefs(*l.card_refs);  // as loaded: ids as titles, no times
  ASSERT_TRUE(RestoreMountMetadataLists(l, "T", Describe));
  ASSERT_EQ(l.mounts.size(), 2u);
  EXPECT_EQ(l.mounts[0].Title, "Title builtin:bundle:a");
  EXPECT_EQ(l.mounts[0].MountedAt, "T");
  EXPECT_EQ(l.mounts[1].Kind, "skill");
  EXPECT_EQ(l.mounts[1].Title, "deploy");
  EXPECT_FALSE(RestoreMountMetadataLists(l, "T", Describe)) << "a second restore finds nothing to fill";
}

}  // namespace
}  // namespace quillnest::agent::skills
