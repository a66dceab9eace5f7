// Host event delivery: which plug-ins an event reaches, the capability and
// permission checks, the hand-over to their queues and the hooks that take
// the events off them.
#include "pkg/actor/pluginhost/events/events_wing.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "pkg/actor/pluginhost/core/plugin_core.h"
#include "pkg/appbinding/catalogue.h"
#include "pkg/domain/gen/appmanager.h"
#include "pkg/policy/roles.h"
#include "wendrel/actor/context.h"
#include "wendrel/actor/handler.h"
#include "zarvo/base/text.h"
#include "zarvo/transport/json.h"

namespace quillnest::pluginhost {

namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
namespace zb = zarvo::base;
using zb::Quote;

namespace {

constexpr std::string_view kEventAppEvent = "app_event";
constexpr std::chrono::seconds kHookTimeout{30};

// Calls an event hook under `life` and 30 s, with no invocation metadata.
Status RunEventHook(const HandlerFunc& hook, const events::HostEvent& event, const wc::ContextPtr& life) {
  auto [ctx, release] = wc::WithTimeout(life, wc::Duration(kHookTimeout));
  zb::Result<std::string> reply = SafeInvoke(ctx, hook, event.payload);
  release();
  if (!reply) return zb::Fail(reply.error());
  return {};
}

}  // namespace

EventsWing::EventsWing(PluginCore& core)
    : core_(core),
      event_queues_(std::make_unique<events::EventQueues>([alive = core.Liveness()](const std::string& plugin_id,
                                                                                    const events::HostEvent& event,
                                                                                    const wc::ContextPtr& life) {
        // The hook is looked up for every event: a reloaded plug-in's
        // current hook gets what was queued, an unloaded one's events go.
        HandlerFunc hook;
        {
          std::lock_guard lk(alive->mu);
          if (!alive->self) return;
          hook = alive->self->UnaryHandler(PluginCallID(plugin_id, EventRoute(event.kind)));
        }
        if (!hook) return;
        const Status outcome = RunEventHook(hook, event, life);
        std::lock_guard lk(alive->mu);
        if (alive->self) alive->self->NoteOutcome(plugin_id, outcome);
      })) {}

wa::Handler EventsWing::HandlerFor(std::string_view call_id) {
  // Agents forward their steps and messages, the app manager its app
  // events, each under its own role.
  if (call_id == kCallEventDeliver) {
    return [this](const wa::PureContextPtr& c,
                  domain::PluginEventDeliverReq req) -> Result<domain::PluginEventDeliverResp> {
      if (Status st = policy::RequireAgentOrHuman(c->Identity().Role.Text()); !st) return zb::Fail(st.error());
      return HandleEventDeliver(req);
    };
  }
  return {};
}

std::string EventsWing::AppEventPermission(const std::string& app_id, const std::string& event) const {
  domain::AppManifest manifest;
  if (std::shared_ptr<ArtifactRecord> rec = core_.loader_ ? core_.loader_->Get(app_id) : nullptr) {
    manifest = rec->Manifest;
  } else {
    const bool found = core_.Read([&](const PluginCore::View& v) {
      auto it = v.doc.ArtifactLoads.find(app_id);
      if (it == v.doc.ArtifactLoads.end()) return false;
      manifest = it->second.Manifest;
      return true;
    });
    if (!found) return "";
  }
  for (const domain::AppEventDescriptor& d : manifest.Events) {
    if (d.ID == event) return d.Permission;
  }
  return "";
}

Result<domain::PluginEventDeliverResp> EventsWing::HandleEventDeliver(const domain::PluginEventDeliverReq& req) {
  if (zb::TrimSpace(req.Kind).empty()) return zb::Fail(std::string("pluginhost: event deliver kind is required"));
  appbinding::HostEvent entry;
  if (!appbinding::LookupHostEvent(req.Kind, entry)) {
    return zb::Fail(zb::Errorf("pluginhost: event kind {} is not a subscribable host event (allowed: {})",
                               Quote(req.Kind), fmt::join(appbinding::SubscribableEventKinds(), ", ")));
  }
  domain::PluginEventDeliverResp out;
  if (!core_.loader_) return out;
  // An app's event that its manifest guards with a permission reaches only
  // the listeners that declare it, as the app's own consumers would.
  std::string permission;
  std::string emitter;
  if (req.Kind == kEventAppEvent) {
    domain::AppEventMessage msg;
    if (zarvo::transport::UnmarshalJSON(req.Payload, msg)) {
      emitter = msg.ID;
      permission = AppEventPermission(msg.ID, msg.Event);
    }
  }
  for (const std::string& id : core_.loader_->Listeners(req.Kind)) {
    if (!entry.RequiresCapability.empty() && !core_.loader_->HasPermission(id, entry.RequiresCapability)) {
      out.Failures.push_back(fmt::format("{}: event kind {} requires capability {} not declared by the plugin manifest",
                                         id, Quote(req.Kind), Quote(entry.RequiresCapability)));
      continue;
    }
    if (!permission.empty() && !core_.loader_->HasPermission(id, permission)) {
      out.Failures.push_back(
          fmt::format("{}: app event of {} requires permission {} not declared by the plugin manifest", id,
                      Quote(emitter), Quote(permission)));
      continue;
    }
    event_queues_->Enqueue(core_.actor_ctx_ ? core_.actor_ctx_->Lifecycle() : nullptr, id, {req.Kind, req.Payload});
    ++out.Delivered;
  }
  return out;
}

}  // namespace quillnest::pluginhost
