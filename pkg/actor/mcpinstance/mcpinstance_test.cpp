// The client instance in a running container, against server-everything
// from npm over the standard streams, and against servers that fail to
// start, with the reconnect delays on a fake clock.
#include "pkg/actor/mcpinstance/mcpinstance.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "pkg/mcp/testing/servers.h"
#include "pkg/persist/testing/server_process.h"
#include "wendrel/app/runtime_callables.h"
#include "wendrel/app/testing/inspect.h"
#include "wendrel/app/testing/test_actors.h"
#include "wendrel/concurrency/testing/fake_clock.h"
#include "wendrel/invoke/call.h"
#include "wendrel/message/frame.h"
#include "zarvo/transport/json.h"

namespace quillnest::mcpinstance {
namespace {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wa = wendrel::actor;
namespace wt = wendrel::app::testing;
namespace wc = wendrel::concurrency;

template <class T>
T As(const zs::Any& v) {
  if (const T* t = v.Get<T>()) return *t;
  const std::string json = v.Get<zs::Bytes>() ? v.Get<zs::Bytes>()->str() : *zarvo::transport::MarshalJSON(v);
  T out{};
  EXPECT_TRUE(zarvo::transport::UnmarshalJSON(json, out)) << json;
  return out;
}

// A container whose root spawns one instance, counting the transports it
// builds (a new transport is a new child process).
class Instance {
 public:
  // `transports` makes each connection's transport in place of the real
  // one the configuration names.
  Instance(domain::McpServerConfig cfg, std::shared_ptr<wc::testing::FakeClock> clock = nullptr,
           TransportBuilder transports = nullptr) {
    auto builds = builds_;
    TransportBuilder build = [builds, transports](const wa::PureContextPtr& ctx, const domain::McpServerConfig& c) {
      builds->fetch_add(1);
      return transports ? transports(ctx, c) : BuildTransport(ctx, c);
    };
    auto ref = ref_;
    auto root = wendrel::app::WithRootActor([cfg, build, ref] {
      auto r = std::make_shared<wt::ScriptedActor>("root", std::make_shared<wt::Journal>());
      r->on_init = [cfg, build, ref](const wa::ContextPtr& ctx) -> zb::Status {
        auto made = ctx->Spawn(wa::Props(NewActorWith(cfg, DefaultReconnectPolicy(), build)), cfg.ID);
        if (!made) return zb::Fail(made.error());
        *ref = *made;
        return {};
      };
      return r;
    });
    std::vector<wendrel::app::Option> options{root};
    if (clock) options.push_back(wendrel::app::WithClock(clock));
    booted_ = std::make_unique<wt::Booted>(options);
  }

  // The reply, or the error text ("" on success).
  template <class T>
  std::pair<T, std::string> Call(std::string_view call_id, const zs::Any& payload) {
    std::vector<wendrel::message::Headers> headers{{{std::string(wendrel::message::kHeaderCallerRole), "admin"}}};
    zb::Result<zs::Any> v =
        booted_->app->InvokeAsCaller(nullptr, *ref_, call_id, payload, headers)->Final(wc::Background());
    if (!v) return {T{}, wt::WithoutHandlerErrorPrefix(v.error().Text())};
    return {As<T>(*v), ""};
  }
  // The instance's own "mcp.server_status" events.
  wa::CallPtr FollowStatus() {
    std::vector<wendrel::message::Headers> headers{{{std::string(wendrel::message::kHeaderCallerRole), "admin"}}};
    return booted_->app->InvokeAsCaller(
        nullptr, booted_->app->Self(), wendrel::app::kCallEventsSubscribeInstance,
        zs::Any(wendrel::app::EventSubscribeInstanceReq{(*ref_)->ID().String(), std::string(kEventServerStatus)}),
        headers);
  }
  // Whether the bus holds a subscription to the instance's status events.
  bool Following() {
    std::vector<wendrel::message::Headers> headers{{{std::string(wendrel::message::kHeaderCallerRole), "admin"}}};
    zb::Result<zs::Any> v = booted_->app
                                ->InvokeAsCaller(nullptr, booted_->app->Self(), wendrel::app::kCallEventsStats,
                                                 wendrel::app::EventStatsReq{}, headers)
                                ->Final(wc::Background());
    if (!v) return false;
    const std::string json = v->Get<zs::Bytes>() ? v->Get<zs::Bytes>()->str() : *zarvo::transport::MarshalJSON(*v);
    return json.find((*ref_)->ID().String()) != std::string::npos && json.find(kEventServerStatus) != std::string::npos;
  }
  // The instance's published views, as JSON.
  std::string Views() {
    std::vector<wendrel::message::Headers> headers{{{std::string(wendrel::message::kHeaderCallerRole), "admin"}}};
    zb::Result<zs::Any> v =
        booted_->app
            ->InvokeAsCaller(
                nullptr, booted_->app->Self(), wendrel::app::kCallProjectionGet,
                wendrel::app::ProjectionGetReq{(*ref_)->ID().String(), std::string(kComponentServerViews), 0}, headers)
            ->Final(wc::Background());
    if (!v) return "error: " + v.error().Text();
    return v->Get<zs::Bytes>() ? v->Get<zs::Bytes>()->str() : *zarvo::transport::MarshalJSON(*v);
  }
  domain::McpServerStatus Status() {
    return Call<domain::McpServerStatus>(kCallStatus, domain::McpListServersReq{}).first;
  }
  int Builds() const { return builds_->load(); }

