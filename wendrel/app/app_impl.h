// The container's implementation, shared by its source files (construction,
// boot, spawning, routing and the cell host) and its tests. Private to
// wendrel/app: code outside the container includes app.h instead. It names
// the cell engine's types only by declaration; what needs them whole lives
// in the sources.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "wendrel/actor/envelope.h"
#include "wendrel/app/app.h"
#include "wendrel/app/manifest.h"
#include "wendrel/app/routing.h"
#include "wendrel/concurrency/wait_group.h"
#include "wendrel/internal/cell/shape_journal.h"
#include "wendrel/invoke/call.h"
#include "wendrel/invoke/pending_table.h"
#include "wendrel/transport/local.h"

// The cell engine's types the container holds by pointer; its sources
// include the engine's headers.
namespace wendrel::internal::cell {
class Cell;
class ContextFactory;
class ScriptControl;
class EventBus;
struct CellHosts;
struct CellEnv;
}  // namespace wendrel::internal::cell
namespace wendrel::internal::handler {
class SchemaRegistrar;
class Table;
}  // namespace wendrel::internal::handler

namespace wendrel::app {

class AppImpl;

// The reference of an actor as the container hands it out: its id, and the
// call path its Invoke takes (decided by whoever made it). The context given
// to Invoke travels with the call only while the call is held before it is
// queued (see actor::Envelope); once queued, a call is bounded by its handle
// (Final, Next, Cancel).
//
// On a cache line of its own, away from its count (references are made
// with make_shared): every call an actor sends moves its reference's count,
// and the actor serving the call reads the reference.
class alignas(64) AppRef final : public actor::Ref {
 public:
  using InvokeFunc =
      std::function<actor::CallPtr(const concurrency::ContextPtr& ctx, std::string_view call_id,
                                   const zarvo::schema::Any& payload, const std::vector<message::Headers>& headers)>;

  AppRef(id::ActorID id, InvokeFunc invoke) : id_(id), invoke_(std::move(invoke)) {}

  id::ActorID ID() const override { return id_; }
  zarvo::base::Result<actor::CallPtr> Invoke(const concurrency::ContextPtr& ctx, std::string_view call_id,
                                             const zarvo::schema::Any& payload,
                                             const std::vector<message::Headers>& headers) const override;
  std::optional<std::string> Service() const override { return std::nullopt; }

 private:
  const id::ActorID id_;
  const InvokeFunc invoke_;
};

// What every cell is given as its host (defined in host.cpp): the
// container's services, tree, invocation and delivery, holding the container
// weakly.
class CellHost;
// A host for the cells of `app`, and the roles it plays for a cell.
std::shared_ptr<CellHost> NewCellHost(std::weak_ptr<AppImpl> app);
internal::cell::CellHosts HostRolesOf(const std::shared_ptr<CellHost>& host);

class AppImpl final : public App, public std::enable_shared_from_this<AppImpl> {
  struct Key {};

 public:
  // Builds a container from settings to which the options have been
  // applied: validates, fills defaults and creates the shared machinery.
  static zarvo::base::Result<std::shared_ptr<AppImpl>> Create(Config config);
  AppImpl(Key, Config config);

  // --- App ---
  zarvo::base::Status OnInit(const actor::ContextPtr& ctx) override;
  zarvo::base::Status OnStart(const actor::ContextPtr& ctx) override;
  zarvo::base::Status OnStop(const actor::ContextPtr& ctx) override;
  std::string Type() const override { return std::string(kAppType); }

