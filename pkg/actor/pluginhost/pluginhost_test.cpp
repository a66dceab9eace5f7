#include "pkg/actor/pluginhost/pluginhost.h"

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <atomic>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/actor/browserinstance/operator/operator.h"
#include "pkg/browser/chromium/chromium.h"
#include "pkg/config/config.h"
#include "pkg/persist/fs_persist.h"
#include "pkg/persist/testing/refusing_store.h"
#include "pkg/persist/testing/test_support.h"
#include "pkg/pluginhost/digest.h"
#include "pkg/pluginhost/envelope.h"
#include "pkg/pluginloader/library.h"
#include "pkg/runtime/actorset/media_generators.h"
#include "pkg/runtime/registry.h"
#include "pkg/runtime/testing/booted_runtime.h"
#include "pkg/util/testing/http_server.h"
#include "wendrel/app/app.h"
#include "wendrel/app/runtime_callables.h"
#include "wendrel/concurrency/testing/sync.h"
#include "wendrel/invoke/call.h"
#include "wendrel/message/frame.h"
#include "zarvo/base/text.h"
#include "zarvo/transport/json.h"

namespace quillnest::pluginhost {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace wc = wendrel::concurrency;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;
using namespace std::chrono_literals;

// Opens every artifact as an instance whose callables do what their names
// say; records the order in which plug-ins were opened.
class ScriptedOpener final : public ArtifactOpener {
 public:
  zb::Result<OpenedArtifact> Open(const domain::PluginAbi&, const std::string&, const std::string&,
                                  const std::string& plugin_id, const std::set<std::string>&,
                                  std::string_view) override {
    {
      std::lock_guard lk(mu);
      opened.push_back(plugin_id);
    }
    OpenedArtifact out;
    out.invoke = [this](const wc::ContextPtr& ctx, std::string_view callable,
                        std::string_view payload) -> zb::Result<std::string> {
      if (callable == "echo") return std::string(payload);
      if (callable == "boom") throw std::runtime_error("boom");
      if (callable == "fail") return zb::Fail(std::string("refused by plugin"));
      if (callable == "deadline") {
        const auto left = *ctx->Deadline() - wc::RealClock().MonotonicNow();
        return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(left).count());
      }
      if (callable == "meta") {
        const InvokeMeta m = InvokeMetaFrom(ctx);
        return m.RequestID + "/" + m.SessionID + "/" + std::to_string(m.CallSeq) + "/" + m.AgentID;
      }
      if (callable == "wait") {
        entered.set_value();
        released.wait();
        std::lock_guard lk(mu);
        waited = ctx->Err() ? "ended" : "running";
        return waited;
      }
      if (callable == "big") return std::string(std::stoul(std::string(payload)), 'x');
      if (callable.starts_with("__event__:")) {
        std::lock_guard lk(mu);
        events.push_back(std::string(callable) + " " + std::string(payload));
      }
      return std::string(callable);
    };
    out.stream = [this](const wc::ContextPtr&, std::string_view, std::string_view payload,
                        const EmitFunc& emit) -> zb::Result<std::string> {
      {
        std::lock_guard lk(mu);
        ++stream_calls;
      }
      for (unsigned i = 0; i < std::stoul(std::string(payload)); ++i) {
        if (zb::Status st = emit("abcd"); !st) return zb::Fail(st.error());
      }
      return std::string("end");
    };
    out.closer = [this]() -> zb::Status {
      std::lock_guard lk(mu);
      ++closed;
      return {};
    };
    return out;
  }

  std::vector<std::string> Events() {
    std::lock_guard lk(mu);
    return events;
  }
  std::vector<std::string> Opened() {
    std::lock_guard lk(mu);
    return opened;
  }
  int StreamCalls() {
    std::lock_guard lk(mu);
    return stream_calls;
  }

  std::mutex mu;
  std::vector<std::string> opened;
  std::vector<std::string> events;  // "<route> <payload>" of each event hook call
  int stream_calls = 0;
  int closed = 0;
  std::string waited;  // what a "wait" call found its context to be when let go
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
};

class PluginHostTest : public runtime::testing::BootedRuntime {
 protected:
  PluginHostTest() {
    config::Update([](config::Config& c) { c.Backend = "fs"; });
    adjust_children_ = [this](std::vector<actorset::ChildSpec>& children) {
      for (actorset::ChildSpec& spec : children) {
        if (spec.Name != kServiceName) continue;
        spec.Factory = [this]() -> wendrel::actor::ActorPtr {
          Options o = OptionsFromConfig();
          o.opener = opener_;
          o.opened = store_;
          auto a = std::make_shared<Actor>(o);
          actor_ = a;
          return a;
        };
      }
    };
  }

  void Start() {
    Boot();
    admin_ = SignIn("admin", runtime::testing::kAdminPassword);
  }
  void Stop() {
    cancel_();
    ASSERT_TRUE(handle_->Done().WaitFor(20s));
    handle_.reset();
    ctx_pair_ = wc::WithCancel(wc::Background());
    ctx_ = ctx_pair_.first;
    cancel_ = ctx_pair_.second;
  }
  // Boots over `doc`, stored under the id recorded for the service in the
  // runtime's registry (the runtime keeps a recorded id and assigns the rest).
  void StartWith(const PluginHostDocument& doc) {
    const std::string id = "0000000000000000000000000000a11c";
    runtime::Registry registry((dir_ / runtime::kRegistryFileName).string());
    ASSERT_TRUE(registry.Record(kServiceName, id));
    const fs::path path = dir_ / ".actors" / kStoreName / (id + ".json");
    fs::create_directories(path.parent_path());
    std::ofstream(path) << zarvo::transport::MarshalJSON(doc).value();
    opener_ = std::make_shared<ScriptedOpener>();
    Start();
  }
  fs::path DocPath() const {
    return dir_ / ".actors" / kStoreName / (handle_->App()->LookupService(kServiceName)->ID().String() + ".json");
  }

  // Adds unary callables `ids` to a load's manifest.
  static void AddCallables(domain::PluginArtifactLoadReq& r, std::initializer_list<const char*> ids) {
    for (const char* c : ids) {
      domain::AppCallableDescriptor d;
      d.ID = c;
      d.RequestSchema = "Req";
      d.ResponseSchema = "Resp";
      r.Manifest.Callables.push_back(d);
    }
  }

  // A stored load of plug-in `id` over an artifact file of its own.
  domain::PluginArtifactLoadReq Stored(const std::string& id, std::vector<std::string> deps = {},
                                       std::int64_t max_output = 0) {
    domain::PluginArtifactLoadReq r;
    r.Manifest.ID = id;
    r.Manifest.Name = "Plugin " + id;
    r.Manifest.Version = "1.0.0";
    r.Manifest.Runtime = "native";
    r.Manifest.ProtocolVersion = 2;
    r.Manifest.Namespace = id;
    AddCallables(r, {"echo", "boom", "fail", "deadline", "meta", "wait", "big", "chunks"});
    r.Manifest.Callables.back().Streaming = true;  // "chunks"
    for (const std::string& d : deps) r.Manifest.Dependencies.push_back({d, "1", ""});
    if (max_output > 0) {
      r.Manifest.Security.emplace();
      r.Manifest.Security->MaxOutputBytes = max_output;
    }
    r.Abi.Name = "abi";
    r.Abi.Version = 1;
    r.Abi.Encoding = "binarycodec-v1";
    r.Abi.InvokeSymbol = "PluginInvoke";
    r.Abi.ContractVersion = "1";
    r.Abi.Isolation = "subprocess";
    r.Abi.TrustClass = "first_party";
    r.Abi.Signer = "quillnest";
    const fs::path artifact = dir_ / "artifacts" / (id + ".bin");
    fs::create_directories(artifact.parent_path());
    std::ofstream(artifact) << "artifact of " << id;
    r.ArtifactPath = artifact.string();
    return r;
  }

  // A call through the gateway: the answer's JSON, or its error text.
  json::value Ask(std::string_view call_id, const json::object& body, const std::string& token, int want = 200,
                  int read_timeout_s = 30) {
    std::string headers = "Content-Type: application/json\r\n";
    if (!token.empty()) headers += "Authorization: Bearer " + token + "\r\n";
    namespace gwt = runtime::testing::gwt;
    gwt::RawResponse r =
        gwt::Request(port_, "POST", "/api/" + std::string(call_id), headers, json::serialize(body), {}, read_timeout_s);
    EXPECT_EQ(r.status, want) << call_id << ": " << r.body;
    boost::system::error_code ec;
    json::value v = json::parse(r.body, ec);
    return ec ? json::value(r.body) : v;
  }
  // The error's own text, without the runtime's code in front.
  static std::string Bare(std::string text) {
    constexpr std::string_view kCode = "wendrel.handler.error: ";
    if (text.starts_with(kCode)) text.erase(0, kCode.size());
    return text;
  }
  std::string ErrorText(const json::value& v) {
    if (v.is_string()) return Bare(std::string(v.as_string()));
    if (v.is_object() && v.as_object().contains("error")) {
      const json::value& e = v.at("error");
      if (e.is_string()) return Bare(std::string(e.as_string()));
      if (e.is_object() && e.as_object().contains("message")) return Bare(std::string(e.at("message").as_string()));
    }
    return json::serialize(v);
  }
  json::value Invoke(const std::string& id, const std::string& callable, const std::string& payload, int want = 200,
                     json::object extra = {}) {
    extra["Id"] = id;
    extra["Callable"] = callable;
    extra["Payload"] = zb::Base64Encode(payload);
    return Ask(kCallInvoke, extra, admin_, want);
  }
  std::string Reply(const json::value& v) {
    if (!v.is_object() || !v.as_object().contains("Payload")) return "no reply: " + json::serialize(v);
    return *zb::Base64Decode(std::string(v.at("Payload").as_string()));
  }
  // Status (and error) of each listed plug-in.
  // Runs the "reverse" test plug-in, whose "ask_with" makes any reverse call
  // it is given, as an app installed in `app` (its artifact under the app's
  // build folder) with `permissions`, through a restart of the host.
  void RunReverseAppIn(const fs::path& app, std::vector<std::string> permissions, std::string on_load = "") {
    fs::create_directories(app / ".vadaduvaz" / "build");
    PluginHostDocument doc;
    domain::PluginArtifactLoadReq req = Stored("reverse");
    AddCallables(req, {"ask_with"});
    req.Manifest.Permissions = std::move(permissions);
    if (!on_load.empty()) req.OnLoadConfig = zarvo::schema::Bytes(std::move(on_load));
    const fs::path artifact = app / ".vadaduvaz" / "build" / "reverse";
    fs::copy_file(std::string(QN_TEST_PLUGIN_DIR) + "/reverse", artifact, fs::copy_options::overwrite_existing);
    req.ArtifactPath = artifact.string();
    doc.ArtifactLoads["reverse"] = req;
    StartWith(doc);
    opener_.reset();
    Stop();
    Start();
    ASSERT_EQ(Listed()["reverse"], "active");
  }

