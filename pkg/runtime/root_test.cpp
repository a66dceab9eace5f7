// The system actors booted in a real container.
#include "pkg/runtime/root.h"

#include "pkg/config/config.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "pkg/domain/gen/scheduler.h"
#include "pkg/runtime/testing/built_services.h"
#include "wendrel/app/testing/impl_of.h"
#include "wendrel/app/testing/test_actors.h"
#include "wendrel/internal/cell/cell.h"
#include "wendrel/tree/tree.h"

namespace quillnest::runtime {
namespace {

namespace fs = std::filesystem;
namespace zb = zarvo::base;
namespace wapp = wendrel::app;
using wendrel::app::testing::Booted;
using wendrel::app::testing::Impl;
using wendrel::app::testing::Running;

// What one boot saw.
struct Boot {
  std::vector<std::string> order;
  std::map<std::string, std::string> ids;
  std::shared_ptr<RootActor> root;
};

class RootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qn-root-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // The accounts service of the default set keeps its store and the
    // token secret under the settings' data folder: keep it in here.
    config::Update([&](config::Config& c) { c.DataDir = dir_.string(); });
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string RegistryPath() const { return (dir_ / "registry.json").string(); }

  // The runtime's root over `children`, handing the order to the container.
  wapp::Option Root(std::vector<actorset::ChildSpec> children, std::shared_ptr<Registry> registry,
                    std::shared_ptr<wapp::App*> host, std::shared_ptr<Boot> seen) {
    seen->root =
        std::make_shared<RootActor>(std::move(children), std::move(registry),
                                    // Weak: the record holds the root, which holds this callback.
                                    [host, weak = std::weak_ptr<Boot>(seen)](std::vector<std::string> order,
                                                                             std::map<std::string, std::string> ids) {
                                      if (auto seen = weak.lock()) {
                                        seen->order = order;
                                        seen->ids = ids;
                                      }
                                      (*host)->SetChildStartOrder(std::move(order), std::move(ids));
                                    });
    return wapp::WithRootActor([root = seen->root] { return root; });
  }

  // Boots the default set over the registry file; the boot's view.
  std::shared_ptr<Boot> BootOnce() {
    auto registry = LoadRegistry(RegistryPath());
    EXPECT_TRUE(registry) << registry.error().Text();
    std::shared_ptr<Registry> reg = std::move(*registry);
    auto host = std::make_shared<wapp::App*>(nullptr);
    auto seen = std::make_shared<Boot>();
    auto made = wapp::New({wapp::WithNamespace("qn"), Root(actorset::Default(), reg, host, seen),
                           wendrel::app::testing::WithFakeGateway()});
    EXPECT_TRUE(made) << made.error().Text();
    *host = made->get();
    Running run(*made);
    EXPECT_TRUE((*made)->GatewayServer()->Ready().WaitFor(wendrel::app::testing::kSafety));
    EXPECT_TRUE((*made)->WaitForAllCellsStart(wendrel::app::testing::kSafety));
    auto impl = Impl(*made);
    for (const auto& [name, id] : seen->ids) {
      auto parsed = wendrel::id::Parse(id);
      EXPECT_TRUE(parsed) << name;
      auto cell = impl->GetCell(*parsed);
      EXPECT_TRUE(cell) << name;
      if (cell) {
        EXPECT_EQ(cell->Role(), "system") << name;
      }
      // The services built are the real ones; the others still stand in.
      const std::string type = runtime::testing::IsBuiltService(name)     ? name
                               : runtime::testing::IsUntypedService(name) ? ""
                                                                          : actorset::PlaceholderType(name);
      EXPECT_EQ((*made)->ActorType(*parsed), type) << name;
    }
    // The scheduler is found by its service name and answers its calls.
    const wendrel::actor::RefPtr scheduler = (*made)->LookupService("scheduler");
    EXPECT_TRUE(scheduler);
    if (scheduler) {
      auto listed = (*made)
                        ->InvokeAsCaller(nullptr, scheduler, "scheduler.list", quillnest::domain::SchedulerListReq{})
                        ->Final(wendrel::concurrency::Background());
      EXPECT_TRUE(listed) << listed.error().Text();
    }
    // The AI manager runs the real pool actor for its automatic pool. (That
    // pool publishes itself as "aiaggregator" at its first configuration,
    // which its own tests cover.)
    auto manager_id = wendrel::id::Parse(seen->ids["aimanager"]);
    EXPECT_TRUE(manager_id);
    if (manager_id) {
      const std::shared_ptr<wendrel::tree::Tree> tree = (*made)->Tree();
      EXPECT_TRUE(wendrel::app::testing::Eventually([&] {
        const wendrel::actor::RefPtr manager = tree->LookupID(*manager_id);
        if (!manager) return false;
        for (const wendrel::actor::RefPtr& child : tree->Children(manager)) {
          if ((*made)->ActorType(child->ID()) == "aiaggregator") return true;
        }
        return false;
      }));
    }
    (void)run.Stop();
    *host = nullptr;
    return seen;
  }