  std::string ActorType(const id::ActorID& id) const override;
  actor::CodecPtr Codec() const override { return codec_; }
  zarvo::base::Status DestroyGatewaySession(const actor::RefPtr& session) override;
  std::shared_ptr<events::StoreImpl> Events() const override { return events_; }
  zarvo::base::Result<schema::WendrelManifest> ExportWendrelManifest() override;
  zarvo::base::Result<schema::WendrelManifest> ExportWendrelManifest(std::string_view role) override;
  std::vector<actor::FailedActor> FailedActors() const override;
  zarvo::base::Result<schema::WendrelManifest> ExportActorTypeManifest() override;
  std::uint64_t ActorTypeManifestGeneration() const override;
  concurrency::Signal GatewayReady() const override;
  std::shared_ptr<app::GatewayServer> GatewayServer() const override { return gateway_; }
  actor::HandlerTablePtr HandlerTableFor(const actor::RefPtr& ref) const override;
  concurrency::Signal StartDoneFor(const actor::RefPtr& ref) const override;
  actor::CallPtr InvokeAsCaller(const actor::RefPtr& caller, const actor::RefPtr& target, std::string_view call_id,
                                const zarvo::schema::Any& payload,
                                const std::vector<message::Headers>& headers) override;
  actor::RefPtr LookupService(std::string_view name) override;
  const std::string& ManifestJSON() const override { return cfg_.manifest_json; }
  const std::string& Namespace() const override { return cfg_.ns; }
  std::shared_ptr<service::PolicyStore> PolicyStore() const override { return policies_; }
  std::shared_ptr<projection::StoreImpl> Projections() const override { return projections_; }
  actor::RefPtr RemoteRef(const id::ActorID& id) override;
  std::shared_ptr<resource::Registry> Resources() const override { return res_reg_; }
  zarvo::base::Status Run(const concurrency::ContextPtr& ctx) override;
  std::shared_ptr<schema::Set> Schemas() const override { return schemas_; }
  actor::RefPtr Self() const override { return root_ref_; }
  std::shared_ptr<service::Registry> Service() const override { return svc_reg_; }
  void SetChildStartOrder(std::vector<std::string> names, std::map<std::string, std::string> name_to_id) override;
  zarvo::base::Status Shutdown(const concurrency::ContextPtr& ctx) override;
  zarvo::base::Result<actor::RefPtr> Spawn(const actor::Props& props, std::string_view name) override;
  zarvo::base::Result<actor::RefPtr> SpawnGatewaySession(std::string_view name) override;
  void SpawnGatewaySessionAsync(std::string_view name, GatewaySessionReady ready) override;
  std::shared_ptr<tree::Tree> Tree() const override { return tree_; }
  zarvo::base::Status WaitForAllCellsStart(concurrency::Duration timeout) override;

  // --- Cell host (CellHost forwards here) ---
  zarvo::base::Status Deliver(const actor::RefPtr& target, actor::Envelope&& envelope);
  // Gives a call frame whose request was handed over in the envelope the
  // encoded body it would have had (a call that leaves the process).
  void EncodeHandedRequest(actor::Envelope& envelope) const;
  void RootEscalated(const zarvo::base::Error& reason);
  zarvo::base::Status ExposeService(const actor::RefPtr& owner, std::string_view name);
  void UnexposeService(const actor::RefPtr& owner, std::string_view name);
  zarvo::base::Status ExposeScoped(const actor::RefPtr& owner, std::string_view name);
  void UnexposeScoped(const actor::RefPtr& owner, std::string_view name);
  void UnexposeAllScoped(const actor::RefPtr& owner);
  // The call of `caller` (the root when null) on `target`; `ctx` is the
  // caller's context (null: none).
  actor::CallPtr InvokeAs(const concurrency::ContextPtr& ctx, const actor::RefPtr& caller, const actor::RefPtr& target,
                          std::string_view call_id, const zarvo::schema::Any& payload,
                          const std::vector<message::Headers>& headers);
  // As above, for a payload the caller gave up: a request handed over to a
  // live actor as it is (see InvokeStream) is moved there, not copied.
  actor::CallPtr InvokeAs(const concurrency::ContextPtr& ctx, const actor::RefPtr& caller, const actor::RefPtr& target,
                          std::string_view call_id, zarvo::schema::Any&& payload,
                          const std::vector<message::Headers>& headers);

  // --- Spawning (the tree's allocator and callbacks) ---
  zarvo::base::Result<actor::RefPtr> ReserveSpawn(const actor::RefPtr& parent, const actor::Props& props,
                                                  std::string_view name);
  zarvo::base::Status BuildSpawn(const actor::RefPtr& parent, const actor::Props& props, std::string_view name,
                                 const actor::RefPtr& child);
  // Ends a cell and forgets it (also the tree's Abort). Never fails.
  zarvo::base::Status Terminate(const actor::RefPtr& ref);
  // Ends sibling leaves (the tree's batch): each stretch of one actor type
  // on up to kStopJobs jobs at once, stretches in their order; one outcome
  // per cell, in their order. Returns once every one has ended.
  std::vector<zarvo::base::Status> TerminateTogether(const std::vector<actor::RefPtr>& refs);
  zarvo::base::Status IdleCell(const actor::RefPtr& ref);
  zarvo::base::Status WaitForCellStart(const actor::RefPtr& ref);

