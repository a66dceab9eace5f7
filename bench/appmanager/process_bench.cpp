// Costs of keeping apps in step with their processes and acting on agents,
// through a real container:
// - "appmanager.report_process_state" of a "running" report at the
//   recorded listener, sent by the plug-in host (target: its p50 no more
//   than a bare stateless call sent the same way, beside it, plus 1 ms);
// - "appmanager.agent_action" "message" of an app allowed to message
//   (target: its p50 no more than the direct
//   "workspace.agent_send_message", beside it, plus 1 ms).
// One call at a time; the p50 and p99 are the counters "p50_us" and
// "p99_us", and the first error, if any, is the label.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/appmanager/registry_env.h"
#include "pkg/actor/appmanager/api.h"
#include "pkg/actor/appmanager/state/records.h"
#include "pkg/domain/gen/agent_message.h"
#include "pkg/domain/gen/appmanager_ext.h"
#include "pkg/domain/gen/appmanager_process.h"
#include "wendrel/actor/context.h"
#include "wendrel/actor/domain.h"
#include "wendrel/actor/handler.h"
#include "wendrel/actor/props.h"
#include "wendrel/invoke/call.h"
#include "wendrel/message/frame.h"
#include "zarvo/transport/json.h"

namespace quillnest::appmanager {
namespace {

namespace fs = std::filesystem;
namespace wa = wendrel::actor;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;

constexpr std::string_view kRegistryID = "0000000000000000000000000000bee2";
constexpr std::string_view kPlugin = "bench.native";
constexpr std::string_view kActing = "bench.acting";

class Workspace final : public wa::Host {
 public:
  std::string Type() const override { return "workspace"; }
  zb::Status OnStart(const wa::ContextPtr& ctx) override {
    (void)ctx->Register("workspace.agent_send_message", [](const wa::PureContextPtr&, domain::AgentMessageSendReq) {
      return domain::AgentMessageSendResp{};
    });
    return ctx->RegisterDomain("workspace").Expose();
  }
};

// The stored registry: a running native app with a backend, and an app
// allowed to message agents.
std::string SeededDocument() {
  state::Document doc;
  state::AppRecord native;
  native.Manifest.ID = kPlugin;
  native.Manifest.Name = "native";
  native.Manifest.Version = "1.0.0";
  native.Manifest.Runtime = "native";
  native.Manifest.Namespace = "benchnative";
  native.State = "running";
  native.ActorID = "pluginhost";
  native.Generation = 1;
  native.BackendPort = zs::Int(9000);
  native.BackendUrl = "http://127.0.0.1:9000";
  state::AppRecord acting;
  acting.Manifest.ID = kActing;
  acting.Manifest.Name = "acting";
  acting.Manifest.Version = "1.0.0";
  acting.Manifest.Runtime = "zarvo";
  acting.Manifest.Namespace = "benchacting";
  acting.Manifest.AgentBinding.emplace();
  acting.Manifest.AgentBinding->FreeAgent.emplace();
  acting.Manifest.AgentBinding->FreeAgent->AllowMessage = true;
  acting.State = "running";
  for (const state::AppRecord& r : {native, acting}) {
    doc.Apps[r.Manifest.ID] = r.Manifest;
    doc.Records[r.Manifest.ID] = r;
  }
  zb::Result<std::string> json = zarvo::transport::MarshalJSON(doc);
  if (!json) std::abort();
  return *json;
}

// The registry beside the stand-in plug-in host and a workspace that
// answers messages at once.
struct Env {
  benchenv::RegistryEnv* base = nullptr;
  std::shared_ptr<benchenv::StandInPluginHost> host;
  wa::RefPtr workspace;
  wa::RefPtr registry;
  wa::ContextPtr root;

