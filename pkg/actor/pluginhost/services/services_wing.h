// The plug-in host's services wing: how the host services reach the
// plug-ins. At the start it builds the host-service dispatch of their
// reverse calls (once: it looks the services up then and keeps finding
// later ones through its cache), the local dispatch of their state, project
// and media calls, and the transports that run each artifact in process or
// as a child; and it keeps the filesystem service asking which folders a
// plug-in reaches (its bound project's and its app folder, read from its
// load at the time of each call). It answers no call of its own.
//
// Thread safety: Wire and Unwire run on the owner lane, in the start and
// the stop. The lookups read the core's document through its const view.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/actor/pluginhost/services/services.h"
#include "wendrel/actor/context.h"

namespace quillnest::pluginhost {

class ArtifactOpener;  // pkg/pluginhost/loader.h
class PluginCore;      // pkg/actor/pluginhost/core/plugin_core.h
class AppStateWing;    // pkg/actor/pluginhost/appstate/appstate_wing.h

// The local dispatch built in Wire asks this wing what it needs of the
// host about a plug-in (services::LocalHost), from any reverse call's task.
class ServicesWing final : public services::LocalHost {
 public:
  ServicesWing(PluginCore& core, AppStateWing& app_state) : core_(core), app_state_(app_state) {}

  // Installs the plug-ins' reach with the filesystem service and gives the
  // loader its opener: `opener` when set (tests), else the transports over
  // the dispatch built here. REQUIRES: the core's loader is made.
  void Wire(const wendrel::actor::ContextPtr& ctx, std::shared_ptr<ArtifactOpener> opener);
  // Withdraws the plug-ins' folders from the filesystem service.
  void Unwire();

  // The project a loaded plug-in's on-load configuration binds it to;
  // empty when none.
  std::string ProjectOf(std::string_view plugin_id) const override;
  // Where a plug-in's generated media goes, from its recorded load: its
  // on-load "staticDir" and its artifact.
  services::MediaPlacement MediaPlacementOf(std::string_view plugin_id) const override;
  // A plug-in's app state call, served by the app state wing.
  zarvo::base::Result<std::string> StateCall(std::string_view call_id, std::string_view req) override;

 private:
  PluginCore& core_;
  AppStateWing& app_state_;
  // Keeps the filesystem service asking this host which folders a plug-in
  // reaches; set in Wire, dropped in Unwire, both on the owner lane.
  std::shared_ptr<void> plugin_reach_;
};

}  // namespace quillnest::pluginhost