  // --- Inside the container ---
  // The local cell of `id`; null when there is none.
  std::shared_ptr<internal::cell::Cell> GetCell(const id::ActorID& id) const;
  // The table of open calls of `id`, or the root's when it has none.
  std::shared_ptr<invoke::PendingTable> InvokeTableFor(const id::ActorID& id) const;
  // Stores `table` for `id` unless one is there; returns the one in force.
  std::shared_ptr<invoke::PendingTable> EnsureInvokeTable(const id::ActorID& id,
                                                          std::shared_ptr<invoke::PendingTable> table);
  void RemoveInvokeTable(const id::ActorID& id);
  // Start, at most once per actor id.
  void DeliverStart(const std::shared_ptr<internal::cell::Cell>& cell, const id::ActorID& id);
  CallRoute LookupCallRoute(std::string_view call_id, const id::ActorID& target) const;
  // Opens the call in the caller's table, delivers its frame and returns the
  // stream of its answer (an error stream when it could not be delivered).
  // `ctx` (may be null) travels with the frame, see actor::Envelope. `route`
  // is the target's (LookupCallRoute), `mode` its call mode; `headers` the
  // frame's, merged already (MergeHeaders), and moved into it. `target` is
  // the live actor at `to` as the caller looked it up (null: none here).
  // `take`, when set, is `payload` itself, which the caller gave up: a
  // request handed over as it is is then moved out of it, not copied.
  invoke::StreamPtr InvokeStream(const concurrency::ContextPtr& ctx, std::string_view call_id, CallRoute route,
                                 std::string_view mode, const zarvo::schema::Any& payload, message::Headers headers,
                                 const id::ActorID& from, const id::ActorID& to, actor::RefPtr target,
                                 zarvo::schema::Any* take = nullptr);
  // The two InvokeAs, `take` as for InvokeStream.
  actor::CallPtr InvokeAsWith(const concurrency::ContextPtr& ctx, const actor::RefPtr& caller,
                              const actor::RefPtr& target, std::string_view call_id, const zarvo::schema::Any& payload,
                              zarvo::schema::Any* take, const std::vector<message::Headers>& headers);
  const Config& Settings() const { return cfg_; }
  // The live cells, copied under the cell lock (in no fixed order).
  std::vector<std::shared_ptr<internal::cell::Cell>> LiveCells() const { return CellsSnapshot(); }
  // What the actor-type manifest keeps of the cells between its reads.
  const CellViewCache& TypeViews() const { return *type_views_; }
  const std::shared_ptr<internal::cell::EventBus>& Bus() const { return event_bus_; }
  // The table the root cell serves: the container's own callables.
  const std::shared_ptr<internal::handler::Table>& RootHandlers() const { return handlers_; }
  // A signal set once `d` has passed on the container's clock.
  std::pair<concurrency::Signal, concurrency::Timer> ArmDeadline(concurrency::Duration d) const;

 private:
  friend class CellHost;

  // The run context while Run runs (a never-ending one before).
  concurrency::ContextPtr RunContext() const;
  bool BatchInitComplete() const { return batch_init_complete_.load(std::memory_order_acquire); }
  // The cells' shared environment, from the container's parts.
  std::shared_ptr<const internal::cell::CellEnv> NewCellEnv() const;
  std::shared_ptr<internal::cell::Cell> NewCell(const actor::RefPtr& self, const actor::RefPtr& parent,
                                                actor::ActorPtr actor, actor::Props props,
                                                std::shared_ptr<internal::handler::Table> handlers,
                                                std::shared_ptr<invoke::PendingTable> table);
  void RegisterReceiver(const std::shared_ptr<internal::cell::Cell>& cell);
  // A spawn whose caller is told by callback when the actor is ready
  // instead of waiting for its OnInit (spawn.cpp).
  struct SpawnWaiter;
  // What a gateway session's actor is made from: an empty actor.
  static actor::Props GatewaySessionProps();
  std::shared_ptr<SpawnWaiter> TakeSpawnWaiter(const id::ActorID& id);
  // Tells `waiter` once the cell's OnInit has ended (or the cell or the run
  // has), handing the cell its Start as BuildSpawn would.
  void WhenInitSettles(const std::shared_ptr<internal::cell::Cell>& cell, const id::ActorID& id,
                       const concurrency::ContextPtr& run_ctx, std::shared_ptr<SpawnWaiter> waiter);
  // A call handle over `stream` in `mode`, with the container's final
  // time-out.
  actor::CallPtr MakeCall(std::string_view mode, invoke::StreamPtr stream) const;
  // The self-call path of a local actor's reference.
  AppRef::InvokeFunc SelfCallPath(const id::ActorID& id);
  // The path of a reference to an actor that may live elsewhere: from
  // `from` (the root when zero), without caller role.
  AppRef::InvokeFunc RemotePath(const id::ActorID& id, const id::ActorID& from);
  void ReceiveLoop(const concurrency::ContextPtr& ctx);

  // Boot steps (boot.cpp).
  std::vector<std::shared_ptr<internal::cell::Cell>> CellsSnapshot() const;
  void WaitStarted(const std::shared_ptr<internal::cell::Cell>& cell, const concurrency::Signal& deadline,
                   std::string_view timeout_text) const;
  void DeliverDeferredStarts();
  void WaitAllCells(const std::shared_ptr<internal::cell::Cell>& root);
  void Teardown(const concurrency::CancelFunc& cancel);

