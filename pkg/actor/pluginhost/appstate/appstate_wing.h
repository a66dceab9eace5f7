// The plug-in host's app state wing: the state calls over each plug-in
// app's private key-value store (the store's own handlers), the purge of an
// app's documents and data folder, the data folders' usage report, the
// plug-ins' local reverse state calls, and where an app's data folder is.
//
// Thread safety: the state calls take turns on their loop and the folder
// scan has its own, so neither holds up the owner lane. The store locks
// itself; the grants are the core's document, read and changed through
// the core's operations.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "pkg/actor/pluginhost/appstate/appstate.h"
#include "pkg/domain/gen/plugin_build.h"
#include "zarvo/base/error.h"

namespace wendrel::actor {
class Handler;  // wendrel/actor/handler.h
}  // namespace wendrel::actor

namespace quillnest::pluginhost {

class PluginCore;  // pkg/actor/pluginhost/core/plugin_core.h

class AppStateWing {
 public:
  AppStateWing(PluginCore& core, appstate::StoreOpener open, appstate::Limits limits);

  // The handlers of the state calls, "state_purge" and "appdata_usage";
  // empty for other calls.
  wendrel::actor::Handler HandlerFor(std::string_view call_id);

  zarvo::base::Result<domain::PluginStatePurgeResp> HandleStatePurge(const domain::PluginStatePurgeReq& req);
  domain::PluginAppDataUsageResp HandleAppDataUsage(const domain::PluginAppDataUsageReq& req) const;
  // Serves the plug-ins' local reverse calls.
  zarvo::base::Result<std::string> LocalDispatch(std::string_view call_id, std::string_view req);
  // The plug-in's app data folder: its grant, else the "appdata" folder
  // beside its built artifact, else "".
  std::string AppDataDirOf(const std::string& plugin_id) const;

 private:
  PluginCore& core_;
  // Opens its store on first use and locks itself.
  const std::unique_ptr<appstate::AppState> app_state_;
};

}  // namespace quillnest::pluginhost
