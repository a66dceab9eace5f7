#include "pkg/actor/zarvoapp/zarvoapp.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "pkg/actor/zarvoapp/errors.h"
#include "pkg/builtin/zarvocall/zarvocall.h"
#include "pkg/domain/gen/appmanager.h"
#include "pkg/domain/gen/mcp.h"
#include "pkg/persist/document/testing/unreadable.h"
#include "pkg/persist/testing/test_support.h"
#include "wendrel/app/testing/inspect.h"
#include "wendrel/app/testing/test_actors.h"
#include "zarvo/schema/describe.h"
#include "zarvo/script/runtime.h"
#include "zarvo/transport/binary_codec.h"
#include "zarvo/transport/json.h"

namespace quillnest::zarvoapp {
namespace {
namespace actor_test {

namespace fs = std::filesystem;
namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
namespace wt = wendrel::app::testing;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace zt = zarvo::transport;
using persist::testing::TempDir;

constexpr std::string_view kAppActorID = "0123456789abcdef0123456789abcd01";
constexpr std::uint64_t kOrderSchemaID = 920001;

// A native record the app's "Order" schema names.
struct Order {
  std::string Item;
  std::int64_t Count = 0;
};
ZARVO_RECORD(Order, "zarvoapptest", ZARVO_FIELD(Item, "Item", R"(json:"item")"),
             ZARVO_FIELD(Count, "Count", R"(json:"count")"));

// What a test service saw of a call: the caller's identity and the body.
struct Seen {
  std::string Role;
  std::string Subject;
  std::string Body;
};
ZARVO_RECORD(Seen, "zarvoapptest", ZARVO_FIELD(Role, "Role", R"(json:"role")"),
             ZARVO_FIELD(Subject, "Subject", R"(json:"subject")"), ZARVO_FIELD(Body, "Body", R"(json:"body")"));

const char* const kMain = R"(import { invoke, invoke_app } from "host"

export fun ping(): string { return "pong" }
export fun echo(x: any): any { return x }
export fun pair(a: any, b: any): any { return [a, b] }
export fun bump(key: string): int { app.stateSet(key, "on")
 return 1 }
export fun peek(): any { return app.stateGet() }
export fun spin(): int { var i: int = 0
 while i >= 0 { i = i + 1 }
 return i }
export fun blob(n: long): string { var s: string = ""
 var i: long = 0
 while i < n { s = s + "x"
 i = i + 1 }
 return s }
export fun relay(callId: string, payload: any): any { return invoke(callId, payload) }
export fun other(appId: string, callable: string, payload: any, agentId: string): any { return invoke_app(appId, callable, payload, agentId) }
export fun order(o: any): any { return o }
export fun version(): string { return "v1" }
)";

std::string MainV2() {
  std::string s = kMain;
  s.replace(s.find("return \"v1\""), 11, "return \"v2\"");
  return s;
}

domain::AppObjectDescriptor OrderDescriptor(std::int64_t id) {
  domain::AppObjectDescriptor d;
  d.Kind = "struct";
  d.Name = "Order";
  d.SchemaID = id;
  for (const char* name : {"item", "count"}) {
    domain::AppFieldDescriptor f;
    f.Name = name;
    f.Type.Kind = "scalar";
    f.Type.Name = std::string(name) == "item" ? "string" : "long";
    d.Fields.push_back(f);
  }
  return d;
}

AppSpec NotesApp() {
  AppSpec s;
  s.Manifest.ID = "notes";
  s.Manifest.Version = "1.0";
  s.Manifest.Namespace = "com.example.Notes";
  s.Manifest.Permissions = {"state", "zarvo.invoke"};
  for (const char* c : {"ping", "echo", "pair", "bump", "peek", "spin", "blob", "relay", "other", "version"}) {
    domain::AppCallableDescriptor d;
    d.ID = c;
    s.Manifest.Callables.push_back(d);
  }
  domain::AppCallableDescriptor order;
  order.ID = "order";
  order.RequestSchema = "Order";
  s.Manifest.Callables.push_back(order);
  s.Manifest.Schemas.push_back(domain::AppSchemaRef{"Order", "h", static_cast<std::int64_t>(kOrderSchemaID)});
  s.EntryModule = "main";
  s.Modules = {{"main", kMain}};
  s.SchemaDescriptors = {{"Order", OrderDescriptor(static_cast<std::int64_t>(kOrderSchemaID))}};
  s.AllowedCapabilities = {"state", "zarvo.invoke"};
  return s;
}

// A store that forwards to the real one and refuses saves while told to.
class SwitchStore final : public persist::Persist {
 public:
  explicit SwitchStore(std::shared_ptr<persist::Persist> inner) : inner_(std::move(inner)) {}
  using persist::Persist::Load;
  using persist::Persist::Save;
  Status Delete(std::string_view name) override { return inner_->Delete(name); }
  Status Load(std::string_view name, zt::ValueRef target) override { return inner_->Load(name, target); }
  Status Save(std::string_view name, zt::ConstValueRef value) override {
    if (refuse.load()) return zb::Fail(std::string("disk full"));
    return inner_->Save(name, value);
  }
  std::atomic<bool> refuse{false};