 private:
  std::shared_ptr<std::atomic<int>> builds_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<wa::RefPtr> ref_ = std::make_shared<wa::RefPtr>();
  std::unique_ptr<wt::Booted> booted_;
};

domain::McpServerConfig Everything(bool enabled) {
  domain::McpServerConfig c = mcp::testing::EverythingStdio("everything");
  c.ID = "srv-0";
  c.Enabled = enabled;
  return c;
}

TEST(McpInstanceTest, ConnectsListsCallsAndKeepsTheSessionOnRename) {
  ASSERT_TRUE(std::filesystem::exists(mcp::testing::ServerScript("server-everything"))) << "run scripts/setup.sh";
  Instance in(Everything(true));
  domain::McpServerStatus st = in.Status();
  EXPECT_TRUE(st.Connected) << st.Error;
  EXPECT_GT(st.ToolCount, 5);
  EXPECT_EQ(in.Builds(), 1);

  auto [tools, terr] = in.Call<domain::McpServerTools>(kCallTools, domain::McpListServersReq{});
  ASSERT_EQ(terr, "");
  EXPECT_EQ(tools.ID, "srv-0");
  ASSERT_FALSE(tools.Tools.empty());
  EXPECT_TRUE(std::is_sorted(tools.Tools.begin(), tools.Tools.end(), [](auto& a, auto& b) { return a.Name < b.Name; }));

  domain::McpCallToolReq req;
  req.ID = "srv-0";
  req.Tool = "echo";
  req.Arguments = {{"message", zs::Any(std::string("hi there"))}};
  auto [resp, cerr] = in.Call<domain::McpCallToolResp>(kCallCallTool, req);
  ASSERT_EQ(cerr, "");
  ASSERT_EQ(resp.Content.size(), 1u);
  EXPECT_NE(resp.Content[0].Text.find("hi there"), std::string::npos);

  // A new name only: same session, same child.
  domain::McpServerConfig renamed = Everything(true);
  renamed.Name = "renamed";
  auto [after_rename, rerr] = in.Call<domain::McpServerStatus>(kCallConfigure, renamed);
  ASSERT_EQ(rerr, "");
  EXPECT_TRUE(after_rename.Connected);
  EXPECT_EQ(in.Builds(), 1);
  // New arguments: a new child.
  domain::McpServerConfig reargued = renamed;
  reargued.Stdio->Args.push_back("--unused");
  auto [after_args, aerr] = in.Call<domain::McpServerStatus>(kCallConfigure, reargued);
  ASSERT_EQ(aerr, "");
  EXPECT_TRUE(after_args.Connected) << after_args.Error;
  EXPECT_EQ(in.Builds(), 2);

  // A configuration that fails its check changes nothing.
  domain::McpServerConfig unnamed = reargued;
  unnamed.Name.clear();
  EXPECT_EQ((in.Call<domain::McpServerStatus>(kCallConfigure, unnamed).second),
            "mcpinstance.configure: name is required");
  EXPECT_TRUE(in.Status().Connected);

  auto [down, derr] = in.Call<domain::McpServerStatus>(kCallDisconnect, domain::McpListServersReq{});
  ASSERT_EQ(derr, "");
  EXPECT_FALSE(down.Connected);
  EXPECT_EQ(down.ToolCount, 0);
  EXPECT_EQ((in.Call<domain::McpCallToolResp>(kCallCallTool, req).second),
            R"(mcpinstance.call_tool: server "srv-0" is not connected)");
}

domain::McpServerStatusEvent NextStatus(const wa::CallPtr& events) {
  auto [limit, release] = wc::WithTimeout(wc::Background(), std::chrono::seconds(30));
  zb::Result<zs::Any> v = events->Next(limit);
  release();
  EXPECT_TRUE(v) << v.error().Text();
  return v ? As<domain::McpServerStatusEvent>(*v) : domain::McpServerStatusEvent{};
}

// A rename republishes the view and emits no status event: the first event
// after it is the one of the disconnect that follows.
TEST(McpInstanceTest, RenameRepublishesTheViewAndEmitsNothing) {
  ASSERT_TRUE(std::filesystem::exists(mcp::testing::ServerScript("server-everything"))) << "run scripts/setup.sh";
  Instance in(Everything(true));
  ASSERT_TRUE(in.Status().Connected);
  wa::CallPtr events = in.FollowStatus();
  // The subscription is taken up on a task of its own: wait until the bus
  // holds it.
  ASSERT_TRUE(wt::Eventually([&] { return in.Following(); }));

  domain::McpServerConfig renamed = Everything(true);
  renamed.Name = "renamed";
  ASSERT_EQ((in.Call<domain::McpServerStatus>(kCallConfigure, renamed).second), "");
  EXPECT_NE(in.Views().find(R"("Name":"renamed")"), std::string::npos) << in.Views();
  ASSERT_EQ((in.Call<domain::McpServerStatus>(kCallDisconnect, domain::McpListServersReq{}).second), "");
  const domain::McpServerStatusEvent next = NextStatus(events);
  EXPECT_FALSE(next.Status.Connected) << "the rename emitted an event";
  EXPECT_EQ(next.Status.ID, "srv-0");
  events->Cancel();
}

TEST(McpInstanceTest, DisabledServerMakesNoAttempt) {
  Instance in(Everything(false));
  const domain::McpServerStatus st = in.Status();
  EXPECT_FALSE(st.Connected);
  EXPECT_EQ(in.Builds(), 0);
}

TEST(McpInstanceTest, ServerThatExitsBeforeInitializeFailsConnect) {
  domain::McpServerConfig c = Everything(false);
  c.Stdio = domain::McpStdioTransport{.Command = "sh", .Args = {"-c", "exit 3"}, .Env = {}};
  Instance in(c);
  const std::string err = in.Call<domain::McpServerStatus>(kCallConnect, domain::McpListServersReq{}).second;
  EXPECT_TRUE(err.starts_with(R"(initialize stdio server "everything": )")) << err;
  // A failed connect by call leaves the status error alone and starts no loop.
  EXPECT_EQ(in.Status().Error, "");
}

TEST(McpInstanceTest, ReconnectGivesUpAfterTenAttemptsOnTheClock) {
  auto clock = std::make_shared<wc::testing::FakeClock>();
  domain::McpServerConfig c = Everything(true);
  c.Stdio = domain::McpStdioTransport{.Command = "sh", .Args = {"-c", "exit 3"}, .Env = {}};
  Instance in(c, clock);
  // The start's own attempt failed; the loop waits for its first delay.
  // Time is moved on until each state shows (the loop arms its timers on
  // its own job, so a step may come before the timer it should fire).
  const ReconnectPolicy p = DefaultReconnectPolicy();
  ASSERT_TRUE(wt::Eventually([&] {
    clock->Advance(p.NextDelay(1));
    return in.Status().Error.starts_with(R"(reconnect attempt 1/10 failed: initialize stdio server "everything": )");
  })) << in.Status().Error;
  ASSERT_TRUE(wt::Eventually([&] {
    clock->Advance(p.NextDelay(10));
    return in.Status().Error == "reconnect failed after 10 attempts";
  })) << in.Status().Error;
  EXPECT_EQ(in.Builds(), 11);  // the start's attempt and ten more
  EXPECT_EQ(in.Status().ToolCount, 0);
}

domain::McpServerConfig Quitting(std::string gate = "") {
  domain::McpServerConfig c;
  c.ID = "srv-0";
  c.Name = "quitting";
  c.Transport = "stdio";
  c.Enabled = true;
  c.Stdio = domain::McpStdioTransport{
      .Command = "node", .Args = {std::filesystem::absolute("testdata/quitting_server.mjs").string()}, .Env = {}};
  if (!gate.empty()) c.Stdio->Args.push_back(gate);
  return c;
}

TEST(McpInstanceTest, ConnectAfterGivingUpClearsTheFailures) {
  auto clock = std::make_shared<wc::testing::FakeClock>();
  domain::McpServerConfig broken = Everything(true);
  broken.Stdio = domain::McpStdioTransport{.Command = "sh", .Args = {"-c", "exit 3"}, .Env = {}};
  Instance in(broken, clock);
  const ReconnectPolicy p = DefaultReconnectPolicy();
  ASSERT_TRUE(wt::Eventually([&] {
    clock->Advance(p.NextDelay(10));
    return in.Status().Error == "reconnect failed after 10 attempts";
  })) << in.Status().Error;

  // Fixed by configure: connected, and the failures start afresh.
  auto [up, uerr] = in.Call<domain::McpServerStatus>(kCallConfigure, Quitting());
  ASSERT_EQ(uerr, "");
  ASSERT_TRUE(up.Connected) << up.Error;
  // The server goes away by itself after a short session; with the count
  // cleared the loop tries again instead of giving up at once.
  domain::McpCallToolReq quit;
  quit.ID = "srv-0";
  quit.Tool = "quit";
  EXPECT_NE(in.Call<domain::McpCallToolResp>(kCallCallTool, quit).second, "");
  // Each step moves time by one delay and then gives the attempt it starts
  // real time to bring its child up: the attempt's own time limit runs on
  // the same clock, so moving it on at every poll would end an attempt
  // whose server starts slowly (a loaded machine) before it answered.
  bool back = false;
  for (int step = 0; step < 20 && !back; ++step) {
    clock->Advance(p.NextDelay(1));
    back = wt::Eventually([&] { return in.Status().Connected; }, std::chrono::seconds(3));
  }
  EXPECT_TRUE(back) << in.Status().Error;
}

// A server that fails to start while the file `fail` exists, else the
// quitting server, leaving "<fail>.started" behind as it starts.
domain::McpServerConfig FailingWhile(const std::string& fail) {
  domain::McpServerConfig c = Quitting();
  const std::string script = std::filesystem::absolute("testdata/quitting_server.mjs").string();
  c.Stdio = domain::McpStdioTransport{
      .Command = "sh",
      .Args = {"-c", "test -e \"$1\" && exit 3; : > \"$1.started\"; exec node \"$2\"", "sh", fail, script},
      .Env = {}};
  return c;
}

// Moves the fake clock on in small steps until `ok` holds.
bool AdvanceUntil(wc::testing::FakeClock& clock, const std::function<bool()>& ok) {
  return wt::Eventually([&] {
    clock.Advance(std::chrono::milliseconds(250));
    return ok();
  });
}

// Only a session that lasted the stability window clears the failures: one
// failed attempt, a reconnect, a session of 59 s or 60 s lost by itself,
// and the next failed attempt is numbered on from the earlier one or
// afresh.
TEST(McpInstanceTest, OnlyAStableSessionClearsTheFailureCount) {
  struct Case {
    std::chrono::seconds lasted;
    std::string next_error;
  };
  const Case cases[] = {{std::chrono::seconds(59), "reconnect attempt 2/10 failed: "},
                        {std::chrono::seconds(60), "reconnect attempt 1/10 failed: "}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lasted.count());
    const std::string fail =
        ::testing::TempDir() + "mcp_fail_" + std::to_string(::getpid()) + "_" + std::to_string(c.lasted.count());
    { std::ofstream(fail).put('x'); }
    auto clock = std::make_shared<wc::testing::FakeClock>();
    Instance in(FailingWhile(fail), clock);
    ASSERT_TRUE(AdvanceUntil(*clock, [&] { return in.Status().Error.starts_with("reconnect attempt 1/10 failed: "); }))
        << in.Status().Error;
    std::filesystem::remove(fail);
    // The clock moves only until the server starts: moved on while a slow
    // start is still connecting, it would time that attempt out, and the
    // count the case is about would start one higher.
    ASSERT_TRUE(AdvanceUntil(*clock, [&] { return std::filesystem::exists(fail + ".started"); }));
    ASSERT_TRUE(wt::Eventually([&] { return in.Status().Connected; })) << in.Status().Error;
    std::filesystem::remove(fail + ".started");

    { std::ofstream(fail).put('x'); }
    clock->Advance(c.lasted);
    domain::McpCallToolReq quit;
    quit.ID = "srv-0";
    quit.Tool = "quit";
    EXPECT_NE(in.Call<domain::McpCallToolResp>(kCallCallTool, quit).second, "");
    ASSERT_TRUE(AdvanceUntil(*clock, [&] { return in.Status().Error.starts_with("reconnect attempt "); }))
        << in.Status().Error;
    EXPECT_TRUE(in.Status().Error.starts_with(c.next_error)) << in.Status().Error;
    std::filesystem::remove(fail);
  }
}

// A server in the test's own process that answers the handshake and the
// tools list, and ends the connection right after that answer: each
// session is lost as soon as it has connected, most often before the
// connect that made it has returned. Answers come from a thread of their
// own, as a transport's reader delivers them.
class DropsAfterItsToolList final : public mcp::Transport {
 public:
  std::string_view Kind() const override { return "stdio"; }
  zb::Status Start(MessageFn on_message, ClosedFn on_closed) override {
    on_message_ = std::move(on_message);
    on_closed_ = std::move(on_closed);
    return {};
  }
  zb::Status Send(std::string message) override {
    const std::size_t at = message.find("\"id\":");
    if (at == std::string::npos) return {};  // a notification
    const std::string id = message.substr(at + 5, message.find_first_of(",}", at) - at - 5);
    if (message.find("\"initialize\"") != std::string::npos) {
      Answer(
          id,
          R"({"protocolVersion":"2025-06-18","capabilities":{"tools":{}},"serverInfo":{"name":"dropping","version":"1"}})",
          false);
    } else if (message.find("\"tools/list\"") != std::string::npos) {
      Answer(id, R"({"tools":[{"name":"quit","inputSchema":{"type":"object"}}]})", true);
    }
    return {};
  }
  void Close() override {}

