// What the host's services cost a plug-in that runs as a child process, in
// the whole back end (the default actor set: the real plug-in host, config
// service, AI manager and pools) against the loopback fake provider:
// - a reverse "config.get" made by the child through its bridge, timed on
//   the child's side per call (p50/p99), beside a bare
//   "pluginhost.list_plugins" from outside, in the same run (target: p50 of
//   the reverse call at most 1 ms);
// - a streamed "llm.complete" of 1,000 chunks read by the child, beside
//   reading the same aggregator stream ("aiaggregator.dispatch" of the same
//   fake answer) directly, each reported per chunk (target: the child's at
//   most 1 ms per chunk above the direct one).
// Timing runs go on cores of their own: `taskset -c 0,1 bench_pluginhost_services`.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "pkg/actor/aiaggregator/core/names.h"
#include "pkg/actor/aimanager/api.h"
#include "pkg/actor/pluginhost/pluginhost.h"
#include "pkg/config/config.h"
#include "pkg/domain/gen/agent_chat.h"
#include "pkg/domain/gen/plugin.h"
#include "pkg/domain/gen/provider.h"
#include "pkg/llmclient/testing/fake_provider.h"
#include "pkg/runtime/actorset/actorset.h"
#include "pkg/runtime/runtime.h"
#include "wendrel/app/app.h"
#include "wendrel/concurrency/context.h"
#include "wendrel/invoke/call.h"
#include "wendrel/message/frame.h"
#include "zarvo/base/text.h"
#include "zarvo/transport/json.h"

namespace quillnest::pluginhost {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;

constexpr int kChunks = 1000;
constexpr std::string_view kPlugin = "reverse";
constexpr std::string_view kModel = "fake-chat-1";
constexpr std::string_view kPrompt = "count to a thousand";
// The reverse call each timed round makes: a real read of the config service.
constexpr std::string_view kConfigGet = R"({"call":"config.get","req":{"scope":"Host","key":"data_dir"},"times":1})";

const std::vector<wendrel::message::Headers>& AsAdmin() {
  static const std::vector<wendrel::message::Headers> admin{
      {{std::string(wendrel::message::kHeaderCallerRole), "admin"},
       {std::string(wendrel::message::kHeaderCallerSubject), "admin"}}};
  return admin;
}

// p-th quantile (0..1) of the samples, which it reorders.
double Quantile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  const auto at = static_cast<std::ptrdiff_t>(p * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + at, v.end());
  return v[static_cast<std::size_t>(at)];
}

// The back end, booted once for the program, with the reverse plug-in
// loaded as a child and a provider at the fake provider whose one kept
// script answers every model request with the same 1,000 deltas.
class Env {
 public:
  static Env& Get() {
    static Env* env = [] {
      auto* e = new Env();  // lives to the end of the program, as the back end does
      if (zb::Status st = e->Start(); !st) {
        fmt::print(stderr, "services bench: {}\n", st.error().Text());
        std::abort();
      }
      return e;
    }();
    return *env;
  }

  // The call's final answer as the administrator.
  zb::Result<zs::Any> Call(const wa::RefPtr& target, std::string_view call_id, const zs::Any& payload) {
    wa::CallPtr call = app_->InvokeAsCaller(session_, target, call_id, payload, AsAdmin());
    if (!call) return zb::Fail("no call");
    zb::Result<zs::Any> v = call->Final(wc::Background());
    (void)call->Close();
    return v;
  }
  // The reply of the plug-in's callable, as its JSON text.
  zb::Result<std::string> Invoke(std::string_view callable, std::string_view payload) {
    domain::PluginInvokeReq req;
    req.ID = std::string(kPlugin);
    req.Callable = std::string(callable);
    req.Payload = zs::Bytes(std::string(payload));
    zb::Result<zs::Any> v = Call(host_ref_, kCallInvoke, zs::Any(req));
    if (!v) return zb::Fail(v.error());
    const domain::PluginInvokeResp* resp = v->Get<domain::PluginInvokeResp>();
    if (resp != nullptr) return resp->Payload.str();
    zb::Result<std::string> text = zarvo::transport::MarshalJSON(*v);
    if (!text) return zb::Fail(text.error());
    domain::PluginInvokeResp decoded;
    if (!zarvo::transport::UnmarshalJSON(*text, decoded)) return zb::Fail("undecodable invoke answer: " + *text);
    return decoded.Payload.str();
  }
  // One dispatch of the prompt straight to the aggregator: the chunks read.
  zb::Result<int> DispatchDirect() {
    domain::SendSessionMessageReq r;
    r.SessionID = fmt::format("bench-{}", ++sessions_);  // one session per request, as a plug-in's
    domain::ChatMessage m;
    m.Role = "user";
    domain::ContentBlock b;
    b.Type = "text";
    b.Text = std::string(kPrompt);
    m.Content.push_back(std::move(b));
    r.Messages.push_back(std::move(m));
    wa::CallPtr call =
        app_->InvokeAsCaller(session_, aggregator_ref_, aiaggregator::kCallDispatch, zs::Any(r), AsAdmin());
    if (!call) return zb::Fail("no call");
    int n = 0;
    for (;;) {
      zb::Result<zs::Any> v = call->Next(wc::Background());
      if (!v) {
        (void)call->Close();
        if (v.error().Is(zb::kEOF)) return n;
        return zb::Fail(v.error());
      }
      ++n;
    }
  }
  // One "llm.complete" streamed to the plug-in: the chunks it read.
  zb::Result<int> StreamThroughChild() {
    zb::Result<std::string> got = Invoke("ask_stream_with", fmt::format(R"({{"prompt":"{}"}})", kPrompt));
    if (!got) return zb::Fail(got.error());
    json::error_code ec;
    const json::value v = json::parse(*got, ec);
    if (ec || !v.is_object() || !v.as_object().contains("chunks")) return zb::Fail("plug-in answered " + *got);
    return static_cast<int>(v.at("chunks").to_number<double>());
  }

