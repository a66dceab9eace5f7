/*
 * Drives window sessions through AppRuntime into a real container gateway, and checks that an open
 * waits for that gateway and that the page's frames are answered. GatewayRig joins the container
 * to a RawTransportManager with a scripted window; tests post the page's messages as JSON text and
 * read back the events the window recorded. The transport's time is a fake clock that moves only
 * when a test advances it, while the gateway itself runs in real time. Attach and Run are separate
 * steps, so a test can place them before the open, after it, or leave them out.
 */
#include "pkg/desktop/transport/app_runtime.h"

#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "pkg/desktop/transport/testing/scripted_window.h"
#include "wendrel/app/app.h"
#include "wendrel/app/options.h"
#include "wendrel/app/testing/test_actors.h"
#include "wendrel/concurrency/runner.h"
#include "wendrel/concurrency/testing/fake_clock.h"
#include "wendrel/gateway/server.h"
#include "zarvo/base/text.h"

namespace quillnest::desktop::transport {
namespace {

namespace zb = zarvo::base;
namespace gw = wendrel::gateway;
namespace wapp = wendrel::app;
namespace wat = wendrel::app::testing;
using testing::LogLines;
using testing::ScriptedWindow;
using testing::SeenEvent;

// Both the origin the rig allows and the one kPage gives for each posted message, so the two
// agree.
constexpr std::string_view kPageOrigin = "http://127.0.0.1:18080";
const MessageOrigin kPage{std::string(kPageOrigin), std::string(kPageOrigin), true};

// Wraps a frame the way the page sends it: wire bytes in Base64, whose alphabet needs no JSON
// escaping, so plain concatenation is enough. FramesOf undoes the same steps for the other
// direction.
std::string FrameMessage(const gw::WireFrame& f) {
  std::string bytes;
  gw::MarshalWireFrameTo(bytes, f);
  return R"({"type":"frame","data":")" + zb::Base64Encode(bytes) + R"("})";
}
std::string PingMessage() {
  gw::WireFrame f;
  f.type = gw::FrameType::kPing;
  return FrameMessage(f);
}
// The correlation id comes back on the answer, which is how a test ties an error frame to its
// call.
std::string InvokeMessage(std::uint64_t cor_id, std::string call_id) {
  gw::WireFrame f;
  f.type = gw::FrameType::kInvoke;
  f.cor_id = cor_id;
  f.call_id = std::move(call_id);
  f.payload = "{}";
  return FrameMessage(f);
}

// The wire frames of every "quillnest:raw:frame" batch, in order.
std::vector<gw::WireFrame> FramesOf(const std::vector<SeenEvent>& events) {
  std::vector<gw::WireFrame> frames;
  for (const SeenEvent& e : events) {
    if (e.name != kEventFrame) continue;
    const boost::json::value batch = boost::json::parse(e.data_json);
    for (const boost::json::value& item : batch.at("frames").as_array()) {
      std::optional<std::string> bytes = zb::Base64Decode(std::string(item.at("data").as_string()));
      EXPECT_TRUE(bytes);
      // EXPECT_TRUE records the failure but goes on, so the empty optional must be skipped before
      // it is dereferenced.
      if (!bytes) continue;
      zb::Result<gw::WireFrame> frame = gw::UnmarshalWireFrame(*bytes);
      EXPECT_TRUE(frame);
      if (frame) frames.push_back(std::move(*frame));
    }
  }
  return frames;
}

// A container with the real gateway server, listening on a free loopback
// port once it runs, and the transport over it on the fake clock.
struct GatewayRig {
  GatewayRig() {
    zb::Result<std::shared_ptr<wapp::App>> made = wapp::New({
        wapp::WithNamespace("qn"),
        wapp::WithGateway([](wapp::App& host, const wapp::Config&) -> zb::Result<std::shared_ptr<wapp::GatewayServer>> {
          auto server = gw::Server::New(gw::NewAppHost(host));
          // Port 0 lets the system pick a free port, so tests running side by side do not collide.
          server->SetAddr("127.0.0.1:0");
          return gw::AsGatewayServer(server);
        }),
    });
    EXPECT_TRUE(made) << made.error().Text();
    app = *made;
    RawTransportOptions options;
    options.runtime = runtime;
    options.allowed_origins = {std::string(kPageOrigin)};
    // These are addresses of the rig's own members. Members are destroyed in reverse order of
    // declaration, so manager, declared last, goes before the runner and the clock.
    options.env = RawConnEnv{&clock, &runner, log.Sink()};
    manager = RawTransportManager::New(std::move(options));
  }
  ~GatewayRig() {
    window->Unblock();
    manager->SignalCloseAll();
    // Closing finishes on other threads, so the rig polls until the window has no subscriptions
    // left, and only then stops the container the sessions were served by.
    EXPECT_TRUE(wat::Eventually([&] { return window->Subscriptions() == 0; }));
    running.reset();
  }
  void Run() {
    running = std::make_unique<wat::Running>(app);
    ASSERT_TRUE(app->GatewayReady().WaitFor(wendrel::concurrency::testing::kSafety));
  }
  void Post(std::string_view message) { manager->HandleRawMessage(window, message, kPage); }