 private:
  void Answer(const std::string& id, const std::string& result, bool then_close) {
    const std::string reply = R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":)" + result + "}";
    // The callbacks hold the session weakly: they may outlive it.
    std::thread([on_message = on_message_, on_closed = on_closed_, reply, then_close] {
      on_message(reply);
      if (then_close) on_closed(zb::Error("server went away"));
    }).detach();
  }

  MessageFn on_message_;
  ClosedFn on_closed_;
};

// A server lost right after each connect is connected again each time: a
// loss that comes before the reconnect loop's connect has returned must
// still find a loop to answer it.
TEST(McpInstanceTest, AServerLostRightAfterEachConnectIsConnectedAgainEachTime) {
  auto clock = std::make_shared<wc::testing::FakeClock>();
  Instance in(Quitting(), clock, [](const wa::PureContextPtr&, const domain::McpServerConfig&) {
    return zb::Result<std::unique_ptr<mcp::Transport>>(std::make_unique<DropsAfterItsToolList>());
  });
  // Each attempt connects within milliseconds, long before the clock's
  // steps reach its time limit; an instance left without a loop connects
  // no more.
  EXPECT_TRUE(AdvanceUntil(*clock, [&] { return in.Builds() >= 200; }))
      << in.Builds() << " connects; " << in.Status().Error;
}

// A failure text over 512 bytes shows in the live status cut to its first
// 512 bytes and marked.
TEST(McpInstanceTest, LongErrorIsCutInTheLiveStatus) {
  auto clock = std::make_shared<wc::testing::FakeClock>();
  domain::McpServerConfig c = Everything(true);
  c.Name = std::string(600, 'n');
  c.Stdio = domain::McpStdioTransport{.Command = "sh", .Args = {"-c", "exit 3"}, .Env = {}};
  Instance in(c, clock);
  ASSERT_TRUE(AdvanceUntil(*clock, [&] { return in.Status().Error.starts_with("reconnect attempt 1/10 failed: "); }))
      << in.Status().Error;
  const std::string cause = R"(initialize stdio server ")";
  EXPECT_EQ(in.Status().Error,
            "reconnect attempt 1/10 failed: " + cause + std::string(512 - cause.size(), 'n') + "...(truncated)");
}

