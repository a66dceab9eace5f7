// The registry in a running container with real client instances against
// server-everything from npm, on a store in a temporary folder.
#include "pkg/actor/mcpmanager/mcpmanager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "pkg/actor/mcpinstance/mcpinstance.h"
#include "pkg/mcp/testing/servers.h"
#include "pkg/persist/fs_persist.h"
#include "pkg/persist/testing/server_process.h"
#include "pkg/persist/document/testing/unreadable.h"
#include "pkg/persist/testing/test_support.h"
#include "wendrel/actor/props.h"
#include "wendrel/app/runtime_callables.h"
#include "wendrel/app/testing/inspect.h"
#include "wendrel/app/testing/test_actors.h"
#include "wendrel/concurrency/testing/fake_clock.h"
#include "wendrel/actor/domain.h"
#include "wendrel/actor/handler.h"
#include "wendrel/actor/options.h"
#include "pkg/domain/gen/agent_chat.h"
#include "pkg/domain/gen/agent_component.h"
#include "pkg/domain/gen/component.h"
#include "pkg/domain/gen/workspace_part1.h"
#include <mutex>
#include <thread>
#include "wendrel/id/actor_id.h"
#include "wendrel/invoke/call.h"
#include "wendrel/message/frame.h"
#include "wendrel/schema/manifest.h"
#include "zarvo/transport/json.h"

namespace quillnest::mcpmanager {
namespace {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wa = wendrel::actor;
namespace wt = wendrel::app::testing;
namespace wc = wendrel::concurrency;

// Registry spawns the actor under this fixed id, and DocPath() builds the document's file name
// from it, so the tests know the path before the actor runs. The Parse result is dereferenced
// unchecked, so the text must stay a well-formed actor id.
constexpr std::string_view kManagerID = "0000000000000000000000000000abcd";

// Turns a reply into T by one of three routes: a value already held as T is copied out, raw bytes
// are taken as JSON text, and any other value is first marshalled to JSON and then decoded. A
// reply that does not decode marks the test failed and prints the JSON, but the caller still gets
// a T and goes on.
template <class T>
T As(const zs::Any& v) {
  if (const T* t = v.Get<T>()) return *t;
  const std::string json = v.Get<zs::Bytes>() ? v.Get<zs::Bytes>()->str() : *zarvo::transport::MarshalJSON(v);
  T out{};
  EXPECT_TRUE(zarvo::transport::UnmarshalJSON(json, out)) << json;
  return out;
}

// The factory of a server's client instance, as the tests write them.
using ChildFactory = std::function<std::function<std::shared_ptr<wa::Actor>()>(const domain::McpServerConfig&)>;

// The registry's children made by a factory of the test's.
class FactoryChildren final : public ChildMaker {
 public:
  explicit FactoryChildren(ChildFactory factory) : factory_(std::move(factory)) {}
  // Works in two stages: this call hands over the configuration, and the function it returns makes
  // the actor. That lets a factory such as SlowChild's keep its own copy of the configuration and
  // answer with its ID.
  std::function<std::shared_ptr<wa::Actor>()> NewChild(const domain::McpServerConfig& cfg) override {
    return factory_(cfg);
  }