  wa::RefPtr host_ref_;

 private:
  zb::Status Start() {
    dir_ = fs::temp_directory_path() / fmt::format("qn-pluginservicesbench-{}", ::getpid());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "data");
    fs::create_directories(dir_ / "artifacts");
    llmclient::testing::FakeProvider& fake = llmclient::testing::FakeProvider::Shared();
    fake.Reset();
    std::string text;
    for (int i = 0; i < kChunks; ++i) text += i == 0 ? "w" : " w";
    fake.Script(
        fmt::format(R"({{"keep":true,"chat":{{"model":"{}","text":"{}","deltas":{}}}}})", kModel, text, kChunks));
    config::Update([&](config::Config& c) { c.DataDir = (dir_ / "data").string(); });
    runtime::Config c;
    c.NoGateway = true;
    c.Children = actorset::Default();
    for (actorset::ChildSpec& spec : c.Children) {
      if (spec.Name != kServiceName) continue;
      spec.Factory = [this]() -> wa::ActorPtr {
        auto a = std::make_shared<Actor>(OptionsFromConfig());
        host_ = a;
        return a;
      };
    }
    auto h = runtime::Bootstrap(root_.first, std::move(c));
    if (!h) return zb::Fail(h.error());
    handle_ = *h;
    app_ = handle_->App();
    auto s = app_->SpawnGatewaySession("bench-client");
    if (!s) return zb::Fail(s.error());
    session_ = *s;
    for (int i = 0; i < 300 && (!app_->LookupService(kServiceName) || !app_->LookupService(aimanager::kServiceName) ||
                                !app_->LookupService(aiaggregator::kServiceName));
         ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    host_ref_ = app_->LookupService(kServiceName);
    aggregator_ref_ = app_->LookupService(aiaggregator::kServiceName);
    if (!host_ref_ || !aggregator_ref_ || !host_) return zb::Fail("the services did not start");
    for (int i = 0; i < 300 && host_->Loader() == nullptr; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (host_->Loader() == nullptr) return zb::Fail("the plug-in host did not start");

    domain::AIManagerProviderConfigureReq prov;
    prov.Name = "fake";
    prov.Kind = "openai";
    prov.Endpoint = fake.BaseURL() + "/v1";
    prov.AuthToken = "sk-bench";
    domain::ProviderModel model;
    model.Name = std::string(kModel);
    prov.Models.push_back(model);
    // The access rules load while the back end starts: early calls are denied.
    zb::Result<zs::Any> configured = zb::Fail("not tried");
    for (int i = 0; i < 100; ++i) {
      configured = Call(app_->LookupService(aimanager::kServiceName), aimanager::kCallProviderConfigure, zs::Any(prov));
      if (configured || configured.error().Text().find("denied") == std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!configured) return zb::Fail(zb::Wrapf(configured.error(), "provider: {}", configured.error().Text()));

    const fs::path artifact = dir_ / "artifacts" / std::string(kPlugin);
    fs::copy_file(QN_BENCH_REVERSE_PLUGIN, artifact, fs::copy_options::overwrite_existing);
    if (zb::Result<domain::PluginArtifactLoadResp> loaded = host_->Loader()->Load(wc::Background(), LoadReq(artifact));
        !loaded) {
      return zb::Fail(zb::Wrapf(loaded.error(), "load: {}", loaded.error().Text()));
    }
    // The system pool takes the provider at its next configuration push or
    // poll: the first streams that end whole say it has.
    zb::Result<int> direct = zb::Fail("not tried");
    for (int i = 0; i < 100; ++i) {
      direct = DispatchDirect();
      if (direct && *direct >= kChunks) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (!direct || *direct < kChunks) {
      return zb::Fail(direct ? fmt::format("the direct stream had {} chunks", *direct) : direct.error().Text());
    }
    zb::Result<int> child = StreamThroughChild();
    if (!child || *child < kChunks) {
      return zb::Fail(child ? fmt::format("the child read {} chunks", *child) : child.error().Text());
    }
    return {};
  }

  static domain::PluginArtifactLoadReq LoadReq(const fs::path& artifact) {
    domain::PluginArtifactLoadReq r;
    r.Manifest.ID = std::string(kPlugin);
    r.Manifest.Name = "Reverse";
    r.Manifest.Version = "1.0.0";
    r.Manifest.Runtime = "native";
    r.Manifest.ProtocolVersion = 2;
    r.Manifest.Namespace = std::string(kPlugin);
    for (const char* id : {"ask_timed", "ask_stream_with"}) {
      domain::AppCallableDescriptor d;
      d.ID = id;
      d.RequestSchema = "Req";
      d.ResponseSchema = "Resp";
      r.Manifest.Callables.push_back(d);
    }
    r.Manifest.Permissions = {"config.read", "llm.invoke"};
    r.Abi.Name = "abi";
    r.Abi.Version = 1;
    r.Abi.Encoding = "binarycodec-v1";
    r.Abi.InvokeSymbol = "PluginInvoke";
    r.Abi.ContractVersion = "1";
    r.Abi.Isolation = "subprocess";
    r.Abi.TrustClass = "first_party";
    r.Abi.Signer = "quillnest";
    r.ArtifactPath = artifact.string();
    return r;
  }

  fs::path dir_;
  std::pair<wc::ContextPtr, wc::CancelFunc> root_ = wc::WithCancel(wc::Background());
  std::shared_ptr<runtime::Handle> handle_;
  std::shared_ptr<wendrel::app::App> app_;
  wa::RefPtr session_;
  wa::RefPtr aggregator_ref_;
  std::shared_ptr<Actor> host_;
  int sessions_ = 0;
};

void Report(benchmark::State& state, std::vector<double>& us) {
  state.counters["p50_us"] = Quantile(us, 0.5);
  state.counters["p99_us"] = Quantile(us, 0.99);
}

// The bare call: the host's plug-in list, from outside.
void BM_ListPlugins(benchmark::State& state) {
  Env& env = Env::Get();
  std::vector<double> us;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!env.Call(env.host_ref_, kCallListPlugins, zs::Any(ListPluginsReq{}))) {
      state.SkipWithError("the list failed");
      return;
    }
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  Report(state, us);
}
BENCHMARK(BM_ListPlugins)->Unit(benchmark::kMicrosecond)->Iterations(5000);

// One reverse "config.get" per iteration, timed by the child around its
// bridge call; the host's invocation that asks for it is not counted.
// "invoke_p50_us" is the whole round, outside in.
void BM_ReverseConfigGet(benchmark::State& state) {
  Env& env = Env::Get();
  std::vector<double> us;
  std::vector<double> round_us;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    zb::Result<std::string> got = env.Invoke("ask_timed", kConfigGet);
    round_us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    json::error_code ec;
    const json::value v = got ? json::parse(*got, ec) : json::value();
    if (!got || ec || !v.is_object() || !v.as_object().contains("ns") || v.at("ns").as_array().size() != 1) {
      state.SkipWithError(got ? ("the plug-in answered " + *got).c_str() : got.error().Text().c_str());
      return;
    }
    const double ns = v.at("ns").at(0).to_number<double>();
    state.SetIterationTime(ns / 1e9);
    us.push_back(ns / 1e3);
  }
  Report(state, us);
  state.counters["invoke_p50_us"] = Quantile(round_us, 0.5);
}
BENCHMARK(BM_ReverseConfigGet)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(5000);

// Per-chunk cost of a stream of 1,000 deltas: total time / 1,000.
void Streams(benchmark::State& state, zb::Result<int> (Env::*read)()) {
  Env& env = Env::Get();
  std::vector<double> ms;
  int chunks = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    zb::Result<int> n = (env.*read)();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (!n || *n < kChunks) {
      state.SkipWithError(n ? fmt::format("only {} chunks", *n).c_str() : n.error().Text().c_str());
      return;
    }
    chunks = *n;
  }
  state.counters["chunks"] = chunks;
  state.counters["per_chunk_us"] = Quantile(ms, 0.5) * 1000.0 / kChunks;
  state.counters["per_chunk_min_us"] = *std::min_element(ms.begin(), ms.end()) * 1000.0 / kChunks;
}

void BM_AggregatorStreamDirect(benchmark::State& state) { Streams(state, &Env::DispatchDirect); }
BENCHMARK(BM_AggregatorStreamDirect)->Unit(benchmark::kMillisecond)->Iterations(30);

void BM_LlmCompleteStream1000Chunks(benchmark::State& state) { Streams(state, &Env::StreamThroughChild); }
BENCHMARK(BM_LlmCompleteStream1000Chunks)->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace
}  // namespace quillnest::pluginhost
