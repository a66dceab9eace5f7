// The manager's state and behaviour, shared by the sources that implement its
// calls (aimanager.cpp: life cycle, document, pool actors and pushes;
// providers.cpp: provider calls; pools.cpp: pool calls). Not for users of the
// library: they see aimanager.h only.
//
// Locking: one reader-writer lock `mu` guards every mutable field. Readers
// take it shared; every change takes it exclusively and copies the document
// under it, and the copy is written once it is released, so that no store
// write (a network round trip with some backends) holds up the readers.
// `save_mu` puts the writes in the order of their copies; it is taken
// without mu, and mu may be taken inside it. Pool actors are spawned while
// mu is held; pushes to them and stops of them happen only after it is
// released, and no call to another actor is made while holding it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "pkg/actor/aimanager/aimanager.h"
#include "pkg/actor/aimanager/api.h"
#include "pkg/actor/aimanager/store/document.h"
#include "pkg/vault/vault.h"
#include "pkg/domain/gen/aigen_part1.h"
#include "pkg/domain/gen/provider.h"
#include "pkg/llmclient/health.h"
#include "wendrel/actor/context.h"
#include "wendrel/concurrency/wait_group.h"

namespace quillnest::aimanager {

// API keys are sealed by the shared vault.
using vault::KeyVault;
using vault::kSealedPrefix;

namespace wa = wendrel::actor;
using domain::ManualCallableUnit;
using domain::Provider;

inline constexpr std::string_view kSystemPoolName = "Auto (All Providers)";

// The time since `start`, for the "dur" key of log lines.
inline std::string Millis(std::chrono::steady_clock::time_point start) {
  return std::to_string(
             std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count()) +
         "ms";
}

// Pools to push and pool actors to stop once the lock is released.
struct Fallout {
  std::vector<std::string> notify;
  std::vector<wa::RefPtr> stop;
};

// What one snapshot of the shared unit health table says of a unit or a
// provider: empty when healthy (or when a cooldown has ended).
struct HealthProjection {
  std::string state;
  std::string reason;
  std::string recovery;
  std::int64_t cooldown_until = 0;  // Unix seconds; 0 unless cooling down
};
using HealthTable = std::map<std::string, llmclient::UnitHealthSnapshot>;
HealthProjection UnitHealthProjection(const HealthTable& snapshot, std::string_view provider, std::string_view model,
                                      std::int64_t now_unix);
// A disabled unit makes the provider disabled; otherwise the latest running
// cooldown among its units.
HealthProjection ProviderHealthProjection(const HealthTable& snapshot, std::string_view provider,
                                          std::int64_t now_unix);
// Writes a non-empty projection onto a listed record (a unit or a provider:
// both carry the same four health fields); false, and nothing written, when
// the projection is empty.
template <class Record>
bool OverlayHealth(const HealthProjection& h, Record& r) {
  if (h.state.empty()) return false;
  r.HealthState = h.state;
  r.HealthReason = h.reason;
  r.RecoveryMode = h.recovery;
  if (h.cooldown_until > 0) r.CooldownUntil = h.cooldown_until;
  return true;
}

// Error bodies quoted in call errors are cut to this size.
inline constexpr std::size_t kMaxQuotedBody = 4096;
// An error body as a call error quotes it: at most kMaxQuotedBody bytes,
// marked when cut.
std::string QuotedBody(std::string_view body);
// The non-empty "id"s of an OpenAI-style model list ({"data": [{"id": ...}]};
// a missing "data" is an empty list), in order.
Result<std::vector<std::string>> DecodeModelIDs(std::string_view body);

// The revision stamped on each configuration handed to a pool, by a push or
// an answer to a read. Take it while holding mu (shared or exclusively), so
// that revisions follow the state they stamp. It is process-wide and never
// restarts: a pool that outlives a restart of its manager still ranks what
// the new one hands out after what the old one did.
std::int64_t NextPoolRevision();

// Registers every provider's concurrency limit with the shared provider
// gate. Call without holding mu.
void RegisterProviderGates(const std::vector<Provider>& providers);

// A copy of the document made under mu, for writing once mu is released.
// Keys are still in the clear; the write seals them.
struct PendingSave {
  PersistState doc;
  std::uint64_t revision = 0;  // the order of the copies
};

struct Actor::Impl {
  explicit Impl(Options o);