  static Env& Get() {
    static Env* env = [] {
      auto* e = new Env();  // lives to the end of the program
      benchenv::EnvSpec spec;
      spec.name = "process";
      spec.registry_id = kRegistryID;
      spec.seed = [](const fs::path& dir) {
        fs::create_directories(dir / "appmanager");
        std::ofstream(dir / "appmanager" / (std::string(kRegistryID) + ".json")) << SeededDocument();
      };
      spec.services = [e](const wa::ContextPtr& ctx, const fs::path&) -> zb::Status {
        e->host = std::make_shared<benchenv::StandInPluginHost>();
        auto host = e->host;
        if (auto made = ctx->Spawn(wa::Props([host] { return host; }).WithAwaitStart(), "pluginhost"); !made) {
          return zb::Fail(made.error());
        }
        auto ws = ctx->Spawn(wa::Props([] { return std::make_shared<Workspace>(); }).WithAwaitStart(), "workspace");
        if (!ws) return zb::Fail(ws.error());
        e->workspace = *ws;
        return {};
      };
      e->base = benchenv::BootRegistry(std::move(spec));
      e->registry = e->base->registry;
      e->root = e->base->root;
      return e;
    }();
    return *env;
  }
};

// Times each call from its send to its answer, one at a time.
template <class Send>
void Timed(benchmark::State& state, const Send& send) {
  Env& env = Env::Get();
  std::vector<double> took;
  int errors = 0;
  for (auto _ : state) {
    const auto begun = std::chrono::steady_clock::now();
    zb::Result<wa::CallPtr> call = send(env);
    zb::Result<zs::Any> v =
        call && *call ? (*call)->Final(env.root->Lifecycle()) : zb::Result<zs::Any>(zb::Fail("no call"));
    took.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begun).count());
    if (call && *call) (void)(*call)->Close();
    // A call without a reply value ends at the end of its stream.
    if (!v && !v.error().Is(zb::kEOF) && errors++ == 0) state.SetLabel(v.error().Text());
  }
  std::sort(took.begin(), took.end());
  if (!took.empty()) {
    state.counters["p50_us"] = took[took.size() / 2];
    state.counters["p99_us"] = took[took.size() * 99 / 100];
  }
  state.counters["errors"] = errors;
}

void BM_ReportProcessStateRunning(benchmark::State& state) {
  domain::AppManagerReportProcessStateReq req;
  req.PluginID = kPlugin;
  req.State = "running";
  req.HttpAddr = "127.0.0.1:9000";
  Timed(state, [&](Env& env) {
    wa::ContextPtr c = env.host->ctx;
    return c->LookupService(kServiceName)->Invoke(c->Lifecycle(), kCallReportProcessState, req);
  });
}
BENCHMARK(BM_ReportProcessStateRunning)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_BareStatelessCall(benchmark::State& state) {
  Timed(state, [&](Env& env) {
    wa::ContextPtr c = env.host->ctx;
    return c->LookupService("pluginhost")
        ->Invoke(c->Lifecycle(), "pluginhost.bench_noop", domain::AppManagerPluginhostOnlineReq{});
  });
}
BENCHMARK(BM_BareStatelessCall)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_AgentActionMessage(benchmark::State& state) {
  const std::vector<wendrel::message::Headers> admin{{{std::string(wendrel::message::kHeaderCallerRole), "admin"}}};
  domain::AppManagerAgentActionReq req;
  req.ID = kActing;
  req.Action = "message";
  req.AgentID = "user-1";
  req.TargetAgentID = "agent-t";
  req.Payload["Text"] = zs::Any(std::string("hello"));
  Timed(state, [&](Env& env) { return env.registry->Invoke(env.root->Lifecycle(), kCallAgentAction, req, admin); });
}
BENCHMARK(BM_AgentActionMessage)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_DirectAgentSendMessage(benchmark::State& state) {
  const std::vector<wendrel::message::Headers> system{{{std::string(wendrel::message::kHeaderCallerRole), "system"}}};
  domain::AgentMessageSendReq req;
  req.ToAgentID = "agent-t";
  req.CallerAgentID = "user-1";
  req.Text = "hello";
  Timed(state, [&](Env& env) {
    return env.workspace->Invoke(env.root->Lifecycle(), "workspace.agent_send_message", req, system);
  });
}
BENCHMARK(BM_DirectAgentSendMessage)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace quillnest::appmanager