TEST(McpInstanceTest, AttemptInFlightInstallsNothingAfterDisconnect) {
  auto clock = std::make_shared<wc::testing::FakeClock>();
  const std::string gate = ::testing::TempDir() + "mcp_gate_" + std::to_string(::getpid());
  std::filesystem::remove(gate + ".closed");
  { std::ofstream(gate).put('x'); }
  Instance in(Quitting(gate), clock);
  ASSERT_TRUE(in.Status().Connected) << in.Status().Error;
  // From now on a new child holds its initialize answer until the gate
  // file is back. The running one quits: the session is lost.
  std::filesystem::remove(gate);
  domain::McpCallToolReq quit;
  quit.ID = "srv-0";
  quit.Tool = "quit";
  EXPECT_NE(in.Call<domain::McpCallToolResp>(kCallCallTool, quit).second, "");
  const ReconnectPolicy p = DefaultReconnectPolicy();
  // The loop's attempt starts a child and waits on it.
  ASSERT_TRUE(wt::Eventually([&] {
    clock->Advance(p.NextDelay(1));
    return in.Builds() == 2;
  }));
  auto [down, derr] = in.Call<domain::McpServerStatus>(kCallDisconnect, domain::McpListServersReq{});
  ASSERT_EQ(derr, "");
  EXPECT_FALSE(down.Connected);
  // The attempt completes after the disconnect: its session is closed
  // (the child sees its input end), not installed.
  { std::ofstream(gate).put('x'); }
  EXPECT_TRUE(wt::Eventually([&] { return std::filesystem::exists(gate + ".closed"); }));
  EXPECT_FALSE(in.Status().Connected);
  std::filesystem::remove(gate);
  std::filesystem::remove(gate + ".closed");
}