  std::map<std::string, std::string> Listed() {
    std::map<std::string, std::string> out;
    json::value v = Ask(kCallListPlugins, {}, admin_);
    for (const json::value& p : v.at("Plugins").as_array()) {
      std::string s(p.at("Status").as_string());
      if (!p.at("Error").as_string().empty()) s += ": " + std::string(p.at("Error").as_string());
      out[std::string(p.at("ID").as_string())] = s;
    }
    return out;
  }
  // A streamed invocation as the administrator, run on the runtime: the
  // chunks' JSON, then the error that ended the stream ("EOF" at its end).
  std::vector<std::string> Stream(const std::string& id, const std::string& callable, const std::string& payload) {
    domain::PluginInvokeReq req;
    req.ID = id;
    req.Callable = callable;
    req.Payload = zs::Bytes(payload);
    const std::vector<wendrel::message::Headers> admin{{{std::string(wendrel::message::kHeaderCallerRole), "admin"}}};
    wendrel::actor::CallPtr call = handle_->App()->InvokeAsCaller(nullptr, handle_->App()->LookupService(kServiceName),
                                                                  kCallInvokeStream, zs::Any(req), admin);
    std::vector<std::string> out;
    for (;;) {
      auto [limit, release] = wc::WithTimeout(wc::Background(), 30s);
      zb::Result<zs::Any> v = call->Next(limit);
      release();
      if (!v) {
        out.push_back(Bare(v.error().Text()));
        return out;
      }
      if (const zs::Bytes* b = v->Get<zs::Bytes>()) {
        out.push_back(b->str());
      } else {
        out.push_back(zarvo::transport::MarshalJSON(*v).value_or("undecodable"));
      }
    }
  }

  std::shared_ptr<ScriptedOpener> opener_ = std::make_shared<ScriptedOpener>();
  std::shared_ptr<persist::Persist> store_;  // the host's store, when set
  std::weak_ptr<Actor> actor_;
  std::string admin_;
};

TEST(PluginHostDocumentTest, AlwaysWritesTheLoadsAndLeavesOutEmptyMaps) {
  EXPECT_EQ(zarvo::transport::MarshalJSON(PluginHostDocument{}).value(), R"({"artifactLoads":{}})");
  PluginHostDocument doc;
  doc.AppDataGrants["notes"] = "/data/notes";
  doc.AssetStores["notes"]["index.html"] = zs::Bytes("<p>");
  EXPECT_EQ(
      zarvo::transport::MarshalJSON(doc).value(),
      R"({"artifactLoads":{},"assetStores":{"notes":{"index.html":"PHA+"}},"appDataGrants":{"notes":"/data/notes"}})");
}

