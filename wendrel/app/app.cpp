// Building the container: settings with their defaults, the shared machinery
// every cell receives, and the container's accessors.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <utility>

#include <fmt/format.h>

#include "wendrel/actor/host.h"
#include "wendrel/app/app_impl.h"
#include "wendrel/app/runtime_callables.h"
#include "wendrel/codec/codec.h"
#include "wendrel/internal/cell/cell.h"
#include "wendrel/internal/cell/context.h"
#include "wendrel/internal/cell/event_bus.h"
#include "wendrel/internal/cell/logger.h"
#include "wendrel/internal/cell/projection_refresh.h"
#include "wendrel/internal/handler/signature.h"
#include "wendrel/internal/handler/table.h"
#include "wendrel/internal/scriptactor/owner.h"
#include "zarvo/schema/descriptors.h"

namespace wendrel::app {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;

const zb::Error& kErrTargetNotFound = *new zb::Error("target not found");
const zb::Error& kErrNoActorFactory = *new zb::Error("wendrel/app: spawn properties without actor factory");

namespace {

// The tree's allocator: the container's reserve, build and terminate steps.
class Allocator final : public tree::Allocator {
 public:
  // The container owns the tree, which is given this allocator, so a strong pointer here would
  // form a cycle and neither would be freed.
  explicit Allocator(std::weak_ptr<AppImpl> app) : app_(std::move(app)) {}

  // An abort has nobody to report to, so the status of Terminate is dropped; once the container is
  // gone there is nothing left to end.
  void Abort(const actor::RefPtr& child) override {
    if (auto app = app_.lock()) (void)app->Terminate(child);
  }
  zb::Status Build(const actor::RefPtr& parent, const actor::Props& props, std::string_view name,
                   const actor::RefPtr& child) override {
    // The locked pointer lives until the return, so the container cannot be destroyed while the
    // build runs.
    auto app = app_.lock();
    if (!app) return zb::Fail(tree::kErrTargetUnknown);
    return app->BuildSpawn(parent, props, name, child);
  }
  zb::Result<actor::RefPtr> Reserve(const actor::RefPtr& parent, const actor::Props& props,
                                    std::string_view name) override {
    auto app = app_.lock();
    if (!app) return zb::Fail(tree::kErrParentUnknown);
    return app->ReserveSpawn(parent, props, name);
  }

