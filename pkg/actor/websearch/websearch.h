// The web search service: the system actor "websearch". It keeps the user's
// search accounts (one active), answers searches through the active
// account's provider ("zhipu" by default) with the account's key or one
// borrowed from the AI manager, and reads pages ("websearch.fetch") and
// saves URLs' bodies to files ("websearch.download") for agents, plug-ins
// and the page.
//
// Guarantees:
//   - no reply, log line or error text carries an account's key; stored
//     keys are sealed by the shared key vault;
//   - a document that could not be loaded is kept aside before the actor
//     writes its own, or never overwritten when even that fails;
//   - for every caller but an administrator, a fetch or download never
//     reaches a local, private or this machine's own address (on any hop),
//     and a download writes only inside the caller's reach: an agent's
//     roots, a plug-in's own folders, the projects' roots for a developer,
//     an operator and the program's own actors, nowhere for a viewer or a
//     role this service does not know; a download never leaves a
//     half-written file where the caller asked for one.
//
// Concurrency: the account calls run one at a time on the owner lane; the
// search, provider listing, fetch and download are stateless and run at
// once. `mu_` (reader-writer) guards the accounts and the active id; it is
// never held across a network call or a call to another actor.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/actor/websearch/api.h"
#include "pkg/persist/persist.h"
#include "wendrel/actor/host.h"
#include "zarvo/base/error.h"

namespace quillnest::websearch {

// Where an agent's downloads may go, in place of asking the agent's
// project (tests). Called on the task of each download, several at once.
class RootsSource {
 public:
  virtual ~RootsSource() = default;
  // The folders the calling agent's download may write in, first the one a
  // relative path is taken against; an error when they cannot be learnt
  // (the download is then refused).
  virtual zarvo::base::Result<std::vector<std::string>> AgentRoots(const wendrel::actor::PureContextPtr& ctx) = 0;
};

struct Options {
  persist::PersistConfig store;
  std::shared_ptr<persist::Persist> opened;  // tests: used instead of `store`
  std::string key_file;                      // the shared vault's secret
  // Local addresses a guarded fetch may still reach (tests that serve
  // pages on loopback); the program passes none.
  std::vector<std::string> allowed_addresses;
  // The calling agent's roots; null: asked of the agent's project.
  std::shared_ptr<RootsSource> agent_roots;
  std::chrono::milliseconds search_timeout{30'000};
  std::chrono::milliseconds download_timeout{300'000};
};
// The store "websearch" under the actors' data folder and the vault's key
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

  struct State;

 private:
  std::shared_ptr<State> state_;
};

std::shared_ptr<wendrel::actor::Actor> NewActor();

}  // namespace quillnest::websearch