TEST(ArtifactLoadOrderTest, DependenciesFirstThenAscending) {
  const auto load = [](std::vector<std::string> deps) {
    domain::PluginArtifactLoadReq r;
    for (const std::string& d : deps) r.Manifest.Dependencies.push_back({d, "1", ""});
    return r;
  };
  struct Case {
    std::map<std::string, domain::PluginArtifactLoadReq> loads;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases{
      {{}, {}},
      {{{"a", load({})}, {"b", load({"a"})}, {"c", load({})}}, {"a", "c", "b"}},
      {{{"x", load({"y"})}, {"y", load({"x"})}, {"w", load({})}}, {"w", "x", "y"}},
      {{{"a", load({"ghost"})}, {"b", load({})}}, {"a", "b"}},
      {{{"z", load({})}, {"m", load({"z"})}, {"a", load({"m"})}}, {"z", "m", "a"}},
  };
  for (const Case& c : cases) EXPECT_EQ(ArtifactLoadOrder(c.loads), c.want);
}

TEST_F(PluginHostTest, StartsWithoutADocumentAndRegistersDescriptorsByHand) {
  Start();
  EXPECT_TRUE(Listed().empty());
  EXPECT_EQ(ErrorText(Ask(kCallRegisterActor, {{"Name", "x"}}, admin_, 500)), "plugin_id is required");
  json::value r =
      Ask(kCallRegisterActor,
          {{"PluginID", "ext"}, {"Name", "External"}, {"Version", "2"}, {"CallIDs", {"plugin.ext.a", "plugin.ext.b"}}},
          admin_);
  EXPECT_EQ(r.at("Registered").as_int64(), 2);
  json::value list = Ask(kCallListPlugins, {}, admin_);
  ASSERT_EQ(list.at("Plugins").as_array().size(), 1u);
  const json::value& d = list.at("Plugins").at(0);
  EXPECT_EQ(d.at("Status").as_string(), "active");
  EXPECT_EQ(d.at("Encoding").as_string(), "binarycodec-v1");
  EXPECT_EQ(d.at("Runtime").as_string(), "native");
  EXPECT_NE(d.at("LoadedAt").as_string(), "0001-01-01T00:00:00Z");
  // A descriptor is no handler.
  EXPECT_EQ(ErrorText(Invoke("ext", "a", "", 500)), R"(plugin callable "plugin.ext.a" not found)");

  // Manifest and ABI together are checked first.
  domain::PluginArtifactLoadReq bad = Stored("ext");
  bad.Abi.ContractVersion = "01";
  json::object body{{"PluginID", "ext"},
                    {"Manifest", json::parse(zarvo::transport::MarshalJSON(bad.Manifest).value())},
                    {"Abi", json::parse(zarvo::transport::MarshalJSON(bad.Abi).value())}};
  EXPECT_EQ(ErrorText(Ask(kCallRegisterActor, body, admin_, 500)),
            R"(plugin "ext" ABI contract version "01" does not match expected 1)");
  bad.Abi.ContractVersion = "1";
  body["Abi"] = json::parse(zarvo::transport::MarshalJSON(bad.Abi).value());
  body["CallIDs"] = json::array{"plugin.ext.x"};
  ASSERT_EQ(Ask(kCallRegisterActor, body, admin_).at("Registered").as_int64(), 1);
  const json::value relisted = Ask(kCallListPlugins, {}, admin_);
  const json::value& described = relisted.at("Plugins").at(0);
  EXPECT_EQ(described.at("Name").as_string(), "Plugin ext");
  EXPECT_EQ(described.at("TrustClass").as_string(), "first_party");
  EXPECT_TRUE(described.at("Trusted").as_bool());
  EXPECT_EQ(described.at("Callables").as_array().size(), 9u);
  EXPECT_EQ(described.at("Callables").at(1).as_string(), "plugin.ext.echo");

  ASSERT_EQ(Ask(kCallUnregisterActor, {{"PluginID", "ext"}}, admin_).at("Removed").as_int64(), 0);
  EXPECT_EQ(Listed().at("ext"), "unloaded");
}

TEST_F(PluginHostTest, RestoresStoredLoadsInDependencyOrderAndListsFailuresAsErrors) {
  PluginHostDocument doc;
  doc.ArtifactLoads["a"] = Stored("a");
  doc.ArtifactLoads["b"] = Stored("b", {"a"});
  doc.ArtifactLoads["c"] = Stored("c");
  doc.ArtifactLoads["broken"] = Stored("broken");
  doc.ArtifactLoads["broken"].ArtifactHash = std::string(64, '0');
  StartWith(doc);
  // The broken one fails its hash check before anything opens it.
  EXPECT_EQ(opener_->Opened(), (std::vector<std::string>{"a", "c", "b"}));
  const std::map<std::string, std::string> listed = Listed();
  EXPECT_EQ(listed.at("broken"), "error");
  EXPECT_EQ(listed.at("b"), "active");
  EXPECT_EQ(Reply(Invoke("b", "echo", "hello")), "hello");
  bool logged = false;
  for (const auto& entry : ring_->All()) {
    const std::string line = zarvo::transport::MarshalJSON(entry).value_or("");
    if (entry.Message == "pluginhost: restore artifact failed" &&
        line.find("artifact hash mismatch") != std::string::npos) {
      logged = true;
    }
  }
  EXPECT_TRUE(logged);
  // The stored request stays for the next start.
  std::shared_ptr<Actor> actor = actor_.lock();
  ASSERT_TRUE(actor);
  EXPECT_TRUE(actor->ArtifactLoads().contains("broken"));
  ASSERT_TRUE(actor->Save());
  const std::string written = persist::testing::ReadFile(DocPath());
  EXPECT_NE(written.find(R"("artifactLoads":{)"), std::string::npos);
  EXPECT_EQ(written.find("assetStores"), std::string::npos);
  EXPECT_EQ(written.find("appDataGrants"), std::string::npos);
}

TEST_F(PluginHostTest, InvokeRunsUnderItsTimeOutWithTheCallersMetadata) {
  PluginHostDocument doc;
  doc.ArtifactLoads["notes"] = Stored("notes");
  StartWith(doc);
  const auto left_ms = [&](std::int64_t timeout) {
    return std::stoll(Reply(Invoke("notes", "deadline", "", 200, {{"TimeoutMs", timeout}})));
  };
  EXPECT_GT(left_ms(0), 25'000);
  EXPECT_LE(left_ms(0), 30'000);
  EXPECT_GT(left_ms(-5), 25'000);
  EXPECT_LE(left_ms(1500), 1'500);
  EXPECT_GT(left_ms(1500), 0);
  EXPECT_EQ(Reply(Invoke("notes", "meta", "", 200,
                         {{"RequestId", "r1"}, {"SessionId", "s1"}, {"CallSeq", 7}, {"AgentId", "agent-1"}})),
            "r1/s1/7/agent-1");
}

TEST_F(PluginHostTest, TheCallersCancelDoesNotEndAnInvocation) {
  PluginHostDocument doc;
  doc.ArtifactLoads["notes"] = Stored("notes");
  StartWith(doc);
  domain::PluginInvokeReq req;
  req.ID = "notes";
  req.Callable = "wait";
  const std::vector<wendrel::message::Headers> admin{{{std::string(wendrel::message::kHeaderCallerRole), "admin"}}};
  wendrel::actor::CallPtr call = handle_->App()->InvokeAsCaller(nullptr, handle_->App()->LookupService(kServiceName),
                                                                kCallInvoke, zs::Any(req), admin);
  opener_->entered.get_future().wait();
  call->Cancel();
  EXPECT_FALSE(call->Recv());
  // The caller has its answer; the plug-in still runs, on the actor's
  // lifecycle, and finishes.
  opener_->release.set_value();
  ASSERT_TRUE(wc::testing::Eventually([&] {
    std::lock_guard lk(opener_->mu);
    return !opener_->waited.empty();
  }));
  EXPECT_EQ(opener_->waited, "running");
  EXPECT_EQ(Reply(Invoke("notes", "echo", "after")), "after");
}

TEST_F(PluginHostTest, FailuresShowAsErrorsUntilACallableSucceeds) {
  PluginHostDocument doc;
  doc.ArtifactLoads["notes"] = Stored("notes");
  StartWith(doc);
  EXPECT_EQ(ErrorText(Invoke("notes", "boom", "", 500)), "plugin crashed: boom");
  EXPECT_EQ(Listed().at("notes"), "error: plugin crashed: boom");
  EXPECT_EQ(ErrorText(Invoke("notes", "fail", "", 500)), "refused by plugin");
  EXPECT_EQ(Listed().at("notes"), "error: refused by plugin");
  EXPECT_EQ(Reply(Invoke("notes", "echo", "ok")), "ok");
  EXPECT_EQ(Listed().at("notes"), "active");
  EXPECT_EQ(ErrorText(Invoke("notes", "nope", "", 500)), R"(plugin callable "plugin.notes.nope" is not declared)");
  EXPECT_EQ(ErrorText(Invoke("ghost", "echo", "", 500)), R"(plugin callable "plugin.ghost.echo" not found)");
}

TEST_F(PluginHostTest, RepliesKeepTheOutputBudget) {
  PluginHostDocument doc;
  doc.ArtifactLoads["notes"] = Stored("notes", {}, 8);
  StartWith(doc);
  EXPECT_EQ(Reply(Invoke("notes", "big", "8")), "xxxxxxxx");
  EXPECT_EQ(ErrorText(Invoke("notes", "big", "9", 500)), "pluginhost: output budget exceeded: 9 > 8 bytes");
  // A budget refusal is no plug-in failure.
  EXPECT_EQ(Listed().at("notes"), "active");
}

TEST_F(PluginHostTest, InvocationsAndRegistrationAreTheAdministrators) {
  PluginHostDocument doc;
  doc.ArtifactLoads["notes"] = Stored("notes");
  StartWith(doc);
  CreateAccount(admin_, "dev", "developer");
  const std::string dev = SignIn("dev", "password-dev");
  for (std::string_view call :
       {kCallInvoke, kCallRegisterActor, kCallUnregisterActor, kCallStateGet, kCallStateSet, kCallStatePurge,
        kCallAppDataUsage, kCallArtifactLoad, kCallArtifactUnload, kCallArtifactReloadAbort}) {
    runtime::testing::gwt::RawResponse r =
        Call(call, R"({"Id":"notes","Callable":"echo","Payload":"","PluginID":"notes"})", dev);
    EXPECT_NE(r.status, 200) << call << ": " << r.body;
  }
  EXPECT_EQ(Listed().at("notes"), "active");
  // Even a caller that reaches the actor directly with another role.
  domain::PluginInvokeReq req;
  req.ID = "notes";
  req.Callable = "echo";
  const std::vector<wendrel::message::Headers> developer{
      {{std::string(wendrel::message::kHeaderCallerRole), "developer"}}};
  wendrel::actor::CallPtr call = handle_->App()->InvokeAsCaller(nullptr, handle_->App()->LookupService(kServiceName),
                                                                kCallInvoke, zs::Any(req), developer);
  zb::Result<zs::Any> answer = call->Recv();
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().Text().find("admin"), std::string::npos) << answer.error().Text();
  domain::PluginStateSetReq set;
  set.Plugin = "notes";
  set.Key = "a";
  wendrel::actor::CallPtr write = handle_->App()->InvokeAsCaller(nullptr, handle_->App()->LookupService(kServiceName),
                                                                 kCallStateSet, zs::Any(set), developer);
  zb::Result<zs::Any> refused = write->Recv();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("admin"), std::string::npos) << refused.error().Text();
}

TEST_F(PluginHostTest, StreamsFallBackToTheUnaryHandlerAndKeepTheBudget) {
  PluginHostDocument doc;
  doc.ArtifactLoads["notes"] = Stored("notes", {}, 10);
  StartWith(doc);
  // A fresh load has no stream handler: one terminal chunk.
  std::vector<std::string> unary = Stream("notes", "echo", "hi");
  ASSERT_EQ(unary.size(), 2u);
  EXPECT_EQ(unary[0], R"({"Payload":"aGk=","Terminal":true})");
  EXPECT_EQ(unary[1], "EOF");

  // A reload gives the streaming callable its stream handler.
  std::shared_ptr<Actor> actor = actor_.lock();
  ASSERT_TRUE(actor);
  domain::PluginArtifactLoadReq stored = actor->ArtifactLoads().at("notes");
  domain::PluginArtifactReloadPrepareReq prep;
  prep.Manifest = stored.Manifest;
  prep.Abi = stored.Abi;
  prep.ArtifactPath = stored.ArtifactPath;
  auto token = actor->Loader()->PrepareReload(wc::Background(), prep);
  ASSERT_TRUE(token) << token.error().Text();
  ASSERT_TRUE(actor->Loader()->CommitReload(wc::Background(), token->Token));

  // The final piece counts too.
  std::vector<std::string> two = Stream("notes", "chunks", "2");
  EXPECT_EQ(two, (std::vector<std::string>{R"({"Payload":"YWJjZA==","Terminal":false})",
                                           R"({"Payload":"YWJjZA==","Terminal":false})",
                                           "pluginhost: output budget exceeded: 11 > 10 bytes"}));
  std::vector<std::string> one = Stream("notes", "chunks", "1");
  EXPECT_EQ(one, (std::vector<std::string>{R"({"Payload":"YWJjZA==","Terminal":false})",
                                           R"({"Payload":"ZW5k","Terminal":true})", "EOF"}));
  std::vector<std::string> three = Stream("notes", "chunks", "3");
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three.back(), "pluginhost: output budget exceeded: 12 > 10 bytes");
}

TEST_F(PluginHostTest, UnregisteringRemovesTheStreamHandlersToo) {
  PluginHostDocument doc;
  doc.ArtifactLoads["notes"] = Stored("notes");
  StartWith(doc);
  std::shared_ptr<Actor> actor = actor_.lock();
  ASSERT_TRUE(actor);
  domain::PluginArtifactLoadReq stored = actor->ArtifactLoads().at("notes");
  domain::PluginArtifactReloadPrepareReq prep;
  prep.Manifest = stored.Manifest;
  prep.Abi = stored.Abi;
  prep.ArtifactPath = stored.ArtifactPath;
  auto token = actor->Loader()->PrepareReload(wc::Background(), prep);
  ASSERT_TRUE(token);
  ASSERT_TRUE(actor->Loader()->CommitReload(wc::Background(), token->Token));
  ASSERT_EQ(Stream("notes", "chunks", "1").size(), 3u);
  ASSERT_EQ(opener_->StreamCalls(), 1);

  json::value removed = Ask(kCallUnregisterActor, {{"PluginID", "notes"}}, admin_);
  EXPECT_EQ(removed.at("Removed").as_int64(), 8);
  EXPECT_EQ(Listed().at("notes"), "unloaded");
  std::vector<std::string> after = Stream("notes", "chunks", "1");
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0], R"(plugin callable "plugin.notes.chunks" not found)");
  EXPECT_EQ(opener_->StreamCalls(), 1);
}

}  // namespace
}  // namespace quillnest::pluginhost

namespace quillnest::pluginhost {
namespace {

TEST_F(PluginHostTest, WatchersSeeTheDescriptorsChange) {
  Start();
  const std::vector<wendrel::message::Headers> admin{{{std::string(wendrel::message::kHeaderCallerRole), "admin"}}};
  wendrel::actor::CallPtr watch = handle_->App()->InvokeAsCaller(
      nullptr, handle_->App()->Self(), wendrel::app::kCallProjectionWatch,
      zs::Any(wendrel::app::ProjectionWatchReq{std::string(kServiceName), std::string(kComponentPlugins), 0}), admin);
  const auto next = [&]() -> std::string {
    auto [limit, release] = wc::WithTimeout(wc::Background(), 30s);
    zb::Result<zs::Any> v = watch->Next(limit);
    release();
    if (!v) return "error: " + v.error().Text();
    if (const zs::Bytes* b = v->Get<zs::Bytes>()) return b->str();
    return zarvo::transport::MarshalJSON(*v).value_or("undecodable");
  };
  // A watch brings changes, not the value it starts on, and it is opened
  // asynchronously: a change made before it is in place is part of that
  // starting value and never arrives. A primer plug-in registered again and
  // again until the watch reports something shows the watch is in place.
  {
    std::atomic<bool> primed{false};
    std::thread primer([&] {
      for (int i = 0; i < 300 && !primed.load(); ++i) {
        Ask(kCallRegisterActor, {{"PluginID", "primer-" + std::to_string(i)}}, admin_);
        std::this_thread::sleep_for(100ms);
      }
    });
    const std::string first = next();
    primed.store(true);
    primer.join();
    ASSERT_NE(first.find("primer-"), std::string::npos) << first;
  }
  Ask(kCallRegisterActor, {{"PluginID", "watched"}}, admin_);
  std::string seen = next();
  for (int i = 0; i < 5 && seen.find(R"("watched")") == std::string::npos; ++i) seen = next();
  EXPECT_NE(seen.find(R"("ID":"watched")"), std::string::npos) << seen;
  Ask(kCallUnregisterActor, {{"PluginID", "watched"}}, admin_);
  seen = next();
  for (int i = 0; i < 5 && seen.find(R"("Status":"unloaded")") == std::string::npos; ++i) seen = next();
  EXPECT_NE(seen.find(R"("Status":"unloaded")"), std::string::npos) << seen;
  watch->Cancel();
}

}  // namespace
}  // namespace quillnest::pluginhost

