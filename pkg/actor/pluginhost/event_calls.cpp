// Host event delivery: which plug-ins an event reaches, the capability and
// permission checks, and the hand-over to their queues.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "pkg/actor/pluginhost/pluginhost.h"
#include "pkg/appbinding/catalogue.h"
#include "pkg/domain/gen/appmanager.h"
#include "zarvo/base/text.h"
#include "zarvo/transport/json.h"

namespace quillnest::pluginhost {

namespace zb = zarvo::base;
using zb::Quote;

namespace {

constexpr std::string_view kEventAppEvent = "app_event";

}  // namespace

// Prefers the loaded artifact's manifest and falls back to the one in the stored load. An empty
// result means no permission was found for the event.
std::string Actor::AppEventPermission(const std::string& app_id, const std::string& event) const {
  domain::AppManifest manifest;
  if (std::shared_ptr<ArtifactRecord> rec = loader_ ? loader_->Get(app_id) : nullptr) {
    manifest = rec->Manifest;
  } else {
    // Taken only after the loader call has returned, since the loader's own lock comes before this
    // one. The manifest is copied, so the search below runs without the lock.
    std::shared_lock lk(mu_);
    auto it = doc_.ArtifactLoads.find(app_id);
    if (it == doc_.ArtifactLoads.end()) return "";
    manifest = it->second.Manifest;
  }
  for (const domain::AppEventDescriptor& d : manifest.Events) {
    if (d.ID == event) return d.Permission;
  }
  return "";
}

// An empty or unknown kind fails the whole call, while a refused listener only adds a line to
// Failures and the rest are still served. With three listeners, one lacking the capability,
// Delivered is 2 and Failures has one entry.
Result<domain::PluginEventDeliverResp> Actor::HandleEventDeliver(const domain::PluginEventDeliverReq& req) {
  if (zb::TrimSpace(req.Kind).empty()) return zb::Fail(std::string("pluginhost: event deliver kind is required"));
  appbinding::HostEvent entry;
  if (!appbinding::LookupHostEvent(req.Kind, entry)) {
    return zb::Fail(zb::Errorf("pluginhost: event kind {} is not a subscribable host event (allowed: {})",
                               Quote(req.Kind), fmt::join(appbinding::SubscribableEventKinds(), ", ")));
  }
  domain::PluginEventDeliverResp out;
  // Without a loader there are no listeners, so the answer is a success with nothing delivered.
  if (!loader_) return out;
  // An app's event that its manifest guards with a permission reaches only
  // the listeners that declare it, as the app's own consumers would.
  std::string permission;
  // Used only in the refusal text below.
  std::string emitter;
  if (req.Kind == kEventAppEvent) {
    domain::AppEventMessage msg;
    if (zarvo::transport::UnmarshalJSON(req.Payload, msg)) {
      emitter = msg.ID;
      permission = AppEventPermission(msg.ID, msg.Event);
    }
  }
  for (const std::string& id : loader_->Listeners(req.Kind)) {
    // The capability belongs to the event kind, the permission further down to one app's event. A
    // listener must pass both, and the first refusal skips the other check, so it is reported
    // once.
    if (!entry.RequiresCapability.empty() && !loader_->HasPermission(id, entry.RequiresCapability)) {
      out.Failures.push_back(fmt::format("{}: event kind {} requires capability {} not declared by the plugin manifest",
                                         id, Quote(req.Kind), Quote(entry.RequiresCapability)));
      continue;
    }
    if (!permission.empty() && !loader_->HasPermission(id, permission)) {
      out.Failures.push_back(
          fmt::format("{}: app event of {} requires permission {} not declared by the plugin manifest", id,
                      Quote(emitter), Quote(permission)));
      continue;
    }
    // Delivered counts events handed to a queue, not hooks that have finished.
    event_queues_->Enqueue(actor_ctx_ ? actor_ctx_->Lifecycle() : nullptr, id, {req.Kind, req.Payload});
    ++out.Delivered;
  }
  return out;
}

}  // namespace quillnest::pluginhost
