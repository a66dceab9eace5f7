// The agents an app declares: one workspace agent per slot, bound to the
// app's surface; an app that declares none has none.
#include <fmt/format.h>

#include <set>

#include "pkg/actor/appmanager/bundles/bundles.h"
#include "pkg/actor/appmanager/lifecycle/calls.h"
#include "pkg/actor/appmanager/lifecycle/errors.h"
#include "pkg/actor/appmanager/lifecycle/lifecycle.h"
#include "pkg/domain/gen/workspace_part4.h"
#include "zarvo/base/text.h"

namespace quillnest::appmanager::lifecycle {

namespace zb = zarvo::base;
namespace wa = wendrel::actor;

namespace {

// Keeps the workspace's app agents in step with what each app's manifest declares.
// ReconcilePluginAgentsOnStart picks the apps that have slots and runs ReconcilePluginAgent on
// each, which asks the workspace for one agent per slot and passes the returned id to
// BindPluginAgentSurface. With no slots, the same method asks for the app's agents to be removed.
// The registry's mutex guards the shared tables and is held only to copy or store data, not during
// calls to the workspace.
constexpr std::string_view kEntrypointView = "view";

// The NUL byte keeps the two parts apart. Without it, app "a" with slot "bc" and app "ab" with
// slot "c" would both give "abc" and overwrite each other's agent id.
std::string SlotKey(std::string_view app_id, std::string_view slot) {
  std::string key(app_id);
  key.push_back('\0');
  key += slot;
  return key;
}

// The app's own bundle cards, then the slot's further cards, each once.
std::vector<std::string> SlotBundleCards(const domain::PluginAgentBinding& slot, const domain::AppManifest& manifest) {
  std::vector<std::string> cards = bundles::BundleCardIDs(manifest.ID, manifest.Bundles);
  // With no further cards the app's own list goes out as it is, without the pass below. Otherwise
  // the first occurrence keeps its place: a, b followed by b, c gives a, b, c.
  if (slot.Bundles.empty()) return cards;
  cards.insert(cards.end(), slot.Bundles.begin(), slot.Bundles.end());
  std::set<std::string> seen;
  std::vector<std::string> out;
  for (std::string& c : cards) {
    if (seen.insert(c).second) out.push_back(std::move(c));
  }
  return out;
}

}  // namespace

zb::Status Lifecycle::BindPluginAgentSurface(const std::string& app_id, const domain::PluginAgentBinding& slot,
                                             const std::string& agent_id, const domain::AppManifest& manifest) {
  // The first entrypoint of the view kind wins, wherever it stands in the list. Failing that the
  // first entrypoint of any kind is taken, and an app without entrypoints is bound with an empty
  // one.
  std::string entry;
  for (const domain::AppEntrypoint& e : manifest.Entrypoints) {
    if (e.Kind == kEntrypointView) {
      entry = e.ID;
      break;
    }
  }
  if (entry.empty() && !manifest.Entrypoints.empty()) entry = manifest.Entrypoints.front().ID;
  // No agent id means there is nothing to bind, which counts as success and leaves the tables as
  // they were.
  if (agent_id.empty()) return {};
  appbinding::SurfaceBinding b;
  b.AppID = app_id;
  b.AgentID = agent_id;
  b.Entrypoint = entry;
  for (const domain::AppEventDescriptor& ev : manifest.Events) b.Events.insert(ev.ID);
  // The binding comes before the table entry, so a refused binding leaves no new agent id recorded
  // for the slot.
  if (zb::Status st = registry_.Bindings().BindSurface(std::move(b)); !st) return st;
  std::lock_guard lk(registry_.Mu());
  registry_.TablesLocked().plugin_agent_surface_ids.insert_or_assign(SlotKey(app_id, slot.Name), agent_id);
  return {};
}

zb::Status Lifecycle::ReconcilePluginAgent(const wa::PureContextPtr& ctx, const std::string& app_id) {
  domain::AppManifest manifest;
  std::vector<domain::PluginAgentBinding> slots;
  {
    // Manifest and slots are copied out so that the lock is free during the workspace calls below.
    // An unknown app leaves slots empty and is treated like one that declares no agents.
    std::lock_guard lk(registry_.Mu());
    Tables t = registry_.TablesLocked();
    if (auto it = t.apps.find(app_id); it != t.apps.end()) {
      manifest = it->second;
      if (manifest.AgentBinding) slots = manifest.AgentBinding->PluginAgents;
    }
  }
  wa::RefPtr workspace = ctx ? ctx->LookupService(kServiceWorkspace) : nullptr;
  if (slots.empty()) {
    if (!workspace) return {};
    domain::WorkspaceRemoveAppAgentReq req;
    req.AppID = app_id;
    // Removal is best effort: a failure is logged and the method still reports success, whereas a
    // failed creation below is returned.
    if (zb::Result<zarvo::schema::Any> done = CallAs(ctx, workspace, kCallRemoveAppAgent, req, kRoleSystem); !done) {
      if (wa::LoggerPtr log = registry_.Log()) {
        log->Warn("appmanager: stale app agent removal failed", {"app", app_id, "error", done.error().Text()});
      }
    }
    return {};
  }
  if (!workspace) return zb::Fail(std::string(kErrWorkspaceUnavailable));
  // The first failing slot ends the loop. Slots handled before it keep their agents and bindings;
  // nothing is rolled back.
  for (const domain::PluginAgentBinding& slot : slots) {
    domain::WorkspaceCreateAppAgentReq req;
    req.AppID = app_id;
    req.Slot = slot.Name;
    req.DisplayName = slot.DisplayName;
    req.SystemPrompt = slot.SystemPrompt;
    req.Model = slot.Model;
    req.BundleCardIds = SlotBundleCards(slot, manifest);
    zb::Result<zarvo::schema::Any> answer = CallAs(ctx, workspace, kCallCreateAppAgent, req, kRoleSystem);
    if (!answer) {
      return zb::Fail(zb::Error::Wrap(
          fmt::format(fmt::runtime(kErrCreateAppAgent), zb::Quote(app_id), zb::Quote(slot.Name), answer.error().Text()),
          answer.error()));
    }
    std::optional<domain::WorkspaceEnsureAppAgentResp> resp = ReplyAs<domain::WorkspaceEnsureAppAgentResp>(*answer);
    const std::string agent_id = resp ? resp->ActorID : std::string();
    if (zb::Status st = BindPluginAgentSurface(app_id, slot, agent_id, manifest); !st) {
      return zb::Fail(zb::Error::Wrap(
          fmt::format(fmt::runtime(kErrBindAgentSurface), zb::Quote(app_id), zb::Quote(slot.Name), st.error().Text()),
          st.error()));
    }
  }
  return {};
}

void Lifecycle::ReconcilePluginAgentsOnStart(const wa::PureContextPtr& ctx) {
  std::vector<std::string> ids;
  {
    // Ids are collected first because ReconcilePluginAgent takes this same lock itself. One app's
    // failure is logged and the others still get their turn.
    std::lock_guard lk(registry_.Mu());
    for (const auto& [id, m] : registry_.TablesLocked().apps) {
      if (m.AgentBinding && !m.AgentBinding->PluginAgents.empty()) ids.push_back(id);
    }
  }
  for (const std::string& id : ids) {
    if (zb::Status st = ReconcilePluginAgent(ctx, id); !st) {
      if (wa::LoggerPtr log = registry_.Log()) {
        log->Error("appmanager: restore app agent failed", {"app", id, "error", st.error().Text()});
      }
    }
  }
}

}  // namespace quillnest::appmanager::lifecycle