namespace quillnest::pluginhost {
namespace {

TEST_F(PluginHostTest, LogsConsoleLinesAndDomSnapshots) {
  Start();
  // A plug-in never seen reads as running, generation 0, without entries.
  json::value v = Ask(kCallPluginLogs, {{"PluginId", "ghost"}}, admin_);
  EXPECT_EQ(v, json::parse(R"({"PluginId":"ghost","Generation":0,"ProcessState":"running"})"));

  for (const char* level : {"WARN", "fatal", "error"}) {
    Ask(kCallPluginLogPut, {{"PluginId", "notes"}, {"Level", level}, {"Message", "from the console"}}, admin_);
  }
  v = Ask(kCallPluginLogs, {{"PluginId", "notes"}, {"Limit", 2}}, admin_);
  const auto& entries = v.at("Entries").as_array();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].at("Level"), "info");
  EXPECT_EQ(entries[1].at("Level"), "error");
  EXPECT_EQ(entries[1].at("Source"), "frontend");
  EXPECT_EQ(entries[1].at("Message"), "from the console");
  EXPECT_TRUE(zb::Time::ParseRFC3339(std::string(entries[1].at("Time").as_string())));

  Ask(kCallPluginDomPut, {{"PluginId", "notes"}, {"Snapshot", std::string(131072, 'x')}, {"Ts", 5}}, admin_);
  v = Ask(kCallPluginDomPut, {{"PluginId", "notes"}, {"Snapshot", std::string(131073, 'y')}, {"Ts", 6}}, admin_, 500);
  EXPECT_EQ(ErrorText(v), R"(pluginhost: dom snapshot for "notes" exceeds 131072 bytes (got 131073))");
  auto kept = actor_.lock()->Observer().Dom("notes");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Ts, 5);
}

// A plug-in's records are its own: another account, another plug-in or an
// agent cannot put a console line or a DOM snapshot in its name.
TEST_F(PluginHostTest, OnlyThePluginItselfOrAnAdministratorPutsItsRecords) {
  Start();
  CreateAccount(admin_, "dev", "developer");
  const std::string dev = SignIn("dev", "password-dev");
  Ask(kCallPluginDomPut, {{"PluginId", "notes"}, {"Snapshot", "<p>mine</p>"}, {"Ts", 5}}, admin_);
  const std::string refused = R"(pluginhost: pluginhost.plugin_{}_put: only plug-in "notes" itself or an )"
                              R"(administrator may put its records)";
  EXPECT_EQ(
      ErrorText(Ask(kCallPluginDomPut, {{"PluginId", "notes"}, {"Snapshot", "<p>forged</p>"}, {"Ts", 6}}, dev, 500)),
      fmt::format(fmt::runtime(refused), "dom"));
  EXPECT_EQ(
      ErrorText(Ask(kCallPluginLogPut, {{"PluginId", "notes"}, {"Level", "error"}, {"Message", "forged"}}, dev, 500)),
      fmt::format(fmt::runtime(refused), "log"));
  // Straight to the actor: the plug-in itself puts its own, never another's.
  const auto put = [&](std::vector<wendrel::message::Headers> who, std::string snapshot) {
    domain::PluginDomPutReq req;
    req.PluginID = "notes";
    req.Snapshot = std::move(snapshot);
    req.Ts = 7;
    return handle_->App()
        ->InvokeAsCaller(nullptr, handle_->App()->LookupService(kServiceName), kCallPluginDomPut, zs::Any(req), who)
        ->Final(wc::Background());
  };
  const auto as = [](std::string role, std::string subject) {
    return std::vector<wendrel::message::Headers>{{{std::string(wendrel::message::kHeaderCallerRole), role},
                                                   {std::string(wendrel::message::kHeaderCallerSubject), subject}}};
  };
  EXPECT_FALSE(put(as("plugin", "other"), "<p>other</p>"));
  EXPECT_FALSE(put(as("agent", "notes"), "<p>agent</p>"));
  EXPECT_FALSE(put({}, "<p>nobody</p>"));
  auto kept = actor_.lock()->Observer().Dom("notes");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Snapshot, "<p>mine</p>");
  ASSERT_TRUE(put(as("plugin", "notes"), "<p>own</p>"));
  kept = actor_.lock()->Observer().Dom("notes");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Snapshot, "<p>own</p>");
  const json::value logs = Ask(kCallPluginLogs, {{"PluginId", "notes"}}, admin_);
  EXPECT_FALSE(logs.as_object().contains("Entries")) << logs;
}

// The page is asked through the interface manager; only a snapshot put
// after the request counts, so a panel that has gone since reads as none.
TEST_F(PluginHostTest, DomSnapshotsAreRequestedAndOnlyFreshOnesTaken) {
  Start();
  json::value v = Ask(kCallPluginDom, {{"PluginId", "ghost"}}, admin_);
  EXPECT_EQ(v, json::parse(R"({"PluginId":"ghost","Found":false,"Reason":"plugin not found"})"));

  Ask(kCallRegisterActor, {{"PluginID", "notes"}, {"CallIDs", json::array()}}, admin_);
  Ask(kCallPluginDomPut, {{"PluginId", "notes"}, {"Snapshot", "<p>old</p>"}, {"Ts", 5}}, admin_);
  v = Ask(kCallPluginDom, {{"PluginId", "notes"}}, admin_);
  EXPECT_EQ(v, json::parse(R"({"PluginId":"notes","Found":false,"Reason":"no panel mounted or snapshot timed out"})"));

  // A page that answers: it keeps putting fresh snapshots until the call
  // has its reply.
  std::atomic<bool> answered{false};
  std::thread page([&] {
    while (!answered) {
      Ask(kCallPluginDomPut, {{"PluginId", "notes"}, {"Snapshot", "<p>now</p>"}, {"Ts", zb::Time::Now().UnixMilli()}},
          admin_);
      std::this_thread::sleep_for(20ms);
    }
  });
  const std::int64_t before = zb::Time::Now().UnixMilli();
  v = Ask(kCallPluginDom, {{"PluginId", "notes"}}, admin_);
  answered = true;
  page.join();
  EXPECT_EQ(v.at("Found"), true) << v;
  EXPECT_EQ(v.at("Snapshot"), "<p>now</p>");
  EXPECT_GE(v.at("CapturedAt").as_int64(), before);
  EXPECT_FALSE(v.as_object().contains("Reason"));
}

