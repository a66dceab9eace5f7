// The plug-in host: the one system service, "pluginhost", that runs native
// plug-ins. It keeps the descriptor of every known plug-in (the public
// component "Plugins", watched by the page), the two handler tables through
// which every plug-in callable is reached, the close function of every
// loaded plug-in and the artifact loader, and persists which artifacts were
// loaded, which panel asset bundles were stored and which data folders were
// granted, in one document of the store "pluginhost" named by its id. At
// start it loads the persisted artifacts again, in dependency order; one
// that fails is listed "error" and the start goes on.
//
// The calls are answered by the wings, one per concern (invoke/, inspect/,
// panel/, lifecycle/, events/, build/, appstate/, with services/ binding the
// host services to the loader), over the core that every wing shares
// (core/plugin_core.h). Invocations and the registration calls are the
// administrator's: the app manager checks and audits an app's calls before
// it forwards them here, and nobody may go around it.
//
// Concurrency: the listing and invocations are stateless and run at once;
// the registration calls run one at a time on the owner lane. The core's
// locks guard what the wings share (core/plugin_core.h).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pkg/actor/pluginhost/api.h"
#include "pkg/actor/pluginhost/appstate/appstate.h"
#include "pkg/actor/pluginhost/core/plugin_core.h"
#include "pkg/actor/pluginhost/lifecycle/lifecycle_wing.h"
#include "pkg/actor/pluginhost/observe/observe.h"
#include "pkg/domain/gen/plugin_build.h"
#include "pkg/domain/gen/pluginhost_plugindom.h"
#include "pkg/domain/gen/pluginhost_proxy.h"
#include "pkg/persist/persist.h"
#include "pkg/pluginhost/loader.h"
#include "wendrel/actor/context.h"
#include "wendrel/actor/host.h"
#include "wendrel/projection/component_source.h"
#include "zarvo/base/error.h"

namespace quillnest::pluginhost {

struct Options {
  // How to open the store.
  persist::PersistConfig store;
  // A store opened already (tests); taken instead of opening `store`.
  std::shared_ptr<persist::Persist> opened;
  // The opener the loader starts artifacts with; none: each artifact runs
  // in process or as a child process, as the transport selection says.
  std::shared_ptr<ArtifactOpener> opener;
  // How to open the app state store, or a store opened already (tests).
  persist::PersistConfig app_state_store;
  std::shared_ptr<persist::Persist> app_state_opened;
  // The app state quotas; zero: the settings' or the defaults.
  appstate::Limits app_state_limits;
};

// The store "pluginhost" of the configured backend under the actors' data
// folder.
Options OptionsFromConfig();

class Actor final : public wendrel::actor::Host,
                    public persist::Persistent,
                    public wendrel::projection::ComponentSource {
 public:
  explicit Actor(Options options);
  ~Actor() override;
  std::string Type() const override { return std::string(kActorType); }

  // Reads the persisted document; fails when the store cannot be opened. A
  // document that exists and cannot be read keeps the host up failed: every
  // call answers the cause naming the file, and nothing is written over it.
  Status OnInit(const wendrel::actor::ContextPtr& ctx) override;
  // Wires the loader, restores the persisted loads, registers the calls and
  // publishes the service.
  Status OnStart(const wendrel::actor::ContextPtr& ctx) override;
  // Withdraws the plug-ins' folders from the filesystem service.
  Status OnStop(const wendrel::actor::ContextPtr& ctx) override;

  Status Load() override;
  Status Save() override;

  std::vector<wendrel::projection::DeclaredComponent> Components() override;
  void ReadComponents(const std::function<void()>& read) override;

  // Copies for the calls and tests, taken under the lock.
  std::vector<PluginDescriptor> Plugins() const;
  std::map<std::string, domain::PluginArtifactLoadReq> ArtifactLoads() const;
  ArtifactLoader* Loader() { return core_.loader_.get(); }
  // The origin the plug-in's panels are served at, or "".
  std::string PanelOrigin(const std::string& plugin_id) const;
  // Logs, process states and DOM snapshots; the transports' log sink.
  observe::Observer& Observer() { return *core_.observer_; }

 private:
  struct Wings;  // pluginhost.cpp

  // The call table, each row's handler from the wing that answers it
  // (calls.cpp).
  Status RegisterCalls(const wendrel::actor::ContextPtr& ctx);

  const Options options_;
  PluginCore core_;
  const std::unique_ptr<Wings> wings_;  // made in the constructor, over core_
};

// Builds a new actor on the installation's settings (the actor set's
// factory).
std::shared_ptr<wendrel::actor::Actor> NewActor();

}  // namespace quillnest::pluginhost
