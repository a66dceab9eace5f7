// The desktop's calls to the browser registry against a booted container
// whose root stands in for "browsermanager": it records every state handed
// to it and answers the list of instances.
#include "pkg/desktop/app/registry.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/desktop/transport/app_runtime.h"
#include "wendrel/actor/domain.h"
#include "wendrel/app/testing/test_actors.h"

namespace quillnest::desktop::app {
namespace {

namespace zb = zarvo::base;
namespace wa = wendrel::actor;
namespace wt = wendrel::app::testing;
using domain::BrowserInstanceConfig;

// Boots a container whose root actor plays the browser registry, then runs the two registry calls
// against it. Boot installs the handlers when asked to and wraps the running application as the
// runtime that the calls take. The update handler stores each received state in the shared record,
// which the test then reads under its lock, while the list handler answers from two fixed
// instances. A test must call Boot before it uses the runtime.
struct Recorded {
  std::mutex mu;
  std::vector<BrowserInstanceConfig> states;  // guarded by mu
};

BrowserInstanceConfig Instance(std::string id, std::string url) {
  BrowserInstanceConfig c;
  c.ID = std::move(id);
  c.Name = "Docs";
  c.URL = std::move(url);
  c.ProxyMode = "none";
  return c;
}

class RegistryTest : public ::testing::Test {
 protected:
  void Boot(bool with_registry) {
    auto root = wendrel::app::WithRootActor([with_registry, recorded = recorded_] {
      auto r = std::make_shared<wt::ScriptedActor>("root", std::make_shared<wt::Journal>());
      // The actor still starts but exposes no service, so the lookup of the registry finds
      // nothing.
      if (!with_registry) return r;
      r->on_start = [recorded](const wa::ContextPtr& ctx) -> zb::Status {
        // The call sends JSON bytes and this handler takes the typed config, so the test also
        // covers the decoding between them.
        auto st = ctx->Register(kCallInternalUpdateState, [recorded](const wa::ContextPtr&, BrowserInstanceConfig got) {
          std::lock_guard lk(recorded->mu);
          recorded->states.push_back(got);
          domain::BrowserInstance answer;
          answer.Config = got;
          return answer;
        });
        if (!st) return st;
        st = ctx->Register(kCallBrowserList, [](const wa::ContextPtr&) {
          domain::BrowserManagerListResp list;
          for (const auto& c : {Instance("inst-1", "http://a/"), Instance("inst-2", "http://b/")}) {
            domain::BrowserInstance item;
            item.Config = c;
            list.Items.push_back(item);
          }
          return list;
        });
        if (!st) return st;
        return ctx->RegisterDomain(kBrowserManagerService).Expose();
      };
      return r;
    });
    booted_ = std::make_unique<wt::Booted>(std::vector<wendrel::app::Option>{root});
    runtime_ = std::make_shared<transport::AppRuntime>(booted_->app);
  }

  // Members are destroyed in reverse order: the runtime goes before the container it was built on,
  // and the record last.
  std::shared_ptr<Recorded> recorded_ = std::make_shared<Recorded>();
  std::unique_ptr<wt::Booted> booted_;
  std::shared_ptr<transport::AppRuntime> runtime_;
};

TEST_F(RegistryTest, StatesReachTheRegistryAndInstancesAreLookedUp) {
  Boot(true);
  BrowserInstanceConfig cfg = Instance("inst-2", "http://b/");
  cfg.State.URL = "http://b/page";
  cfg.State.X = 40;
  ASSERT_TRUE(SyncInstanceState(runtime_, cfg));
  {
    std::lock_guard lk(recorded_->mu);
    // Stops the test here on a wrong count, as the next lines index the first element.
    ASSERT_EQ(recorded_->states.size(), 1u);
    EXPECT_EQ(recorded_->states[0].ID, "inst-2");
    EXPECT_EQ(recorded_->states[0].State.URL, "http://b/page");
    EXPECT_EQ(recorded_->states[0].State.X, 40);
  }
  auto found = InstanceConfig(runtime_, "inst-2");
  ASSERT_TRUE(found);
  // Comes from the fixed list, not from the state sent above, hence the URL without "page".
  EXPECT_EQ(found->URL, "http://b/");
  EXPECT_EQ(found->ProxyMode, "none");
  EXPECT_FALSE(InstanceConfig(runtime_, "unknown"));
}

TEST_F(RegistryTest, WithoutTheRegistryNothingIsFound) {
  Boot(false);
  auto st = SyncInstanceState(runtime_, Instance("inst-1", "http://a/"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), kErrNoBrowserManager);
  EXPECT_FALSE(InstanceConfig(runtime_, "inst-1"));
  // A null runtime is turned away before any lookup, unlike the line above, where the lookup runs
  // and finds nothing.
  EXPECT_FALSE(InstanceConfig(nullptr, "inst-1"));
}

}  // namespace
}  // namespace quillnest::desktop::app
