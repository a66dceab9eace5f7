// The tool surface: the ordered tool specifications one turn offers the
// model. It is computed afresh at every turn start and whenever the running
// turn finds the tools-refresh flag set (a component changed); nothing of it
// is kept between computations. Its sources, in order: the callables the
// kind's default bundles grant, the callables the component snapshot's
// components grant, the tools of mounted MCP servers, the callables of the
// mounted bundles of running apps, the model's native web search, the
// kind's own tools, the fork tools of the kind's bundles, the debug tools
// and the media tools. A kind whose agents only read (explorer, reviewer,
// scout, dreamer) keeps only the tools of effect "none". A final pass
// keeps the first tool of every name.
//
// Threading. A computation runs on its caller's task (the owner lane at a
// turn start, the execution loop for the refresh hook) and blocks it for
// the MCP and app catalogue calls (15 s each at most); it holds no lock of
// its own. The registry it reads is immutable and shared: the topology's
// map completed once per distinct map (tools::CompletedCallables).
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/actor/agent/tools/local_callables.h"
#include "pkg/domain/gen/agent_chat.h"
#include "pkg/domain/gen/app.h"
#include "pkg/domain/gen/card.h"
#include "pkg/domain/gen/component.h"
#include "pkg/domain/gen/mcp.h"
#include "pkg/domain/gen/workspace_part1.h"
#include "wendrel/actor/clock.h"
#include "wendrel/actor/context.h"

namespace quillnest::nativetools {
class Registry;  // pkg/llmclient/nativetools/nativetools.h
}  // namespace quillnest::nativetools

namespace quillnest::topology {
class TopologyProvider;  // pkg/topology/provider.h
}  // namespace quillnest::topology

namespace quillnest::agent::request {

inline constexpr std::string_view kMcpService = "mcp";
inline constexpr std::string_view kAppManagerService = "appmanager";
inline constexpr std::string_view kCallMcpDiscoverTools = "mcp.discover_tools";
inline constexpr std::string_view kCallAppManagerList = "appmanager.list";
inline constexpr std::string_view kMcpCardPrefix = "mcp:";
inline constexpr std::string_view kAppBundleCardPrefix = "app-bundle:";
inline constexpr std::string_view kAppStateRunning = "running";
inline constexpr std::string_view kDebugBundle = "builtin:bundle:debug";
inline constexpr std::string_view kImageRecognitionBundle = "builtin:bundle:image-recognition";
inline constexpr std::string_view kLogToolNameCollision = "tool name collision: dropping duplicate tool";

// The callables of the topology snapshot by name; when several actors carry
// one name, the first in snapshot order (ascending actor id) wins. Empty
// without a provider. The map is the provider's own, shared and never
// changed: callers read it without copying.
std::shared_ptr<const tools::CallableRegistry> CallablesMap(topology::TopologyProvider* provider);

// What the surface reads of the agent. Every member may be left empty: it
// then gives nothing.
// What the tool surface reads of the agent; the run wing's request
// implements it. Each method gives nothing by default.
class SurfacePort {
 public:
  // The callables of the topology snapshot (CallablesMap); null: none.
  virtual std::shared_ptr<const tools::CallableRegistry> Callables() { return nullptr; }
  // The agent's component snapshot, as a copy.
  virtual domain::AgentComponentSnapshot ComponentSnapshot(const wendrel::actor::PureContextPtr&) { return {}; }
  // The callable ids the bundle cards grant, each once, in card order.
  virtual std::vector<std::string> BundleCallables(const wendrel::actor::PureContextPtr&,
                                                   const std::vector<std::string>& /*card_ids*/) {
    return {};
  }
  // The agent's card-ref list, none while it is not derived yet, and the
  // mount list it is derived from meanwhile.
  virtual std::optional<std::vector<domain::CardRef>> DerivedCardRefs() { return std::nullopt; }
  virtual std::vector<domain::AgentComponentMount> Mounts() { return {}; }

 protected:
  ~SurfacePort() = default;
};

struct SurfaceHost {
  // The agent; null: a port that gives nothing. It outlives the host and
  // every hook made from it.
  SurfacePort* port = nullptr;
  // Times the catalogue calls; null: the real clock.
  wendrel::actor::ClockPtr clock;
  // The provider-native tools; null: the default registry.
  std::shared_ptr<const nativetools::Registry> native;
};

// The server ids of the enabled "mcp:" mounts; none when there is no such
// mount.
std::optional<std::set<std::string>> MountedMCPServerIDs(const std::vector<domain::AgentComponentMount>& mounts);
// The tools of the mounted servers that "mcp.discover_tools" reports, in
// the reply's order.
std::vector<domain::ToolSpec> ResolveMCPTools(const wendrel::actor::PureContextPtr& ctx,
                                              const std::vector<domain::AgentComponentMount>& mounts,
                                              const wendrel::actor::ClockPtr& clock);

// The enabled card ids of the app's bundles: from the card-ref list, or from
// the mounts while that list is absent.
std::vector<std::string> MountedAppBundleCardIDs(const SurfaceHost& host, std::string_view app_id);
// Per running app, the callable ids its mounted bundles allow.
std::map<std::string, std::map<std::string, bool>> AppToolsAllowedByBundleMount(
    const wendrel::actor::PureContextPtr& ctx, const SurfaceHost& host, const std::vector<domain::AppStatus>& apps);
std::vector<domain::ToolSpec> ResolveAppTools(const wendrel::actor::PureContextPtr& ctx, const SurfaceHost& host);

// The bundle, component, MCP and app tools; none for an empty kind. The
// registry must be completed already (CompleteLocalCallables).
std::vector<domain::ToolSpec> ResolveTools(const wendrel::actor::PureContextPtr& ctx, const SurfaceHost& host,
                                           const tools::CallableRegistry& registry,
                                           const domain::AgentKindConfig& kind);

// The kind's tools, the fork tools of its default bundles (which replace
// the generic fork tools), the debug tools and the media tools of the
// bundle list: the default bundles and the enabled card refs.
std::vector<domain::ToolSpec> AppendAutonomousTools(std::vector<domain::ToolSpec> tools,
                                                    const domain::AgentKindConfig& kind,
                                                    const std::optional<std::vector<domain::CardRef>>& card_refs);

// The first tool of each name; a later one is dropped, with a warning on
// `ctx` (when given) if its callable id differs from the kept one's.
std::vector<domain::ToolSpec> DedupToolsByName(const wendrel::actor::PureContextPtr& ctx,
                                               std::vector<domain::ToolSpec> tools);

// The whole surface for a turn on `model` (blank: no web search).
std::vector<domain::ToolSpec> RecomputeTurnToolSurface(const wendrel::actor::PureContextPtr& ctx,
                                                       const SurfaceHost& host, std::string_view model,
                                                       const domain::AgentKindConfig& kind);

// The turn engine's pending-tools hook: takes the refresh flag in one
// exchange; when it was set, the surface recomputed for the model with the
// kind configuration `kind` gives, else nothing (the turn keeps its tools).
// `flag` must outlive the hook.
std::function<std::optional<std::vector<domain::ToolSpec>>(std::string_view model)> ToolsRefreshHook(
    wendrel::actor::PureContextPtr ctx, SurfaceHost host, std::atomic<bool>& flag,
    std::function<domain::AgentKindConfig()> kind);

}  // namespace quillnest::agent::request