  Config cfg_;
  id::ActorID root_id_;
  actor::RefPtr root_ref_;
  std::shared_ptr<schema::Set> schemas_;
  // What the actor-type manifest's exports read of each cell's handlers,
  // kept between them (see CellViewCache).
  const std::unique_ptr<CellViewCache> type_views_ = std::make_unique<CellViewCache>();
  // Every cell notes here what may have changed its shape, so that the
  // manifest generation reads again only the cells noted.
  const std::shared_ptr<internal::cell::ShapeJournal> shape_journal_ = std::make_shared<internal::cell::ShapeJournal>();
  std::shared_ptr<internal::handler::SchemaRegistrar> registrar_;
  std::shared_ptr<internal::handler::Table> handlers_;
  // What every cell shares of the container; made once the parts it holds
  // exist, before the first cell.
  std::shared_ptr<const internal::cell::CellEnv> cell_env_;
  actor::CodecPtr codec_;
  std::shared_ptr<service::Registry> svc_reg_;
  std::shared_ptr<resource::Registry> res_reg_;
  std::shared_ptr<transport::Local> tp_;
  std::shared_ptr<tree::Tree> tree_;
  std::shared_ptr<id::Canonical> gen_;
  std::shared_ptr<id::CorIDGenerator> cor_ids_;
  std::shared_ptr<invoke::PendingTable> pending_;
  // What every call handle is made with (the final time-out and the clock),
  // built once rather than for each call.
  std::vector<invoke::CallOption> call_options_;
  std::shared_ptr<events::StoreImpl> events_;
  std::shared_ptr<projection::StoreImpl> projections_;
  std::shared_ptr<service::PolicyStore> policies_;
  std::shared_ptr<internal::cell::EventBus> event_bus_;
  std::shared_ptr<internal::cell::ContextFactory> contexts_;
  std::shared_ptr<internal::cell::ScriptControl> script_control_;
  std::shared_ptr<CellHost> host_;
  std::shared_ptr<app::GatewayServer> gateway_;
  concurrency::Runner* runner_ = nullptr;

  mutable std::shared_mutex cell_mu_;
  std::map<id::ActorID, std::shared_ptr<internal::cell::Cell>> cells_;
  // Counts every cell made until it signals Done. A terminated cell leaves
  // cells_ at once but may still be draining its lanes; the teardown waits
  // on this count, not on cells_, so that none of them outlives Run. Shared
  // with the cells' done callbacks, which may outlive the container.
  const std::shared_ptr<concurrency::WaitGroup> running_cells_ = std::make_shared<concurrency::WaitGroup>();
  // The stop's one bound: while the teardown runs, every cell it ends is
  // waited for until the same deadline, and the cells that had to be forced
  // are named here for its log line. Shared with the waits, which may
  // outlive the container.
  struct StopBound {
    std::mutex mu;
    std::optional<concurrency::Signal> passed;  // guarded by mu; while the teardown runs, set once its deadline passed
    std::vector<std::string> forced;            // guarded by mu: "<id>(<type>)", in the order forced
  };
  const std::shared_ptr<StopBound> stop_bound_ = std::make_shared<StopBound>();
  mutable std::shared_mutex invoke_table_mu_;
  std::unordered_map<id::ActorID, std::shared_ptr<invoke::PendingTable>> invoke_tables_;
  // Serialises exposure, so a registry entry and the tree's record of it
  // change together.
  std::mutex service_mu_;
  std::once_flag shutdown_once_;
  mutable std::mutex run_mu_;  // guards run_ctx_ and cancel_
  concurrency::ContextPtr run_ctx_;
  concurrency::CancelFunc cancel_;
  std::atomic<bool> batch_init_complete_{false};
  mutable std::mutex order_mu_;  // guards the start order
  std::vector<std::string> child_start_order_;
  std::map<std::string, std::string> child_name_to_id_;
  // Held while Start is handed to a cell, so one cell never gets it twice;
  // an id leaves the set when its cell is terminated.
  std::mutex pending_mu_;
  std::unordered_set<id::ActorID> start_sent_;
  // Spawns in progress whose build must not wait for OnInit, by actor id.
  std::mutex spawn_waiters_mu_;
  std::unordered_map<id::ActorID, std::shared_ptr<SpawnWaiter>> spawn_waiters_;  // guarded by spawn_waiters_mu_
};

// Writes one line to the process's standard log.
void ProcessLog(std::string_view line);

}  // namespace wendrel::app
