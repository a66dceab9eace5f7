#include "pkg/actor/aimanager/aimanager.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "pkg/actor/aimanager/document.h"
#include "pkg/actor/aimanager/key_vault.h"
#include "pkg/config/config.h"
#include "wendrel/actor/context.h"
#include "wendrel/actor/domain.h"
#include "wendrel/actor/handler.h"
#include "wendrel/actor/logger.h"
#include "wendrel/actor/options.h"
#include "zarvo/base/text.h"
#include "zarvo/schema/native_type.h"

namespace quillnest::aimanager {

namespace zb = zarvo::base;
namespace wa = wendrel::actor;

Options OptionsFromConfig() {
  const config::Config c = config::Get();
  Options o;
  o.store = persist::PersistConfig{.Backend = c.Backend,
                                   .DataDir = config::ActorDataDir(),
                                   .Prefix = std::string(kStorePrefix),
                                   .Endpoint = c.BackendEndpoint,
                                   .Database = c.BackendDatabase,
                                   .CredentialRef = {},
                                   .TunnelRef = c.BackendTunnel};
  o.key_file = (std::filesystem::path(config::ActorDataDir()) / kKeyFileName).string();
  return o;
}

// The actor's state and behaviour. Handlers capture a shared pointer to it,
// so a call still running when the actor value is replaced stays sound.
struct Actor::Impl {
  explicit Impl(Options o) : options(std::move(o)) {}

  const Options options;
  // Set in OnInit before any handler runs, then only read.
  std::shared_ptr<persist::Persist> store;
  std::shared_ptr<KeyVault> vault;
  std::string actor_id;
  // Set when Load finished without error; only then does stop save.
  std::atomic<bool> state_loaded{false};

  mutable std::shared_mutex mu;
  // Guarded by mu.
  std::vector<domain::Provider> providers;  // keys in the clear
  PoolMap aggregators;
  std::map<std::string, std::string> agg_actor_ids;
  std::map<std::string, PersistedHealthEntry> persisted_health;
  std::vector<domain::ModelDefault> model_defaults;
  std::vector<std::string> pruned_on_load;
  std::int64_t config_version = 0;

  Status Load(const wa::ContextPtr& ctx);
  // REQUIRES: mu held exclusively.
  Status SaveLocked();
  // REQUIRES: mu held exclusively.
  void SaveOrLog(const wa::PureContextPtr& ctx);

