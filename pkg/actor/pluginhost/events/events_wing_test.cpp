// The events wing's delivery call through the plug-in host in the whole
// actor set: host events reach only the listeners entitled to them.
#include "pkg/actor/pluginhost/testing/pluginhost_fixture.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "pkg/actor/pluginhost/pluginhost.h"

namespace quillnest::pluginhost {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace wc = wendrel::concurrency;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;
using namespace std::chrono_literals;
using testing::AsObject;
using testing::PluginHostTest;

// Host events reach only the listeners entitled to them, through their
// queues, and never fail the sender for a listener's sake.
TEST_F(PluginHostTest, DeliversHostEventsToEntitledListeners) {
  Start();
  auto load = [&](const std::string& id, std::vector<std::string> listens, std::vector<std::string> permissions,
                  std::vector<domain::AppEventDescriptor> events = {}) {
    domain::PluginArtifactLoadReq r = Stored(id);
    r.Manifest.Listens = std::move(listens);
    r.Manifest.Permissions = std::move(permissions);
    r.Manifest.Events = std::move(events);
    Ask(kCallArtifactLoad, AsObject(r), admin_);
  };
  load("obs", {"step"}, {"agent.observe"});
  load("blind", {"step"}, {});
  load("fan", {"app_event"}, {});
  load("fan2", {"app_event"}, {"notes.read"});
  domain::AppEventDescriptor ping;
  ping.ID = "ping";
  ping.Permission = "notes.read";
  load("src", {}, {}, {ping});

  EXPECT_EQ(ErrorText(Ask(kCallEventDeliver, {{"Kind", " step "}, {"Payload", "{}"}}, admin_, 500)),
            R"(pluginhost: event kind " step " is not a subscribable host event (allowed: agent_message_received, )"
            R"(app_event, app_lifecycle, step))");
  EXPECT_EQ(ErrorText(Ask(kCallEventDeliver, {{"Kind", "  "}}, admin_, 500)),
            "pluginhost: event deliver kind is required");
  EXPECT_EQ(Ask(kCallEventDeliver, {{"Kind", "step"}, {"Payload", R"({"n":1})"}}, admin_),
            json::parse(R"({"Delivered":1,"Failures":["blind: event kind \"step\" requires capability )"
                        R"(\"agent.observe\" not declared by the plugin manifest"]})"));
  EXPECT_EQ(Ask(kCallEventDeliver, {{"Kind", "agent_message_received"}, {"Payload", "{}"}}, admin_),
            json::parse(R"({"Delivered":0})"));
  const std::string msg = R"({"ID":"src","Event":"ping","Payload":"","Sender":"src"})";
  json::value guarded = Ask(kCallEventDeliver, {{"Kind", "app_event"}, {"Payload", msg}}, admin_);
  EXPECT_EQ(guarded.at("Delivered"), 1);
  EXPECT_EQ(guarded.at("Failures"),
            json::parse(R"(["fan: app event of \"src\" requires permission \"notes.read\" not declared by the )"
                        R"(plugin manifest"])"));
  const std::vector<std::string> want = {R"(__event__:step {"n":1})", "__event__:app_event " + msg};
  for (;;) {
    std::vector<std::string> seen = opener_->Events();
    std::sort(seen.begin(), seen.end());
    if (seen.size() >= want.size()) {
      EXPECT_EQ(seen, (std::vector<std::string>{"__event__:app_event " + msg, R"(__event__:step {"n":1})"}));
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
}

}  // namespace
}  // namespace quillnest::pluginhost