  const Options options;
  wendrel::concurrency::Clock& clock;
  // Set before any handler runs, then only read.
  std::shared_ptr<persist::Persist> store;
  std::shared_ptr<KeyVault> vault;
  std::string actor_id;
  wendrel::concurrency::ContextPtr lifecycle;
  // Set when Load finished without error; only then does anything save.
  std::atomic<bool> state_loaded{false};
  // Set in OnInit when the stored document could not be read: the manager
  // is marked failed with it and no write reaches the store. Then only read.
  std::optional<Error> load_error;

  mutable std::shared_mutex mu;
  // Guarded by mu.
  std::vector<Provider> providers;  // keys in the clear, configured order
  PoolMap aggregators;              // includes "system" while its actor runs
  std::map<std::string, wa::RefPtr> agg_refs;
  std::map<std::string, std::string> agg_actor_ids;
  std::map<std::string, std::string> aggregator_names;  // pool actor id -> pool name
  // The disabled states the store holds: loaded, then set by each write
  // that succeeded (never before the write).
  std::map<std::string, PersistedHealthEntry> persisted_health;
  // The disabled states of the latest copy while its write has not ended.
  std::optional<std::map<std::string, PersistedHealthEntry>> health_in_flight;
  std::uint64_t copy_revision = 0;                          // of the latest copy
  std::map<std::string, std::string> provider_last_health;  // provider -> last projected state; not persisted
  std::map<std::string, std::string> assignments;           // "agent|slot" -> provider; not persisted
  std::vector<domain::ModelDefault> model_defaults;
  std::vector<std::string> pruned_on_load;
  std::int64_t config_version = 0;

  std::int64_t NowUnix() const { return clock.Now().UnixSeconds(); }

  // Document (aimanager.cpp).
  Status Load(const wa::ContextPtr& ctx);
  // Where the document lies, for the messages that name it.
  std::string DocLocation() const;
  PendingSave CopyDocumentLocked();  // REQUIRES: mu held exclusively
  // Writes a copy: one write at a time, in the order of the copies. A copy
  // older than one already tried is not written, since that one holds all
  // its changes; its answer is that write's. REQUIRES: mu not held.
  Status Write(PendingSave save);
  // Write, logging the outcome with its duration, and its answer. REQUIRES:
  // mu not held.
  Status SaveOrLog(const wa::PureContextPtr& ctx, PendingSave save);
  std::mutex save_mu;
  std::uint64_t tried_revision = 0;  // guarded by save_mu: the newest copy a write was tried for
  Status tried_status;               // guarded by save_mu: that write's outcome
  std::int64_t ConfigVersion() const;

  // Pool actors and pushes (aimanager.cpp).
  // REQUIRES: mu held exclusively. Null when the pool gets no actor.
  wa::RefPtr SpawnAggregatorLocked(const wa::PureContextPtr& ctx, const std::string& config_id, std::string actor_id);
  void SpawnAtStart(const wa::ContextPtr& ctx);
  // Take mu themselves: call them only after releasing it.
  void NotifyAggregator(const std::string& pool_id);
  void NotifyAutoAggregator();
  void Finish(const wa::PureContextPtr& ctx, const Fallout& fallout, bool auto_pool);
  // Reads the answer to a version push on a task of its own. A pool spawned
  // moments ago registers its calls only once it has started (at boot, once
  // the whole tree has), so it may refuse the push; the version is then sent
  // again, with back-off, until the pool takes it, the manager stops or the
  // pool's own poll would have read its configuration anyway. Only the
  // version push is sent again: it makes the pool read the configuration
  // that is current then, so a late one can never apply an older one.
  void RedeliverIfRefused(wa::RefPtr ref, wa::CallPtr version_push);
  // The redelivery tasks still running; OnStop waits for them.
  wendrel::concurrency::WaitGroup redeliveries;
  // Stateless calls still run while OnStop waits, and one of them may ask
  // for a redelivery. Once OnStop closes them, none starts: its task would
  // borrow this state past the wait, and the state may go right after.
  void CloseRedeliveries();
  std::mutex redelivery_mu;
  bool redeliveries_closed = false;     // guarded by redelivery_mu
  void RebuildAggregatorNamesLocked();  // REQUIRES: mu held exclusively