 private:
  const ChildFactory factory_;
};

// Boots an app whose root actor spawns the registry under test, then calls it the way an outside
// caller with a given role would. Each object has its own temporary folder, so tests share no
// document or key file.
class Registry {
 public:
  // `extra` spawns more actors beside the registry (a workspace, agents);
  // `stored`, when given, is written as the registry's document first.
  explicit Registry(ChildFactory children = mcpinstance::NewActor,
                    std::shared_ptr<wc::testing::FakeClock> clock = nullptr,
                    std::function<zb::Status(const wa::ContextPtr&)> extra = nullptr,
                    std::optional<std::string> stored = std::nullopt) {
    // Written before the app boots, so that the actor meets this document at its first load.
    if (stored) persist::testing::WriteFile(DocPath(), *stored);
    Options o;
    o.children = std::make_shared<FactoryChildren>(std::move(children));
    o.opened = persist::NewFSPersist(dir_ / "mcpmanager");
    o.key_file = dir_ / "mcpmanager.key";
    // The nested lambdas copy the options and `extra`, so the actor factories do not depend on
    // this constructor's locals whenever the app runs them.
    auto root = wendrel::app::WithRootActor([o, extra] {
      auto r = std::make_shared<wt::ScriptedActor>("root", std::make_shared<wt::Journal>());
      r->on_init = [o, extra](const wa::ContextPtr& ctx) -> zb::Status {
        // Runs before the registry is spawned, so the workspace and agents already exist when it
        // starts. A failure here fails the root's init and the registry is not spawned.
        if (extra) {
          if (zb::Status st = extra(ctx); !st) return st;
        }
        wa::Props props([o] { return std::make_shared<Actor>(o); });
        if (auto made = ctx->Spawn(props.WithID(*wendrel::id::Parse(kManagerID)), "mcpmanager"); !made) {
          return zb::Fail(made.error());
        }
        return {};
      };
      return r;
    });
    std::vector<wendrel::app::Option> options{root};
    if (clock) options.push_back(wendrel::app::WithClock(clock));
    booted_ = std::make_unique<wt::Booted>(options);
    mcp_ = booted_->app->LookupService(kServiceName);
    // An expectation and not an assertion, because gtest's fatal assertions cannot be used in a
    // constructor.
    EXPECT_TRUE(mcp_ != nullptr);
  }

  // Blocks until the final reply and returns the value with an empty text, or a default T with the
  // error's text. An empty second member therefore means success, which is what the tests compare
  // against. The role travels as a message header, as it would for a real caller.
  template <class T>
  std::pair<T, std::string> Call(std::string_view call_id, const zs::Any& payload, std::string_view role = "admin") {
    std::vector<wendrel::message::Headers> headers{
        {{std::string(wendrel::message::kHeaderCallerRole), std::string(role)}}};
    zb::Result<zs::Any> v =
        booted_->app->InvokeAsCaller(nullptr, mcp_, call_id, payload, headers)->Final(wc::Background());
    // The handler prefix is cut off so that tests can compare the registry's own wording exactly.
    if (!v) return {T{}, wt::WithoutHandlerErrorPrefix(v.error().Text())};
    return {As<T>(*v), ""};
  }
  // The effect class of each call of the service that callers reach, by id.
  std::map<std::string, std::string> Effects() {
    zb::Result<wendrel::schema::WendrelManifest> m = booted_->app->ExportWendrelManifest();
    EXPECT_TRUE(m) << m.error().Text();
    std::map<std::string, std::string> out;
    // The expectation above does not end the function, so a failed export has to leave here before
    // the manifest is dereferenced.
    if (!m) return out;
    for (const zs::ManifestCallable& c : m->Manifest.callables) {
      // Joins namespace and name with a dot, which gives the same form as the kCall constants used
      // as keys in the test. Other services' calls and internal ones are left out.
      if (c.ns == "mcp" && c.visibility != "internal") out[c.ns + "." + c.name] = c.effect;
    }
    return out;
  }
  // The error text is dropped, so a refused listing looks like an empty one. Callers check the
  // size before they read items[0].
  std::vector<domain::McpServerView> List() {
    return Call<domain::McpListServersResp>(kCallListServers, domain::McpListServersReq{}).first.Items;
  }
  // The service's "mcp.server_status" events, as the page follows them.
  wa::CallPtr FollowStatus() {
    // The subscription is addressed to the app itself, not to the registry, and names the service
    // and the event. The call stays open: the test takes one event with each Next and ends it with
    // Cancel.
    std::vector<wendrel::message::Headers> headers{{{std::string(wendrel::message::kHeaderCallerRole), "admin"}}};
    return booted_->app->InvokeAsCaller(nullptr, booted_->app->Self(), wendrel::app::kCallEventsSubscribeService,
                                        zs::Any(wendrel::app::EventSubscribeServiceReq{
                                            std::string(kServiceName), std::string(mcpinstance::kEventServerStatus)}),
                                        headers);
  }
  // Whether the bus holds a subscription to the service's status events.
  bool Following() {
    // Looks for the event's name in the JSON text of the bus statistics. A failed call counts as
    // not following yet, so a polling caller simply tries again.
    std::vector<wendrel::message::Headers> headers{{{std::string(wendrel::message::kHeaderCallerRole), "admin"}}};
    zb::Result<zs::Any> v = booted_->app
                                ->InvokeAsCaller(nullptr, booted_->app->Self(), wendrel::app::kCallEventsStats,
                                                 wendrel::app::EventStatsReq{}, headers)
                                ->Final(wc::Background());
    if (!v) return false;
    const std::string json = v->Get<zs::Bytes>() ? v->Get<zs::Bytes>()->str() : *zarvo::transport::MarshalJSON(*v);
    return json.find(kEventServerStatus) != std::string::npos;
  }
  // Reads the file and not the actor, so it also works after Stop().
  std::string Document() const { return persist::testing::ReadFile(DocPath()); }
  // Stops the program; the folder stays until the registry goes.
  void Stop() { booted_.reset(); }
  std::string DocPath() const { return dir_ / ("mcpmanager/" + std::string(kManagerID) + ".json"); }

