// The plug-in host's call table: every call in registration order with its
// visibility, effect, description and loop, each row's handler from the
// wing that answers it.
#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pkg/actor/pluginhost/pluginhost.h"
#include "pkg/actor/pluginhost/pluginhost_wings.h"
#include "pkg/domain/gen/plugin.h"
#include "wendrel/actor/handler.h"
#include "wendrel/actor/options.h"

namespace quillnest::pluginhost {

namespace wa = wendrel::actor;
namespace zb = zarvo::base;

namespace {

constexpr std::string_view kDescriptionPluginLogs =
    "Fetch a plugin's captured logs: newest backend and frontend console ring entries, plus the inferred process "
    "verdict (running/stopped/crashed with crash cause). Read-only; use it when a plugin misbehaves.";
constexpr std::string_view kDescriptionPluginDom =
    "Request a plugin panel's serialized DOM: asks the mounted iframe through the bridge port to serialize, then waits "
    "for the webview push. Use it for layout and rendering diagnosis (structure, not pixels).";
constexpr std::string_view kDescriptionList =
    "List loaded native plugins: id, name, version, runtime/ABI, capabilities, callable ids, trust class, and status "
    "(loading | active | error | unloaded, with Error text on transient invoke failures). Read-only.";

// One row: the call, its options, and the loop it takes turns on ("": the
// lane its handler's context picks). A loop is registered before the first
// row that names it.
struct Row {
  std::string_view call_id;
  wa::RegisterOptions options;
  std::string_view loop;
};

std::vector<Row> CallTable() {
  const auto admin = [] { return wa::RegisterOptions{wa::WithVisibility(wa::kVisibilityAdmin)}; };
  const auto public_read = [](std::string_view description) {
    return wa::RegisterOptions{wa::WithVisibility(wa::kVisibilityPublic), wa::WithEffect("none"),
                               wa::WithDescription(std::string(description))};
  };
  const auto public_put = [] {
    return wa::RegisterOptions{wa::WithVisibility(wa::kVisibilityPublic), wa::WithEffect("mutating")};
  };
  std::vector<Row> rows = {
      {kCallListPlugins, public_read(kDescriptionList), {}},
      {kCallPluginLogs, public_read(kDescriptionPluginLogs), {}},
      {kCallPluginLogPut, public_put(), {}},
      {kCallPluginDom, public_read(kDescriptionPluginDom), {}},
      {kCallPluginDomPut, public_put(), {}},
      {kCallRegisterActor, admin(), {}},
      {kCallUnregisterActor, admin(), {}},
      {kCallInvoke, admin(), {}},
      {kCallInvokeStream, {wa::WithVisibility(wa::kVisibilityAdmin), wa::Streaming<domain::PluginInvokeChunk>()}, {}},
      {kCallAssetsPut, admin(), {}},
      {kCallAssetsRemove, admin(), {}},
      {kCallProxyAttach, admin(), {}},
      {kCallProxyDetach, admin(), {}},
      {kCallEventDeliver, admin(), {}},
      // Stateful: one lifecycle call at a time on the owner lane.
      {kCallArtifactLoad, admin(), {}},
      {kCallArtifactReloadPrepare, admin(), {}},
      {kCallArtifactReloadCommit, admin(), {}},
      {kCallArtifactReloadAbort, admin(), {}},
      {kCallArtifactUnload, admin(), {}},
      // Builds take their own loop: a toolchain run of minutes holds up
      // nothing else.
      {kCallNativeBuild,
       {wa::WithVisibility(wa::kVisibilityAdmin), wa::WithLoop(std::string(kLoopPluginBuild)),
        wa::WithEffect("irreversible")},
       kLoopPluginBuild},
  };
  // State calls take turns on their loop; a long folder scan has its own,
  // so it holds up neither the state calls nor the owner lane.
  for (std::string_view id : {kCallStateGet, kCallStateSet, kCallStateDelete, kCallStateList, kCallStateAppend,
                              kCallStateGetMany, kCallStateSetMany, kCallStatePurge}) {
    rows.push_back(
        {id, {wa::WithVisibility(wa::kVisibilityAdmin), wa::WithLoop(std::string(kLoopAppState))}, kLoopAppState});
  }
  rows.push_back({kCallAppDataUsage,
                  {wa::WithVisibility(wa::kVisibilityAdmin), wa::WithLoop(std::string(kLoopAppDataScan))},
                  kLoopAppDataScan});
  return rows;
}

}  // namespace

Status Actor::RegisterCalls(const wa::ContextPtr& ctx) {
  const auto handler_for = [this](std::string_view call_id) -> wa::Handler {
    Wings& w = *wings_;
    if (wa::Handler h = w.invoke.HandlerFor(call_id)) return h;
    if (wa::Handler h = w.inspect.HandlerFor(call_id)) return h;
    if (wa::Handler h = w.panel.HandlerFor(call_id)) return h;
    if (wa::Handler h = w.events.HandlerFor(call_id)) return h;
    if (wa::Handler h = w.lifecycle.HandlerFor(call_id)) return h;
    if (wa::Handler h = w.build.HandlerFor(call_id)) return h;
    return w.app_state.HandlerFor(call_id);
  };
  std::vector<std::string_view> loops;
  for (const Row& row : CallTable()) {
    if (!row.loop.empty() && std::find(loops.begin(), loops.end(), row.loop) == loops.end()) {
      if (Status st = ctx->RegisterLoop(row.loop, wa::kStateful); !st) {
        return zb::Fail(zb::Wrapf(st.error(), "pluginhost: register loop {}: {}", row.loop, st.error().Text()));
      }
      loops.push_back(row.loop);
    }
    // A single registration that fails leaves the others standing.
    (void)ctx->Register(row.call_id, handler_for(row.call_id), row.options);
  }
  return {};
}

}  // namespace quillnest::pluginhost
