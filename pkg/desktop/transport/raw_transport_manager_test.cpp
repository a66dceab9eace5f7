#include "pkg/desktop/transport/raw_transport_manager.h"

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/desktop/transport/testing/scripted_window.h"
#include "pkg/domain/gen/oracle.h"
#include "wendrel/app/testing/test_actors.h"
#include "wendrel/concurrency/runner.h"
#include "wendrel/concurrency/testing/fake_clock.h"
#include "wendrel/gateway/server.h"
#include "zarvo/base/text.h"

namespace quillnest::desktop::transport {
namespace {

namespace zb = zarvo::base;
namespace gw = wendrel::gateway;
namespace wat = wendrel::app::testing;
using testing::LogLines;
using testing::ScriptedWindow;
using testing::SeenEvent;

constexpr std::string_view kOrigin = "http://127.0.0.1:18080";
const MessageOrigin kOwnPage{std::string(kOrigin), std::string(kOrigin), true};

std::string Connect() { return R"({"type":"connect","token":""})"; }
std::string FrameEnvelope(std::string_view bytes) {
  return R"({"type":"frame","data":")" + zb::Base64Encode(bytes) + R"("})";
}
std::string PingEnvelope(std::uint64_t n) {
  gw::WireFrame f;
  f.type = gw::FrameType::kPing;
  f.cor_id = n;
  std::string bytes;
  gw::MarshalWireFrameTo(bytes, f);
  return FrameEnvelope(bytes);
}
std::string Text(std::string_view s) {
  std::string out;
  zb::AppendJSONQuoted(out, s);
  return out;
}
int Count(const std::vector<SeenEvent>& events, std::string_view name) {
  int n = 0;
  for (const auto& e : events) n += e.name == name ? 1 : 0;
  return n;
}

// The runtime as the transport sees it: a gateway server the test puts in
// place, the ready signal it gives, and the container's services.
class FakeRuntime final : public TransportRuntime {
 public:
  explicit FakeRuntime(std::shared_ptr<wendrel::app::App> app) : app_(std::move(app)) {}
  std::shared_ptr<gw::Server> GatewayServer() override {
    std::lock_guard lk(mu_);
    return server_;
  }
  std::optional<wendrel::concurrency::Signal> GatewayReady() override {
    std::lock_guard lk(mu_);
    return ready_;
  }
  wendrel::actor::RefPtr LookupService(std::string_view name) override { return app_->LookupService(name); }

  void Open(std::shared_ptr<gw::Server> server) {
    {
      std::lock_guard lk(mu_);
      server_ = std::move(server);
    }
    ready_.Notify();
  }