 private:
  std::shared_ptr<persist::Persist> inner_;
};

// What the test actors record and how the app manager answers.
struct World {
  std::mutex mu;
  wa::ContextPtr root;  // the parent, which plays the app manager
  wa::ContextPtr mcp;   // another actor: the tool servers' service
  wa::RefPtr app;       // the app's actor, as the parent reaches it
  std::vector<domain::AppManagerInvokeReq> manager_calls;
  std::vector<Seen> manager_seen;
  std::vector<domain::McpCallToolReq> tool_calls;
  std::string manager_reply;  // JSON bytes of the reply's Payload
  std::vector<std::string> logged;
};

Seen Saw(const wa::PureContextPtr& ctx, const zs::Bytes& body) {
  return Seen{ctx->Identity().Role.Text(), ctx->Identity().Subject, body.str()};
}

// A container whose root plays the app manager (the app actor's parent and,
// unless told otherwise, the service "appmanager") and whose child "mcp"
// answers "mcp.call_tool", "mcp.who" and "mcp.fail".
class Harness {
 public:
  Harness(AppSpec spec, std::shared_ptr<persist::Persist> store, bool with_manager = true,
          std::shared_ptr<InvokeProbe> probe = nullptr) {
    Options o;
    o.opened = std::move(store);
    o.invoke_probe = std::move(probe);
    auto root = wendrel::app::WithRootActor([w = world_, spec, o, with_manager, made = made_] {
      auto r = std::make_shared<wt::ScriptedActor>("root", std::make_shared<wt::Journal>());
      r->on_init = [w](const wa::ContextPtr& c) -> zb::Status {
        wa::Props mcp = wt::Scripted("mcp", std::make_shared<wt::Journal>(), [w](wt::ScriptedActor& a) {
          a.on_start = [w](const wa::ContextPtr& s) -> zb::Status {
            const wa::RegisterOptions pub{wa::WithVisibility(wa::kVisibilityPublic)};
            wt::MustRegister(
                s, "mcp.call_tool",
                [w](const wa::PureContextPtr&, domain::McpCallToolReq req) {
                  std::lock_guard lk(w->mu);
                  w->tool_calls.push_back(req);
                  domain::McpCallToolResp resp;
                  resp.Content.push_back(domain::McpToolContent{"text", "done", "", ""});
                  return resp;
                },
                pub);
            wt::MustRegister(s, "mcp.who", Saw, pub);
            wt::MustRegister(
                s, "mcp.fail",
                [](const wa::PureContextPtr&, const zs::Bytes&) -> zb::Status {
                  return zb::Fail("tool exploded: " + std::string(600, 'e'));
                },
                pub);
            {
              std::lock_guard lk(w->mu);
              w->mcp = s;
            }
            return s->RegisterDomain("mcp").Expose();
          };
        });
        if (auto spawned = c->Spawn(mcp, "mcp"); !spawned) return zb::Fail(spawned.error());
        return {};
      };
      r->on_start = [w, spec, o, with_manager, made](const wa::ContextPtr& c) -> zb::Status {
        if (with_manager) {
          wt::MustRegister(c, kCallAppManagerInvoke,
                           [w](const wa::PureContextPtr& ctx, domain::AppManagerInvokeReq req) {
                             std::lock_guard lk(w->mu);
                             w->manager_calls.push_back(req);
                             w->manager_seen.push_back(Saw(ctx, zs::Bytes()));
                             domain::AppManagerInvokeResp resp;
                             resp.Payload = zs::Bytes(w->manager_reply);
                             return resp;
                           },
                           {wa::WithVisibility(wa::kVisibilityPublic)});
          if (zb::Status st = c->RegisterDomain(kAppManagerService).Expose(); !st) return st;
        }
        {
          std::lock_guard lk(w->mu);
          w->root = c;
        }
        wa::Props props([spec, o, made]() -> wa::ActorPtr {
          auto a = std::make_shared<Actor>(spec, o);
          std::lock_guard lk(made->mu);
          made->actor = a;
          return a;
        });
        zb::Result<wa::RefPtr> app = c->Spawn(props.WithID(*wendrel::id::Parse(kAppActorID)).WithAwaitStart(), "app");
        std::lock_guard lk(w->mu);
        if (app) w->app = *app;
        made->start_error = app ? "ok" : app.error().Text();
        return {};
      };
      return r;
    });
    auto hook = wendrel::app::WithLogHook(
        [w = world_](std::string_view, std::string_view message, std::string_view, const wa::LogFields& fields) {
          std::string line(message);
          for (const auto& [k, v] : fields) {
            const std::string* text = v.Get<std::string>();
            line += " " + k + "=" + (text ? *text : zt::MarshalJSON(v).value_or("?"));
          }
          std::lock_guard lk(w->mu);
          w->logged.push_back(line);
        });
    booted_ = std::make_unique<wt::Booted>(std::vector<wendrel::app::Option>{root, hook});
  }

