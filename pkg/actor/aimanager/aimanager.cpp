#include "pkg/actor/aimanager/aimanager.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "pkg/actor/aimanager/manager.h"
#include "pkg/actor/aimanager/store/secrets.h"
#include "pkg/config/config.h"
#include "pkg/llmclient/health.h"
#include "pkg/persist/unsaved.h"
#include "wendrel/actor/domain.h"
#include "wendrel/actor/handler.h"
#include "wendrel/actor/logger.h"
#include "wendrel/actor/options.h"
#include "wendrel/actor/props.h"
#include "wendrel/concurrency/runner.h"
#include "wendrel/id/actor_id.h"
#include "wendrel/invoke/call.h"
#include "wendrel/projection/component_set.h"
#include "zarvo/base/text.h"
#include "zarvo/schema/native_type.h"

namespace quillnest::aimanager {

namespace zb = zarvo::base;

Options OptionsFromConfig() {
  Options o;
  o.store = config::ActorStoreConfig(kStorePrefix);
  o.key_file = (std::filesystem::path(config::ActorDataDir()) / kKeyFileName).string();
  return o;
}

std::int64_t NextPoolRevision() {
  static std::atomic<std::int64_t> revision{0};
  return revision.fetch_add(1, std::memory_order_relaxed) + 1;
}

Actor::Impl::Impl(Options o)
    : options(std::move(o)), clock(options.clock ? *options.clock : wendrel::concurrency::RealClock()) {}

// Document -------------------------------------------------------------------

Status Actor::Impl::Load(const wa::ContextPtr& ctx) {
  zarvo::schema::RawJSON raw;
  if (Status st = persist::LoadOrZero(*store, actor_id, raw); !st) return st;
  if (raw.empty()) {
    state_loaded = true;
    return {};
  }
  Result<PersistState> doc = DecodeDocument(raw.text());
  if (!doc) return zb::Fail(doc.error());
  // A secret sealed under a lost vault secret is useless; the
  // administrator enters it again.
  OpenDocumentSecrets(*vault, *doc, [&](const std::string& provider, std::string_view what, const Error& err) {
    ctx->Logger()->Warn(what == "key" ? "aimanager: stored API key cannot be opened"
                                      : "aimanager: stored provider URL cannot be opened",
                        {"provider", provider, "what", std::string(what), "error", err.Text()});
  });
  std::vector<std::string> pruned = PruneDanglingAggregatorRefs(doc->aggregators);
  std::unique_lock lk(mu);
  providers = std::move(doc->providers);
  aggregators = std::move(doc->aggregators);
  agg_actor_ids = std::move(doc->aggActorIDs);
  for (const std::string& id : pruned) {
    if (!aggregators.contains(id)) agg_actor_ids.erase(id);
  }
  persisted_health = std::move(doc->health);
  model_defaults = std::move(doc->modelDefaults);
  pruned_on_load = std::move(pruned);
  state_loaded = true;
  return {};
}

PendingSave Actor::Impl::CopyDocumentLocked() {
  PersistState doc;
  doc.providers = providers;
  for (const auto& [id, pool] : aggregators) {
    if (id == kSystemPoolID) continue;
    Pool& out = doc.aggregators[id] = pool;
    out.Strategy = NormalizeStrategy(pool.Strategy);
  }
  for (const auto& [id, actor] : agg_actor_ids) {
    if (id == kSystemPoolID || aggregators.contains(id)) doc.aggActorIDs[id] = actor;
  }
  for (const auto& [id, ref] : agg_refs) {
    if (id == kSystemPoolID || aggregators.contains(id)) doc.aggActorIDs[id] = ref->ID().String();
  }
  doc.health = BuildPersistedHealthLocked();
  doc.modelDefaults = model_defaults;
  health_in_flight = doc.health;
  return PendingSave{std::move(doc), ++copy_revision};
}

std::string Actor::Impl::DocLocation() const {
  if (auto* pather = persist::As<persist::BasePather>(store)) {
    return (std::filesystem::path(pather->BasePath()) / (actor_id + ".json")).string();
  }
  return fmt::format("{}/{}", kStorePrefix, actor_id);
}

Status Actor::Impl::Write(PendingSave save) {
  // A document that could not be read is never written over, whatever
  // path a change took to get here.
  if (load_error) return zb::Fail(*load_error);
  std::lock_guard order(save_mu);
  if (save.revision <= tried_revision) return tried_status;
  tried_revision = save.revision;
  Status st = SealDocumentSecrets(*vault, save.doc);
  if (st) st = store->Save(actor_id, save.doc);
  tried_status = st;
  std::unique_lock lk(mu);
  // Only a write that succeeded tells what the store holds; after a failed
  // one the next health report finds the states unsaved and writes again.
  if (st) persisted_health = std::move(save.doc.health);
  if (save.revision == copy_revision) health_in_flight.reset();
  return st;
}

Status Actor::Impl::SaveOrLog(const wa::PureContextPtr& ctx, PendingSave save) {
  const auto start = std::chrono::steady_clock::now();
  Status st = Write(std::move(save));
  const std::string dur = fmt::format(
      "{}ms", std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  if (!st) {
    ctx->Logger()->Error("aimanager: save state failed", {"error", st.error().Text(), "dur", dur});
  } else {
    ctx->Logger()->Debug("aimanager: save state done", {"dur", dur});
  }
  return st;
}

std::int64_t Actor::Impl::ConfigVersion() const {
  std::shared_lock lk(mu);
  return config_version;
}

// Pool actors and pushes -------------------------------------------------------

wa::RefPtr Actor::Impl::SpawnAggregatorLocked(const wa::PureContextPtr& ctx, const std::string& config_id,
                                              std::string recorded) {
  if (auto it = agg_refs.find(config_id); it != agg_refs.end()) {
    if (ctx->LookupID(it->second->ID())) return it->second;
    if (recorded.empty()) recorded = it->second->ID().String();
    agg_refs.erase(it);
  }
  wa::Props props = wa::Props(options.aggregator_factory).WithPlanner();
  if (!recorded.empty()) {
    zb::Result<wendrel::id::ActorID> id = wendrel::id::Parse(recorded);
    if (!id) {
      ctx->Logger()->Error("aimanager: refused to spawn aggregator: persisted ActorID is malformed",
                           {"configId", config_id, "actorID", recorded, "error", id.error().Text()});
      return nullptr;
    }
    if (ctx->LookupID(*id)) {
      ctx->Logger()->Error("aimanager: refused to spawn aggregator: persisted ActorID collides with an existing actor",
                           {"configId", config_id, "actorID", recorded});
      return nullptr;
    }
    props = props.WithID(*id);
  }
  zb::Result<wa::RefPtr> ref = ctx->Spawn(props, config_id);
  if (!ref) {
    ctx->Logger()->Error("aimanager: spawn aggregator failed", {"configId", config_id, "error", ref.error().Text()});
    return nullptr;
  }
  if (!*ref) return nullptr;
  agg_refs[config_id] = *ref;
  agg_actor_ids[config_id] = (*ref)->ID().String();
  return *ref;
}

namespace {

// Sends one push and lets it go: the pool re-reads its configuration by
// itself, so an undelivered push needs no report.
// Sends a push without waiting for its answer; the handle, when the caller
// wants to read the answer later.
wa::CallPtr SendPush(const wendrel::concurrency::ContextPtr& lifecycle, const wa::RefPtr& ref, std::string_view call_id,
                     const zarvo::schema::Any& payload) {
  Result<wa::CallPtr> call = ref->Invoke(lifecycle, call_id, payload);
  return call ? *call : nullptr;
}

// Whether a push was taken: its handler returned without a value.
bool Taken(const Result<zarvo::schema::Any>& answer) { return answer || answer.error().Is(zb::kEOF); }

// The first redelivery waits this long, each further one twice as long up to
// the cap, and none is sent once the pool's own poll (every 15 s) would have
// read its configuration.
constexpr std::chrono::milliseconds kFirstRedeliveryDelay{50};
constexpr std::chrono::seconds kMaxRedeliveryDelay{1};
constexpr std::chrono::seconds kRedeliveryWindow{15};

}  // namespace

void Actor::Impl::NotifyAggregator(const std::string& pool_id) {
  wa::RefPtr ref;
  domain::AIManagerAggregatorResolveResp config;
  std::int64_t version = 0;
  {
    std::unique_lock lk(mu);
    if (auto it = agg_refs.find(pool_id); it != agg_refs.end()) ref = it->second;
    Pool pool;
    if (auto it = aggregators.find(pool_id); it != aggregators.end()) pool = it->second;
    version = ++config_version;
    config.ID = pool.ID;
    config.Name = pool.Name;
    config.Strategy = NormalizeStrategy(pool.Strategy);
    config.Disabled = pool.Disabled;
    config.Units = ResolveUnitsWithDisabledRefsLocked(pool.Units);
    config.Revision = NextPoolRevision();
  }
  if (!ref) return;
  wa::CallPtr pushed =
      SendPush(lifecycle, ref, kCallAggregatorConfigVersion, domain::ConfigVersionPush{.Version = version});
  (void)SendPush(lifecycle, ref, kCallAggregatorConfigApply, config);
  RedeliverIfRefused(ref, std::move(pushed));
}

void Actor::Impl::NotifyAutoAggregator() {
  wa::RefPtr ref;
  domain::AIManagerAggregatorResolveResp config;
  std::int64_t version = 0;
  {
    std::unique_lock lk(mu);
    auto it = agg_refs.find(std::string(kSystemPoolID));
    if (it == agg_refs.end()) return;
    ref = it->second;
    version = ++config_version;
    config.ID = std::string(kSystemPoolID);
    config.Name = std::string(kSystemPoolName);
    config.Units = BuildAutoUnitsLocked();
    config.Strategy = "smart";
    if (auto rec = aggregators.find(std::string(kSystemPoolID)); rec != aggregators.end()) {
      if (!rec->second.Strategy.empty()) config.Strategy = NormalizeStrategy(rec->second.Strategy);
      config.Disabled = rec->second.Disabled;
      rec->second.Units = config.Units;
      rec->second.Strategy = config.Strategy;
    }
    config.Revision = NextPoolRevision();
  }
  wa::CallPtr pushed =
      SendPush(lifecycle, ref, kCallAggregatorConfigVersion, domain::ConfigVersionPush{.Version = version});
  (void)SendPush(lifecycle, ref, kCallAggregatorConfigApply, config);
  RedeliverIfRefused(ref, std::move(pushed));
}

void Actor::Impl::RedeliverIfRefused(wa::RefPtr ref, wa::CallPtr version_push) {
  if (!version_push) return;
  {
    std::lock_guard lk(redelivery_mu);
    if (redeliveries_closed) return;
    redeliveries.Add();
  }
  // The task borrows the manager's state rather than sharing it: OnStop
  // waits for the task, so the state outlives it, and the task can never be
  // the last owner that destroys the state after the manager stopped. The
  // pool's reference and the calls are moved into locals, so they too are
  // let go before the wait group is told.
  wendrel::concurrency::Go([self = this, pool = std::move(ref), pushed = std::move(version_push)]() mutable {
    struct Done {
      wendrel::concurrency::WaitGroup& group;
      ~Done() { group.Done(); }
    } done{self->redeliveries};
    const wa::RefPtr ref = std::move(pool);
    const wa::CallPtr first = std::move(pushed);
    const wendrel::concurrency::ContextPtr& life = self->lifecycle;
    Result<zarvo::schema::Any> answer = first->Final(life);
    (void)first->Close();
    const auto give_up = self->clock.Now().Add(kRedeliveryWindow);
    std::chrono::nanoseconds delay = kFirstRedeliveryDelay;
    while (!Taken(answer) && !life->Done().WaitFor(delay, self->clock) && self->clock.Now() < give_up) {
      wa::CallPtr again = SendPush(life, ref, kCallAggregatorConfigVersion,
                                   domain::ConfigVersionPush{.Version = self->ConfigVersion()});
      answer = again ? again->Final(life) : zb::Fail(zb::Error("aimanager: push not sent"));
      if (again) (void)again->Close();
      delay = std::min<std::chrono::nanoseconds>(delay * 2, kMaxRedeliveryDelay);
    }
  });
}

void Actor::Impl::Finish(const wa::PureContextPtr& ctx, const Fallout& fallout, bool auto_pool) {
  // Stops run on tasks of their own so the call does not wait for them.
  for (const wa::RefPtr& ref : fallout.stop) {
    wendrel::concurrency::Go([ctx, ref] { (void)ctx->Stop(ref); });
  }
  for (const std::string& id : fallout.notify) NotifyAggregator(id);
  if (auto_pool) NotifyAutoAggregator();
}

void Actor::Impl::RebuildAggregatorNamesLocked() {
  std::map<std::string, std::string> names;
  for (const auto& [id, ref] : agg_refs) {
    auto it = aggregators.find(id);
    if (it != aggregators.end() && !it->second.Name.empty()) names[ref->ID().String()] = it->second.Name;
  }
  aggregator_names = std::move(names);
}

void Actor::Impl::SpawnAtStart(const wa::ContextPtr& ctx) {
  PoolMap loaded;
  {
    std::unique_lock lk(mu);
    loaded.swap(aggregators);
  }
  std::optional<Pool> loaded_system;
  for (auto& [id, pool] : loaded) {
    wa::RefPtr ref;
    {
      std::unique_lock lk(mu);
      auto recorded = agg_actor_ids.find(id);
      ref = SpawnAggregatorLocked(ctx, id, recorded == agg_actor_ids.end() ? std::string() : recorded->second);
      // A pool whose actor could not be spawned keeps its record, so the
      // failure alone never drops it from the document.
      if (id == kSystemPoolID) loaded_system = pool;
      aggregators[id] = pool;
    }
    if (ref) NotifyAggregator(id);
  }
  wa::RefPtr system;
  std::size_t units = 0;
  std::string strategy = "smart";
  {
    std::unique_lock lk(mu);
    auto recorded = agg_actor_ids.find(std::string(kSystemPoolID));
    system = SpawnAggregatorLocked(ctx, std::string(kSystemPoolID),
                                   recorded == agg_actor_ids.end() ? std::string() : recorded->second);
    if (system) {
      Pool p;
      p.ID = std::string(kSystemPoolID);
      p.Name = std::string(kSystemPoolName);
      if (loaded_system && !loaded_system->Strategy.empty()) strategy = NormalizeStrategy(loaded_system->Strategy);
      p.Strategy = strategy;
      p.Disabled = loaded_system && loaded_system->Disabled;
      p.Units = BuildAutoUnitsLocked();
      units = p.Units.size();
      aggregators[p.ID] = std::move(p);
    }
    RebuildAggregatorNamesLocked();
  }
  if (system) {
    NotifyAutoAggregator();
    ctx->Logger()->Info("aimanager: auto aggregator spawned", {"units", std::to_string(units), "strategy", strategy});
  }
}

// The actor ------------------------------------------------------------------

const Error& kErrNoAggregatorFactory = *new Error("aimanager: no pool actor factory");

Actor::Actor(Options options) : impl_(std::make_shared<Impl>(std::move(options))) {}

Status Actor::OnInit(const wa::ContextPtr& ctx) {
  // Pools are the manager's reason to be: one without a way to make their
  // actors would take configurations it can never serve.
  if (!impl_->options.aggregator_factory) return zb::Fail(kErrNoAggregatorFactory);
  if (!impl_->store) {
    Result<std::shared_ptr<persist::Persist>> store = persist::New(impl_->options.store);
    if (!store) return zb::Fail(store.error());
    impl_->store = std::move(*store);
  }
  Result<std::shared_ptr<KeyVault>> vault = KeyVault::FromFile(impl_->options.key_file);
  if (!vault) return zb::Fail(vault.error());
  impl_->vault = std::move(*vault);
  impl_->actor_id = ctx->Self()->ID().String();
  // Starting on an empty state would hide the user's providers and pools,
  // and the first change would write over the document that could not be
  // read. So the manager stays up failed: each call answers with the cause.
  if (Status st = impl_->Load(ctx); !st) {
    ctx->Logger()->Error("aimanager: load state failed", {"error", st.error().Text()});
    impl_->load_error =
        zb::Error::Wrap(fmt::format(kFmtDocUnreadable, impl_->DocLocation(), st.error().Text()), st.error());
    return ctx->MarkFailed(*impl_->load_error);
  }
  std::unique_lock lk(impl_->mu);
  // The disabled states go back into the shared table before anything is
  // saved: every save rebuilds them from that table.
  impl_->BackfillPersistedHealthLocked();
  if (!impl_->pruned_on_load.empty()) {
    ctx->Logger()->Warn("aimanager: pruned dangling aggregator references from persisted state",
                        {"affected", fmt::format("{}", fmt::join(impl_->pruned_on_load, ","))});
    PendingSave save = impl_->CopyDocumentLocked();
    lk.unlock();
    if (Status st = impl_->Write(std::move(save)); !st) {
      ctx->Logger()->Error("aimanager: persist pruned aggregator state failed", {"error", st.error().Text()});
    }
  }
  return {};
}

Status Actor::OnStart(const wa::ContextPtr& ctx) {
  ctx->Logger()->Info("aimanager: starting", {"id", impl_->actor_id});
  impl_->lifecycle = ctx->Lifecycle();
  llmclient::SetCooldownPolicy(llmclient::DefaultCooldownPolicy());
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
    // A plain read under the manager's lock, which each dispatch makes:
    // its caller may run it on its own thread (wa::Brief).
    bool brief = false;
    std::string_view effect = {};  // empty: registered without an effect class
  };
  // Every public call here reads: the changes are the administrator's.
  constexpr std::string_view kReads = "none";
  const Entry entries[] = {
      {kCallConfigVersion, "config.version", wa::kVisibilityInternal,
       [s](P) -> Result<std::int64_t> { return s->ConfigVersion(); }},
      {kCallProviderList, "provider.list", wa::kVisibilityPublic, [s](P c) { return s->ProviderList(c); }, false,
       kReads},
      {kCallProviderFullList, "provider.full_list", wa::kVisibilityInternal,
       [s](P c) { return s->ProviderFullList(c); }},
      {kCallProviderResolveToken, "provider.resolve_token", wa::kVisibilityInternal,
       [s](P c, domain::AIManagerProviderResolveTokenReq r) { return s->ResolveToken(c, r); }, true},
      {kCallProviderResolveModel, "provider.resolve_model", wa::kVisibilityInternal,
       [s](P c, domain::AIManagerProviderResolveModelReq r) { return s->ResolveModel(c, r); }, true},
      {kCallProviderReportFailure, "provider.report_failure", wa::kVisibilityInternal,
       [s](P c, ReportProviderFailureReq r) { return s->ReportFailure(c, r); }},
      {kCallProviderReportSuccess, "provider.report_success", wa::kVisibilityInternal,
       [s](P c, ReportProviderFailureReq r) { return s->ReportSuccess(c, r); }},
      {kCallProviderAssign, "provider.assign", wa::kVisibilityInternal,
       [s](P c, ProviderAssignReq r) { return s->Assign(c, r); }},
      {kCallProviderAssignments, "provider.assignments", wa::kVisibilityInternal,
       [s](P c) { return s->Assignments(c); }},
      {kCallProviderConfigure, "provider.configure", wa::kVisibilityAdmin,
       [s](P c, domain::AIManagerProviderConfigureReq r) { return s->ProviderConfigure(c, r); }},
      {kCallProviderSetTokenPlan, "provider.set_token_plan", wa::kVisibilityAdmin,
       [s](P c, domain::AIManagerProviderSetTokenPlanReq r) { return s->SetTokenPlan(c, r); }},
      {kCallProviderSetDisabled, "provider.set_disabled", wa::kVisibilityAdmin,
       [s](P c, domain::AIManagerProviderSetDisabledReq r) { return s->ProviderSetDisabled(c, r); }},
      {kCallProviderResetHealth, "provider.reset_health", wa::kVisibilityAdmin,
       [s](P c, domain::AIManagerProviderResetHealthReq r) { return s->ResetHealth(c, r); }},
      {kCallProviderRecordProbe, "provider.record_probe", wa::kVisibilityAdmin,
       [s](P c, domain::AIManagerProviderRecordProbeReq r) { return s->RecordProbe(c, r); }},
      {kCallProviderFetchModels, "provider.fetch_models", wa::kVisibilityAdmin,
       [s](P c, domain::AIManagerProviderFetchModelsReq r) { return s->FetchModels(c, r); }},
      {kCallModelList, "model.list", wa::kVisibilityPublic, [s](P c) { return s->ModelList(c); }, false, kReads},
      {kCallModelDefaultsGet, "model_defaults_get", wa::kVisibilityPublic, [s](P c) { return s->ModelDefaultsGet(c); },
       false, kReads},
      {kCallModelDefaultsSet, "model_defaults_set", wa::kVisibilityAdmin,
       [s](P c, domain::AIManagerModelDefaultsSetReq r) { return s->ModelDefaultsSet(c, r); }},
      {kCallFetchOpenRouterModels, "fetch_openrouter_models", wa::kVisibilityPublic,
       [s](P c) { return s->FetchOpenRouter(c); }, false, kReads},
      {kCallAggregatorList, "aggregator.list", wa::kVisibilityPublic, [s](P c) { return s->AggregatorList(c); }, false,
       kReads},
      {kCallAggregatorConfigure, "aggregator.configure", wa::kVisibilityAdmin,
       [s](P c, domain::AIManagerAggregatorConfigureReq r) { return s->AggregatorConfigure(c, r); }},
      {kCallAggregatorSetDisabled, "aggregator.set_disabled", wa::kVisibilityAdmin,
       [s](P c, domain::AIManagerAggregatorSetDisabledReq r) { return s->AggregatorSetDisabled(c, r); }},
      {kCallAggregatorGet, "aggregator.get", wa::kVisibilityPublic,
       [s](P c, domain::AIManagerAggregatorGetReq r) { return s->AggregatorGet(c, r); }, false, kReads},
      {kCallAggregatorResolve, "aggregator.resolve", wa::kVisibilityInternal,
       [s](P c, domain::AIManagerAggregatorResolveReq r) { return s->AggregatorResolve(c, r); }},
      {kCallConfigExport, "config.export", wa::kVisibilityAdmin,
       [s](P c, domain::AIManagerConfigExportReq r) { return s->ConfigExport(c, r); }},
      {kCallConfigImport, "config.import", wa::kVisibilityAdmin,
       [s](P c, domain::AIManagerConfigImportReq r) { return s->ConfigImport(c, r); }},
      {kCallUnitHealthList, "unit_health_list", wa::kVisibilityPublic, [s](P c) { return s->UnitHealthList(c); }, false,
       kReads},
      {kCallListUnits, "list_units", wa::kVisibilityPublic,
       [s](P c, domain::AIManagerListUnitsReq r) { return s->ListUnits(c, r); }, false, kReads},
  };
  for (const Entry& e : entries) {
    wa::RegisterOptions options{wa::WithVisibility(e.visibility)};
    if (e.brief) options.push_back(wa::Brief());
    if (!e.effect.empty()) options.push_back(wa::WithEffect(std::string(e.effect)));
    if (Status st = ctx->Register(e.call_id, e.handler, options); !st) {
      return zb::Fail(zb::Wrapf(st.error(), "aimanager: register {}: {}", e.label, st.error().Text()));
    }
  }
  // Failed in OnInit: every call is offered, to answer with the cause, and
  // nothing else starts.
  if (impl_->load_error) return {};
  impl_->SpawnAtStart(ctx);
  std::vector<Provider> gates;
  {
    std::shared_lock lk(impl_->mu);
    gates = impl_->providers;
  }
  RegisterProviderGates(gates);
  return {};
}

void Actor::Impl::CloseRedeliveries() {
  {
    std::lock_guard lk(redelivery_mu);
    redeliveries_closed = true;
  }
  redeliveries.Wait();
}

Status Actor::OnStop(const wa::ContextPtr&) {
  // The lifecycle has ended, so a redelivery still waiting gives up at once.
  impl_->CloseRedeliveries();
  // What the final save could not write is reported as the program exits.
  return persist::NoteFinalSave(kServiceName, Save());
}

Status Actor::Save() {
  std::unique_lock lk(impl_->mu);
  if (!impl_->state_loaded) return {};
  PendingSave save = impl_->CopyDocumentLocked();
  lk.unlock();
  return impl_->Write(std::move(save));
}

std::vector<wendrel::projection::DeclaredComponent> Actor::Components() {
  namespace wp = wendrel::projection;
  const std::shared_ptr<Impl> s = impl_;
  // Watchers see the providers as the provider list shows them: a stored
  // key, a proxy password and a key inside an endpoint only as the mask.
  wp::DeclaredComponent providers{.Name = "Providers",
                                  .Visibility = wa::kVisibilityPublic,
                                  .Snapshot = [s]() -> Result<zarvo::schema::Any> {
                                    std::vector<Provider> masked = s->providers;
                                    for (Provider& p : masked) MaskProviderSecrets(p);
                                    return wp::SnapshotValue(zarvo::schema::TypeOf<std::vector<Provider>>(), &masked);
                                  },
                                  .Changes = {},
                                  .Type = zarvo::schema::TypeOf<std::vector<Provider>>()};
  return {std::move(providers), wp::DeclareValue("AggregatorNames", wa::kVisibilityPublic, &impl_->aggregator_names)};
}

void Actor::ReadComponents(const std::function<void()>& read) {
  std::shared_lock lk(impl_->mu);
  read();
}

}  // namespace quillnest::aimanager