 private:
  const std::shared_ptr<wendrel::app::App> app_;
  const wendrel::concurrency::Signal ready_;
  std::mutex mu_;  // guards server_
  std::shared_ptr<gw::Server> server_;
};

// A container with a diagnostics service "oracle" that records its reports,
// a gateway server on it, and the manager under test on the fake clock. The
// runner goes first, once every task has ended.
struct Rig {
  // `open`: the gateway is there from the start.
  explicit Rig(bool open = true, bool with_runtime = true) : b({}) {
    (void)b.app->Spawn(
        wat::Scripted("oracle", std::make_shared<wat::Journal>(),
                      [reports = reports](wendrel::actor::testing::ScriptedActor& a) {
                        a.on_start = [reports](const wendrel::actor::ContextPtr& ctx) -> zb::Status {
                          wat::MustRegister(
                              ctx, kReportDiagnosticCall,
                              [reports](wendrel::actor::PureContextPtr,
                                        domain::OracleReportDiagnosticReq req) -> zb::Result<std::string> {
                                reports->Add(req.Severity + " " + req.Source + " " + req.CallableID + ": " +
                                             req.Message);
                                return std::string("ok");
                              });
                          return ctx->RegisterDomain("oracle").Expose();
                        };
                      }),
        "oracle");
    server = gw::Server::New(gw::NewAppHost(*b.app));
    server->SetRunner(runner);
    runtime = std::make_shared<FakeRuntime>(b.app);
    if (open) runtime->Open(server);
    RawTransportOptions options;
    if (with_runtime) options.runtime = runtime;
    options.allowed_origins = {std::string(kOrigin)};
    options.env = RawConnEnv{&clock, &runner, [this](std::string_view line) {
                               log.Sink()(line);
                               if (on_log) on_log(line);
                             }};
    manager = RawTransportManager::New(std::move(options));
  }
  ~Rig() {
    for (const auto& w : windows) w->Unblock();
    manager->SignalCloseAll();
    for (const auto& w : windows) {
      EXPECT_TRUE(wat::Eventually([&] { return w->Subscriptions() == 0; })) << w->Name();
    }
  }
  std::shared_ptr<ScriptedWindow> Window(std::string name = "main") {
    windows.push_back(std::make_shared<ScriptedWindow>(std::move(name)));
    return windows.back();
  }
  void Post(const std::shared_ptr<ScriptedWindow>& w, std::string_view message, MessageOrigin origin = kOwnPage) {
    manager->HandleRawMessage(w, message, origin);
  }
  // Connects `w` and waits for its open event.
  void Open(const std::shared_ptr<ScriptedWindow>& w) {
    const std::size_t before = w->Events().size();
    const std::string ended = "startSession open task ended window=" + w->Name();
    const int tasks_before = log.Count(ended);
    Post(w, Connect());
    std::vector<SeenEvent> seen = w->AwaitEvents(before + 1);
    ASSERT_GT(seen.size(), before);
    ASSERT_EQ(seen[before].name, kEventOpen);
    // The open counts as under way until its task ends: a connect before
    // then would be taken for a duplicate of this one.
    ASSERT_TRUE(wat::Eventually([&] { return log.Count(ended) > tasks_before; }));
    // The open's dispatch watchdog has gone: a timer armed later is the
    // session's.
    ASSERT_TRUE(wat::Eventually([&] { return clock.PendingTimers() == 0; }));
  }
  // Moves the clock on a flush interval at a time until `done` holds: a
  // frame the session sends waits for its batch's timer.
  template <class Pred>
  bool FlushUntil(Pred done) {
    return wat::Eventually([&] {
      clock.Advance(kDefaultFlushInterval);
      return done();
    });
  }
  // A ping and the event carrying its pong.
  void PingPong(const std::shared_ptr<ScriptedWindow>& w) {
    const std::size_t before = w->Events().size();
    Post(w, PingEnvelope(7));
    ASSERT_TRUE(FlushUntil([&] { return w->Events().size() > before; }));
    EXPECT_EQ(w->Events()[before].name, kEventFrame);
  }