 private:
  const std::weak_ptr<AppImpl> app_;
};

// Fills every setting left unset with its default.
void FillDefaults(Config& c) {
  if (!c.root_actor) c.root_actor = [] { return std::make_shared<actor::Host>(); };
  if (!c.default_supervisor) {
    c.default_supervisor = supervisor::NewOneForOne(kDefaultMaxFailures, kDefaultFailureWindow);
  }
  // The clock is settled before the discovery provider because the default provider is made with
  // the clock's current time.
  if (!c.clock) c.clock = actor::RealClock();
  if (!c.discovery_provider) c.discovery_provider = discovery::NewMemoryProvider(c.clock->Now());
  if (!c.logger) c.logger = internal::cell::NewDefaultLogger(c.log_hook, c.log_enabled);
  // Zero and negative values count as unset here and for the two sizes below, so none of them can
  // be used to ask for "no limit": a capacity of 0 or -1 becomes the default, 1 stays 1.
  if (c.terminate_timeout <= concurrency::Duration::zero()) c.terminate_timeout = kDefaultTerminateTimeout;
  if (c.event_ring_capacity <= 0) c.event_ring_capacity = kDefaultEventRingCapacity;
  if (c.projection_delta_window <= 0) c.projection_delta_window = kDefaultProjectionDeltaWindow;
  if (!c.runner) c.runner = &concurrency::DefaultRunner();
  if (c.runner_warn_threshold == 0) c.runner_warn_threshold = kDefaultRunnerWarnThreshold;
  if (c.runner_hard_cap == 0) c.runner_hard_cap = kDefaultRunnerHardCap;
}

}  // namespace

void ProcessLog(std::string_view line) {
  // Go's standard log layout: "2006/01/02 15:04:05 message".
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
  // The reentrant form writes to the caller's own buffer; localtime shares one between all
  // threads, and any of them may log.
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  // The line is put together first and written with a single fwrite, so that lines logged by
  // several threads at once do not mix on stderr.
  const std::string text = fmt::format("{} {}\n", stamp, line);
  std::fwrite(text.data(), 1, text.size(), stderr);
}

zb::Result<actor::CallPtr> AppRef::Invoke(const concurrency::ContextPtr& ctx, std::string_view call_id,
                                          const zs::Any& payload, const std::vector<message::Headers>& headers) const {
  // A reference without a call path answers with a successful result that holds a null call, so a
  // caller has to check the pointer as well as the result.
  if (!invoke_) return actor::CallPtr();
  return invoke_(ctx, call_id, payload, headers);
}

zb::Result<std::shared_ptr<App>> New(const std::vector<Option>& options) {
  zb::Result<std::shared_ptr<AppImpl>> app = AppImpl::Create(ApplyOptions(options));
  if (!app) return zb::Fail(app.error());
  return std::shared_ptr<App>(std::move(*app));
}

AppImpl::AppImpl(Key, Config config) : cfg_(std::move(config)) {}

// Works in a fixed order: the namespace and manifest are checked before anything is built, then
// the defaults are filled, the parts are made, each after those it uses, and the container's own
// callables, the tree and the gateway follow. Any failure returns early and drops what was built
// so far.
zb::Result<std::shared_ptr<AppImpl>> AppImpl::Create(Config config) {
  if (zb::Status st = ValidateNamespace(config.ns); !st) return zb::Fail(st.error());
  zb::Result<std::shared_ptr<schema::Set>> set = schema::New(config.ns);
  if (!set) {
    return zb::Fail(
        zb::Wrapf(kErrInvalidNamespace, "{}: schema init: {}", kErrInvalidNamespace.Text(), set.error().Text()));
  }
  if (!config.manifest_json.empty()) {
    zb::Result<zs::Manifest> manifest = zs::DescriptorFromJSON<zs::Manifest>(config.manifest_json);
    if (!manifest) return zb::Fail(zb::Error::Prefix("manifest parse", manifest.error()));
    if (zb::Status st = schema::ImportFromManifest(**set, *manifest); !st) {
      return zb::Fail(zb::Error::Prefix("manifest import", st.error()));
    }
  }
  FillDefaults(config);
  // The limits are set on the runner itself, which by default is the shared one, so they also hold
  // for whatever else runs on it.
  config.runner->SetLimits(config.runner_warn_threshold, config.runner_hard_cap);

  // Key is private to the class, so only its own code can call the public constructor that
  // make_shared needs. The shared pointer must exist this early because the parts below are handed
  // weak pointers made from it.
  auto app = std::make_shared<AppImpl>(Key{}, std::move(config));
  AppImpl& a = *app;
  // Settings are read through the container's copy from here on; config has been moved from.
  const Config& c = a.cfg_;
  a.schemas_ = std::move(*set);
  a.svc_reg_ = service::NewRegistry();
  a.res_reg_ = resource::New();
  // The actors find the failed ones through this (a diagnostics service
  // lists them among its problems); it holds the container weakly.
  (void)resource::Set(*a.res_reg_, actor::FailedActorsResource(),
                      actor::FailedActorsSource([weak = std::weak_ptr<AppImpl>(app)] {
                        const std::shared_ptr<AppImpl> self = weak.lock();
                        return self ? self->FailedActors() : std::vector<actor::FailedActor>();
                      }));
  a.tp_ = transport::NewLocal();
  a.gen_ = id::NewCanonical(c.runtime_slot, 0, {});
  a.cor_ids_ = id::NewCorIDGenerator();
  // A zero root id means that none was configured, and the generator then supplies one.
  a.root_id_ = c.root_id.IsZero() ? a.gen_->Next() : c.root_id;
  a.pending_ = invoke::NewPendingTable(*c.clock);
  a.call_options_ = {invoke::WithFinalTimeout(c.default_invoke_timeout), invoke::WithClock(c.clock)};
  // The root's table is entered under its id like that of any other caller, and it is the same
  // object as pending_.
  a.invoke_tables_.emplace(a.root_id_, a.pending_);
  a.codec_ = c.codec ? c.codec : codec::NewMulti(a.schemas_);
  a.registrar_ = internal::handler::NewSetRegistrar(a.schemas_);
  a.handlers_ = c.strict_handlers ? internal::handler::NewStrictRootTableWithSchema(a.registrar_)
                                  : internal::handler::NewRootTableWithSchema(a.registrar_);
  a.events_ = std::make_shared<events::StoreImpl>(c.event_ring_capacity);
  a.projections_ = std::make_shared<projection::StoreImpl>(c.projection_delta_window, *c.clock);
  a.policies_ = std::make_shared<service::DefaultPolicyStore>();
  a.event_bus_ = std::make_shared<internal::cell::EventBus>(*c.clock);
  a.contexts_ = internal::cell::NewContextFactory();
  a.script_control_ = internal::scriptactor::NewScriptControl();
  // The host is given a weak pointer, since the container itself keeps the host in host_.
  a.host_ = NewCellHost(app);
  a.runner_ = c.runner;
  // Until a run puts its own cancel function here, calling cancel_ does nothing.
  a.cancel_ = [] {};
  a.run_ctx_ = nullptr;
  a.root_ref_ = std::make_shared<AppRef>(a.root_id_, a.SelfCallPath(a.root_id_));
  // The environment copies the pointers as they stand now, so every member NewCellEnv reads must
  // be set above this line. One assigned later would still be null in the environment that the
  // cells share.
  a.cell_env_ = a.NewCellEnv();
  // First, and always in the same order: the schema ids of their records
  // are given in registration order and clients carry them.
  if (zb::Status st = RegisterRuntimeCallables(a); !st) return zb::Fail(st.error());

  // The callbacks below hold the container weakly because the container owns the tree that keeps
  // them. When it is gone they report success, as no cell is left to act on.
  std::weak_ptr<AppImpl> weak = app;
  tree::Config tc;
  tc.Root = a.root_ref_;
  tc.Allocator = std::make_shared<Allocator>(weak);
  tc.Idler = [weak](const actor::RefPtr& ref) -> zb::Status {
    if (auto self = weak.lock()) return self->IdleCell(ref);
    return {};
  };
  tc.Terminator = [weak](const actor::RefPtr& ref) -> zb::Status {
    if (auto self = weak.lock()) return self->Terminate(ref);
    return {};
  };
  // This one captures the registry instead of the container, so it needs no lock. It asks the
  // local registry alone, without the service discovery that LookupService goes on to.
  tc.LookupGlobalService = [reg = a.svc_reg_](std::string_view name) { return reg->Lookup(name); };
  tc.TerminateTogether = [weak](const std::vector<actor::RefPtr>& refs) -> std::vector<zb::Status> {
    if (auto self = weak.lock()) return self->TerminateTogether(refs);
    // The tree expects one outcome for each reference, in order, so three references give three
    // successes and not an empty list.
    return std::vector<zb::Status>(refs.size());
  };
  zb::Result<std::shared_ptr<tree::Tree>> tree = tree::New(std::move(tc));
  if (!tree) return zb::Fail(tree.error());
  a.tree_ = std::move(*tree);
  // Last, so that the gateway sees a complete container.
  if (c.gateway) {
    // A gateway that cannot be made fails the whole construction, and the container is dropped
    // with it.
    zb::Result<std::shared_ptr<app::GatewayServer>> server = c.gateway(a, c);
    if (!server) return zb::Fail(server.error());
    a.gateway_ = std::move(*server);
  }
  return app;
}

// The container implements the actor interface, but its own hooks have nothing to do; booting and
// teardown belong to Run.
zb::Status AppImpl::OnInit(const actor::ContextPtr&) { return {}; }
zb::Status AppImpl::OnStart(const actor::ContextPtr&) { return {}; }
zb::Status AppImpl::OnStop(const actor::ContextPtr&) { return {}; }

std::string AppImpl::ActorType(const id::ActorID& id) const {
  std::shared_ptr<internal::cell::Cell> cell = GetCell(id);
  if (!cell) return {};
  // Holding the pointer keeps the actor alive while its Type runs, which happens without the cell
  // lock. A cell without an actor gives the same empty name as an unknown id.
  actor::ActorPtr actor = cell->Actor();
  return actor ? actor->Type() : std::string();
}

// Works in two passes: the failed cells are collected under the shared lock, then asked for their
// details after it is released. The shared pointers keep a cell valid even if it is terminated in
// between.
std::vector<actor::FailedActor> AppImpl::FailedActors() const {
  std::vector<std::shared_ptr<internal::cell::Cell>> failed;
  {
    std::shared_lock lk(cell_mu_);
    for (const auto& [id, cell] : cells_) {
      if (cell->IsFailed()) failed.push_back(cell);
    }
  }
  // Read outside the lock: the actor's type is the actor's own code.
  std::vector<actor::FailedActor> out;
  for (const auto& cell : failed) {
    // A cell that has no failure to give at this point is left out, so the result may be shorter
    // than the list collected above.
    if (std::optional<actor::FailedActor> f = cell->Failure()) out.push_back(std::move(*f));
  }
  // The cells were collected in the order of their ids, and the stable sort keeps that order for
  // equal times: marks at 5, 3 and 5 for ids A, B and C come out as B, A, C.
  std::stable_sort(out.begin(), out.end(),
                   [](const actor::FailedActor& a, const actor::FailedActor& b) { return a.Since < b.Since; });
  return out;
}

concurrency::Signal AppImpl::GatewayReady() const {
  // Without a gateway the signal never fires, so a wait on it needs another way to end, such as a
  // deadline.
  return gateway_ ? gateway_->Ready() : concurrency::Signal::Never();
}

actor::HandlerTablePtr AppImpl::HandlerTableFor(const actor::RefPtr& ref) const {
  if (!ref) return nullptr;
  std::shared_ptr<internal::cell::Cell> cell = GetCell(ref->ID());
  return cell ? cell->Handlers() : nullptr;
}

concurrency::Signal AppImpl::StartDoneFor(const actor::RefPtr& ref) const {
  std::shared_ptr<internal::cell::Cell> cell = ref ? GetCell(ref->ID()) : nullptr;
  if (cell) return cell->StartDone();
  // A null reference or an unknown cell gets a new signal that is set on the spot, so that nobody
  // waits for a start that will not come.
  concurrency::Signal none;
  none.Notify();
  return none;
}

// Returns a shared pointer copied under the lock, so the cell stays usable after the lock is
// released even if it leaves cells_ meanwhile. It may therefore have ended by the time the caller
// uses it.
std::shared_ptr<internal::cell::Cell> AppImpl::GetCell(const id::ActorID& id) const {
  std::shared_lock lk(cell_mu_);
  auto it = cells_.find(id);
  return it == cells_.end() ? nullptr : it->second;
}

// Gathers what is the same for every cell into one object, built once and const afterwards, so
// cells can read it without a lock. Whatever differs between cells goes into CellConfig in
// NewCell.
std::shared_ptr<const internal::cell::CellEnv> AppImpl::NewCellEnv() const {
  auto env = std::make_shared<internal::cell::CellEnv>();
  env->supervisor = cfg_.default_supervisor;
  env->strict_handlers = cfg_.strict_handlers;
  env->service_registry = svc_reg_;
  env->discovery = cfg_.discovery_provider;
  env->hosts = HostRolesOf(host_);
  env->events = events_;
  env->projections = projections_;
  env->policies = policies_;
  env->resources = res_reg_;
  env->ns = cfg_.ns;
  env->codec = codec_;
  env->schemas = schemas_;
  env->handler_schemas = registrar_;
  env->root = root_ref_;
  env->clock = cfg_.clock;
  env->cor_ids = cor_ids_;
  env->ids = gen_;
  env->event_bus = event_bus_;
  env->logger = cfg_.logger;
  env->log_hook = cfg_.log_hook;
  env->runner = runner_;
  env->contexts = contexts_;
  env->script_owners = internal::scriptactor::OwnerFactory();
  env->script_control = script_control_;
  env->shape_journal = shape_journal_;
  return env;
}

// Makes and counts the cell but neither enters it in cells_ nor connects it to the transport;
// until its caller has done both, GetCell does not find it and no frame reaches it.
std::shared_ptr<internal::cell::Cell> AppImpl::NewCell(const actor::RefPtr& self, const actor::RefPtr& parent,
                                                       actor::ActorPtr actor, actor::Props props,
                                                       internal::handler::TablePtr handlers,
                                                       std::shared_ptr<invoke::PendingTable> table) {
  internal::cell::CellConfig c;
  c.self = self;
  c.parent = parent;
  c.actor = std::move(actor);
  c.props = std::move(props);
  c.handlers = std::move(handlers);
  // Only the root announces itself at the configured address.
  if (!parent) c.discovery_address = cfg_.discovery_address;
  c.invoke_table = std::move(table);
  // Each cell has a refresh of its own, unlike the environment below, which all of them share.
  c.projection = std::make_shared<internal::cell::ProjectionRefresh>();
  c.env = cell_env_;
  std::shared_ptr<internal::cell::Cell> cell = internal::cell::Cell::New(std::move(c));
  // The count is raised before the callback that lowers it is attached; the other way round, a
  // cell that ended quickly could lower it first and the teardown's wait would go wrong.
  running_cells_->Add(1);
  cell->Done().OnNotify([running = running_cells_] { running->Done(); });
  return cell;
}

// The transport's receiver holds the cell weakly, so a registration left behind does not keep an
// ended cell alive. A frame for such a cell fails as if its queue were closed, and the envelope is
// not moved from in that case.
void AppImpl::RegisterReceiver(const std::shared_ptr<internal::cell::Cell>& cell) {
  std::weak_ptr<internal::cell::Cell> weak = cell;
  tp_->Register(cell->Self()->ID(), [weak](actor::Envelope&& env) -> zb::Status {
    if (auto c = weak.lock()) return c->Recv(std::move(env));
    return zb::Fail(internal::cell::kErrSystemQueueClosed);
  });
}

}  // namespace wendrel::app
