// The plug-in host's wings, as the shell holds them: made over the core in
// the actor's constructor, in this order, and gone with the actor.
#pragma once

#include "pkg/actor/pluginhost/appstate/appstate_wing.h"
#include "pkg/actor/pluginhost/build/build_wing.h"
#include "pkg/actor/pluginhost/events/events_wing.h"
#include "pkg/actor/pluginhost/inspect/inspect_wing.h"
#include "pkg/actor/pluginhost/invoke/invoke_wing.h"
#include "pkg/actor/pluginhost/lifecycle/lifecycle_wing.h"
#include "pkg/actor/pluginhost/panel/panel_wing.h"
#include "pkg/actor/pluginhost/pluginhost.h"
#include "pkg/actor/pluginhost/services/services_wing.h"

namespace quillnest::pluginhost {

struct Actor::Wings {
  Wings(PluginCore& core, const Options& options);

  InvokeWing invoke;
  PanelWing panel;
  InspectWing inspect;      // over panel
  LifecycleWing lifecycle;  // over panel
  EventsWing events;
  BuildWing build;
  AppStateWing app_state;
  ServicesWing services;  // over app_state
};

}  // namespace quillnest::pluginhost