 private:
  // Members are destroyed in reverse order, so the app is gone before its folder is. Moving this
  // below booted_ would take the folder away under a running registry.
  persist::testing::TempDir dir_;
  std::unique_ptr<wt::Booted> booted_;
  wa::RefPtr mcp_;
};

// Uses the same name each time, so a second add to the same registry is refused while the first
// server is still there. A test that wants two servers has to change Config.Name.
domain::McpAddServerReq AddEverything(bool enabled, std::map<std::string, std::string> env = {}) {
  domain::McpServerConfig c = mcp::testing::EverythingStdio("everything");
  c.ID = "x";  // ignored: the registry gives the id
  c.Enabled = enabled;
  c.Stdio->Env = std::move(env);
  return domain::McpAddServerReq{.Config = c};
}

// The maps are compared whole, so a public call added without an entry here fails the test, just
// as a changed effect class does.
TEST(McpManagerTest, EveryCallDeclaresWhatItDoes) {
  Registry r;
  // Only the listings read; every other call starts, stops, reconfigures or
  // drives a server program, or drops a server.
  EXPECT_EQ(r.Effects(), (std::map<std::string, std::string>{{std::string(kCallListServers), "none"},
                                                             {std::string(kCallDiscoverTools), "none"},
                                                             {std::string(kCallAddServer), "irreversible"},
                                                             {std::string(kCallUpdateServer), "irreversible"},
                                                             {std::string(kCallRemoveServer), "irreversible"},
                                                             {std::string(kCallConnect), "irreversible"},
                                                             {std::string(kCallDisconnect), "irreversible"},
                                                             {std::string(kCallCallTool), "irreversible"}}));
}

// One server is carried through all the steps, and the order matters: the refusals need it
// registered under its name, and the last add needs it removed.
TEST(McpManagerTest, AddConnectDiscoverCallAndRemove) {
  ASSERT_TRUE(std::filesystem::exists(mcp::testing::ServerScript("server-everything"))) << "run scripts/setup.sh";
  Registry r;
  auto [added, aerr] = r.Call<domain::McpAddServerResp>(
      kCallAddServer, AddEverything(true, {{"Z_VAR", "zsecret-1"}, {"A_VAR", "asecret-2"}, {"B_VAR", "bsecret-3"}}));
  ASSERT_EQ(aerr, "");
  EXPECT_EQ(added.Server.ID, "srv-0");
  ASSERT_TRUE(added.Server.Stdio);
  std::vector<std::string> keys;
  for (const auto& e : added.Server.Stdio->Env) {
    keys.push_back(e.Key);
    EXPECT_TRUE(e.Configured);
  }
  // The view lists the keys in the byte order of the map: Z_VAR, A_VAR and B_VAR go in, and A_VAR,
  // B_VAR, Z_VAR come out.
  EXPECT_EQ(keys, (std::vector<std::string>{"A_VAR", "B_VAR", "Z_VAR"}));

  // Connected by itself, live in the list.
  ASSERT_TRUE(wt::Eventually([&] {
    // The add's reply does not wait for the connection, so the list is polled until the server is
    // connected and its tools are counted.
    auto items = r.List();
    return items.size() == 1 && items[0].Status.Connected && items[0].Status.ToolCount > 0;
  }));
  // No value in the clear: not in the stored document, not in any reply.
  const std::string doc = r.Document();
  // An empty document would pass each search for a secret below without proving anything.
  ASSERT_FALSE(doc.empty());
  auto list_json = *zarvo::transport::MarshalJSON(r.List());
  for (const char* secret : {"zsecret-1", "asecret-2", "bsecret-3"}) {
    EXPECT_EQ(doc.find(secret), std::string::npos) << secret;
    EXPECT_EQ(list_json.find(secret), std::string::npos) << secret;
  }
  // The variable's name stays readable. Finding it shows that the variable was stored and that
  // only its value is hidden.
  EXPECT_NE(doc.find("\"Z_VAR\""), std::string::npos);

  auto [found, derr] = r.Call<domain::McpDiscoverToolsResp>(kCallDiscoverTools, domain::McpDiscoverToolsReq{});
  ASSERT_EQ(derr, "");
  ASSERT_EQ(found.Servers.size(), 1u);
  auto echo = std::find_if(found.Servers[0].Tools.begin(), found.Servers[0].Tools.end(),
                           [](auto& t) { return t.Name == "echo"; });
  // Fatal, because the iterator is dereferenced on the next line.
  ASSERT_NE(echo, found.Servers[0].Tools.end());
  // Compared as text, so this depends on compact JSON with "description" ahead of "type". Other
  // spacing or key order would fail it even with an equal schema.
  EXPECT_NE(echo->InputSchema.find(R"("properties":{"message":{"description":"Message to echo","type":"string"}})"),
            std::string::npos)
      << echo->InputSchema;

  domain::McpCallToolReq img{.ID = "srv-0", .Tool = "get-tiny-image", .Arguments = {}};
  // Made as an agent, which may call tools, while the table below shows the same role refused for
  // connect.
  auto [resp, cerr] = r.Call<domain::McpCallToolResp>(kCallCallTool, img, "agent");
  ASSERT_EQ(cerr, "");
  auto image = std::find_if(resp.Content.begin(), resp.Content.end(), [](auto& c) { return c.Type == "image"; });
  ASSERT_NE(image, resp.Content.end());
  EXPECT_EQ(image->MimeType, "image/png");
  EXPECT_FALSE(image->Data.empty());

  struct Case {
    std::string label, call_id;
    zs::Any payload;
    std::string role, want;
  };
  // These run while srv-0 is still registered. The agent's connect names that existing server, so
  // only the role can be the reason for the refusal, and the add collides with its name.
  const std::vector<Case> refused = {
      {"a name is not an id", std::string(kCallCallTool),
       domain::McpCallToolReq{.ID = "everything", .Tool = "echo", .Arguments = {}}, "admin",
       R"(mcp.call_tool: server "everything" not found)"},
      {"unknown id", std::string(kCallUpdateServer),
       domain::McpUpdateServerReq{.ID = "srv-9", .Config = AddEverything(false).Config}, "admin",
       R"(mcp.update_server: server "srv-9" not found)"},
      {"viewer may not discover", std::string(kCallDiscoverTools), domain::McpDiscoverToolsReq{}, "viewer",
       R"(forbidden: requires agent or manager role, got "viewer")"},
      {"agent may not connect", std::string(kCallConnect), domain::McpConnectReq{.ID = "srv-0"}, "agent",
       R"(forbidden: requires admin role, got "agent")"},
      {"taken name", std::string(kCallAddServer), AddEverything(false), "admin",
       R"(mcp.add_server: name "everything" already exists)"},
  };
  // Only the error text is read, so one reply type serves for all the calls, whichever call the
  // case makes.
  for (const Case& c : refused)
    EXPECT_EQ((r.Call<domain::McpRemoveServerResp>(c.call_id, c.payload, c.role).second), c.want) << c.label;

  ASSERT_EQ((r.Call<domain::McpRemoveServerResp>(kCallRemoveServer, domain::McpRemoveServerReq{.ID = "srv-0"}).second),
            "");
  // Removing is not idempotent: the second time the id is unknown and the call answers an error.
  EXPECT_EQ((r.Call<domain::McpRemoveServerResp>(kCallRemoveServer, domain::McpRemoveServerReq{.ID = "srv-0"}).second),
            R"(mcp.remove_server: server "srv-0" not found)");
  auto [again, gerr] = r.Call<domain::McpAddServerResp>(kCallAddServer, AddEverything(false));
  ASSERT_EQ(gerr, "");
  // The list is empty again, yet the counter has moved on: srv-0 is not handed out twice. The
  // name, in contrast, is free again after the removal.
  EXPECT_EQ(again.Server.ID, "srv-1");
}

// The instances' status changes reach whoever follows the service, as the
// page does: the connect and the disconnect that follows arrive.
TEST(McpManagerTest, StatusChangesReachTheServiceFollowers) {
  ASSERT_TRUE(std::filesystem::exists(mcp::testing::ServerScript("server-everything"))) << "run scripts/setup.sh";
  Registry r;
  wa::CallPtr events = r.FollowStatus();
  // The subscription must be on the bus before the server is added, or the connect event could be
  // sent with nobody listening.
  ASSERT_TRUE(wt::Eventually([&] { return r.Following(); }));
  ASSERT_EQ((r.Call<domain::McpAddServerResp>(kCallAddServer, AddEverything(true)).second), "");
  // Waits for the connection first, so that the disconnect below ends a live one and has a change
  // to report.
  ASSERT_TRUE(wt::Eventually([&] {
    auto items = r.List();
    return items.size() == 1 && items[0].Status.Connected;
  }));
  ASSERT_EQ((r.Call<domain::McpDisconnectResp>(kCallDisconnect, domain::McpDisconnectReq{.ID = "srv-0"}).second), "");
  bool saw_disconnect = false;
  // Earlier events, such as the connect, are read and passed over until one says disconnected.
  // Eight reads of at most 30 seconds each bound the loop, so a missing event fails the test and
  // does not hang it.
  for (int i = 0; i < 8 && !saw_disconnect; ++i) {
    auto [limit, release] = wc::WithTimeout(wc::Background(), std::chrono::seconds(30));
    zb::Result<zs::Any> v = events->Next(limit);
    release();
    ASSERT_TRUE(v) << v.error().Text();
    const auto ev = As<domain::McpServerStatusEvent>(*v);
    EXPECT_EQ(ev.Status.ID, "srv-0");
    saw_disconnect = !ev.Status.Connected;
  }
  EXPECT_TRUE(saw_disconnect);
  events->Cancel();
}

// Servers that cannot be read keep the registry up failed: its calls (a
// change included) answer the cause naming the file, and neither the change
// nor the stop writes over it.
TEST(McpManagerTest, AnUnreadableDocumentFailsTheRegistryAndIsNeverWrittenOver) {
  // Each sample gets a registry and folder of its own, and the inner block destroys them before
  // the next sample starts.
  for (const std::string& bytes : persist::document::testing::UnreadableDocuments()) {
    SCOPED_TRACE(::testing::PrintToString(bytes));
    {
      Registry r(mcpinstance::NewActor, nullptr, nullptr, bytes);
      const std::string cause = persist::document::testing::CauseStart(kServiceName, r.DocPath());
      persist::document::testing::ExpectCause(
          r.Call<domain::McpAddServerResp>(kCallAddServer, AddEverything(false)).second, cause, "add");
      // A plain read has to fail as well: an empty list here would pass off an unreadable document
      // as one with no servers.
      persist::document::testing::ExpectCause(
          r.Call<domain::McpListServersResp>(kCallListServers, domain::McpListServersReq{}).second, cause, "list");
      // Stopped before the file is compared, so that a write made during shutdown would show up as
      // well.
      r.Stop();
      EXPECT_EQ(r.Document(), bytes);
    }
  }
}

// The agent asks for an enabled server and the add succeeds, but the flag is turned off. The list
// is checked besides the reply, so the two cannot disagree unnoticed.
TEST(McpManagerTest, ServerAddedByAnAgentIsStoredDisabled) {
  Registry r;
  auto [added, err] = r.Call<domain::McpAddServerResp>(kCallAddServer, AddEverything(true), "agent");
  ASSERT_EQ(err, "");
  EXPECT_FALSE(added.Server.Enabled);
  EXPECT_FALSE(added.Server.Status.Connected);
  auto items = r.List();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_FALSE(items[0].Enabled);
  // An administrator's add of the same kind is enabled as asked.
  domain::McpAddServerReq mine = AddEverything(true);
  // The agent's server already holds the name "everything", so this one needs another.
  mine.Config.Name = "mine";
  mine.Config.Stdio->Command = "sh";
  // The command exits at once and speaks no protocol. That is enough, since only the Enabled flag
  // of the reply is checked and not a connection.
  mine.Config.Stdio->Args = {"-c", "exit 0"};
  EXPECT_TRUE((r.Call<domain::McpAddServerResp>(kCallAddServer, mine).first.Server.Enabled));
}

TEST(McpManagerTest, HTTPServerConnectsByItself) {
  // The server runs as a process of its own, started before the registry, and its address goes
  // into the URL below.
  auto server =
      persist::testing::ServerProcess::Start({.name = "server-everything", .argv = mcp::testing::EverythingHTTPArgv()});
  ASSERT_TRUE(server) << "run scripts/setup.sh: " << server.error().Text();
  Registry r;
  domain::McpServerConfig c;
  c.Name = "everything-http";
  c.Transport = "http";
  c.Enabled = true;
  // The header's value plays the part that the environment values play for a stdio server: the
  // view shows its key, and the stored document must not contain the value.
  c.Http = domain::McpHttpTransport{
      .URL = "http://" + (*server)->address() + "/mcp", .Headers = {{"X-Token", "h-secret-9"}}, .Proxy = ""};
  auto [added, err] = r.Call<domain::McpAddServerResp>(kCallAddServer, domain::McpAddServerReq{.Config = c});
  ASSERT_EQ(err, "");
  ASSERT_TRUE(added.Server.Http);
  ASSERT_EQ(added.Server.Http->Headers.size(), 1u);
  EXPECT_EQ(added.Server.Http->Headers[0].Key, "X-Token");
  ASSERT_TRUE(wt::Eventually([&] {
    auto items = r.List();
    return items.size() == 1 && items[0].Status.Connected && items[0].Status.ToolCount > 0;
  }));
  EXPECT_EQ(r.Document().find("h-secret-9"), std::string::npos);
  // Takes the id from the add's reply, which ties the call to the server that was just added.
  auto [resp, cerr] = r.Call<domain::McpCallToolResp>(
      kCallCallTool, domain::McpCallToolReq{.ID = added.Server.ID, .Tool = "get-tiny-image", .Arguments = {}});
  ASSERT_EQ(cerr, "");
  EXPECT_TRUE(std::any_of(resp.Content.begin(), resp.Content.end(),
                          [](auto& b) { return b.Type == "image" && b.MimeType == "image/png"; }));
}

// A stand-in client instance whose tool call runs until released.
struct SlowChild {
  // `entered` tells the test that the tool call is running, and `release` lets it finish. The
  // actors keep a pointer to this object, so it must be declared before the Registry and so
  // outlive it.
  wc::Signal entered, release;
  ChildFactory Factory() {
    return [this](const domain::McpServerConfig& cfg) {
      return [this, cfg]() -> wa::ActorPtr {
        auto a = std::make_shared<wt::ScriptedActor>("child", std::make_shared<wt::Journal>());
        a->on_start = [this, cfg](const wa::ContextPtr& ctx) -> zb::Status {
          (void)ctx->Register(
              "mcpinstance.status", [cfg](const wa::PureContextPtr&) -> zb::Result<domain::McpServerStatus> {
                // Reports a connected server with one tool straight from the configuration, with
                // no process behind it.
                return domain::McpServerStatus{.ID = cfg.ID, .Connected = true, .ToolCount = 1, .Error = {}};
              });
          return ctx->Register(
              "mcpinstance.call_tool",
              [this](const wa::PureContextPtr&, domain::McpCallToolReq) -> zb::Result<domain::McpCallToolResp> {
                // Must come before the wait: the test releases the call only after it has seen
                // this signal, so the other order would leave both sides waiting.
                entered.Notify();
                release.Wait();
                return domain::McpCallToolResp{
                    .Content = {domain::McpToolContent{.Type = "text", .Text = "done", .Data = {}, .MimeType = {}}},
                    .IsError = false,
                    .Error = {}};
              });
        };
        return a;
      };
    };
  }
};

// Runs on a fake clock, so the 20 seconds pass at once and the outcome does not depend on how fast
// the machine is.
TEST(McpManagerTest, SlowToolIsNotReportedFailedWhileItRuns) {
  auto clock = std::make_shared<wc::testing::FakeClock>();
  SlowChild child;
  Registry r(child.Factory(), clock);
  ASSERT_EQ((r.Call<domain::McpAddServerResp>(kCallAddServer, AddEverything(false)).second), "");
  // Starts as a non-empty text, so a call that was never answered cannot pass for a success.
  std::string err = "not answered";
  // Call blocks until the reply, and the reply waits for `release`, so it needs a thread of its
  // own while the test moves the clock.
  std::thread caller([&] {
    err = r.Call<domain::McpCallToolResp>(kCallCallTool,
                                          domain::McpCallToolReq{.ID = "srv-0", .Tool = "slow", .Arguments = {}})
              .second;
  });
  // The clock may move only once the tool is running. Time that passes before the call has begun
  // would not count against a limit on it.
  ASSERT_TRUE(child.entered.WaitFor(std::chrono::seconds(30)));
  // Longer than a short limit at the registry would be (15 s), shorter
  // than the instance's own 120 s.
  clock->Advance(std::chrono::seconds(20));
  child.release.Notify();
  // `err` is written by the other thread without a lock, so it may be read only after the join.
  caller.join();
  EXPECT_EQ(err, "");
}

// What an agent takes as its tool refresh notice.
struct Notice {
  std::string AppID;
  std::string Reason;
};
// The JSON name is "AppId" although the field is AppID, and an empty Reason is left out. The texts
// expected in the last test depend on these names.
ZARVO_RECORD(Notice, "test", ZARVO_FIELD(AppID, "AppID", R"(json:"AppId")"),
             ZARVO_FIELD(Reason, "Reason", R"(json:"Reason,omitempty")"));

// A workspace listing three agents and the agents' component lists.
struct Agents {
  // The agents' handlers add notices while the test thread polls them, so both sides take this
  // lock.
  std::mutex mu;
  std::vector<std::string> notices;  // guarded by mu: "<agent> <AppId> <Reason>"
  // Filled by Spawn before the workspace that reads it is spawned, and not changed afterwards.
  std::vector<domain::AgentRef> refs;

