// The data-store profile manager: the system actor "dbmanager". It keeps
// the user's connection profiles for databases and object stores (kind,
// endpoint, database, tunnel host, user name, access key) and, apart from
// them, each profile's secrets (password, secret key, token). It installs
// the storage layer's credential resolver, through which every data-store
// dial obtains a profile's secrets by its id.
//
// Guarantees:
//   - no view, log line or error text carries a secret; views report only
//     whether each secret is set; stored secrets are sealed by the shared
//     key vault;
//   - a document that could not be loaded is kept aside before the actor
//     writes its own, or never overwritten when even that fails;
//   - the four profile edits and views are for administrators only; the
//     two internal calls (lookup, resolve) are not offered outside the
//     process.
//
// Concurrency: every call is stateless and runs on its own task. `mu`
// (reader-writer) guards the profiles, the credentials and the store's
// writes: saves and removals hold it for writing through the document
// write, so writes follow the order of the changes. It is never held
// across a call to another actor.
#pragma once

#include <memory>
#include <string>

#include "pkg/actor/dbmanager/api.h"
#include "pkg/persist/persist.h"
#include "pkg/persist/resolvers.h"
#include "wendrel/actor/host.h"
#include "zarvo/base/error.h"

namespace quillnest::dbmanager {

struct Options {
  persist::PersistConfig store;
  std::shared_ptr<persist::Persist> opened;  // tests: used instead of `store`
  std::string key_file;                      // the shared vault's secret
  // Whether OnStart installs the process-wide credential resolver; tests
  // that run several managers in one process turn it off.
  bool install_resolver = true;
};
// The store "dbmanager" under the actors' data folder and the vault's key
// file beside it.
Options OptionsFromConfig();

class Actor final : public wendrel::actor::Host, public persist::Persistent {
 public:
  explicit Actor(Options options);
  ~Actor() override;

  std::string Type() const override { return std::string(kActorType); }
  zarvo::base::Status OnInit(const wendrel::actor::ContextPtr& ctx) override;
  zarvo::base::Status OnStart(const wendrel::actor::ContextPtr& ctx) override;
  zarvo::base::Status OnStop(const wendrel::actor::ContextPtr& ctx) override;
  zarvo::base::Status Load() override;
  zarvo::base::Status Save() override;

  // The credential of the profile `ref`, as the storage layer's resolver
  // answers it.
  zarvo::base::Result<persist::Credential> ResolveCredentialRef(std::string_view ref) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

std::shared_ptr<wendrel::actor::Actor> NewActor();

}  // namespace quillnest::dbmanager