// Without an opener of its own the host runs artifacts as child processes.
TEST_F(PluginHostTest, RunsAChildPluginAndReportsItsCrash) {
  PluginHostDocument doc;
  domain::PluginArtifactLoadReq req = Stored("crasher");
  AddCallables(req, {"exit_soon", "die"});
  const fs::path artifact = dir_ / "artifacts" / "crasher";
  fs::copy_file(std::string(QN_TEST_PLUGIN_DIR) + "/crasher", artifact, fs::copy_options::overwrite_existing);
  req.ArtifactPath = artifact.string();
  doc.ArtifactLoads["crasher"] = req;
  StartWith(doc);
  // StartWith installs a scripted opener; this start must use the child.
  opener_.reset();
  Stop();
  Start();

  EXPECT_EQ(Listed()["crasher"], "active");
  json::value v = Ask(kCallPluginLogs, {{"PluginId", "crasher"}}, admin_);
  EXPECT_EQ(v.at("ProcessState"), "running");
  EXPECT_EQ(v.at("Generation"), 1);

  EXPECT_EQ(Reply(Invoke("crasher", "exit_soon", "null")), "\"bye\"");
  // The process ends by itself after answering: the verdict turns to
  // crashed, with the broken session as its cause.
  for (;;) {
    v = Ask(kCallPluginLogs, {{"PluginId", "crasher"}}, admin_);
    if (v.at("ProcessState") == "crashed") break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_NE(std::string(v.at("Crash").as_string()).find("session read"), std::string::npos) << v;
  bool noted = false;
  for (const auto& e : v.at("Entries").as_array()) {
    noted =
        noted || std::string(e.at("Message").as_string()).starts_with("pluginhost: subprocess terminated abnormally: ");
  }
  EXPECT_TRUE(noted) << v;
  EXPECT_TRUE(ErrorText(Invoke("crasher", "exit_soon", "null", 500))
                  .starts_with("pluginhost: plugin crasher: process exited: plugin crasher: session read: "));
}

// A first-party shared library runs inside the host; a third-party one is
// refused, since its crash would take the host down.
TEST_F(PluginHostTest, RunsAFirstPartyLibraryInProcessAndRefusesAThirdPartyOne) {
  PluginHostDocument doc;
  for (const char* id : {"inlib", "foreign"}) {
    domain::PluginArtifactLoadReq req = Stored(id);
    const fs::path artifact = dir_ / "artifacts" / (std::string(id) + ".so");
    fs::copy_file(QN_TEST_INPROC_PLUGIN, artifact, fs::copy_options::overwrite_existing);
    req.ArtifactPath = artifact.string();
    req.Abi.Isolation = "inprocess";
    req.Abi.TrustClass = std::string(id) == "inlib" ? "first_party" : "third_party";
    doc.ArtifactLoads[id] = req;
  }
  StartWith(doc);
  opener_.reset();
  Stop();
  Start();

  EXPECT_EQ(Listed()["inlib"], "active");
  EXPECT_EQ(Listed()["foreign"], "error");
  // The test library answers with the envelope it was sent.
  const std::string reply = Reply(Invoke("inlib", "echo", R"({"a":1})"));
  EXPECT_NE(reply.find(R"("echo")"), std::string::npos) << reply;
}

json::object AsObject(const domain::PluginArtifactLoadReq& req) {
  return json::parse(zarvo::transport::MarshalJSON(req).value()).as_object();
}

// Load, reload and unload by call: the dependency check, persisted loads,
// deferred in-process loads, stopped placeholders and the panel assets
// that travel with a reload.
TEST_F(PluginHostTest, LoadsReloadsAndUnloadsArtifactsByCall) {
  opener_ = std::make_shared<ScriptedOpener>();
  Start();
  EXPECT_EQ(ErrorText(Ask(kCallArtifactLoad, AsObject(Stored("c", {"a", "b"})), admin_, 500)),
            R"(pluginhost: dependencies not loaded for "c": a,b)");

  domain::PluginArtifactLoadReq a = Stored("a");
  json::value loaded = Ask(kCallArtifactLoad, AsObject(a), admin_);
  EXPECT_EQ(loaded.at("Status").at("State"), "active");
  EXPECT_EQ(actor_.lock()->ArtifactLoads().at("a").ArtifactHash, loaded.at("ArtifactHash").as_string());
  EXPECT_EQ(Reply(Invoke("a", "echo", "hi")), "hi");
  // A child-process plug-in over another artifact is a conflict, never
  // deferred.
  std::ofstream(a.ArtifactPath) << "another build";
  EXPECT_NE(ErrorText(Ask(kCallArtifactLoad, AsObject(a), admin_, 500))
                .find("pluginhost: artifact already loaded with a different artifact"),
            std::string::npos);

  // An in-process plug-in unloaded stays mapped: its callables say it is
  // stopped, and loading it again waits for the next start.
  domain::PluginArtifactLoadReq lib = Stored("lib");
  lib.Abi.Isolation = "inprocess";
  EXPECT_EQ(Ask(kCallArtifactLoad, AsObject(lib), admin_).at("Status").at("State"), "active");
  EXPECT_GT(Ask(kCallArtifactUnload, {{"PluginId", "lib"}}, admin_).at("Removed").as_int64(), 0);
  EXPECT_FALSE(actor_.lock()->ArtifactLoads().contains("lib"));
  EXPECT_EQ(Reply(Invoke("lib", "echo", "hi")),
            R"({"__host_error__":"plugin lib is stopped; call appmanager.plugin_load to start it"})");
  json::value deferred = Ask(kCallArtifactLoad, AsObject(lib), admin_);
  EXPECT_EQ(deferred.at("Status").at("State"), "restart_pending");
  EXPECT_EQ(deferred.at("Status").at("Runtime"), "native");
  EXPECT_EQ(actor_.lock()->ArtifactLoads().at("lib").ArtifactHash, deferred.at("ArtifactHash").as_string());
  // A deferred load counts for the dependency check.
  EXPECT_EQ(Ask(kCallArtifactLoad, AsObject(Stored("d", {"lib"})), admin_).at("Status").at("State"), "active");

  // A reload without assets keeps the panel's; an empty map drops them.
  const json::object bundle{{"index.html", zb::Base64Encode("<p>")}};
  Ask(kCallAssetsPut, {{"PluginId", "d"}, {"Assets", bundle}}, admin_);
  domain::PluginArtifactReloadPrepareReq prep;
  domain::PluginArtifactLoadReq d2 = Stored("d");
  std::ofstream(d2.ArtifactPath) << "d, second build";
  prep.Manifest = d2.Manifest;
  prep.Abi = d2.Abi;
  prep.ArtifactPath = d2.ArtifactPath;
  json::object body = json::parse(zarvo::transport::MarshalJSON(prep).value()).as_object();
  ASSERT_FALSE(body.contains("Assets"));
  json::value token = Ask(kCallArtifactReloadPrepare, body, admin_).at("Token");
  Ask(kCallArtifactReloadCommit, {{"Token", token}}, admin_);
  EXPECT_FALSE(actor_.lock()->PanelOrigin("d").empty());
  std::ofstream(d2.ArtifactPath) << "d, third build";
  body["Assets"] = json::object{};
  token = Ask(kCallArtifactReloadPrepare, body, admin_).at("Token");
  EXPECT_EQ(Ask(kCallArtifactReloadCommit, {{"Token", token}}, admin_).at("Status").at("State"), "active");
  EXPECT_TRUE(actor_.lock()->PanelOrigin("d").empty());
  EXPECT_EQ(ErrorText(Ask(kCallArtifactReloadCommit, {{"Token", token}}, admin_, 500)),
            "pluginhost: reload token not found");

  // The next start loads what was persisted, the deferred load included.
  Stop();
  Start();
  EXPECT_EQ(Listed()["lib"], "active");
  EXPECT_EQ(Listed()["d"], "active");
  EXPECT_EQ(Reply(Invoke("lib", "echo", "back")), "back");
}

// A load whose record cannot be saved is undone and withdrawn, so it is not
// replayed at the next start.
TEST_F(PluginHostTest, ALoadThatCannotBeSavedIsWithdrawn) {
  auto refuse = std::make_shared<std::atomic<bool>>(false);
  store_ = std::make_shared<persist::testing::RefusingStore>(
      std::make_shared<persist::FSPersist>((dir_ / "hoststore").string()), refuse, "disk full");
  Start();
  refuse->store(true);
  EXPECT_EQ(ErrorText(Ask(kCallArtifactLoad, AsObject(Stored("a")), admin_, 500)),
            "pluginhost: persist artifact load: disk full");
  EXPECT_FALSE(actor_.lock()->ArtifactLoads().contains("a"));
  EXPECT_FALSE(Listed().contains("a"));
  refuse->store(false);
  EXPECT_EQ(Ask(kCallArtifactLoad, AsObject(Stored("b")), admin_).at("Status").at("State"), "active");
  EXPECT_EQ(actor_.lock()->ArtifactLoads().size(), 1u);
}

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

// Builds the template app of a mounted project with the Go toolchain, in
// both modes, and runs the shared library inside the host.
TEST_F(PluginHostTest, BuildsANativeAppFromItsProjectAndRunsTheLibraryInProcess) {
  // The toolchain works offline in the build folder's caches.
  ::setenv("GOCACHE", QN_GO_CACHE, 1);
  ::setenv("GOPATH", QN_GO_PATH, 1);
  ::setenv("GOPROXY", "off", 1);
  ::setenv("GOTOOLCHAIN", "local", 1);
  opener_.reset();
  Start();
  // Outside the data folder, which no project call reaches.
  const persist::testing::TempDir folder;
  const fs::path project = folder.path();
  const fs::path app = project / "apps" / "notes";
  fs::create_directories(app);
  for (const char* f : {"main.gen.go", "main_run.gen.go"}) {
    fs::copy_file(fs::path(QN_TEMPLATE_DIR) / f, app / f);
  }
  std::ofstream(app / "go.mod") << "module example.test/notes\n\ngo 1.19\n\n"
                                << "require github.com/quillnest/quillnest-plugin-sdk v0.0.0\n\n"
                                << "replace github.com/quillnest/quillnest-plugin-sdk => " << QN_SDK_DIR << "\n";
  domain::PluginArtifactLoadReq stored = Stored("notes");
  domain::AppCallableDescriptor hello;
  hello.ID = "hello";
  hello.RequestSchema = "Req";
  hello.ResponseSchema = "Resp";
  stored.Manifest.Callables.push_back(hello);
  std::ofstream(app / "app.manifest.json") << zarvo::transport::MarshalJSON(stored.Manifest).value();
  const std::string project_id = Mount(project, "proj", admin_);
  ASSERT_FALSE(project_id.empty());

  EXPECT_EQ(ErrorText(Ask(kCallNativeBuild, {{"AppId", "notes"}}, admin_, 500)), "pluginhost: project id is required");
  EXPECT_EQ(ErrorText(Ask(kCallNativeBuild, {{"ProjectId", "xyz"}, {"AppId", "notes"}}, admin_, 500)),
            "pluginhost: invalid project id: zarvo/identity: invalid canonical id format");
  EXPECT_EQ(ErrorText(Ask(kCallNativeBuild, {{"ProjectId", project_id}, {"AppId", "Notes"}, {"AppDir", "apps/notes"}},
                          admin_, 500)),
            R"(pluginhost: manifest id "notes" does not match requested app "Notes")");

  // A build runs the Go toolchain, which takes well over the usual wait
  // beside a sanitizer build on a loaded machine.
  constexpr int kBuildWait = 240;
  json::value exe = Ask(kCallNativeBuild, {{"ProjectId", project_id}, {"AppId", "notes"}, {"AppDir", "apps/notes"}},
                        admin_, 200, kBuildWait);
  ASSERT_EQ(exe.at("Result").at("Success"), true) << exe;
  const std::string exe_path(exe.at("Result").at("ArtifactPath").as_string());
  EXPECT_TRUE(exe_path.starts_with((app / ".vadaduvaz" / "build" / "plugin-plugin-notes-1.0.0-").string())) << exe_path;
  EXPECT_TRUE(exe_path.ends_with(".exe"));
  EXPECT_NE(fs::status(exe_path).permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_EQ(exe.at("Abi"), json::parse(R"({"Name":"zarvo-plugin","Version":1,"Encoding":"binarycodec-v1",)"
                                       R"("InvokeSymbol":"PluginInvoke","ContractVersion":"1","Isolation":)"
                                       R"("subprocess","TrustClass":"first_party","Signer":"quillnest.first-party"})"));

  // The project's root given by the caller; a trailing slash is dropped.
  json::value lib = Ask(kCallNativeBuild,
                        {{"ProjectId", project_id},
                         {"AppId", "notes"},
                         {"AppDir", "apps/notes"},
                         {"SourceRoot", project.string() + "/"},
                         {"Mode", "inprocess"}},
                        admin_, 200, kBuildWait);
  ASSERT_EQ(lib.at("Result").at("Success"), true) << lib;
  EXPECT_EQ(lib.at("ManifestPath").as_string(), (app / "app.manifest.json").string());
  EXPECT_EQ(lib.at("Abi").at("Isolation"), "inprocess");
  const std::string so_path(lib.at("Result").at("ArtifactPath").as_string());
  EXPECT_TRUE(so_path.ends_with(".so"));

  // The library loads in process and answers its callables.
  domain::PluginArtifactLoadReq load = stored;
  load.ArtifactPath = so_path;
  load.ArtifactHash = std::string(lib.at("Result").at("ArtifactHash").as_string());
  json::object body = AsObject(load);
  body["Abi"] = lib.at("Abi");
  EXPECT_EQ(Ask(kCallArtifactLoad, body, admin_).at("Status").at("State"), "active");
  EXPECT_EQ(Reply(Invoke("notes", "hello", "null")), R"("hello from notes")");
  EXPECT_EQ(Reply(Invoke("notes", "echo", R"({"a":[1,2]})")), R"({"a":[1,2]})");
}

// The app state calls on the store of the settings, the data folders'
// usage and the purge; and a library plug-in reaching its own state.
TEST_F(PluginHostTest, KeepsAppStateAndReportsAndPurgesAppData) {
  PluginHostDocument doc;
  domain::PluginArtifactLoadReq req = Stored("inlib");
  const fs::path artifact = dir_ / "artifacts" / "inlib.so";
  fs::copy_file(QN_TEST_INPROC_PLUGIN, artifact, fs::copy_options::overwrite_existing);
  req.ArtifactPath = artifact.string();
  req.Abi.Isolation = "inprocess";
  req.Manifest.Permissions = {"app.state"};
  doc.ArtifactLoads["inlib"] = req;
  const fs::path data = dir_ / "apps" / "inlib" / ".vadaduvaz" / "appdata";
  fs::create_directories(data / "sub");
  std::ofstream(data / "one") << "12345";
  std::ofstream(data / "sub" / "two") << "123";
  doc.AppDataGrants["inlib"] = data.string();
  doc.AppDataGrants["gone"] = (dir_ / "nowhere").string();
  StartWith(doc);
  opener_.reset();
  Stop();
  Start();

  EXPECT_EQ(Ask(kCallStateGet, {{"Plugin", "notes"}, {"Key", "a"}}, admin_), json::parse(R"({"Value":""})"));
  Ask(kCallStateSet, {{"Plugin", "notes"}, {"Key", "a"}, {"Value", zb::Base64Encode("hi")}}, admin_);
  EXPECT_EQ(Ask(kCallStateGet, {{"Plugin", "notes"}, {"Key", "a"}}, admin_),
            json::parse(R"({"Value":"aGk=","Found":true})"));
  EXPECT_EQ(ErrorText(Ask(kCallStateGet, {{"Plugin", "notes"}, {"Key", "../x"}}, admin_, 500)),
            R"(pluginhost: state key "../x" escapes the app namespace)");

  // The library's reverse call lands in its own namespace.
  zb::Result<pluginloader::Library> lib = pluginloader::Library::Open(artifact.string());
  ASSERT_TRUE(lib);
  std::int32_t (*call_host)(const char*, const char*, char*, std::int32_t) = nullptr;
  ASSERT_TRUE(lib->Symbol("TestCallHost", call_host));
  char buf[256];
  ASSERT_EQ(call_host("state.set", R"({"Plugin":"notes","Key":"mine","Value":"eA=="})", buf, sizeof buf), 2);
  EXPECT_STREQ(buf, "{}");
  EXPECT_EQ(Ask(kCallStateGet, {{"Plugin", "inlib"}, {"Key", "mine"}}, admin_),
            json::parse(R"({"Value":"eA==","Found":true})"));
  EXPECT_EQ(Ask(kCallStateGet, {{"Plugin", "notes"}, {"Key", "mine"}}, admin_), json::parse(R"({"Value":""})"));

  json::value usage = Ask(kCallAppDataUsage, {}, admin_);
  EXPECT_EQ(usage.at("TotalBytes"), 8);
  EXPECT_EQ(usage.at("SoftLimitBytes"), 1073741824);
  ASSERT_EQ(usage.at("Items").as_array().size(), 2u);
  EXPECT_EQ(usage.at("Items").at(0), json::parse(R"({"PluginId":"gone","DataDir":")" + (dir_ / "nowhere").string() +
                                                 R"(","Bytes":0,"Files":0})"));
  EXPECT_EQ(usage.at("Items").at(1).at("Files"), 2);
  EXPECT_EQ(usage.at("Items").at(1).at("Loaded"), true);
  EXPECT_EQ(Ask(kCallAppDataUsage, {{"PluginId", "nobody"}}, admin_),
            json::parse(R"({"Items":[],"TotalBytes":0,"SoftLimitBytes":1073741824})"));

  EXPECT_EQ(Ask(kCallStatePurge, {{"PluginId", "inlib"}}, admin_), json::parse(R"({"Removed":true})"));
  EXPECT_FALSE(fs::exists(data));
  EXPECT_EQ(Ask(kCallStateGet, {{"Plugin", "inlib"}, {"Key", "mine"}}, admin_), json::parse(R"({"Value":""})"));
  EXPECT_EQ(Ask(kCallAppDataUsage, {{"PluginId", "inlib"}}, admin_).at("Items").as_array().size(), 0u);
  EXPECT_EQ(ErrorText(Ask(kCallStatePurge, {{"PluginId", "a/b"}}, admin_, 500)),
            R"(pluginhost: state plugin id "a/b" is not a valid app id)");
  // The grant's removal was saved.
  Stop();
  Start();
  EXPECT_EQ(Ask(kCallAppDataUsage, {}, admin_).at("Items").as_array().size(), 1u);
}

// A library plug-in's reverse calls reach the host's services through
// its bridge: what it was granted answers, what it was not is refused.
TEST_F(PluginHostTest, ALibraryReadsHostSettingsThroughItsBridge) {
  PluginHostDocument doc;
  domain::PluginArtifactLoadReq req = Stored("cfglib");
  const fs::path artifact = dir_ / "artifacts" / "cfglib.so";
  fs::copy_file(QN_TEST_INPROC_PLUGIN, artifact, fs::copy_options::overwrite_existing);
  req.ArtifactPath = artifact.string();
  req.Abi.Isolation = "inprocess";
  req.Manifest.Permissions = {"config.read", "provider.read", "app.state"};
  doc.ArtifactLoads["cfglib"] = req;
  StartWith(doc);
  opener_.reset();
  Stop();
  ::setenv("QUILLNEST_GATEWAY_ADDR", "127.0.0.1:4321", 1);
  Start();

  zb::Result<pluginloader::Library> lib = pluginloader::Library::Open(artifact.string());
  ASSERT_TRUE(lib);
  std::int32_t (*call_host)(const char*, const char*, char*, std::int32_t) = nullptr;
  ASSERT_TRUE(lib->Symbol("TestCallHost", call_host));
  const auto call = [&](const char* id, const char* body) {
    char buf[512] = {};
    const std::int32_t n = call_host(id, body, buf, sizeof buf);
    return n < 0 ? std::string("<") + std::to_string(n) + ">" : std::string(buf);
  };
  EXPECT_EQ(call("config.get", R"({"scope":"host","key":"gateway_addr"})"), R"("127.0.0.1:4321")");
  EXPECT_EQ(call("config.get", R"({"scope":"host","key":"nothing"})"), "null");
  // The AI manager of the tree answers the provider calls.
  EXPECT_EQ(call("provider.get", R"({"id":"nobody"})"), "null");
  EXPECT_TRUE(json::parse(call("provider.list", "{}")).as_object().contains("Items"));
  EXPECT_EQ(json::parse(call("db.profile_list", "{}")).at("__host_error__"),
            R"(pluginhost: capability not granted ("db.profile.read") for callID "db.profile_list")");
  EXPECT_EQ(json::parse(call("state.nosuch", "{}")).at("__host_error__"),
            R"(pluginhost: unknown state callID "state.nosuch")");
  ::unsetenv("QUILLNEST_GATEWAY_ADDR");
}

// A child plug-in's reverse calls go through its bridge and the host's
// tables to the services of the running tree.
TEST_F(PluginHostTest, AChildPluginReachesTheHostServicesThroughItsBridge) {
  PluginHostDocument doc;
  domain::PluginArtifactLoadReq req = Stored("reverse");
  AddCallables(req, {"ask_with"});
  req.Manifest.Permissions = {"config.read", "db.profile.read", "db.dial",       "registry.read",
                              "wiki.read",   "app.emit",        "clipboard.read"};
  const fs::path artifact = dir_ / "artifacts" / "reverse";
  fs::copy_file(std::string(QN_TEST_PLUGIN_DIR) + "/reverse", artifact, fs::copy_options::overwrite_existing);
  req.ArtifactPath = artifact.string();
  doc.ArtifactLoads["reverse"] = req;
  StartWith(doc);
  opener_.reset();
  Stop();
  Start();
  ASSERT_EQ(Listed()["reverse"], "active");
  const auto ask = [&](std::string_view call, std::string_view body) {
    const std::string payload = R"({"call":")" + std::string(call) + R"(","req":)" + std::string(body) + "}";
    return Reply(Invoke("reverse", "ask_with", payload));
  };
  const auto host_error = [](std::string text) {
    return R"({"hostError":)" + json::serialize(json::value(text)) + "}";
  };
  struct Case {
    std::string call, req, want;
  };
  const std::vector<Case> cases = {
      {"config.get", R"({"scope":"Host","key":"data_dir"})", "null"},
      {"db.profile_list", "{}", R"({"Items":[]})"},
      {"db.profile_dial", R"({"id":""})", host_error("pluginhost: db.profile_dial: id is required")},
      {"db.profile_dial", R"({"id":"nope"})",
       host_error(R"(pluginhost: db.profile_dial: dbmanager.profile_lookup: connection profile "nope" not found)")},
      {"registry.query", R"({"cursor":"999999"})", R"({"Items":null})"},
      {"project.wiki_list_cards", "{}",
       host_error(
           R"(pluginhost: project.wiki_list_cards: plugin "reverse" is not bound to a project (project-registered apps only))")},
      {"app.emit", R"({"event":" "})", host_error("pluginhost: app.emit: event is required")},
      {"clipboard.read", "{}", host_error("pluginhost: clipboard.read: 当前运行环境没有原生剪贴板（仅桌面端可用）")},
      {"browser_instances_list", "{}",
       host_error(
           R"(pluginhost: capability not granted ("browser.instances.list") for callID "browser_instances_list")")},
  };
  for (const Case& c : cases) {
    const std::string got = ask(c.call, c.req);
    boost::system::error_code ec;
    const json::value v = json::parse(got, ec);
    EXPECT_EQ(ec ? json::value(got) : v, json::parse(c.want)) << c.call << " " << c.req << " -> " << got;
  }
  // A page of the registry lists the running services' callables.
  const json::value page = json::parse(ask("registry.query", R"({"service":"pluginhost","limit":1})"));
  ASSERT_TRUE(page.at("Items").is_array()) << page;
  EXPECT_EQ(page.at("Items").as_array().size(), 1u) << page;
  EXPECT_EQ(page.at("Items").at(0).at("Service"), "pluginhost") << page;
  EXPECT_EQ(page.at("NextCursor"), "1") << page;
}

// A child plug-in's file calls reach its bound project's folder and its app
// folder under its own identity, and nothing else: not through "..", a link
// or an absolute path elsewhere, not the data folder, not with "Confirm".
TEST_F(PluginHostTest, AChildPluginsFileCallsStayInItsFolders) {
  // The app lives outside the data folder (dir_), as installed apps do.
  const persist::testing::TempDir apps;
  const fs::path outer = apps.path();
  const fs::path app = outer / "notes";
  const fs::path other = outer / "other";
  fs::create_directories(app);
  fs::create_directories(other);
  std::ofstream(app / "notes.md") << "hello\n";
  std::ofstream(other / "secret.txt") << "secret\n";
  std::ofstream(dir_ / "secret.key") << "key\n";
  fs::create_directory_symlink(other, app / "out");
  ASSERT_NO_FATAL_FAILURE(RunReverseAppIn(app, {"fs.read", "fs.write"}, R"({"projectId":" notes-project "})"));
  // The project the plug-in is bound to, outside the data folder too.
  const fs::path project = outer / "notes-project";
  const json::value made_project =
      Ask("workspace.create", {{"Path", outer.string()}, {"Name", "notes-project"}}, admin_);
  ASSERT_TRUE(made_project.is_object() && made_project.as_object().contains("Path")) << made_project;
  ASSERT_EQ(made_project.at("Path"), json::value(project.string())) << made_project;
  std::ofstream(project / "plan.md") << "plan\n";
  const auto ask = [&](std::string_view call, const json::object& body) {
    const std::string payload = R"({"call":")" + std::string(call) + R"(","req":)" + json::serialize(body) + "}";
    return json::parse(Reply(Invoke("reverse", "ask_with", payload)));
  };
  const auto refused = [](std::string_view call, std::string_view path, std::string_view why) {
    return fmt::format("pluginhost: host invoke \"{}\": {}: path {} {}", call, call, zb::Quote(path), why);
  };
  constexpr std::string_view kOutside = "is outside the plug-in's folders";
  constexpr std::string_view kData = "is inside the program's data folder";
  struct Case {
    std::string path;
    std::string want;  // the text read, or the error after "!"
  };
  const std::vector<Case> reads = {
      {(app / "notes.md").string(), "hello\n"},
      {(project / "plan.md").string(), "plan\n"},
      // Relative paths resolve against the project's folder first.
      {"plan.md", "plan\n"},
      {"../notes/notes.md", "hello\n"},
      {"../other/secret.txt", "!" + refused("filesystem.read", "../other/secret.txt", kOutside)},
      {(app / "out" / "secret.txt").string(),
       "!" + refused("filesystem.read", (app / "out" / "secret.txt").string(), kOutside)},
      {(other / "secret.txt").string(), "!" + refused("filesystem.read", (other / "secret.txt").string(), kOutside)},
      {(dir_ / "secret.key").string(), "!" + refused("filesystem.read", (dir_ / "secret.key").string(), kData)},
  };
  for (const Case& c : reads) {
    const json::value got = ask("project.read_file", {{"Path", c.path}, {"Confirm", true}});
    if (c.want.starts_with("!")) {
      EXPECT_EQ(got, json::value({{"hostError", c.want.substr(1)}})) << c.path;
    } else {
      EXPECT_EQ(got.is_object() && got.as_object().contains("Content") ? got.at("Content") : got, json::value(c.want))
          << c.path;
    }
  }
  // A write lands inside; Confirm takes none of them outside.
  EXPECT_EQ(ask("project.write_file", {{"Path", (app / "made.txt").string()}, {"Content", "made"}}), json::parse("{}"));
  std::ifstream made(app / "made.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(made), {}), "made");
  const std::string planted = (app / "out" / "planted.txt").string();
  EXPECT_EQ(ask("project.write_file", {{"Path", planted}, {"Content", "x"}, {"confirm", true}}),
            json::value({{"hostError", refused("filesystem.write", planted, kOutside)}}));
  EXPECT_FALSE(fs::exists(other / "planted.txt"));
}

// A child plug-in granted only the web capability fetches and saves as
// itself: it reaches no page on this machine and writes no file outside
// its own folders, whatever the request says.
TEST_F(PluginHostTest, AChildPluginsWebCallsReachNoLocalPageAndNoOuterFile) {
  const persist::testing::TempDir apps;
  const fs::path app = fs::path(apps.path()) / "fetcher";
  const fs::path home = fs::path(apps.path()) / "home";
  fs::create_directories(app);
  fs::create_directories(home);
  util::testing::HttpServer page([](const util::testing::Received&) {
    return util::testing::Reply{.headers = {{"Content-Type", "text/html"}}, .body = "<p>secret</p>"};
  });
  ASSERT_NO_FATAL_FAILURE(RunReverseAppIn(app, {"web.search"}));
  const auto ask = [&](std::string_view call, const json::object& body) {
    const std::string payload = R"({"call":")" + std::string(call) + R"(","req":)" + json::serialize(body) + "}";
    return Reply(Invoke("reverse", "ask_with", payload));
  };
  const std::string refused = "refused to reach local address 127.0.0.1";
  const std::string fetched = ask("websearch.fetch", {{"URL", page.URL() + "/"}});
  EXPECT_NE(fetched.find(refused), std::string::npos) << fetched;
  EXPECT_EQ(fetched.find("secret"), std::string::npos) << fetched;
  const fs::path profile = home / ".profile";
  const std::string saved = ask("websearch.download", {{"URL", page.URL() + "/"}, {"SavePath", profile.string()}});
  EXPECT_NE(saved.find("is outside the project"), std::string::npos) << saved;
  EXPECT_FALSE(fs::exists(profile));
  EXPECT_TRUE(page.Requests().empty());
}

// A child plug-in generates an image through the active media account, a
// loopback provider standing in; the file lands in its app's media folder,
// a second one beside it, and the key never reaches the plug-in.
TEST_F(PluginHostTest, AChildPluginGeneratesMediaIntoItsAppFolder) {
  actorset::InstallMediaGenerators();
  const std::string image_bytes = "\x89PNG\r\n\x1a\nfake-image";
  util::testing::HttpServer provider([&](const util::testing::Received& r) {
    if (r.target == "/images/generations") {
      return util::testing::Reply{.body = R"({"data":[{"b64_json":")" + zb::Base64Encode(image_bytes) + R"("}]})"};
    }
    return util::testing::Reply{.status = 404, .body = "{}"};
  });
  const persist::testing::TempDir apps;
  const fs::path app = fs::path(apps.path()) / "painter";
  ASSERT_NO_FATAL_FAILURE(RunReverseAppIn(app, {"image.gen", "video.gen"}));
  const json::value account = Ask("media.create_account",
                                  {{"Kind", "image"},
                                   {"Name", "loopback"},
                                   {"Provider", "acme"},
                                   {"APIKey", "sk-secret"},
                                   {"BaseURL", provider.URL()}},
                                  admin_);
  ASSERT_TRUE(account.is_object() && account.as_object().contains("Account")) << account;
  const auto ask = [&](std::string_view call, std::string_view body) {
    const std::string payload = R"({"call":")" + std::string(call) + R"(","req":)" + std::string(body) + "}";
    return Reply(Invoke("reverse", "ask_with", payload));
  };
  std::vector<std::string> paths;
  for (int i = 0; i < 2; ++i) {
    const std::string got = ask("image.generate", R"({"Prompt":"a cat","AspectRatio":"16:9","Size":"64x64"})");
    EXPECT_EQ(got.find("sk-secret"), std::string::npos) << got;
    boost::system::error_code ec;
    const json::value v = json::parse(got, ec);
    ASSERT_FALSE(ec) << got;
    ASSERT_TRUE(v.is_object() && v.as_object().contains("Path")) << got;
    EXPECT_EQ(v.at("Provider"), "acme") << got;
    EXPECT_EQ(v.at("SizeBytes"), static_cast<std::int64_t>(image_bytes.size())) << got;
    const std::string path(v.at("Path").as_string());
    EXPECT_TRUE(path.starts_with("media/image-")) << path;
    std::ifstream in(app / path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), image_bytes) << path;
    paths.push_back(path);
  }
  EXPECT_NE(paths[0], paths[1]);
  ASSERT_EQ(provider.Requests().size(), 2u);
  EXPECT_EQ(provider.Requests()[0].Header("Authorization"), "Bearer sk-secret");
  // The generic endpoint gets the size of the aspect ratio, not the request's.
  EXPECT_NE(provider.Requests()[0].body.find("1536x1024"), std::string::npos) << provider.Requests()[0].body;
  const auto host_error = [](std::string text) {
    return R"({"hostError":)" + json::serialize(json::value(text)) + "}";
  };
  EXPECT_EQ(json::parse(ask("image.generate", R"({"Prompt":" "})")),
            json::parse(host_error("pluginhost: image.generate: Prompt is required")));
  EXPECT_EQ(
      json::parse(ask("video.generate", R"({"Prompt":"waves","ReferenceVideos":["aGVsbG8="]})")),
      json::parse(host_error("pluginhost: video.generate: ReferenceVideos: \"aGVsbG8=\" must be an http(s) URL")));
  EXPECT_EQ(provider.Requests().size(), 2u);
}

// A child plug-in registered as an app emits through the real app manager:
// a declared event is audited and comes back to the plug-ins listening for
// app events (the sender itself here) with the plug-in as its sender; an
// undeclared one is refused with the app manager's reason.
TEST_F(PluginHostTest, AChildPluginsEventGoesThroughTheAppManagerToItsListeners) {
  opener_.reset();
  Start();
  domain::PluginArtifactLoadReq req = Stored("reverse");
  AddCallables(req, {"ask_with", "heard"});
  req.Manifest.Permissions = {"app.emit"};
  req.Manifest.Listens = {"app_event"};
  domain::AppEventDescriptor tick;
  tick.ID = "tick";
  tick.PayloadSchema = "Tick";
  req.Manifest.Events = {tick};
  const fs::path artifact = dir_ / "artifacts" / "reverse";
  fs::copy_file(std::string(QN_TEST_PLUGIN_DIR) + "/reverse", artifact, fs::copy_options::overwrite_existing);
  req.ArtifactPath = artifact.string();
  std::ifstream in(artifact, std::ios::binary);
  req.ArtifactHash = Sha256Hex(std::string(std::istreambuf_iterator<char>(in), {}));
  const json::object load = AsObject(req);
  ASSERT_EQ(Ask(kCallArtifactLoad, load, admin_).at("Status").at("State"), "active");
  // As a local install does: the registry registers the app over the
  // artifact the host already runs.
  const json::value registered = Ask("appmanager.register",
                                     {{"Manifest", load.at("Manifest")},
                                      {"Abi", load.at("Abi")},
                                      {"ArtifactPath", artifact.string()},
                                      {"ArtifactHash", req.ArtifactHash},
                                      {"EntryModule", "main.gen.go"},
                                      {"Modules", json::object{{"main.gen.go", "package main"}}}},
                                     admin_);
  ASSERT_TRUE(registered.is_object() && registered.as_object().contains("State")) << registered;
  ASSERT_EQ(registered.at("State"), "running") << registered;

  const auto ask = [&](std::string_view call, std::string_view body) {
    const std::string payload = R"({"call":")" + std::string(call) + R"(","req":)" + std::string(body) + "}";
    return json::parse(Reply(Invoke("reverse", "ask_with", payload)));
  };
  EXPECT_EQ(ask("app.emit", R"({"event":"tick","payload":{"n":1}})"), json::parse(R"({"Accepted":true})"));
  EXPECT_EQ(
      ask("app.emit", R"({"event":"tock"})"),
      json::value({{"hostError", R"(pluginhost: app.emit: appmanager: event "tock" not declared by app "reverse")"}}));

  // The event comes back as the app manager published it, once.
  json::value heard;
  for (int i = 0; i < 1000; ++i) {
    heard = json::parse(Reply(Invoke("reverse", "heard", "null")));
    if (heard.is_array() && !heard.as_array().empty()) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(heard.is_array() && heard.as_array().size() == 1) << heard;
  const json::value& msg = heard.at(0);
  EXPECT_EQ(msg.at("Id"), "reverse") << msg;
  EXPECT_EQ(msg.at("Event"), "tick") << msg;
  EXPECT_EQ(msg.at("Sender"), "reverse") << msg;
  EXPECT_EQ(*zb::Base64Decode(std::string(msg.at("Payload").as_string())), R"({"n":1})") << msg;

  // Both attempts are in the app's audit, newest first, after its
  // registration.
  const json::value audit = Ask("appmanager.audit", {{"AppId", "reverse"}}, admin_);
  ASSERT_TRUE(audit.is_object() && audit.at("Records").is_array()) << audit;
  std::vector<std::pair<std::string, bool>> seen;
  for (const json::value& r : audit.at("Records").as_array()) {
    seen.emplace_back(std::string(r.at("Callable").as_string()), r.at("Allowed").as_bool());
  }
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, bool>>{
                      {"plugin_emit:tock", false}, {"plugin_emit:tick", true}, {"register", true}}));
}