  // Runs on every log line, on the task that writes it; set before the
  // first message.
  std::function<void(std::string_view)> on_log;
  wat::Booted b;
  std::shared_ptr<wat::Journal> reports = std::make_shared<wat::Journal>();
  wendrel::concurrency::testing::FakeClock clock;
  LogLines log;
  std::vector<std::shared_ptr<ScriptedWindow>> windows;
  std::shared_ptr<FakeRuntime> runtime;
  wendrel::concurrency::Runner runner;
  std::shared_ptr<gw::Server> server;
  std::shared_ptr<RawTransportManager> manager;
};

TEST(RawTransportManagerTest, EnvelopesThatAreRefused) {
  struct Case {
    const char* name;
    bool connected;
    std::string message;
    std::string_view error;
  } cases[] = {
      {"not JSON", false, "{nope", kErrInvalidEnvelope},
      {"not an object", false, "[1]", kErrInvalidEnvelope},
      {"a type that is not a text", false, R"({"type":1})", kErrInvalidEnvelope},
      {"an unknown type", false, R"({"type":"ping"})", kErrUnknownEnvelopeType},
      {"no type", false, R"({"token":"x"})", kErrUnknownEnvelopeType},
      {"a frame before any connect", false, PingEnvelope(1), kErrNoActiveSession},
      {"data that is not base64", true, R"({"type":"frame","data":"%%%"})", kErrInvalidBase64},
      {"base64 of no wire frame", true, FrameEnvelope("not a frame"), kErrInvalidWireFrame},
  };
  for (const Case& tc : cases) {
    Rig rig;
    auto w = rig.Window();
    if (tc.connected) rig.Open(w);
    const std::size_t before = w->Events().size();
    rig.Post(w, tc.message);
    std::vector<SeenEvent> seen = w->AwaitEvents(before + 1);
    ASSERT_EQ(seen.size(), before + 1) << tc.name;
    EXPECT_EQ(seen[before].name, kEventError) << tc.name;
    EXPECT_EQ(seen[before].data_json, Text(tc.error)) << tc.name;
  }
}

TEST(RawTransportManagerTest, MessagesFromOtherOriginsGetNoAnswer) {
  const std::string other = "https://example.com";
  struct Case {
    const char* name;
    MessageOrigin origin;
  } cases[] = {
      {"another site", {other, other, true}},
      {"another site framed in the page", {other, std::string(kOrigin), false}},
      {"the page's origin in a sub-frame", {std::string(kOrigin), std::string(kOrigin), false}},
      {"the page's origin framed by another site", {std::string(kOrigin), other, false}},
  };
  for (const Case& tc : cases) {
    Rig rig;
    auto w = rig.Window();
    rig.Post(w, Connect(), tc.origin);
    rig.Post(w, "{nope", tc.origin);
    EXPECT_TRUE(rig.manager->SessionNames().empty()) << tc.name;
    EXPECT_TRUE(w->Events().empty()) << tc.name;
  }
}

TEST(RawTransportManagerTest, TwoConnectsWhileOpeningMakeOneSession) {
  Rig rig(/*open=*/false);
  auto w = rig.Window();
  rig.Post(w, Connect());
  rig.Post(w, Connect());
  EXPECT_EQ(rig.log.Count("startSession already pending window=main"), 1);
  ASSERT_TRUE(rig.clock.WaitForTimers(1));  // the open waits for the gateway
  rig.runtime->Open(rig.server);
  std::vector<SeenEvent> seen = w->AwaitEvents(1);
  rig.PingPong(w);
  seen = w->Events();
  EXPECT_EQ(Count(seen, kEventOpen), 1);
  EXPECT_EQ(rig.manager->SessionNames(), std::vector<std::string>{"main"});
}

// The second connect comes once the open has registered its session but
// before it has finished: it must not take that session for an old one.
TEST(RawTransportManagerTest, AConnectWhileTheOpenFinishesKeepsItsSession) {
  Rig rig;
  auto w = rig.Window();
  std::atomic<bool> posted{false};
  rig.on_log = [&](std::string_view line) {
    if (line.find("startSession emitted open") != std::string_view::npos && !posted.exchange(true)) {
      rig.Post(w, Connect());
    }
  };
  rig.Post(w, Connect());
  ASSERT_TRUE(rig.log.Await("startSession already pending window=main"));
  EXPECT_EQ(w->AwaitEvents(1).at(0).name, kEventOpen);
  rig.PingPong(w);
  EXPECT_EQ(Count(w->Events(), kEventOpen), 1);
  EXPECT_EQ(rig.manager->SessionNames(), std::vector<std::string>{"main"});
}

// The pong queued for the old session never arrives, the old session gets
// no close event, and the new session's open follows.
TEST(RawTransportManagerTest, AConnectOverAnOpenSessionReplacesIt) {
  Rig rig;
  auto w = rig.Window();
  rig.Open(w);
  rig.Post(w, PingEnvelope(1));
  ASSERT_TRUE(rig.clock.WaitForTimers(1));  // the pong waits for its batch
  rig.Open(w);
  rig.PingPong(w);
  std::vector<SeenEvent> seen = w->Events();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].name, kEventOpen);
  EXPECT_EQ(seen[1].name, kEventOpen);
  EXPECT_EQ(seen[2].name, kEventFrame);
  EXPECT_EQ(rig.manager->SessionNames(), std::vector<std::string>{"main"});
}

// A page that gives up a connection as soon as it opened and connects
// again can land its close and second connect while the first open is
// still finishing. The second connect must still get a session and an
// open of its own: the page never saw the first open as the new socket's.
TEST(RawTransportManagerTest, AReconnectWhileTheOpenIsFinishingGetsAnOpenOfItsOwn) {
  Rig rig;
  auto w = rig.Window();
  std::atomic<bool> reconnected{false};
  rig.on_log = [&](std::string_view line) {
    if (line.find("startSession emitted open") == std::string_view::npos || reconnected.exchange(true)) return;
    (void)w->AwaitEvents(1);
    rig.Post(w, R"({"type":"close"})");
    // The closed session is gone before the open's task has finished: the
    // order that once left the second connect without an open.
    EXPECT_TRUE(wat::Eventually([&] { return rig.manager->SessionNames().empty(); }));
    rig.Post(w, Connect());
  };
  rig.Post(w, Connect());
  ASSERT_TRUE(wat::Eventually([&] { return reconnected.load(); }));
  ASSERT_TRUE(wat::Eventually([&] { return Count(w->Events(), kEventOpen) == 2; }));
  ASSERT_TRUE(wat::Eventually([&] { return rig.clock.PendingTimers() == 0; }));
  rig.PingPong(w);
}

TEST(RawTransportManagerTest, ACloseEnvelopeEndsTheSessionWithAnEmptyReason) {
  Rig rig;
  auto w = rig.Window();
  rig.Open(w);
  rig.Post(w, R"({"type":"close"})");
  std::vector<SeenEvent> seen = w->AwaitEvents(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].name, kEventClose);
  EXPECT_EQ(seen[1].data_json, R"("")");
  EXPECT_TRUE(wat::Eventually([&] { return rig.manager->SessionNames().empty(); }));
  rig.Post(w, PingEnvelope(2));
  EXPECT_EQ(w->AwaitEvents(3).back().data_json, Text(kErrNoActiveSession));
}