  std::string StartError() const {
    std::lock_guard lk(made_->mu);
    return made_->start_error;
  }
  Actor& actor() {
    std::lock_guard lk(made_->mu);
    return *made_->actor;
  }
  World& world() { return *world_; }
  wa::RefPtr AppRef() {
    std::lock_guard lk(world_->mu);
    return world_->app;
  }
  // A reference to the app's actor that calls as the tool servers' actor.
  wa::RefPtr AppRefAsStranger() {
    std::lock_guard lk(world_->mu);
    return world_->mcp->LookupID(*wendrel::id::Parse(kAppActorID));
  }

  // A call as the parent: its reply as JSON text, or "error: <text>".
  std::string Call(std::string_view call_id, const zs::Any& payload, wa::RefPtr via = nullptr) {
    if (!via) via = AppRef();
    if (!via) return "error: no app";
    zb::Result<wa::CallPtr> call = via->Invoke(wc::Background(), call_id, payload);
    if (!call || !*call) return "error: not started";
    zb::Result<zs::Any> v = (*call)->Final(wc::Background());
    if (!v) return "error: " + wt::WithoutHandlerErrorPrefix(v.error().Text());
    if (const zs::Bytes* b = v->Get<zs::Bytes>()) return b->str();
    return zt::MarshalJSON(*v).value_or("undecodable");
  }
  // An invocation's reply payload as text, or "error: <text>".
  std::string Invoke(std::string callable, std::string payload, std::string agent = "", std::string role = "",
                     std::string id = "") {
    domain::ZarvoAppInvokeReq req;
    req.ID = std::move(id);
    req.Callable = std::move(callable);
    req.Payload = zs::Bytes(std::move(payload));
    req.AgentID = std::move(agent);
    req.Role = std::move(role);
    const std::string reply = Call(kCallInvoke, zs::Any(req));
    if (reply.starts_with("error: ")) return reply;
    domain::ZarvoAppInvokeResp resp;
    if (!zt::UnmarshalJSON(reply, resp)) return "undecodable: " + reply;
    return resp.Payload.str();
  }
  std::string Reload(domain::ZarvoAppReloadReq req) { return Call(kCallReload, zs::Any(std::move(req))); }
  std::vector<std::string> Logged() {
    std::lock_guard lk(world_->mu);
    return world_->logged;
  }
  zb::Status Stop() { return booted_->run->Stop(); }

 private:
  struct Made {
    std::mutex mu;
    std::shared_ptr<Actor> actor;
    std::string start_error;
  };
  std::shared_ptr<World> world_ = std::make_shared<World>();
  std::shared_ptr<Made> made_ = std::make_shared<Made>();
  std::unique_ptr<wt::Booted> booted_;
};

class ZarvoAppTest : public ::testing::Test {
 protected:
  ZarvoAppTest() { zs::RegisterStructType<Order>(kOrderSchemaID); }

