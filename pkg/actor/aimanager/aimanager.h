// The AI manager: the system actor of type and service name "aimanager". It
// owns the registry of model providers (keys, models, limits, token plans,
// disable windows), the aggregator pools, the provider health that must
// survive restarts and the administrator's model default table, all kept in
// one document of its own store and rewritten after every change.
//
// Guarantees:
//   - the document is read once at start; references to pools that no
//     longer exist are pruned then and the pruned document saved at once;
//   - when the document could not be read, stopping writes nothing, so an
//     unreadable document is never replaced by an empty one at shutdown;
//   - API keys are sealed at rest (pkg/vault/vault.h);
//   - the configuration version ("aimanager.config_version") starts at 0 at
//     every start and grows by one with every change and every push.
//
// Concurrency: every call is a stateless handler, so calls run at once on
// several tasks. One reader-writer lock (Impl::mu) guards the whole state;
// readers take it shared, changes take it exclusively and copy the document
// under it; the copy is written after the lock is released, and a health
// report that changes nothing takes the lock shared only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/actor/aimanager/api.h"
#include "pkg/persist/persist.h"
#include "wendrel/actor/actor.h"
#include "wendrel/concurrency/clock.h"
#include "wendrel/projection/component_source.h"
#include "zarvo/base/error.h"

namespace quillnest::aimanager {

using zarvo::base::Error;
using zarvo::base::Result;
using zarvo::base::Status;

inline constexpr std::string_view kActorType = "aimanager";
inline constexpr std::string_view kStorePrefix = "aimanager";
inline constexpr std::string_view kKeyFileName = "aimanager.key";

// OnInit's failure when Options::aggregator_factory is empty.
extern const Error& kErrNoAggregatorFactory;  // "aimanager: no pool actor factory"
// A stored document that exists but cannot be read or decoded: the manager
// stays up failed, every call answers this with the document's location
// and the cause, and nothing is written over it.
inline constexpr std::string_view kFmtDocUnreadable =
    "aimanager: cannot start: {} cannot be read ({}); it is left as it is: repair or move it, then start again";

struct Options {
  // How to open the manager's store.
  persist::PersistConfig store;
  // The file holding the secret that seals API keys; created (mode 0600)
  // when missing.
  std::string key_file;
  // Time for window deadlines, cooldowns and plan expiry; the real clock
  // when null. Must outlive the actor.
  wendrel::concurrency::Clock* clock = nullptr;
  // Makes the actor of each pool. Required: without it the manager does not
  // initialise (kErrNoAggregatorFactory).
  std::function<wendrel::actor::ActorPtr()> aggregator_factory;
  // Where the model catalogues of providers without an endpoint of their
  // own are fetched: the OpenAI-style API base (its model list is
  // "<base>/models") and the Anthropic API base ("/v1" is added).
  std::string openai_base_url = "https://api.openai.com/v1";
  std::string anthropic_base_url = "https://api.anthropic.com";
  // OpenRouter's public model list, the source of suggested model defaults.
  std::string openrouter_models_url = "https://openrouter.ai/api/v1/models";
};

// Options from the installation's settings: the store of the configured
// backend under the actors' data folder, and the key file beside it.
Options OptionsFromConfig();

// Publishes two public components: "Providers" (the provider records, keys
// masked as in the provider list) and "AggregatorNames" (pool actor id to
// pool name, for pools that have a name and a running actor).
class Actor final : public wendrel::actor::Base,
                    public wendrel::projection::ComponentSource,
                    public persist::Persistent,
                    public std::enable_shared_from_this<Actor> {
 public:
  explicit Actor(Options options);

  std::string Type() const override { return std::string(kActorType); }
  // Opens the store and the key vault, loads the document and saves it at
  // once when loading pruned dangling pool references. Fails only when the
  // store or the key file cannot be opened.
  Status OnInit(const wendrel::actor::ContextPtr& ctx) override;
  // Exposes "aimanager" and registers the calls.
  Status OnStart(const wendrel::actor::ContextPtr& ctx) override;
  // Saves the document, unless loading it had failed.
  Status OnStop(const wendrel::actor::ContextPtr& ctx) override;

  // The document is read in OnInit; Load has nothing to add.
  Status Load() override { return {}; }
  // Writes the document now, unless loading it had failed (or OnInit has
  // not run yet).
  Status Save() override;

  std::vector<wendrel::projection::DeclaredComponent> Components() override;
  void ReadComponents(const std::function<void()>& read) override;

 private:
  friend class ActorTestPeer;  // tests drive the state's stop steps directly
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace quillnest::aimanager
