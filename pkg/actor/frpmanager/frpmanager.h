// The reverse-tunnel registry: the system actor "frpmanager". It keeps the
// user's tunnel instances (relay address, TLS and legacy switches, port
// proxies and the web proxy that publishes the gateway), runs one
// tunnel-client child per instance, and answers list and get calls with
// each instance's configuration and the live status its child reports.
//
// Guarantees:
//   - login tokens and web-proxy private keys are kept apart from the
//     instance records, sealed by the key vault whenever the document is
//     written, and never logged or returned: every view leaves them empty;
//     only the configuration given to a child carries them;
//   - every call but the internal refresh is for administrators only;
//   - a document that could not be read is kept aside before the first
//     change writes a new one, and the stop hook never writes over it;
//   - instance ids are "inst-<n>", never reused within one document.
//
// Concurrency: create, update, remove, start and stop are stateful and run
// one at a time; list, refresh, get and detect are stateless and run beside
// them. State::mu guards the instances, the id counter, the child ids and
// the kept secrets; it is never held across a call to a child, a spawn or a
// write of the document. The list snapshot is replaced whole.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/actor/frpmanager/api.h"
#include "pkg/persist/persist.h"
#include "wendrel/actor/host.h"
#include "wendrel/projection/component_source.h"
#include "zarvo/base/error.h"

namespace quillnest::domain {
struct FrpInstanceConfig;
}  // namespace quillnest::domain

namespace quillnest::frpmanager {

// Makes the factory of one instance's child from its whole configuration.
// The caller implements it: the instance is another actor's, which this
// one does not include. Called as each instance is spawned.
class ChildMaker {
 public:
  virtual ~ChildMaker() = default;
  virtual std::function<std::shared_ptr<wendrel::actor::Actor>()> NewChild(const domain::FrpInstanceConfig& cfg) = 0;
};

struct Options {
  std::shared_ptr<ChildMaker> children;  // REQUIRES: not null
  persist::PersistConfig store;
  std::shared_ptr<persist::Persist> opened;  // tests: used instead of `store`
  std::string key_file;                      // the vault's secret
};
// The store "frpmanager" under the actors' data folder and the vault's key
// file beside it.
Options OptionsFromConfig(std::shared_ptr<ChildMaker> children);

class Actor final : public wendrel::actor::Host,
                    public persist::Persistent,
                    public wendrel::projection::ComponentSource {
 public:
  explicit Actor(Options options);
  ~Actor() override;

  std::string Type() const override { return std::string(kActorType); }
  zarvo::base::Status OnInit(const wendrel::actor::ContextPtr& ctx) override;
  zarvo::base::Status OnStart(const wendrel::actor::ContextPtr& ctx) override;
  zarvo::base::Status OnStop(const wendrel::actor::ContextPtr& ctx) override;
  zarvo::base::Status Load() override;
  zarvo::base::Status Save() override;

  // "Instances": the stored records (secrets left out), for administrators.
  std::vector<wendrel::projection::DeclaredComponent> Components() override;
  void ReadComponents(const std::function<void()>& read) override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

std::shared_ptr<wendrel::actor::Actor> NewActor(std::shared_ptr<ChildMaker> children);

}  // namespace quillnest::frpmanager