  std::shared_ptr<SwitchStore> Store() { return StoreIn(dir_); }
  static std::shared_ptr<SwitchStore> StoreIn(const TempDir& dir) {
    auto s = persist::New({.Backend = "fs", .DataDir = dir.path(), .Prefix = std::string(kStorePrefix)});
    EXPECT_TRUE(s) << s.error().Text();
    return std::make_shared<SwitchStore>(*s);
  }
  std::unique_ptr<Harness> Start(AppSpec spec = NotesApp(), bool with_manager = true,
                                 std::shared_ptr<InvokeProbe> probe = nullptr) {
    auto h = std::make_unique<Harness>(std::move(spec), store_, with_manager, std::move(probe));
    EXPECT_EQ(h->StartError(), "ok");
    return h;
  }
  std::string DocText() const {
    std::ifstream in(fs::path(dir_.path()) / kStorePrefix / (std::string(kAppActorID) + ".json"));
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  domain::ZarvoAppReloadReq V2() const {
    domain::ZarvoAppReloadReq r;
    r.EntryModule = "main";
    r.Modules = {{"main", MainV2()}};
    r.SchemaDescriptors = {{"Order", OrderDescriptor(static_cast<std::int64_t>(kOrderSchemaID))}};
    return r;
  }

  TempDir dir_;
  std::shared_ptr<SwitchStore> store_ = Store();
};

TEST_F(ZarvoAppTest, EveryCallNamesThisAppOrNone) {
  auto h = Start();
  EXPECT_EQ(h->Invoke("ping", "", "", "", ""), R"("pong")");
  EXPECT_EQ(h->Invoke("ping", "", "", "", "notes"), R"("pong")");
  const std::string not_found = R"(error: zarvoapp: app "other" not found)";
  EXPECT_EQ(h->Invoke("ping", "", "", "", "other"), not_found);
  EXPECT_EQ(h->Call(kCallState, zs::Any(domain::ZarvoAppStateReq{"other"})), not_found);
  EXPECT_EQ(h->Call(kCallStateSet, zs::Any(domain::ZarvoAppStateSetReq{"other", {}})), not_found);
  domain::ZarvoAppReloadReq reload = V2();
  reload.ID = "other";
  EXPECT_EQ(h->Reload(reload), not_found);
  EXPECT_EQ(h->Call(kCallState, zs::Any(domain::ZarvoAppStateReq{""})), "{}");
}

TEST_F(ZarvoAppTest, OnlyTheAppManagerInvokesChangesOrReloads) {
  auto h = Start();
  const wa::RefPtr stranger = h->AppRefAsStranger();
  ASSERT_TRUE(stranger);
  std::string mcp_id;
  {
    std::lock_guard lk(h->world().mu);
    mcp_id = h->world().mcp->Self()->ID().String();
  }
  const std::string refused = "error: zarvoapp: caller " + mcp_id + " is not the app manager";
  domain::ZarvoAppInvokeReq invoke;
  invoke.Callable = "ping";
  EXPECT_EQ(h->Call(kCallInvoke, zs::Any(invoke), stranger), refused);
  EXPECT_EQ(h->Call(kCallStateSet, zs::Any(domain::ZarvoAppStateSetReq{"", {{"k", "v"}}}), stranger), refused);
  EXPECT_EQ(h->Call(kCallReload, zs::Any(V2()), stranger), refused);
  // Reading stays open to anyone.
  EXPECT_EQ(h->Call(kCallState, zs::Any(domain::ZarvoAppStateReq{}), stranger), "{}");
  EXPECT_EQ(h->actor().StateVersion(), 0);
  EXPECT_EQ(h->Invoke("version", ""), R"("v1")");
}

TEST_F(ZarvoAppTest, PayloadsBecomeArguments) {
  auto h = Start();
  const struct {
    std::string callable, payload, want;
  } cases[] = {
      {"ping", "", R"("pong")"},
      {"pair", R"([1, 2.5])", "[1,2.5]"},
      {"echo", "[18446744073709551616]", "18446744073709552000"},
      {"echo", "[1e999]", R"("1e999")"},
      {"pair", R"({"b": "B", "a": "A"})", R"(["A","B"])"},
      {"echo", "{}", "{}"},
      {"pair", R"({"a": 1, "c": 2})",
       R"(error: zarvoapp: decode request: unknown argument [c] for callable "pair" (parameters: [a b]))"},
      // The binary magic for a callable without a request schema is JSON.
      {"echo", std::string("TBC\x03\x07", 5),
       "error: zarvoapp: decode request: invalid character 'T' looking for beginning of value"},
  };
  for (const auto& c : cases) EXPECT_EQ(h->Invoke(c.callable, c.payload), c.want) << c.callable << " " << c.payload;

  // With a request schema the binary payload is one typed argument: the
  // registered native record.
  zs::TypeDesc order_desc;
  order_desc.kind = "struct";
  order_desc.name = "Order";
  order_desc.type_id = kOrderSchemaID;
  zb::Result<zt::View> view = zt::BinaryCodec().Encode(order_desc, {}, Order{"pen", 3});
  ASSERT_TRUE(view) << view.error().Text();
  EXPECT_EQ(h->Invoke("order", view->data), R"({"count":3,"item":"pen"})");
}

// Throws inside the invocation while `fault` is set.
struct FaultProbe final : InvokeProbe {
  void Invoked(std::string_view) override {
    if (fault.load()) throw std::runtime_error(std::string(600, 'f'));
  }
  std::atomic<bool> fault{false};
};

TEST_F(ZarvoAppTest, BudgetsAndFaults) {
  auto probe = std::make_shared<FaultProbe>();
  std::atomic<bool>& fault = probe->fault;
  AppSpec spec = NotesApp();
  spec.Manifest.Security = domain::AppSecurityPolicy{};
  spec.Manifest.Security->MaxDurationMs = 50;
  spec.Manifest.Security->MaxInstructions = std::int64_t{1} << 62;
  spec.Manifest.Security->MaxOutputBytes = 12;
  auto h = Start(spec, true, probe);
  // The duration limit ends a call that would run on.
  const std::string spun = h->Invoke("spin", "");
  EXPECT_NE(spun.find("deadline"), std::string::npos) << spun;
  // Ten x's and their quotes are twelve bytes; one more is over.
  EXPECT_EQ(h->Invoke("blob", "[10]"), R"("xxxxxxxxxx")");
  EXPECT_EQ(h->Invoke("blob", "[11]"), "error: zarvoapp: output budget exceeded: 13 > 12 bytes");
  // An error from a host call comes back cut to 512 bytes.
  const std::string failed = h->Invoke("relay", R"(["mcp.fail", {}])");
  EXPECT_TRUE(failed.ends_with("...(truncated)")) << failed;
  EXPECT_EQ(failed.size(), std::string("error: ").size() + 512 + std::string("...(truncated)").size()) << failed;
  // A fault inside the handler is the call's error, and the actor serves on.
  fault = true;
  EXPECT_EQ(h->Invoke("ping", ""),
            R"(error: zarvoapp: invoke "ping" panicked: )" + std::string(512, 'f') + "...(truncated)");
  fault = false;
  EXPECT_EQ(h->Invoke("ping", ""), R"("pong")");

  // Without a security policy nothing is limited.
  TempDir own;
  auto free = std::make_unique<Harness>(NotesApp(), StoreIn(own));
  ASSERT_EQ(free->StartError(), "ok");
  EXPECT_EQ(free->Invoke("blob", "[20000]").size(), 20002U);
}

TEST_F(ZarvoAppTest, StartFailsOnABadPackage) {
  const struct {
    std::string name;
    std::function<void(AppSpec&)> change;
    std::string want;
  } cases[] = {
      {"callable not exported",
       [](AppSpec& s) {
         domain::AppCallableDescriptor gone;
         gone.ID = "gone";
         s.Manifest.Callables.push_back(gone);
       },
       R"(zarvoapp: export validation failed: manifest callable "gone" not exported by package)"},
      {"negative schema id", [](AppSpec& s) { s.Manifest.Schemas[0].SchemaID = -4; },
       R"(zarvoapp: schema ref "Order" has negative SchemaID -4)"},
      {"schema id without hash", [](AppSpec& s) { s.Manifest.Schemas[0].Hash = ""; },
       R"(zarvoapp: schema ref "Order" (id 920001) has empty hash)"},
      {"capability without host functions", [](AppSpec& s) { s.AllowedCapabilities.insert("net"); },
       R"(zarvoapp: declared capability "net" has no host binding)"},
      {"schema without descriptor", [](AppSpec& s) { s.SchemaDescriptors.clear(); },
       R"(zarvoapp: schema "Order" descriptor is missing)"},
      {"two schemas under one id",
       [](AppSpec& s) {
         s.Manifest.Schemas.push_back(domain::AppSchemaRef{"Twin", "h", static_cast<std::int64_t>(kOrderSchemaID)});
         domain::AppObjectDescriptor twin = OrderDescriptor(static_cast<std::int64_t>(kOrderSchemaID));
         twin.Name = "Twin";
         s.SchemaDescriptors["Twin"] = twin;
       },
       R"(zarvoapp: register schema "Twin": wendrel/schema: id already taken in namespace)"},
      {"no entry module", [](AppSpec& s) { s.EntryModule.clear(); },
       "zarvoapp: manifest and entry module are required"},
  };
  for (const auto& c : cases) {
    AppSpec spec = NotesApp();
    c.change(spec);
    TempDir own;
    Harness h(spec, StoreIn(own));
    // The start fails, and says why.
    EXPECT_NE(h.StartError(), "ok") << c.name;
    const std::vector<std::string> logged = h.Logged();
    EXPECT_TRUE(std::any_of(logged.begin(), logged.end(),
                            [&](const std::string& l) { return l.find(c.want) != std::string::npos; }))
        << c.name << ": " << fmt::format("{}", fmt::join(logged, "\n"));
  }
}

TEST(CapabilityConsistencyTest, EveryBoundFunctionNeedsItsCapability) {
  auto rt = zarvo::script::Runtime::NewRuntime();
  ASSERT_TRUE(rt->BindFunc("host", "invoke", [](std::string s) { return s; }));
  EXPECT_EQ(ValidateCapabilityConsistency(*rt, {"state"}).error().Text(),
            "zarvoapp: host function host.invoke bound without granted capability");
  EXPECT_TRUE(ValidateCapabilityConsistency(*rt, {"zarvo.invoke"}));
}

TEST_F(ZarvoAppTest, SchemaOverlay) {
  // Without schema references the context's reader is used as it is.
  AppSpec plain = NotesApp();
  plain.Manifest.Schemas.clear();
  plain.Manifest.Callables.pop_back();
  plain.SchemaDescriptors.clear();
  {
    TempDir own;
    Harness h(plain, StoreIn(own));
    ASSERT_EQ(h.StartError(), "ok");
    wa::ContextPtr root;
    {
      std::lock_guard lk(h.world().mu);
      root = h.world().root;
    }
    EXPECT_EQ(h.actor().Schemas().get(), root->Schemas().get());
    EXPECT_EQ(h.actor().SchemaRegistryDebug(), "app notes: 0 schema refs declared, 0 resolvable in global registry");
  }
  auto h = Start();
  EXPECT_EQ(h->actor().Schemas()->LookupByName("Order")->ID, kOrderSchemaID);
  EXPECT_EQ(h->actor().SchemaRegistryDebug(), "app notes: 1 schema refs declared, 1 resolvable in global registry");
  // After reloads the newest overlay answers first.
  for (std::int64_t id : {920101, 920102}) {
    domain::ZarvoAppReloadReq r = V2();
    r.SchemaDescriptors = {{"Order", OrderDescriptor(id)}};
    EXPECT_NE(h->Reload(r).find(R"("Id":"notes")"), std::string::npos);
    EXPECT_EQ(h->actor().Schemas()->LookupByName("Order")->ID, static_cast<std::uint64_t>(id));
  }
  EXPECT_EQ(h->actor().Schemas()->Lookup(kOrderSchemaID)->Name, "Order");
}

TEST_F(ZarvoAppTest, StateIsSavedAtOnceAndSurvivesARestart) {
  {
    auto h = Start();
    EXPECT_EQ(h->Invoke("bump", R"(["lamp"])"), "1");
    EXPECT_EQ(h->actor().StateVersion(), 1);
    EXPECT_NE(DocText().find(R"("state":{"lamp":"on"},"stateVersion":1)"), std::string::npos) << DocText();
    // Text values, and one version per call, an empty one included.
    EXPECT_EQ(h->Call(kCallStateSet, zs::Any(domain::ZarvoAppStateSetReq{"", {{"a", "1"}, {"b", "2"}}})),
              R"({"a":"1","b":"2","lamp":"on"})");
    EXPECT_EQ(h->actor().StateVersion(), 2);
    EXPECT_EQ(h->Call(kCallStateSet, zs::Any(domain::ZarvoAppStateSetReq{})), R"({"a":"1","b":"2","lamp":"on"})");
    EXPECT_EQ(h->actor().StateVersion(), 3);
    EXPECT_EQ(h->Invoke("peek", ""), R"({"a":"1","b":"2","lamp":"on"})");
    // A hashed package with assets, so that every member is written.
    zarvo::script::Package same;
    same.app_id = "notes";
    same.version = "1.0";
    same.entry_module = "main";
    same.modules = {{"main", kMain}};
    domain::ZarvoAppReloadReq hashed = V2();
    hashed.Modules = same.modules;
    hashed.PackageHash = same.ComputeHash();
    hashed.Assets = {{"readme", zs::Bytes("hi")}};
    EXPECT_EQ(h->Reload(hashed), R"({"Id":"notes","Version":"1.0","StateVersion":3})");
    hashed.PackageHash = std::string(64, '0');
    EXPECT_NE(h->Reload(hashed).find("package hash mismatch"), std::string::npos);
    (void)h->Stop();
  }
  // The document's members in their order.
  const std::string doc = DocText();
  std::vector<std::size_t> at;
  for (const char* key : {"\"manifest\":", "\"packageHash\":", "\"entry\":", "\"modules\":", "\"assets\":",
                          "\"schemaDescriptors\":", "\"state\":", "\"stateVersion\":"}) {
    at.push_back(doc.find(key));
    EXPECT_NE(at.back(), std::string::npos) << key << " in " << doc;
  }
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << doc;
  auto h = Start();
  EXPECT_EQ(h->actor().StateVersion(), 3);
  EXPECT_EQ(h->Call(kCallState, zs::Any(domain::ZarvoAppStateReq{})), R"({"a":"1","b":"2","lamp":"on"})");
}

// An app whose document cannot be read stays up failed: its calls (changes
// and reloads included) answer the cause naming the file, and neither they
// nor the stop write over it.
TEST_F(ZarvoAppTest, AnUnreadableDocumentFailsTheAppAndIsNeverWrittenOver) {
  const std::string file = (fs::path(dir_.path()) / kStorePrefix / (std::string(kAppActorID) + ".json")).string();
  persist::document::testing::ForEachUnreadable(
      fmt::format("{} notes", kActorType), file, [&](const std::string& cause) {
        // The file store itself, as the program opens it (the fixture's
        // wrapper hides that it keeps files).
        auto store = persist::New({.Backend = "fs", .DataDir = dir_.path(), .Prefix = std::string(kStorePrefix)});
        ASSERT_TRUE(store) << store.error().Text();
        auto h = std::make_unique<Harness>(NotesApp(), *store);
        EXPECT_EQ(h->StartError(), "ok");
        const std::string answers[] = {
            h->Invoke("bump", R"(["lamp"])"),
            h->Call(kCallState, zs::Any(domain::ZarvoAppStateReq{})),
            h->Call(kCallStateSet, zs::Any(domain::ZarvoAppStateSetReq{"", {{"a", "1"}}})),
            h->Reload(V2()),
        };
        for (const std::string& answer : answers) persist::document::testing::ExpectCause(answer, cause);
        (void)h->Stop();
      });
}

TEST_F(ZarvoAppTest, Reloads) {
  auto h = Start();
  ASSERT_EQ(h->Call(kCallStateSet, zs::Any(domain::ZarvoAppStateSetReq{"", {{"k", "v"}}})), R"({"k":"v"})");

  // Without migrated state: state and version stay, the package changes.
  domain::ZarvoAppReloadReq plain = V2();
  plain.ExpectedStateVersion = 1;
  plain.PackageHash = "";
  EXPECT_EQ(h->Reload(plain), R"({"Id":"notes","Version":"1.0","StateVersion":1})");
  EXPECT_EQ(h->Invoke("version", ""), R"("v2")");
  EXPECT_EQ(h->actor().StateVersion(), 1);

  // A stale expected version fails before anything changes.
  domain::ZarvoAppReloadReq stale = V2();
  stale.ExpectedStateVersion = 7;
  EXPECT_EQ(h->Reload(stale), "error: zarvoapp: state version conflict: expected 7, current 1");

  // With migrated state: both counters rise and it is logged.
  domain::ZarvoAppReloadReq migrated = V2();
  migrated.MigratedState = {{"k2", zs::Any(std::string("v2"))}};
  EXPECT_EQ(h->Reload(migrated), R"({"Id":"notes","Version":"1.0","StateVersion":2})");
  EXPECT_EQ(h->actor().StateVersion(), 2);
  EXPECT_EQ(h->actor().MigrationVersion(), 1);
  EXPECT_EQ(h->Call(kCallState, zs::Any(domain::ZarvoAppStateReq{})), R"({"k2":"v2"})");
  const std::vector<std::string> logged = h->Logged();
  EXPECT_NE(std::find(logged.begin(), logged.end(), "zarvoapp: migration applied app=notes version=1"), logged.end())
      << fmt::format("{}", fmt::join(logged, "\n"));

  // No descriptors for an app with schema references: nothing changes.
  domain::ZarvoAppReloadReq bare = V2();
  bare.Modules = {{"main", kMain}};
  bare.SchemaDescriptors.clear();
  EXPECT_EQ(h->Reload(bare),
            R"(error: zarvoapp: reload schema validation failed: zarvoapp: schema "Order" descriptor is missing)");
  EXPECT_EQ(h->Invoke("version", ""), R"("v2")");

  // A package that does not export the manifest's callables is refused.
  domain::ZarvoAppReloadReq broken = V2();
  broken.Modules = {{"main", "export fun ping(): string { return \"pong\" }\n"}};
  const std::string refused = h->Reload(broken);
  EXPECT_TRUE(refused.starts_with("error: zarvoapp: reload validation failed: export validation: manifest callable"))
      << refused;
  EXPECT_EQ(h->Invoke("version", ""), R"("v2")");

  EXPECT_EQ(h->Reload(domain::ZarvoAppReloadReq{}), "error: zarvoapp: reload package is required");
}

TEST_F(ZarvoAppTest, AReloadWhoseSaveFailsChangesNothing) {
  auto h = Start();
  ASSERT_EQ(h->Call(kCallStateSet, zs::Any(domain::ZarvoAppStateSetReq{"", {{"k", "v"}}})), R"({"k":"v"})");
  const std::string before = DocText();
  store_->refuse = true;
  domain::ZarvoAppReloadReq r = V2();
  r.MigratedState = {{"k", zs::Any(std::string("migrated"))}};
  r.SchemaDescriptors = {{"Order", OrderDescriptor(920201)}};
  EXPECT_EQ(h->Reload(r), "error: zarvoapp: reload not applied: persist failed: disk full");
  store_->refuse = false;
  // What runs, what is stored and what is in memory are all as before.
  EXPECT_EQ(h->Invoke("version", ""), R"("v1")");
  EXPECT_EQ(DocText(), before);
  EXPECT_EQ(h->actor().StateVersion(), 1);
  EXPECT_EQ(h->actor().MigrationVersion(), 0);
  EXPECT_EQ(h->Call(kCallState, zs::Any(domain::ZarvoAppStateReq{})), R"({"k":"v"})");
  EXPECT_EQ(h->actor().Schemas()->LookupByName("Order")->ID, kOrderSchemaID);
}

TEST_F(ZarvoAppTest, ScriptCallsCarryTheInvocationsIdentity) {
  auto h = Start();
  const struct {
    std::string agent, role, want_subject, want_role;
  } cases[] = {
      {"", "", "app:notes", "agent"},
      {"agent-3", "viewer", "agent-3", "viewer"},
      {"agent-4", "", "agent-4", "agent"},
  };
  for (const auto& c : cases) {
    const std::string seen = h->Invoke("relay", R"(["mcp.who", {"x": 1}])", c.agent, c.role);
    EXPECT_EQ(seen, fmt::format(R"({{"body":"{{\"x\":1}}","role":"{}","subject":"{}"}})", c.want_role, c.want_subject))
        << c.agent;

    {
      std::lock_guard lk(h->world().mu);
      h->world().manager_reply = R"({"n":1})";
    }
    EXPECT_EQ(h->Invoke("other", R"(["peer", "run", {"q": true}, ""])", c.agent, c.role), R"({"n":1})");
    std::lock_guard lk(h->world().mu);
    ASSERT_FALSE(h->world().manager_calls.empty());
    const domain::AppManagerInvokeReq& sent = h->world().manager_calls.back();
    EXPECT_EQ(sent.ID, "peer");
    EXPECT_EQ(sent.Callable, "run");
    EXPECT_EQ(sent.Payload.str(), R"({"q":true})");
    EXPECT_EQ(sent.AgentID, c.agent);
    EXPECT_EQ(h->world().manager_seen.back().Role, c.want_role);
    EXPECT_EQ(h->world().manager_seen.back().Subject, c.want_subject);
  }
  // A script cannot speak for another agent.
  const std::string foreign = h->Invoke("other", R"(["peer", "run", {}, "agent-9"])", "agent-3", "viewer");
  EXPECT_TRUE(foreign.ends_with(R"(zarvoapp: host.invoke_app: agent "agent-9" is not the invocation's agent)"))
      << foreign;
}

TEST_F(ZarvoAppTest, InvokeAppReplies) {
  auto h = Start();
  const struct {
    std::string reply, want;
  } cases[] = {
      {R"({"a":"b"})", R"({"a":"b"})"},
      {"", "{}"},
      {"plain words", R"({"text":"plain words"})"},
      {"[1,2]", R"({"text":"[1,2]"})"},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lk(h->world().mu);
      h->world().manager_reply = c.reply;
    }
    EXPECT_EQ(h->Invoke("other", R"(["peer", "run", {}, ""])"), c.want) << c.reply;
  }
  // Without an app manager.
  TempDir own;
  auto alone = std::make_unique<Harness>(NotesApp(), StoreIn(own), false);
  ASSERT_EQ(alone->StartError(), "ok");
  const std::string missing = alone->Invoke("other", R"(["peer", "run", {}, ""])");
  EXPECT_NE(missing.find("zarvoapp: appmanager service not available"), std::string::npos) << missing;
}

TEST_F(ZarvoAppTest, TheBuiltInCallAppReachesToolServers) {
  AppSpec spec;
  spec.Manifest.ID = std::string(builtin::zarvocall::kAppID);
  spec.Manifest.Version = "1";
  spec.Manifest.Namespace = "builtin.zarvocall";
  spec.Manifest.Permissions = {std::string(builtin::zarvocall::kPermission)};
  for (std::string_view c : builtin::zarvocall::kCallables) {
    domain::AppCallableDescriptor d;
    d.ID = std::string(c);
    spec.Manifest.Callables.push_back(d);
  }
  spec.EntryModule = std::string(builtin::zarvocall::kEntryModule);
  spec.Modules = builtin::zarvocall::Modules();
  spec.AllowedCapabilities = {std::string(builtin::zarvocall::kPermission)};
  auto h = Start(spec);
  EXPECT_EQ(h->Invoke("ping", ""), R"("pong")");
  const std::string reply = h->Invoke("call_mcp", R"(["files", "read", {"path": "/a"}])");
  EXPECT_NE(reply.find(R"("Text":"done")"), std::string::npos) << reply;
  std::lock_guard lk(h->world().mu);
  ASSERT_EQ(h->world().tool_calls.size(), 1U);
  EXPECT_EQ(h->world().tool_calls[0].ID, "files");
  EXPECT_EQ(h->world().tool_calls[0].Tool, "read");
  EXPECT_EQ(zt::MarshalJSON(h->world().tool_calls[0].Arguments).value_or("?"), R"({"path":"/a"})");
}

TEST_F(ZarvoAppTest, DeclaredAssets) {
  AppSpec spec = NotesApp();
  // Every schema reference names an asset the app may ship.
  spec.Manifest.Schemas.push_back(domain::AppSchemaRef{"logo.png", "", 0});
  domain::AppObjectDescriptor logo = OrderDescriptor(920301);
  logo.Name = "logo.png";
  spec.SchemaDescriptors["logo.png"] = logo;
  spec.Assets = {{"Order", zs::Bytes("packaged")}};
  auto h = Start(spec);
  // Without asset folders, exactly the package's assets.
  EXPECT_EQ(h->actor().ResolvedAssets(), spec.Assets);

  TempDir roots;
  const fs::path project = fs::path(roots.path()) / "project" / "apps" / "com.example.Notes" / "assets";
  fs::create_directories(project);
  std::ofstream(project / "logo.png") << "from project";
  std::ofstream(project / "Order") << "from folder";
  h->actor().SetAssetDirs((fs::path(roots.path()) / "project").string(), (fs::path(roots.path()) / "user").string(),
                          "");
  domain::ZarvoAppReloadReq r = V2();
  r.Assets = spec.Assets;
  r.SchemaDescriptors = spec.SchemaDescriptors;
  ASSERT_NE(h->Reload(r).find(R"("Id":"notes")"), std::string::npos);
  const AssetMap want{{"Order", zs::Bytes("packaged")}, {"logo.png", zs::Bytes("from project")}};
  EXPECT_EQ(h->actor().ResolvedAssets(), want);
}

TEST_F(ZarvoAppTest, StateChangesFromScriptsAndCallsAtOnceAreAllCounted) {
  auto h = Start();
  constexpr int kEach = 40;
  std::thread scripts([&] {
    for (int i = 0; i < kEach; ++i) EXPECT_EQ(h->Invoke("bump", fmt::format(R"(["s{}"])", i)), "1");
  });
  std::thread calls([&] {
    for (int i = 0; i < kEach; ++i) {
      const std::string key = fmt::format("c{}", i);
      EXPECT_FALSE(h->Call(kCallStateSet, zs::Any(domain::ZarvoAppStateSetReq{"", {{key, "v"}}})).starts_with("error"));
      EXPECT_FALSE(h->Call(kCallState, zs::Any(domain::ZarvoAppStateReq{})).starts_with("error"));
    }
  });
  scripts.join();
  calls.join();
  EXPECT_EQ(h->actor().StateVersion(), 2 * kEach);
  (void)h->Stop();
  // The last write holds every change.
  EXPECT_NE(DocText().find(fmt::format(R"("stateVersion":{})", 2 * kEach)), std::string::npos) << DocText();
}

}  // namespace actor_test
}  // namespace
}  // namespace quillnest::zarvoapp
