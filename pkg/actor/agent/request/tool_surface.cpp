// Building a turn's tool surface, step by step in its fixed order.
#include "pkg/actor/agent/request/tool_surface.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "pkg/actor/agent/cards/remote_read.h"
#include "pkg/actor/agent/components/agent_component.h"
#include "pkg/actor/agent/context/card_resolver.h"
#include "pkg/actor/agent/tools/tool_batches.h"
#include "pkg/actor/agent/tools/tool_specs.h"
#include "pkg/agentkit/bundle_tools.h"
#include "pkg/agentkit/card_assets.h"
#include "pkg/domain/gen/appmanager.h"
#include "pkg/llmclient/nativetools/nativetools.h"
#include "pkg/topology/provider.h"
#include "wendrel/actor/logger.h"
#include "zarvo/base/no_destructor.h"

namespace quillnest::agent::request {

namespace wa = wendrel::actor;
namespace zs = zarvo::schema;

namespace {

// Assembles the tool list for one turn by passing a vector of specs through a fixed chain of
// steps. RecomputeTurnToolSurface drives the chain: ResolveTools gathers bundle, component, MCP
// and app tools, web search is appended, and AppendAutonomousTools adds further tools and takes
// out the ones they replace. The read-only filter and DedupToolsByName then cut the list. Position
// carries meaning, because the first tool of a name survives, so moving a step can change which
// spec the model sees. Agent data comes through the host's port, and ToolsRefreshHook reruns the
// chain when its flag is set.
constexpr std::string_view kCallForkAgent = "fork_agent";
constexpr std::string_view kCallResolveChildSlot = "resolve_child_slot";

// Built on the first call and not destroyed at exit, so the returned reference stays valid for the
// rest of the process.
const nativetools::Registry& DefaultNative() {
  static zarvo::base::NoDestructor<nativetools::Registry> registry(nativetools::NewDefaultRegistry());
  return *registry;
}

// The port that gives nothing, for a host without one.
class NoPort final : public SurfacePort {};

// A missing port becomes one shared object without state, so callers can use the result without a
// null check.
SurfacePort& PortOf(const SurfaceHost& host) {
  static NoPort none;
  return host.port ? *host.port : none;
}

// An absent list and an empty one differ: absent sends MountedAppBundleCardIDs to the mounts,
// while empty means the agent has no card refs and nothing falls back.
std::optional<std::vector<domain::CardRef>> CardRefsOf(const SurfaceHost& host) {
  return PortOf(host).DerivedCardRefs();
}

}  // namespace

std::shared_ptr<const tools::CallableRegistry> CallablesMap(topology::TopologyProvider* provider) {
  if (provider == nullptr) return std::make_shared<const tools::CallableRegistry>();
  // The provider keeps the map while the live types stay the same: one more
  // agent of a live kind rebuilds neither the actor list nor the map.
  return provider->SharedCallables();
}

std::optional<std::set<std::string>> MountedMCPServerIDs(const std::vector<domain::AgentComponentMount>& mounts) {
  std::set<std::string> ids;
  for (const domain::AgentComponentMount& m : mounts) {
    if (!m.Enabled || !m.CardID.starts_with(kMcpCardPrefix)) continue;
    // "mcp:s1" gives "s1"; a bare "mcp:" leaves an empty id, which names no server and is skipped.
    std::string id = m.CardID.substr(kMcpCardPrefix.size());
    if (!id.empty()) ids.insert(std::move(id));
  }
  // Absent rather than empty, so that ResolveMCPTools can return before it makes the discovery
  // call.
  if (ids.empty()) return std::nullopt;
  return ids;
}

std::vector<domain::ToolSpec> ResolveMCPTools(const wa::PureContextPtr& ctx,
                                              const std::vector<domain::AgentComponentMount>& mounts,
                                              const wa::ClockPtr& clock) {
  const std::optional<std::set<std::string>> ids = MountedMCPServerIDs(mounts);
  if (!ids) return {};
  std::optional<domain::McpDiscoverToolsResp> resp = cards::ReadFromService<domain::McpDiscoverToolsResp>(
      ctx, kMcpService, kCallMcpDiscoverTools, zs::Any(domain::McpDiscoverToolsReq{}), clock);
  // No reply costs the turn only its MCP tools; the rest of the surface is still built.
  if (!resp) return {};
  std::vector<domain::McpServerTools> servers;
  for (domain::McpServerTools& s : resp->Servers) {
    if (ids->contains(s.ID)) servers.push_back(std::move(s));
  }
  return tools::McpToolSpecsFromCatalog(servers);
}

std::vector<std::string> MountedAppBundleCardIDs(const SurfaceHost& host, std::string_view app_id) {
  std::optional<std::vector<domain::CardRef>> refs = CardRefsOf(host);
  if (!refs) refs = components::CardRefsFromMounts(PortOf(host).Mounts());
  // The closing colon ends the app id: for app "a1" the prefix "app-bundle:a1:" matches
  // "app-bundle:a1:main" but not "app-bundle:a10:main".
  const std::string prefix = std::string(kAppBundleCardPrefix) + std::string(app_id) + ":";
  std::vector<std::string> out;
  for (const domain::CardRef& r : *refs) {
    if (!r.Disabled && r.ID.starts_with(prefix)) out.push_back(r.ID);
  }
  return out;
}

std::map<std::string, std::map<std::string, bool>> AppToolsAllowedByBundleMount(
    const wa::PureContextPtr& ctx, const SurfaceHost& host, const std::vector<domain::AppStatus>& apps) {
  std::map<std::string, std::map<std::string, bool>> out;
  for (const domain::AppStatus& app : apps) {
    if (app.State != kAppStateRunning) continue;
    const std::vector<std::string> cards = MountedAppBundleCardIDs(host, app.ID);
    // The entry is made before the check for cards, so a running app without bundles still gets a
    // key with an empty set. ResolveAppTools relies on this: a key means the app runs, and the set
    // says which calls it may offer.
    std::map<std::string, bool>& allowed = out[app.ID];
    if (cards.empty()) continue;
    for (std::string& id : PortOf(host).BundleCallables(ctx, cards)) allowed[std::move(id)] = true;
  }
  return out;
}

std::vector<domain::ToolSpec> ResolveAppTools(const wa::PureContextPtr& ctx, const SurfaceHost& host) {
  std::optional<domain::AppManagerListResp> resp = cards::ReadFromService<domain::AppManagerListResp>(
      ctx, kAppManagerService, kCallAppManagerList, zs::Any(domain::AppManagerListReq{}), host.clock);
  if (!resp) return {};
  const std::map<std::string, std::map<std::string, bool>> allowed =
      AppToolsAllowedByBundleMount(ctx, host, resp->Items);
  // Only running apps have an allowed set; the others add nothing.
  std::vector<domain::AppStatus> running;
  // Items are moved out only now, because the allowed sets above were computed from the same list.
  for (domain::AppStatus& app : resp->Items) {
    if (allowed.contains(app.ID)) running.push_back(std::move(app));
  }
  return tools::AppToolSpecsFromCatalog(running, allowed);
}

std::vector<domain::ToolSpec> ResolveTools(const wa::PureContextPtr& ctx, const SurfaceHost& host,
                                           const tools::CallableRegistry& registry,
                                           const domain::AgentKindConfig& kind) {
  if (kind.Kind.empty()) return {};
  const domain::AgentComponentSnapshot snapshot = PortOf(host).ComponentSnapshot(ctx);
  std::vector<std::string> ids;
  if (!kind.DefaultBundleIDs.empty()) ids = PortOf(host).BundleCallables(ctx, kind.DefaultBundleIDs);
  std::set<std::string> taken(ids.begin(), ids.end());
  // Bundle ids keep their places and a component adds only ids not yet taken. With bundle ids
  // {project.read} and component ids {project.read, comp.tool}, the list becomes {project.read,
  // comp.tool}.
  for (std::string& id : context::ComponentSnapshotToolIDs(snapshot)) {
    if (taken.insert(id).second) ids.push_back(std::move(id));
  }
  std::vector<domain::ToolSpec> out = tools::ToolSpecsFromCallables(registry, ids);
  // Runs before the MCP and app tools are appended, so component metadata is applied to the
  // registry's specs alone.
  components::ApplyComponentToolMetadata(out, snapshot);
  for (domain::ToolSpec& t : ResolveMCPTools(ctx, snapshot.Mounts, host.clock)) out.push_back(std::move(t));
  for (domain::ToolSpec& t : ResolveAppTools(ctx, host)) out.push_back(std::move(t));
  return out;
}

std::vector<domain::ToolSpec> AppendAutonomousTools(std::vector<domain::ToolSpec> tools,
                                                    const domain::AgentKindConfig& kind,
                                                    const std::optional<std::vector<domain::CardRef>>& card_refs) {
  for (domain::ToolSpec& t : agentkit::AutonomousToolsForKind(kind)) tools.push_back(std::move(t));

  std::vector<domain::ToolSpec> forks = agentkit::ForkToolSpecsFromBundles(kind.DefaultBundleIDs);
  if (!forks.empty()) {
    // The generic fork calls go before the bundle's fork tools are appended, so this test cannot
    // remove the new ones, whatever callable ids they carry.
    std::erase_if(tools, [](const domain::ToolSpec& t) {
      return t.CallableID == kCallForkAgent || t.CallableID == kCallResolveChildSlot;
    });
    for (domain::ToolSpec& t : forks) tools.push_back(std::move(t));
  }

  // A disabled card contributes no tools, the debug and media tools
  // included: only enabled refs join the kind's bundles here.
  std::vector<std::string> bundles = kind.DefaultBundleIDs;
  if (card_refs) {
    for (const domain::CardRef& r : *card_refs) {
      if (!r.Disabled) bundles.push_back(r.ID);
    }
  }
  // Image recognition is thus offered to every kind; when the bundle is already listed it keeps
  // its place and is not added twice.
  if (std::find(bundles.begin(), bundles.end(), kImageRecognitionBundle) == bundles.end()) {
    bundles.emplace_back(kImageRecognitionBundle);
  }
  for (domain::ToolSpec& t : agentkit::DebugToolSpecsFromBundles(bundles)) tools.push_back(std::move(t));
  // A media tool stands in for the bare call its bundle lists: both would
  // claim the call's key, and the model would be left with neither.
  std::vector<domain::ToolSpec> media = agentkit::MediaToolSpecsFromBundles(bundles);
  // Must precede the append below: afterwards each media tool would match its own callable id and
  // be erased too.
  std::erase_if(tools, [&](const domain::ToolSpec& t) {
    return std::any_of(media.begin(), media.end(),
                       [&](const domain::ToolSpec& m) { return m.CallableID == t.CallableID; });
  });
  for (domain::ToolSpec& t : media) tools.push_back(std::move(t));
  return tools;
}

std::vector<domain::ToolSpec> DedupToolsByName(const wa::PureContextPtr& ctx, std::vector<domain::ToolSpec> tools) {
  std::unordered_map<std::string, std::string> kept;  // name -> callable id of the kept tool
  kept.reserve(tools.size());
  std::vector<domain::ToolSpec> out;
  out.reserve(tools.size());
  for (domain::ToolSpec& t : tools) {
    // Name and id are copied into the map, so the spec can be moved to the output while later
    // duplicates are still compared with it.
    auto [it, first] = kept.try_emplace(t.Name, t.CallableID);
    if (first) {
      out.push_back(std::move(t));
      continue;
    }
    if (ctx && it->second != t.CallableID) {
      ctx->Logger()->Warn(kLogToolNameCollision, {zs::Any("name"), zs::Any(t.Name), zs::Any("kept"),
                                                  zs::Any(it->second), zs::Any("dropped"), zs::Any(t.CallableID)});
    }
  }
  return out;
}

std::vector<domain::ToolSpec> RecomputeTurnToolSurface(const wa::PureContextPtr& ctx, const SurfaceHost& host,
                                                       std::string_view model, const domain::AgentKindConfig& kind) {
  const std::shared_ptr<const tools::CallableRegistry> registry = tools::CompletedCallables(PortOf(host).Callables());
  std::vector<domain::ToolSpec> out = ResolveTools(ctx, host, *registry, kind);
  out = (host.native ? *host.native : DefaultNative()).AppendWebSearch(std::move(out), model);
  out = AppendAutonomousTools(std::move(out), kind, CardRefsOf(host));
  // A kind whose agents only read is offered only tools that change
  // nothing, whatever its bundles or mounted components grant: an effect
  // nobody declared counts as changing.
  if (agentkit::IsReadOnlyAgentKind(kind.Kind)) {
    // Filtering comes before the name pass. If a changing tool and a later reading tool share a
    // name, the reader survives; in the other order the changing one would take the name and then
    // be erased, leaving neither.
    std::erase_if(out, [](const domain::ToolSpec& t) { return !tools::IsReadOnlyEffect(t.EffectKind); });
  }
  return DedupToolsByName(ctx, std::move(out));
}

std::function<std::optional<std::vector<domain::ToolSpec>>(std::string_view model)> ToolsRefreshHook(
    wa::PureContextPtr ctx, SurfaceHost host, std::atomic<bool>& flag, std::function<domain::AgentKindConfig()> kind) {
  return [ctx = std::move(ctx), host = std::move(host), &flag,
          kind = std::move(kind)](std::string_view model) -> std::optional<std::vector<domain::ToolSpec>> {
    // Reading and clearing are one step: a change made while the surface is
    // recomputed sets the flag again for the next check.
    if (!flag.exchange(false)) return std::nullopt;
    // The kind is asked for at each refresh, so a changed configuration takes effect. Without a
    // callback the kind is empty, and ResolveTools then gives nothing.
    return RecomputeTurnToolSurface(ctx, host, model, kind ? kind() : domain::AgentKindConfig{});
  };
}

}  // namespace quillnest::agent::request