// A child plug-in reads the cookies of an independent browser of the real
// browser manager, run by Chromium as the program runs it without a window:
// the instance is offered, its cookies come back for a domain named in any
// case and with or without the dot, and the shared and app profiles stay
// closed.
TEST_F(PluginHostTest, AChildPluginReadsTheCookiesOfARealIndependentBrowser) {
  chromium::Options browsers;
  browsers.data_dir = dir_.string();
  browsers.force_headless = true;
  browserinstance::SetWindowOperator(std::make_shared<chromium::Operator>(std::move(browsers)));
  struct OperatorReset {
    ~OperatorReset() { browserinstance::SetWindowOperator(nullptr); }
  } reset;
  util::testing::HttpServer site([](const util::testing::Received&) {
    return util::testing::Reply{.headers = {{"Content-Type", "text/html"}},
                                .body = "<html><head><title>Shop</title></head><body>shop</body></html>"};
  });
  const persist::testing::TempDir apps;
  ASSERT_NO_FATAL_FAILURE(
      RunReverseAppIn(fs::path(apps.path()) / "cookies", {"browser.instances.list", "browser.cookies.read"}));
  const json::value created = Ask("browsermanager.create", {{"Name", "shop"}, {"URL", site.URL()}}, admin_);
  ASSERT_TRUE(created.is_object() && created.as_object().contains("Instance")) << created;
  const std::string id(created.at("Instance").at("Config").at("Id").as_string());
  const auto cookie = [](std::string name, std::string domain) {
    return json::object{
        {"Name", name}, {"Value", "v-" + name}, {"Domain", domain}, {"Path", "/"}, {"Expires", 4102444800}};
  };
  // The browser starts in the background after the answer; the import
  // waits for it.
  json::value imported;
  for (int i = 0; i < 300; ++i) {
    runtime::testing::gwt::RawResponse r =
        Call("browsermanager.import_cookies",
             json::serialize(
                 json::object{{"Id", id},
                              {"Cookies", json::object{{".example.com", json::array{cookie("sid", ".example.com")}},
                                                       {"other.org", json::array{cookie("tok", "other.org")}}}}}),
             admin_);
    imported = json::parse(r.body);
    if (r.status == 200) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(imported.is_object() && !imported.as_object().contains("error")) << imported;

  const auto ask = [&](std::string_view call, std::string_view body) {
    const std::string payload = R"({"call":")" + std::string(call) + R"(","req":)" + std::string(body) + "}";
    return json::parse(Reply(Invoke("reverse", "ask_with", payload)));
  };
  const json::value listed = ask("browser_instances_list", "{}");
  ASSERT_TRUE(listed.is_object() && listed.at("Items").is_array()) << listed;
  ASSERT_EQ(listed.at("Items").as_array().size(), 1u) << listed;
  EXPECT_EQ(listed.at("Items").at(0).at("Id"), json::value(id)) << listed;
  EXPECT_EQ(listed.at("Items").at(0).at("Name"), "shop") << listed;

  for (const char* domain : {" .Example.COM ", "example.com"}) {
    const json::value got =
        ask("browser.cookies_export", json::serialize(json::object{{"Id", id}, {"Domain", domain}}));
    ASSERT_TRUE(got.is_object() && got.as_object().contains("Cookies")) << domain << ": " << got;
    std::vector<std::string> names;
    for (const auto& [host, list] : got.at("Cookies").as_object()) {
      for (const json::value& c : list.as_array()) names.push_back(std::string(c.at("Name").as_string()));
    }
    EXPECT_EQ(names, std::vector<std::string>{"sid"}) << domain << ": " << got;
  }
  EXPECT_EQ(
      ask("browser.cookies_export", R"({"Id":"global"})"),
      json::value({{"hostError", R"(pluginhost: browser.cookies_export: "global" is the shared host browser profile; )"
                                 R"(only independent instances are readable via browser.cookies.read)"}}));
  EXPECT_EQ(ask("browser.cookies_export", R"({"Id":"app-notes"})"),
            json::value({{"hostError", R"(pluginhost: browser.cookies_export: "app-notes" is an app panel profile; )"
                                       R"(only independent instances are readable via browser.cookies.read)"}}));
}

}  // namespace
}  // namespace quillnest::pluginhost