  std::int64_t ConfigVersion() const {
    std::shared_lock lk(mu);
    return config_version;
  }
};

Status Actor::Impl::Load(const wa::ContextPtr& ctx) {
  zarvo::schema::RawJSON raw;
  if (Status st = persist::LoadOrZero(*store, actor_id, raw); !st) return st;
  if (raw.empty()) {
    state_loaded = true;
    return {};
  }
  Result<PersistState> doc = DecodeDocument(raw.text());
  if (!doc) return zb::Fail(doc.error());
  for (domain::Provider& p : doc->providers) {
    Result<std::string> key = vault->Unseal(p.AuthToken);
    if (!key) {
      // A key sealed under a lost secret is useless; the administrator
      // enters it again.
      ctx->Logger()->Warn("aimanager: stored API key cannot be opened",
                          {"provider", p.Name, "error", key.error().Text()});
      p.AuthToken.clear();
      continue;
    }
    p.AuthToken = std::move(*key);
  }
  std::vector<std::string> pruned = PruneDanglingAggregatorRefs(doc->aggregators);
  std::unique_lock lk(mu);
  providers = std::move(doc->providers);
  aggregators = std::move(doc->aggregators);
  agg_actor_ids = std::move(doc->aggActorIDs);
  persisted_health = std::move(doc->health);
  model_defaults = std::move(doc->modelDefaults);
  pruned_on_load = std::move(pruned);
  state_loaded = true;
  return {};
}

Status Actor::Impl::SaveLocked() {
  PersistState doc;
  doc.providers = providers;
  for (domain::Provider& p : doc.providers) {
    Result<std::string> sealed = vault->Seal(p.AuthToken);
    if (!sealed) return zb::Fail(sealed.error());
    p.AuthToken = std::move(*sealed);
  }
  for (const auto& [id, pool] : aggregators) {
    if (id == kSystemPoolID) continue;
    Pool& out = doc.aggregators[id] = pool;
    out.Strategy = NormalizeStrategy(pool.Strategy);
  }
  for (const auto& [id, actor] : agg_actor_ids) {
    if (id == kSystemPoolID || aggregators.contains(id)) doc.aggActorIDs[id] = actor;
  }
  doc.health = persisted_health;
  doc.modelDefaults = model_defaults;
  return store->Save(actor_id, doc);
}

void Actor::Impl::SaveOrLog(const wa::PureContextPtr& ctx) {
  const auto start = std::chrono::steady_clock::now();
  Status st = SaveLocked();
  const std::string dur = fmt::format(
      "{}ms", std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  if (!st) {
    ctx->Logger()->Error("aimanager: save state failed", {"error", st.error().Text(), "dur", dur});
  } else {
    ctx->Logger()->Debug("aimanager: save state done", {"dur", dur});
  }
}

// The actor ------------------------------------------------------------------

Actor::Actor(Options options) : impl_(std::make_shared<Impl>(std::move(options))) {}

Status Actor::OnInit(const wa::ContextPtr& ctx) {
  if (!impl_->store) {
    Result<std::shared_ptr<persist::Persist>> store = persist::New(impl_->options.store);
    if (!store) return zb::Fail(store.error());
    impl_->store = std::move(*store);
  }
  Result<std::shared_ptr<KeyVault>> vault = KeyVault::FromFile(impl_->options.key_file);
  if (!vault) return zb::Fail(vault.error());
  impl_->vault = std::move(*vault);
  impl_->actor_id = ctx->Self()->ID().String();
  if (Status st = impl_->Load(ctx); !st) {
    ctx->Logger()->Error("aimanager: load state failed", {"error", st.error().Text()});
  }
  std::unique_lock lk(impl_->mu);
  if (!impl_->pruned_on_load.empty()) {
    ctx->Logger()->Warn("aimanager: pruned dangling aggregator references from persisted state",
                        {"affected", fmt::format("{}", fmt::join(impl_->pruned_on_load, ","))});
    if (Status st = impl_->SaveLocked(); !st) {
      ctx->Logger()->Error("aimanager: persist pruned aggregator state failed", {"error", st.error().Text()});
    }
  }
  return {};
}

Status Actor::OnStart(const wa::ContextPtr& ctx) {
  ctx->Logger()->Info("aimanager: starting", {"id", impl_->actor_id});
  if (Status st = ctx->RegisterDomain(kServiceName).Expose(); !st) {
    return zb::Fail(zb::Wrapf(st.error(), "aimanager: expose service: {}", st.error().Text()));
  }
  const std::shared_ptr<Impl> s = impl_;
  using P = const wa::PureContextPtr&;
  struct Entry {
    std::string_view call_id;
    std::string_view label;  // names the call in registration errors
    wa::Visibility visibility;
    wa::Handler handler;
  };
  const Entry entries[] = {
      {kCallConfigVersion, "config.version", wa::kVisibilityInternal,
       [s](P) -> Result<std::int64_t> { return s->ConfigVersion(); }},
  };
  for (const Entry& e : entries) {
    if (Status st = ctx->Register(e.call_id, e.handler, {wa::WithVisibility(e.visibility)}); !st) {
      return zb::Fail(zb::Wrapf(st.error(), "aimanager: register {}: {}", e.label, st.error().Text()));
    }
  }
  return {};
}

Status Actor::OnStop(const wa::ContextPtr&) {
  std::unique_lock lk(impl_->mu);
  if (!impl_->state_loaded) return {};
  return impl_->SaveLocked();
}

}  // namespace quillnest::aimanager