  // Pool rules over the state (pools.cpp). REQUIRES: mu held.
  std::vector<ManualCallableUnit> BuildAutoUnitsLocked() const;
  std::vector<ManualCallableUnit> ResolveUnitsWithCooldownLocked(const std::vector<ManualCallableUnit>& units) const;
  std::vector<ManualCallableUnit> ResolveUnitsWithDisabledRefsLocked(
      const std::vector<ManualCallableUnit>& units) const;
  Fallout PruneAggregatorRefsLocked();  // REQUIRES: mu held exclusively
  // Drops a pool (record, actor id, actor reference onto the stop list).
  void RemovePoolLocked(const std::string& id, Fallout& out);  // REQUIRES: mu held exclusively
  // After units were dropped from the `touched` pools: a pool still named or
  // holding units is notified, an empty unnamed one removed, then references
  // to removed pools are pruned, all into `out`.
  void SettlePoolsLocked(const std::vector<std::string>& touched, Fallout& out);  // REQUIRES: mu held exclusively
  const Provider* FindProviderLocked(std::string_view name) const;

  // Provider calls (providers.cpp).
  Result<domain::ProviderListResp> ProviderList(const wa::PureContextPtr& ctx);
  Result<domain::ProviderListResp> ProviderFullList(const wa::PureContextPtr& ctx);
  Result<domain::AIManagerProviderResolveTokenResp> ResolveToken(const wa::PureContextPtr& ctx,
                                                                 const domain::AIManagerProviderResolveTokenReq& req);
  Result<domain::AIManagerProviderResolveModelResp> ResolveModel(const wa::PureContextPtr& ctx,
                                                                 const domain::AIManagerProviderResolveModelReq& req);
  Result<domain::AIManagerProviderConfigureResp> ProviderConfigure(const wa::PureContextPtr& ctx,
                                                                   const domain::AIManagerProviderConfigureReq& req);
  Result<domain::AIManagerProviderSetTokenPlanResp> SetTokenPlan(const wa::PureContextPtr& ctx,
                                                                 const domain::AIManagerProviderSetTokenPlanReq& req);
  Result<domain::AIManagerProviderSetDisabledResp> ProviderSetDisabled(
      const wa::PureContextPtr& ctx, const domain::AIManagerProviderSetDisabledReq& req);
  // What a change of the providers or the pools may alter, copied before it
  // so that a change the store refuses can be taken back.
  struct ProviderUndo {
    std::vector<Provider> providers;
    PoolMap aggregators;
    std::map<std::string, wa::RefPtr> agg_refs;
    std::map<std::string, std::string> agg_actor_ids;
    std::map<std::string, std::string> aggregator_names;
  };
  ProviderUndo CopyForUndoLocked() const;  // REQUIRES: mu held
  // Writes the copy of a provider or pool change. When the store refuses
  // it, the change is taken back (unless a later copy holds it: that copy's
  // write answers for it), pool actors it started are stopped, pools that
  // may have read it are told to read again, and the answer is the call's
  // error naming the store's. REQUIRES: mu not held.
  Status WriteOrTakeBack(const wa::PureContextPtr& ctx, std::string_view call, PendingSave save, ProviderUndo undo,
                         const Fallout& fallout);
  // REQUIRES: mu held exclusively.
  Fallout PropagateProviderUpdateLocked(const std::string& old_name, bool windows_changed, const Provider& p);
  void ForgetProviderHealthLocked(const std::string& name);  // REQUIRES: mu held exclusively

