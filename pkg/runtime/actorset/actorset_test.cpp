#include "pkg/runtime/actorset/actorset.h"

#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "pkg/config/config.h"
#include "pkg/persist/persist.h"
#include "pkg/runtime/testing/built_services.h"
#include "pkg/runtime/topo/topo.h"

namespace quillnest::actorset {
namespace {

const std::vector<std::string> kOrder = {
    "workspace", "user",         "toast",      "cloudaccount",   "filesystem",  "lspserver",     "aimanager",
    "aistats",   "appmanager",   "workbench",  "browsermanager", "storeclient", "cookiebridge",  "crawl",
    "oracle",    "pluginhost",   "frpmanager", "mcpmanager",     "media",       "voice",         "websearch",
    "shell",     "dbmanager",    "sshmanager", "dbclient",       "computeruse", "glassinteract", "interfacemanager",
    "scheduler", "puppeteditor", "im"};

TEST(DefaultSet, SortsByDependenciesIntoTheTableOrder) {
  std::vector<ChildSpec> set = Default();
  ASSERT_EQ(set.size(), 31u);
  std::vector<std::string> names;
  std::map<std::string, std::vector<std::string>> deps;
  for (const ChildSpec& c : set) {
    EXPECT_EQ(c.Role, "system") << c.Name;
    names.push_back(c.Name);
    deps[c.Name] = c.DependsOn;
  }
  EXPECT_EQ(names, kOrder);
  auto sorted = topo::Sort(names, deps);
  ASSERT_TRUE(sorted) << sorted.error().Text();
  EXPECT_EQ(*sorted, kOrder);
  EXPECT_EQ(deps["workbench"], (std::vector<std::string>{"workspace", "appmanager"}));
  EXPECT_EQ(deps["storeclient"], (std::vector<std::string>{"appmanager", "cloudaccount"}));
  EXPECT_EQ(deps["sshmanager"], (std::vector<std::string>{"shell", "appmanager"}));
  EXPECT_TRUE(deps["workspace"].empty());
}

TEST(DefaultSet, PlannerAndPersistenceFlags) {
  // The accounts service works out the token secret under the settings'
  // data folder when it is built: keep it in a temporary one.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("qn-actorset-" + std::to_string(::getpid()));
  config::Update([&](config::Config& c) { c.DataDir = dir.string(); });
  const std::set<int> planner = {1, 4, 9, 11, 12, 15, 16, 24, 25, 27, 31};
  const std::set<int> not_persistent = {3, 5, 20, 22, 25, 31};
  std::vector<ChildSpec> set = DefaultSet(true);
  for (int row = 1; row <= static_cast<int>(set.size()); ++row) {
    const ChildSpec& c = set[row - 1];
    EXPECT_EQ(c.Planner, planner.contains(row)) << c.Name;
    EXPECT_EQ(c.RequirePersistent, !not_persistent.contains(row)) << c.Name;
    // Each call of a factory builds a new actor; the persistent ones can
    // load and save.
    wendrel::actor::ActorPtr a = c.Factory(), b = c.Factory();
    ASSERT_TRUE(a && b) << c.Name;
    EXPECT_NE(a.get(), b.get()) << c.Name;
    // Services already built are themselves (the scheduler and the usage
    // statistics name no type of their own); the others stand in.
    const std::string type = runtime::testing::IsBuiltService(c.Name)     ? c.Name
                             : runtime::testing::IsUntypedService(c.Name) ? ""
                                                                          : PlaceholderType(c.Name);
    EXPECT_EQ(a->Type(), type) << c.Name;
    EXPECT_EQ(dynamic_cast<persist::Persistent*>(a.get()) != nullptr, c.RequirePersistent) << c.Name;
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace quillnest::actorset
