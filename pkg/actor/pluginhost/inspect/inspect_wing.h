// The plug-in host's inspection wing: what agents and the page read of a
// plug-in (its log rings and process state, its panel's DOM) and what the
// plug-in's panel puts there (console lines, DOM snapshots); the process
// reports to the app manager. It is the observer's owner: it gets every
// change of a process state, every backend log line and every detach of a
// crashed or stopped plug-in's proxy.
//
// Thread safety: the calls are stateless. The hooks run on the
// transports' threads and only send (never await) or log; the wing keeps
// no state of its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/actor/pluginhost/observe/observe.h"
#include "pkg/domain/gen/plugin.h"
#include "pkg/domain/gen/pluginhost_plugindom.h"
#include "wendrel/actor/context.h"
#include "zarvo/base/error.h"

namespace wendrel::actor {
class Handler;  // wendrel/actor/handler.h
}  // namespace wendrel::actor

namespace quillnest::pluginhost {

class PluginCore;  // pkg/actor/pluginhost/core/plugin_core.h
class PanelWing;   // pkg/actor/pluginhost/panel/panel_wing.h

class InspectWing final : public observe::Observer::Hooks {
 public:
  InspectWing(PluginCore& core, PanelWing& panel) : core_(core), panel_(panel) {}

  // The handlers of "plugin_logs", "plugin_log_put", "plugin_dom" and
  // "plugin_dom_put"; empty for other calls.
  wendrel::actor::Handler HandlerFor(std::string_view call_id);

  domain::PluginLogsResp HandlePluginLogs(const domain::PluginLogsReq& req) const;
  domain::PluginLogsResp HandlePluginLogPut(const domain::PluginLogPutReq& req);
  // Asks the page, through the interface manager, to serialise the
  // plug-in's mounted panel, then waits for the snapshot it puts back.
  // Never fails: every failure is a "Reason" in the reply. The wait holds
  // no lock, and no thread where the call can be answered later.
  domain::PluginDomResp HandlePluginDom(const wendrel::actor::PureContextPtr& ctx, const domain::PluginDomReq& req);
  zarvo::base::Result<domain::PluginDomPutResp> HandlePluginDomPut(domain::PluginDomPutReq req);

  // Tells the app manager the host is up, without waiting for its answer.
  void NotifyAppManagerOnline();

  // observe::Observer::Hooks.
  void OnTransition(const std::string& plugin_id, std::string_view state, std::string_view crash,
                    std::string_view http_addr) override;
  void LogLine(const std::string& plugin_id, std::int64_t generation, int level, std::string_view message) override;
  void DetachProxy(const std::string& plugin_id) override;

 private:
  PluginCore& core_;
  PanelWing& panel_;
};

}  // namespace quillnest::pluginhost