// A scripted tool server over HTTP of the test's own; null, with the
// failure recorded, when it does not start.
std::unique_ptr<persist::testing::ServerProcess> StartHTTP(std::vector<std::string> argv) {
  auto s = persist::testing::ServerProcess::Start({.name = "scripted", .argv = std::move(argv)});
  if (!s) {
    ADD_FAILURE() << "cannot start the scripted server (run scripts/setup.sh): " << s.error().Text();
    return nullptr;
  }
  return std::move(*s);
}

domain::McpServerConfig OverHTTP(const persist::testing::ServerProcess& s) {
  domain::McpServerConfig c;
  c.ID = "srv-0";
  c.Name = "scripted";
  c.Transport = "http";
  c.Enabled = true;
  c.Http = domain::McpHttpTransport{.URL = "http://" + s.address() + "/mcp", .Headers = {}, .Proxy = ""};
  return c;
}

// After the server restarts the next call succeeds under a new session,
// and meanwhile the status said the server is not connected, and why.
TEST(McpInstanceTest, RestartedServerGetsANewSessionAndAnHonestStatus) {
  auto server = StartHTTP(mcp::testing::Restartable(mcp::testing::ScriptedHTTPCommand()));
  ASSERT_TRUE(server);
  Instance in(OverHTTP(*server));
  ASSERT_TRUE(in.Status().Connected) << in.Status().Error;
  wa::CallPtr events = in.FollowStatus();
  ASSERT_TRUE(wt::Eventually([&] { return in.Following(); }));
  ASSERT_TRUE(mcp::testing::RestartServer(server->dir())) << server->Log();
  domain::McpCallToolReq echo;
  echo.ID = "srv-0";
  echo.Tool = "echo";
  echo.Arguments = {{"message", zs::Any(std::string("after"))}};
  auto [resp, err] = in.Call<domain::McpCallToolResp>(kCallCallTool, echo);
  ASSERT_EQ(err, "");
  ASSERT_EQ(resp.Content.size(), 1u);
  EXPECT_EQ(resp.Content[0].Text, "after");
  // A restart slow enough for the server's stream to try opening again
  // meanwhile shows the server unreachable first.
  domain::McpServerStatusEvent lost = NextStatus(events);
  while (lost.Status.Error.starts_with("the server cannot be reached: ")) {
    EXPECT_FALSE(lost.Status.Connected);
    lost = NextStatus(events);
  }
  EXPECT_FALSE(lost.Status.Connected);
  EXPECT_EQ(lost.Status.Error, kErrRenewing);
  const domain::McpServerStatusEvent renewed = NextStatus(events);
  EXPECT_TRUE(renewed.Status.Connected) << renewed.Status.Error;
  EXPECT_EQ(renewed.Status.Error, "");
  EXPECT_TRUE(in.Status().Connected);
  events->Cancel();
}