  wendrel::concurrency::testing::FakeClock clock;
  LogLines log;
  std::shared_ptr<ScriptedWindow> window = std::make_shared<ScriptedWindow>("main");
  std::shared_ptr<AppRuntime> runtime = std::make_shared<AppRuntime>();
  std::shared_ptr<wapp::App> app;
  std::unique_ptr<wat::Running> running;
  wendrel::concurrency::Runner runner;
  std::shared_ptr<RawTransportManager> manager;
};

// The window's session is one of the gateway's own: it answers the page's
// pings and calls.
TEST(AppRuntimeTest, AWindowSessionIsServedByTheContainersGateway) {
  GatewayRig rig;
  rig.runtime->Attach(rig.app);
  rig.Run();
  rig.Post(R"({"type":"connect","token":""})");
  ASSERT_EQ(rig.window->AwaitEvents(1).at(0).name, kEventOpen);
  rig.Post(PingMessage());
  rig.Post(InvokeMessage(7, "nobody.anything"));
  rig.Post(PingMessage());
  ASSERT_TRUE(wat::Eventually([&] {
    // A partial batch leaves only when its flush timer fires on the fake clock, so each poll moves
    // the time on by one interval.
    rig.clock.Advance(kDefaultFlushInterval);
    return FramesOf(rig.window->Events()).size() == 3;
  }));
  // A call's answer comes when the call ends, so it may overtake a pong.
  int pongs = 0;
  for (const gw::WireFrame& f : FramesOf(rig.window->Events())) {
    if (f.type == gw::FrameType::kPong) {
      ++pongs;
    } else {
      EXPECT_EQ(f.type, gw::FrameType::kError);
      EXPECT_EQ(f.cor_id, 7u);
      EXPECT_FALSE(f.error_msg.empty());
    }
  }
  // Three frames came in all, so two pongs leave exactly one for the error branch.
  EXPECT_EQ(pongs, 2);
}

// Before the container is there, and while its gateway does not listen, an
// open waits; it opens once the gateway does.
TEST(AppRuntimeTest, AnOpenWaitsForTheGatewayToListen) {
  GatewayRig rig;
  rig.Post(R"({"type":"connect","token":""})");
  // The open must have set its timer before the clock moves, or the seconds advanced would not
  // count towards its wait.
  ASSERT_TRUE(rig.clock.WaitForTimers(1));
  rig.clock.Advance(std::chrono::seconds(1));
  rig.runtime->Attach(rig.app);
  // Attached but not running: the container exists, yet its gateway's ready signal is not set, so
  // there is still no server.
  EXPECT_EQ(rig.runtime->GatewayServer(), nullptr);
  rig.clock.Advance(std::chrono::seconds(2));
  EXPECT_TRUE(rig.window->Events().empty());
  // The clock is not advanced after this, so the open follows from the gateway's ready signal, and
  // the logged wait is the 1 s and 2 s advanced above.
  rig.Run();
  std::vector<SeenEvent> seen = rig.window->AwaitEvents(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].name, kEventOpen);
  EXPECT_TRUE(rig.log.Await("waitGatewayReady elapsed=3s ready=true"));
}

// A container that never comes: the open gives up after its wait.
TEST(AppRuntimeTest, WithoutAContainerTheOpenGivesUp) {
  GatewayRig rig;
  rig.Post(R"({"type":"connect","token":""})");
  ASSERT_TRUE(wat::Eventually([&] {
    // Small steps let the waiting open look again after each one until its own limit ends the
    // wait.
    rig.clock.Advance(kGatewayPollInterval);
    return !rig.window->Events().empty();
  }));
  std::vector<SeenEvent> seen = rig.window->Events();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].name, kEventError);
  // The event's data is JSON, so the message arrives as a quoted string.
  EXPECT_EQ(seen[0].data_json, "\"" + std::string(kErrGatewayNotAvailable) + "\"");
}

}  // namespace
}  // namespace quillnest::desktop::transport