  // Unit health (unit_health.cpp). REQUIRES for the *Locked ones: mu held
  // (exclusively where they change a field); the shared table's own lock is
  // taken inside mu, never the other way round.
  void BackfillPersistedHealthLocked();
  // The disabled states the store holds or is about to: those of a copy
  // still being written, else those of the last write that succeeded.
  const std::map<std::string, PersistedHealthEntry>& HealthOnRecordLocked() const;
  // The disabled states the document would hold now.
  std::map<std::string, PersistedHealthEntry> BuildPersistedHealthLocked() const;
  std::int64_t ProviderCooldownUntilLocked(const std::string& provider) const;
  void RecordFailureForProviderLocked(const std::string& provider, const Error& err);
  void RecordSuccessForProviderLocked(const std::string& provider);
  // Whether the provider just turned from healthy to unhealthy.
  bool RecordProviderFailureLocked(const Error& err, const std::string& provider, const std::string& model);
  // Whether the disabled states the document would hold differ from those
  // on record: a change, or a write that failed and is due again.
  bool HealthChangedLocked() const;
  // A copy of the document when HealthChangedLocked; none otherwise.
  // REQUIRES: mu held exclusively.
  std::optional<PendingSave> CopyIfHealthChangedLocked();
  // Writes `save` when there is one and logs `failure_text` when the write
  // fails. REQUIRES: mu not held.
  void WriteHealth(const wa::PureContextPtr& ctx, std::optional<PendingSave> save, std::string_view failure_text,
                   const std::string& provider);
  Result<ReportProviderFailureResp> ReportFailure(const wa::PureContextPtr& ctx, const ReportProviderFailureReq& req);
  Result<ReportProviderFailureResp> ReportSuccess(const wa::PureContextPtr& ctx, const ReportProviderFailureReq& req);
  Result<ReportProviderFailureResp> Assign(const wa::PureContextPtr& ctx, const ProviderAssignReq& req);
  Result<ProviderAssignmentsResp> Assignments(const wa::PureContextPtr& ctx);
  Result<domain::AIManagerProviderResetHealthResp> ResetHealth(const wa::PureContextPtr& ctx,
                                                               const domain::AIManagerProviderResetHealthReq& req);
  Result<domain::AIManagerProviderRecordProbeResp> RecordProbe(const wa::PureContextPtr& ctx,
                                                               const domain::AIManagerProviderRecordProbeReq& req);
  Result<domain::AIManagerUnitHealthListResp> UnitHealthList(const wa::PureContextPtr& ctx);

  // Listing and remote catalogues (list_units.cpp).
  Result<domain::ModelListResp> ModelList(const wa::PureContextPtr& ctx);
  Result<domain::AIManagerListUnitsResp> ListUnits(const wa::PureContextPtr& ctx,
                                                   const domain::AIManagerListUnitsReq& req);
  Result<domain::AIManagerProviderFetchModelsResp> FetchModels(const wa::PureContextPtr& ctx,
                                                               const domain::AIManagerProviderFetchModelsReq& req);

  // The model default table (modeldefaults.cpp).
  Result<domain::AIManagerModelDefaultsGetResp> ModelDefaultsGet(const wa::PureContextPtr& ctx);
  Result<domain::AIManagerModelDefaultsSetResp> ModelDefaultsSet(const wa::PureContextPtr& ctx,
                                                                 const domain::AIManagerModelDefaultsSetReq& req);
  Result<domain::AIManagerFetchOpenRouterModelsResp> FetchOpenRouter(const wa::PureContextPtr& ctx);

  // Export and import (config_io.cpp).
  Result<domain::AIManagerConfigExportResp> ConfigExport(const wa::PureContextPtr& ctx,
                                                         const domain::AIManagerConfigExportReq& req);
  Result<domain::AIManagerConfigImportResp> ConfigImport(const wa::PureContextPtr& ctx,
                                                         const domain::AIManagerConfigImportReq& req);

  // Pool calls (pools.cpp).
  Result<domain::AggregatorDescriptorListResp> AggregatorList(const wa::PureContextPtr& ctx);
  Result<domain::AIManagerAggregatorConfigureResp> AggregatorConfigure(
      const wa::PureContextPtr& ctx, const domain::AIManagerAggregatorConfigureReq& req);
  Result<domain::AIManagerAggregatorSetDisabledResp> AggregatorSetDisabled(
      const wa::PureContextPtr& ctx, const domain::AIManagerAggregatorSetDisabledReq& req);
  Result<domain::AIManagerAggregatorGetResp> AggregatorGet(const wa::PureContextPtr& ctx,
                                                           const domain::AIManagerAggregatorGetReq& req);
  Result<domain::AIManagerAggregatorResolveResp> AggregatorResolve(const wa::PureContextPtr& ctx,
                                                                   const domain::AIManagerAggregatorResolveReq& req);
};

}  // namespace quillnest::aimanager