namespace quillnest::pluginhost {
namespace {

namespace gwt = wendrel::gateway::testing;

TEST_F(PluginHostTest, PanelBundlesAndBackendsShareTheRoute) {
  Start();
  const json::object bundle{{"index.html", zb::Base64Encode("<html><head></head><body>bundle</body></html>")},
                            {"app.css", zb::Base64Encode("body{}")}};
  EXPECT_EQ(Ask(kCallAssetsPut, {{"PluginId", "notes"}, {"Assets", bundle}}, admin_),
            json::parse(R"({"Registered":2})"));
  // The panel is served at its own origin only, never at the page's.
  EXPECT_EQ(gwt::Request(port_, "GET", "/plugin/notes/").status, 404);
  const std::string origin = actor_.lock()->PanelOrigin("notes");
  ASSERT_TRUE(origin.starts_with("http://127.0.0.1:")) << origin;
  const int panel = std::stoi(origin.substr(origin.rfind(':') + 1));
  auto get = [&](std::string_view method, std::string_view path) { return gwt::Request(panel, method, path); };
  gwt::RawResponse page = get("GET", "/plugin/notes/");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("quillnest:ready-for-bootstrap"), std::string::npos);
  EXPECT_NE(page.body.find("bundle"), std::string::npos);
  EXPECT_EQ(get("POST", "/plugin/notes/index.html").status, 405);
  // The page's API is not there either.
  EXPECT_EQ(get("POST", "/api/pluginhost.list_plugins").status, 404);