// A window whose renderer takes nothing for ten minutes: the stall is
// logged at 15 s, the session force-closed at 10 min, logged, reported to
// the diagnostics service and told to the page.
TEST(RawTransportManagerTest, ADeadRendererIsForceClosedAndReported) {
  Rig rig;
  auto w = rig.Window();
  rig.Open(w);
  w->Block();
  rig.Post(w, PingEnvelope(1));
  ASSERT_TRUE(rig.FlushUntil([&] { return w->AwaitEntered(2, std::chrono::milliseconds(1)); }));
  rig.clock.Advance(kDefaultDispatchTimeout);
  EXPECT_EQ(rig.log.Count(R"(dispatch stalled for 15s on window "main" (suspended renderer?); buffering frames)"), 1);
  rig.clock.Advance(kDefaultStallForceClose - kDefaultDispatchTimeout);
  // The session ends; closing it waits out the drain of the stuck writer.
  ASSERT_TRUE(rig.clock.WaitForTimers(1));
  rig.clock.Advance(kDefaultCloseDrainWait);
  const std::string reason = "dispatch stalled 10m0s with zero progress (dead renderer)";
  EXPECT_TRUE(rig.log.Await("session window=main force-closed: " + reason));
  EXPECT_TRUE(rig.reports->Await(
      "warning desktop.rawtransport desktop.rawtransport: webview raw transport force-closed (window \"main\"): " +
      reason + " — frontend reconnects and replays via sinceSeqNo"));
  EXPECT_TRUE(rig.manager->SessionNames().empty());
  w->Unblock();
  std::vector<SeenEvent> seen = w->AwaitEvents(3);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(Count(seen, kEventFrame), 1);
  EXPECT_EQ(Count(seen, kEventClose), 1);
  for (const auto& e : seen) {
    if (e.name == kEventClose) {
      EXPECT_EQ(e.data_json, Text(reason));
    }
  }
  EXPECT_EQ(rig.reports->Lines().size(), 1u);
}

TEST(RawTransportManagerTest, WithoutARuntimeTheOpenFailsAtOnce) {
  Rig rig(/*open=*/false, /*with_runtime=*/false);
  auto w = rig.Window();
  rig.Post(w, Connect());
  std::vector<SeenEvent> seen = w->AwaitEvents(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].name, kEventError);
  EXPECT_EQ(seen[0].data_json, Text(kErrGatewayNotAvailable));
  EXPECT_TRUE(rig.log.Await("startSession gateway not ready window=main"));
}

TEST(RawTransportManagerTest, AGatewayOpeningLaterOpensTheSessionThen) {
  Rig rig(/*open=*/false);
  auto w = rig.Window();
  rig.Post(w, Connect());
  ASSERT_TRUE(rig.clock.WaitForTimers(1));
  rig.clock.Advance(std::chrono::seconds(3));
  EXPECT_TRUE(w->Events().empty());
  rig.runtime->Open(rig.server);
  std::vector<SeenEvent> seen = w->AwaitEvents(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].name, kEventOpen);
  EXPECT_EQ(rig.log.Count("waitGatewayReady elapsed=3s ready=true"), 1);
}

TEST(RawTransportManagerTest, ShutdownEndsEverySessionWithoutCloseEvents) {
  Rig rig;
  std::vector<std::shared_ptr<ScriptedWindow>> windows{rig.Window("main"), rig.Window("second"), rig.Window("third")};
  for (const auto& w : windows) rig.Open(w);
  EXPECT_EQ(rig.manager->SessionNames().size(), 3u);
  rig.manager->SignalCloseAll();
  EXPECT_TRUE(rig.manager->SessionNames().empty());
  for (const auto& w : windows) {
    // The session has ended once it stopped following the window.
    EXPECT_TRUE(wat::Eventually([&] { return w->Subscriptions() == 0; })) << w->Name();
    EXPECT_EQ(w->Events().size(), 1u) << w->Name();
  }
}

TEST(RawTransportManagerTest, TheMainWindowClosingEndsItsSessionWithACloseEvent) {
  Rig rig;
  auto w = rig.Window();
  rig.Open(w);
  rig.manager->SignalCloseSessionByName("main");
  std::vector<SeenEvent> seen = w->AwaitEvents(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].name, kEventClose);
  EXPECT_EQ(seen[1].data_json, R"("")");
}

}  // namespace
}  // namespace quillnest::desktop::transport
