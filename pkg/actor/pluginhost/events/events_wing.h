// The plug-in host's events wing: the host events it delivers to plug-ins.
// The call queues each event for the loaded plug-ins that listen to its
// kind and may receive it (the capability its kind requires, the
// permission an app event's manifest declares); each plug-in's queue is
// drained one event at a time into the plug-in's hook, looked up for every
// event so that a reloaded plug-in's current hook gets what was queued.
//
// Thread safety: the call is stateless; the queues lock themselves, and
// their drain jobs reach the core only through its liveness handle.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "pkg/actor/pluginhost/events/queues.h"
#include "pkg/domain/gen/plugin.h"
#include "zarvo/base/error.h"

namespace wendrel::actor {
class Handler;  // wendrel/actor/handler.h
}  // namespace wendrel::actor

namespace quillnest::pluginhost {

class PluginCore;  // pkg/actor/pluginhost/core/plugin_core.h

class EventsWing {
 public:
  explicit EventsWing(PluginCore& core);

  // The handler of "event_deliver"; empty for other calls.
  wendrel::actor::Handler HandlerFor(std::string_view call_id);

  zarvo::base::Result<domain::PluginEventDeliverResp> HandleEventDeliver(const domain::PluginEventDeliverReq& req);

 private:
  // The permission an app event of `app_id` declares, or "".
  std::string AppEventPermission(const std::string& app_id, const std::string& event) const;

  PluginCore& core_;
  // Locks itself; made with the wing.
  const std::unique_ptr<events::EventQueues> event_queues_;
};

}  // namespace quillnest::pluginhost
