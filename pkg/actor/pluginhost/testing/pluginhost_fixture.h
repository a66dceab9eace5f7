// What the plug-in host's tests share: the whole default actor set booted
// behind the real gateway, its plug-in host opening artifacts through a
// scripted opener (unless a test takes it away, and the host then runs
// them for real), with the stored loads, the calls through the gateway and
// the streamed invocations the tests make.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "pkg/actor/pluginhost/pluginhost.h"
#include "pkg/config/config.h"
#include "pkg/pluginhost/envelope.h"
#include "pkg/pluginhost/loader.h"
#include "pkg/runtime/registry.h"
#include "pkg/runtime/testing/booted_runtime.h"
#include "wendrel/app/app.h"
#include "wendrel/invoke/call.h"
#include "wendrel/message/frame.h"
#include "zarvo/base/text.h"
#include "zarvo/transport/json.h"

namespace quillnest::pluginhost::testing {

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

  // Status (and error) of each listed plug-in.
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

// A load request as the JSON object a caller sends.
inline json::object AsObject(const domain::PluginArtifactLoadReq& req) {
  return json::parse(zarvo::transport::MarshalJSON(req).value()).as_object();
}

}  // namespace quillnest::pluginhost::testing