  // Meant as the `extra` of a Registry. It spawns the agents first, because the workspace's list
  // needs their actor ids. The lambdas keep `this`, so the object has to outlive the app.
  zb::Status Spawn(const wa::ContextPtr& ctx) {
    struct A {
      std::string name, load_state;
      bool enabled;
    };
    // Varies one condition at a time: an empty load state and "loaded" both count as loaded,
    // "unloaded" does not, and the last agent is loaded but has the server's mount disabled.
    for (const A& a : std::vector<A>{{"a-empty", "", true},
                                     {"a-loaded", "loaded", true},
                                     {"a-unloaded", "unloaded", true},
                                     {"a-disabled", "", false}}) {
      wa::Props props([this, a]() -> wa::ActorPtr {
        auto actor = std::make_shared<wt::ScriptedActor>(a.name, std::make_shared<wt::Journal>());
        actor->on_start = [this, a](const wa::ContextPtr& c) -> zb::Status {
          (void)c->Register("component_list",
                            [a](const wa::PureContextPtr&,
                                domain::AgentComponentListReq) -> zb::Result<domain::AgentComponentListResp> {
                              domain::AgentComponentListResp out;
                              domain::AgentComponentMount m;
                              m.CardID = "mcp:srv-0";
                              m.Enabled = a.enabled;
                              domain::AgentComponentMount other;
                              // Shares its beginning with "mcp:srv-0" and is enabled for each
                              // agent. If cards were matched by prefix, a-disabled would wrongly
                              // get a notice through this one.
                              other.CardID = "mcp:srv-00";
                              other.Enabled = true;
                              // The lookalike comes first, so looking at the first mount alone is
                              // not enough to find the right one.
                              out.Items = {other, m};
                              return out;
                            });
          return c->Register("tools_refresh_notify", [this, a](const wa::ContextPtr&, Notice notice) -> zb::Status {
            std::lock_guard lk(mu);
            // An entry is the agent's name, a space and the notice as JSON, for example: a-empty
            // {"AppId":"srv-0","Reason":"mcp.status_changed"}.
            notices.push_back(a.name + " " + *zarvo::transport::MarshalJSON(notice));
            return {};
          });
        };
        return actor;
      });
      auto made = ctx->Spawn(props, a.name);
      if (!made) return zb::Fail(made.error());
      domain::AgentRef ref;
      // The id exists only once the actor is spawned, so the list is built here and not in the
      // table.
      ref.ActorID = (*made)->ID().String();
      ref.LoadState = a.load_state;
      refs.push_back(ref);
    }
    wa::Props ws([this]() -> wa::ActorPtr {
      auto w = std::make_shared<wt::ScriptedActor>("workspace", std::make_shared<wt::Journal>());
      w->on_start = [this](const wa::ContextPtr& c) -> zb::Status {
        (void)c->Register(
            "workspace.list_agents",
            [this](const wa::PureContextPtr&, domain::WorkspaceListAgentsReq) -> zb::Result<domain::AgentRefListResp> {
              domain::AgentRefListResp out;
              out.Items = refs;
              return out;
            });
        return c->RegisterDomain("workspace").Expose();
      };
      return w;
    });
    auto made = ctx->Spawn(ws, "workspace");
    if (!made) return zb::Fail(made.error());
    return {};
  }
  // Returns a copy made under the lock, so the caller can sort and compare it while handlers go on
  // adding.
  std::vector<std::string> Notices() {
    std::lock_guard lk(mu);
    return notices;
  }
};

TEST(McpManagerTest, StatusChangeTellsLoadedAgentsThatMountTheServer) {
  SlowChild child;
  Agents agents;
  Registry r(child.Factory(), nullptr, [&](const wa::ContextPtr& ctx) { return agents.Spawn(ctx); });
  ASSERT_EQ((r.Call<domain::McpAddServerResp>(kCallAddServer, AddEverything(false)).second), "");
  // A notice has no reply to wait for.
  (void)r.Call<zs::Any>(
      kCallStatusChanged,
      domain::McpServerStatusEvent{.Status = {.ID = "srv-0", .Connected = true, .ToolCount = 1, .Error = {}}}, "");
  // Notices arrive in their own time, so the test polls until the two expected ones are in.
  ASSERT_TRUE(wt::Eventually([&] { return agents.Notices().size() >= 2; }));
  std::vector<std::string> got = agents.Notices();
  // The agents run independently and their notices may come in either order, so they are sorted
  // before the comparison.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{R"(a-empty {"AppId":"srv-0","Reason":"mcp.status_changed"})",
                                           R"(a-loaded {"AppId":"srv-0","Reason":"mcp.status_changed"})"}));
}

}  // namespace
}  // namespace quillnest::mcpmanager