// An HTTP server that goes away under a standing session shows as not
// connected, and why, before any call fails; once it is back the next call
// succeeds and the status says connected again.
TEST(McpInstanceTest, AServerWhoseHTTPServerIsGoneShowsSoBeforeTheNextCall) {
  auto server = StartHTTP(mcp::testing::Restartable(mcp::testing::ScriptedHTTPCommand()));
  ASSERT_TRUE(server);
  Instance in(OverHTTP(*server));
  ASSERT_TRUE(in.Status().Connected) << in.Status().Error;
  wa::CallPtr events = in.FollowStatus();
  ASSERT_TRUE(wt::Eventually([&] { return in.Following(); }));
  ASSERT_TRUE(mcp::testing::PauseServer(server->dir())) << server->Log();
  // The server's own stream ends with the server and cannot open again.
  const domain::McpServerStatusEvent gone = NextStatus(events);
  EXPECT_FALSE(gone.Status.Connected);
  EXPECT_TRUE(gone.Status.Error.starts_with("the server cannot be reached: ")) << gone.Status.Error;
  EXPECT_FALSE(in.Status().Connected);
  ASSERT_TRUE(mcp::testing::RestartServer(server->dir())) << server->Log();
  domain::McpCallToolReq echo;
  echo.ID = "srv-0";
  echo.Tool = "echo";
  echo.Arguments = {{"message", zs::Any(std::string("back"))}};
  auto [resp, err] = in.Call<domain::McpCallToolResp>(kCallCallTool, echo);
  ASSERT_EQ(err, "");
  ASSERT_EQ(resp.Content.size(), 1u);
  EXPECT_EQ(resp.Content[0].Text, "back");
  EXPECT_TRUE(wt::Eventually([&] { return in.Status().Connected; })) << in.Status().Error;
  events->Cancel();
}