  // A backend attached takes the route; one that is not there is a 502.
  Ask(kCallProxyAttach, {{"PluginId", "notes"}, {"Addr", "127.0.0.1:1"}, {"Token", "t"}}, admin_);
  gwt::RawResponse down = get("GET", "/plugin/notes/");
  EXPECT_EQ(down.status, 502);
  EXPECT_EQ(down.body, "plugin backend unavailable\n");
  // A bundle put over it takes the route back; detaching keeps the bundle.
  Ask(kCallAssetsPut, {{"PluginId", "notes"}, {"Assets", bundle}}, admin_);
  EXPECT_EQ(get("GET", "/plugin/notes/app.css").body, "body{}");
  Ask(kCallProxyAttach, {{"PluginId", "notes"}, {"Addr", "127.0.0.1:1"}, {"Token", "t"}}, admin_);
  Ask(kCallProxyDetach, {{"PluginId", "notes"}}, admin_);
  EXPECT_EQ(get("GET", "/plugin/notes/app.css").body, "body{}");

  // Removing a bundle that is not there answers 0 and still drops the route.
  Ask(kCallProxyAttach, {{"PluginId", "bare"}, {"Addr", "127.0.0.1:1"}, {"Token", "t"}}, admin_);
  const std::string bare = actor_.lock()->PanelOrigin("bare");
  ASSERT_FALSE(bare.empty());
  // One plug-in's origin does not serve another's panel or backend.
  EXPECT_EQ(get("GET", "/plugin/bare/").status, 404);
  EXPECT_EQ(Ask(kCallAssetsRemove, {{"PluginId", "bare"}}, admin_), json::parse(R"({"Removed":0})"));
  EXPECT_EQ(actor_.lock()->PanelOrigin("bare"), "");
  EXPECT_EQ(ErrorText(Ask(kCallAssetsPut, {{"PluginId", ""}}, admin_, 500)), "pluginhost: plugin id is required");

  // Stored bundles come back as routes after a restart.
  Stop();
  Start();
  const std::string again = actor_.lock()->PanelOrigin("notes");
  ASSERT_FALSE(again.empty());
  EXPECT_EQ(gwt::Request(std::stoi(again.substr(again.rfind(':') + 1)), "GET", "/plugin/notes/app.css").body, "body{}");
}

}  // namespace
}  // namespace quillnest::pluginhost
