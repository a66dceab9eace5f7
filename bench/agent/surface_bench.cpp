// A turn's tool surface, in one run:
//   - the whole surface of a "coder" over a registry of 1,000 callables,
//     with 20 mounted bundles granting 50 callables each and a component
//     snapshot naming 200 more (the registry completed with the agent's own
//     descriptions, the bundle and component callables, web search, the
//     kind, fork, debug and media tools, the de-duplication; target: at
//     most 20 ms; about 9 ms when measured);
//   - beside it, ToolSpecsFromCallables over every callable of the same
//     registry, the tool records building the surface cannot avoid (about
//     5 ms).
// No catalogue service answers, so the MCP and app sources add nothing.
// Part of bench_agent (see session_bench.cpp for how to run it).
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "pkg/actor/agent/request/tool_surface.h"
#include "pkg/actor/agent/tools/tool_specs.h"

namespace agent_surface_bench {

namespace request = quillnest::agent::request;
namespace tools = quillnest::agent::tools;
namespace domain = quillnest::domain;

constexpr int kCallables = 1000;
constexpr int kBundles = 20;
constexpr int kPerBundle = 50;
constexpr int kComponentTools = 200;

std::string CallableName(int i) { return fmt::format("svc{}.call_{}", i % 17, i); }

tools::CallableRegistry Registry() {
  tools::CallableRegistry out;
  for (int i = 0; i < kCallables; ++i) {
    domain::CallableInterface c;
    c.Name = CallableName(i);
    c.Description = fmt::format("Does the work of callable {} on the project.", i);
    c.EffectKind = i % 3 == 0 ? "none" : "mutating";
    c.ServiceName = fmt::format("svc{}", i % 17);
    for (int p = 0; p < 3; ++p) {
      domain::CallableParam param;
      param.Name = fmt::format("Param{}", p);
      param.Type = p == 2 ? "int" : "string";
      param.Description = "One of the call's inputs.";
      param.Required = p == 0;
      c.Params.push_back(std::move(param));
    }
    out.emplace(c.Name, std::move(c));
  }
  return out;
}

struct Fixture {
  // Shared and immutable, as the topology hands it out: the surface
  // completes it once and reads it thereafter.
  std::shared_ptr<const tools::CallableRegistry> registry = std::make_shared<const tools::CallableRegistry>(Registry());
  std::map<std::string, std::vector<std::string>> bundles;
  domain::AgentComponentSnapshot snapshot;
  domain::AgentKindConfig kind;
  std::vector<domain::CardRef> refs;

  Fixture() {
    kind.Kind = "coder";
    for (int b = 0; b < kBundles; ++b) {
      const std::string id = fmt::format("bench:bundle:{}", b);
      kind.DefaultBundleIDs.push_back(id);
      for (int k = 0; k < kPerBundle; ++k) bundles[id].push_back(CallableName(b * kPerBundle + k));
      domain::CardRef r;
      r.ID = id;
      refs.push_back(r);
      domain::AgentComponentMount m;
      m.CardID = id;
      m.Enabled = true;
      m.Order = b;
      snapshot.Mounts.push_back(std::move(m));
    }
    for (int t = 0; t < kComponentTools; ++t) {
      domain::ComponentToolContribution c;
      c.CardID = fmt::format("bench:component:{}", t % 10);
      c.ID = fmt::format("{}/{}", c.CardID, t);
      c.CallableID = CallableName((t * 7) % kCallables);
      c.Priority = t % 4;
      snapshot.Tools.push_back(std::move(c));
    }
  }

  // The surface's view of the fixture.
  class Port final : public request::SurfacePort {
   public:
    explicit Port(const Fixture& f) : f_(f) {}
    std::shared_ptr<const tools::CallableRegistry> Callables() override { return f_.registry; }
    domain::AgentComponentSnapshot ComponentSnapshot(const wendrel::actor::PureContextPtr&) override {
      return f_.snapshot;
    }
    std::vector<std::string> BundleCallables(const wendrel::actor::PureContextPtr&,
                                             const std::vector<std::string>& cards) override {
      std::vector<std::string> out;
      for (const std::string& card : cards) {
        auto it = f_.bundles.find(card);
        if (it != f_.bundles.end()) out.insert(out.end(), it->second.begin(), it->second.end());
      }
      return out;
    }
    std::optional<std::vector<domain::CardRef>> DerivedCardRefs() override { return f_.refs; }
    std::vector<domain::AgentComponentMount> Mounts() override { return f_.snapshot.Mounts; }

   private:
    const Fixture& f_;
  };

  request::SurfaceHost Host() const {
    request::SurfaceHost host;
    host.port = &port;
    return host;
  }

  mutable Port port{*this};
};

void BM_WholeToolSurface(benchmark::State& state) {
  const Fixture f;
  const request::SurfaceHost host = f.Host();
  std::size_t n = 0;
  for (auto _ : state) {
    std::vector<domain::ToolSpec> surface = request::RecomputeTurnToolSurface(nullptr, host, "claude-sonnet", f.kind);
    n = surface.size();
    benchmark::DoNotOptimize(surface);
  }
  state.counters["tools"] = static_cast<double>(n);
}
BENCHMARK(BM_WholeToolSurface)->Unit(benchmark::kMillisecond);

void BM_ToolSpecsFromCallablesOnly(benchmark::State& state) {
  const tools::CallableRegistry registry = Registry();
  std::vector<std::string> ids;
  for (const auto& [name, c] : registry) ids.push_back(name);
  for (auto _ : state) {
    std::vector<domain::ToolSpec> specs = tools::ToolSpecsFromCallables(registry, ids);
    benchmark::DoNotOptimize(specs);
  }
}
BENCHMARK(BM_ToolSpecsFromCallablesOnly)->Unit(benchmark::kMillisecond);

}  // namespace agent_surface_bench