// A tool the server adds and announces while the instance reads its first
// tool list (the answer leaves it out) is listed all the same.
TEST(McpInstanceTest, ToolAnnouncedWhileTheFirstListIsReadIsNotMissed) {
  auto server = StartHTTP(mcp::testing::OnPort(mcp::testing::ScriptedHTTPCommand({"--late-tool"})));
  ASSERT_TRUE(server);
  Instance in(OverHTTP(*server));
  ASSERT_TRUE(in.Status().Connected) << in.Status().Error;
  auto has_late = [&] {
    const domain::McpServerTools tools = in.Call<domain::McpServerTools>(kCallTools, domain::McpListServersReq{}).first;
    return std::any_of(tools.Tools.begin(), tools.Tools.end(), [](const auto& t) { return t.Name == "late"; });
  };
  EXPECT_TRUE(wt::Eventually(has_late));
  EXPECT_EQ(in.Status().ToolCount, 4);
}

TEST(ReconnectPolicyTest, DelaysAndTruncation) {
  const ReconnectPolicy p = DefaultReconnectPolicy();
  const std::pair<int, std::int64_t> delays[] = {{0, 500000000},   {1, 500000000},    {2, 750000000},   {3, 1125000000},
                                                 {9, 12814453125}, {10, 19221679687}, {20, 30000000000}};
  for (auto [attempt, ns] : delays) EXPECT_EQ(p.NextDelay(attempt).count(), ns) << attempt;
  EXPECT_EQ(ReconnectPolicy{}.WithDefaults().max_attempts, 10);
  EXPECT_EQ(TruncateError(std::string(512, 'a')), std::string(512, 'a'));
  EXPECT_EQ(TruncateError(std::string(600, 'b')), std::string(512, 'b') + "...(truncated)");
}

}  // namespace
}  // namespace quillnest::mcpinstance