  // Boots `children` over the registry file until boot ends; what the
  // root's OnInit returned.
  zb::Status BootFailing(std::vector<actorset::ChildSpec> children) {
    auto registry = LoadRegistry(RegistryPath());
    EXPECT_TRUE(registry) << registry.error().Text();
    auto host = std::make_shared<wapp::App*>(nullptr);
    auto seen = std::make_shared<Boot>();
    // No gateway: boot may still reach the gateway start after the root's
    // OnInit failed, and a gateway task could outlive the container here.
    auto made = wapp::New({wapp::WithNamespace("qn"), Root(std::move(children), std::move(*registry), host, seen)});
    EXPECT_TRUE(made) << made.error().Text();
    *host = made->get();
    Running run(*made);
    EXPECT_FALSE(run.Wait());
    *host = nullptr;
    return seen->root->InitError();
  }

  std::string ReadRegistry() const {
    std::ifstream in(RegistryPath(), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void WriteRegistry(const std::string& text) const { std::ofstream(RegistryPath(), std::ios::binary) << text; }

  fs::path dir_;
};

std::vector<std::string> DefaultNames() {
  std::vector<std::string> names;
  for (const actorset::ChildSpec& c : actorset::Default()) names.push_back(c.Name);
  return names;
}

TEST_F(RootTest, SecondStartGivesEverySystemActorItsFirstId) {
  std::shared_ptr<Boot> first = BootOnce();
  EXPECT_EQ(first->order, DefaultNames());
  ASSERT_EQ(first->ids.size(), 31u);
  std::string file = ReadRegistry();
  EXPECT_TRUE(file.starts_with("{\n  \"nodeId\": \"1\",\n  \"services\": {\n    \"aimanager\": \"")) << file;
  for (const auto& [name, id] : first->ids) {
    EXPECT_NE(file.find("\"" + name + "\": \"" + id + "\""), std::string::npos) << name;
  }

  // The scheduler's document is named by its id, which the next start
  // gives it again.
  EXPECT_TRUE(fs::exists(dir_ / ".actors" / "scheduler" / (first->ids["scheduler"] + ".json")));

  std::shared_ptr<Boot> second = BootOnce();
  EXPECT_EQ(second->order, first->order);
  EXPECT_EQ(second->ids, first->ids);
  EXPECT_EQ(ReadRegistry(), file);
}

std::string WithEntry(const std::string& file, const std::string& name, const std::string& id) {
  std::string key = "\"" + name + "\": \"";
  std::size_t at = file.find(key);
  EXPECT_NE(at, std::string::npos);
  std::string out = file;
  out.replace(at + key.size(), 32, id);
  return out;
}

TEST_F(RootTest, StoredIdsThatDoNotFitStopStartUp) {
  (void)BootOnce();
  const std::string good = ReadRegistry();
  std::string user_id = good.substr(good.find("\"user\": \"") + 9, 32);
  std::string upper = user_id;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    std::string file;
    std::string text;
  };
  const Case cases[] = {
      {WithEntry(good, "user", "not-an-actor-id-not-an-actor-id!"),
       "runtime: spawn user: stored actor ID \"not-an-actor-id-not-an-actor-id!\" is malformed; refusing to "
       "auto-generate (would orphan persisted state). Recovery: remove the entry from registry.json and restart"},
      {WithEntry(good, "user", upper), "runtime: spawn user: ctx.Spawn returned ID \"" + user_id +
                                           "\" but registry expected \"" + upper + "\"; persistence would drift"},
  };
  for (const Case& c : cases) {
    WriteRegistry(c.file);
    zb::Status st = BootFailing(actorset::Default());
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Text().find(c.text), std::string::npos) << st.error().Text();
    // The stored id is never replaced.
    EXPECT_EQ(ReadRegistry().find(user_id) == std::string::npos, c.file.find(user_id) == std::string::npos);
  }
}

TEST_F(RootTest, BadChildListsStopStartUp) {
  std::vector<actorset::ChildSpec> missing = actorset::Default();
  missing[3].DependsOn.push_back("nowhere");
  std::vector<actorset::ChildSpec> not_persistent = actorset::Default();
  not_persistent[0].Factory = actorset::Default()[2].Factory;  // the toast stand-in keeps no state
  struct Case {
    std::vector<actorset::ChildSpec> children;
    std::string text;
  };
  const Case cases[] = {
      {missing, "runtime: dependency sort: dependency \"nowhere\" is missing (required by \"cloudaccount\")"},
      {not_persistent, "runtime: actor \"workspace\" requires persist.Persistent but "},
  };
  for (const Case& c : cases) {
    zb::Status st = BootFailing(c.children);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Text().find(c.text), std::string::npos) << st.error().Text();
  }
}

}  // namespace
}  // namespace quillnest::runtime
