// Spawning, idling and terminating cells: the steps the actor tree asks the
// container for, and the container's own spawn under the root.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "wendrel/app/app_impl.h"
#include "wendrel/concurrency/over_aligned.h"
#include "wendrel/concurrency/runner.h"
#include "wendrel/concurrency/select.h"
#include "wendrel/concurrency/wait_group.h"
#include "wendrel/internal/cell/cell.h"
#include "wendrel/internal/handler/table.h"

namespace wendrel::app {

namespace zb = zarvo::base;

zb::Result<actor::RefPtr> AppImpl::Spawn(const actor::Props& props, std::string_view name) {
  zb::Result<actor::RefPtr> ref = tree_->Spawn(root_ref_, props, name);
  if (!ref) return ref;
  if (!BatchInitComplete() || props.AsyncStart()) return ref;
  if (zb::Status st = WaitForCellStart(*ref); !st) return zb::Fail(st.error());
  return ref;
}

zb::Result<actor::RefPtr> AppImpl::ReserveSpawn(const actor::RefPtr&, const actor::Props& props, std::string_view) {
  const id::ActorID id = props.ID().IsZero() ? gen_->Next() : props.ID();
  // A fixed id that is still in use is refused by the tree after this step;
  // the live actor's table must survive that.
  EnsureInvokeTable(id, invoke::NewPendingTable(*cfg_.clock));
  return concurrency::MakeOverAligned<AppRef>(id, SelfCallPath(id));
}

zb::Status AppImpl::BuildSpawn(const actor::RefPtr& parent, const actor::Props& props, std::string_view,
                               const actor::RefPtr& child) {
  const id::ActorID id = child->ID();
  if (!props.Factory()) return zb::Fail(kErrNoActorFactory);

  // Roles pass down the tree until a spawn names its own.
  actor::Props cell_props = props;
  if (props.Role().empty() && parent) {
    if (std::shared_ptr<internal::cell::Cell> parent_cell = GetCell(parent->ID());
        parent_cell && !parent_cell->Role().empty()) {
      cell_props = props.WithRole(parent_cell->Role());
    }
  }
  internal::handler::TablePtr handlers = cfg_.strict_handlers ? internal::handler::NewStrictTableWithSchema(registrar_)
                                                              : internal::handler::NewTableWithSchema(registrar_);
  std::shared_ptr<invoke::PendingTable> table = EnsureInvokeTable(id, invoke::NewPendingTable(*cfg_.clock));

  actor::ActorPtr actor;
  try {
    actor = props.Factory()();
  } catch (...) {
    return zb::Fail(zb::Errorf("actor panic: {}", concurrency::DescribePanic(std::current_exception())));
  }

  std::shared_ptr<internal::cell::Cell> cell =
      NewCell(child, parent, std::move(actor), std::move(cell_props), std::move(handlers), std::move(table));
  // The Init is queued before the cell can be found in the table: boot hands
  // its deferred starts to every cell it finds there, and a Start that
  // overtook the Init would run OnStart on an uninitialised actor and leave
  // this spawn waiting for an OnInit that never comes. The cell runs its
  // queue in order once launched.
  actor::Envelope init;
  init.Payload = actor::Init{};
  (void)cell->Recv(std::move(init));
  // Reachable before it is found: once in the table the boot may start it,
  // and the answers to what its OnStart calls are delivered through the
  // transport. Until the cell is launched, what arrives waits in its queue.
  RegisterReceiver(cell);
  std::shared_ptr<internal::cell::Cell> replaced;
  {
    std::unique_lock lk(cell_mu_);
    replaced = std::exchange(cells_[id], cell);
  }
  cell->NoteShapeChanged();
  if (replaced) replaced->NoteShapeChanged();
  const concurrency::ContextPtr run_ctx = RunContext();
  cell->Launch(run_ctx);

  // A spawn told by callback: OnInit needs a thread of the runner, and this
  // one must not hold its own while the runner may have none to spare.
  if (std::shared_ptr<SpawnWaiter> waiter = TakeSpawnWaiter(id)) {
    WhenInitSettles(cell, id, run_ctx, std::move(waiter));
    return {};
  }
  const std::size_t first = concurrency::Select({run_ctx->Done(), cell->Done(), cell->InitDone()});
  if (first == 0) {
    return zb::Fail(zb::Errorf("wendrel/app: spawn of {} aborted: context cancelled during OnInit", id));
  }
  if (first == 1) return {};  // OnInit failed and the cell stopped; it is not started
  bool start_now = false;
  {
    std::lock_guard lk(pending_mu_);
    start_now = BatchInitComplete();
  }
  if (start_now) DeliverStart(cell, id);
  return {};
}

// The two halves of a spawn told by callback: the tree's spawn has returned
// (with the actor, or with why there is none), and the actor's OnInit has
// ended. The caller is told once, when both are known, or at once when the
// spawn failed. Once the tree holds the actor the spawn stands, whatever its
// OnInit did (as it does for a spawn that waits) and even when the run ended
// meanwhile: the caller releases the actor as any other.
struct AppImpl::SpawnWaiter {
  SpawnWaiter(GatewaySessionReady ready, concurrency::Runner& runner) : ready(std::move(ready)), runner(runner) {}

  void Spawned(zb::Result<actor::RefPtr> spawned) {
    GatewaySessionReady tell;
    {
      std::lock_guard lk(mu);
      if (spawned) {
        ref = *spawned;
        if (!settled) return;
      }
      tell = std::move(ready);
    }
    if (tell) tell(std::move(spawned));
  }

  void Settled() {
    GatewaySessionReady tell;
    actor::RefPtr spawned;
    {
      std::lock_guard lk(mu);
      settled = true;
      if (!ref) return;
      tell = std::move(ready);
      spawned = ref;
    }
    // Called on the cell's own thread as its OnInit ends: the caller's code
    // runs on a job of its own, not inside the cell.
    if (tell) runner.Go([tell = std::move(tell), spawned = std::move(spawned)] { tell(spawned); });
  }

  std::mutex mu;
  GatewaySessionReady ready;  // guarded by mu; emptied when used
  concurrency::Runner& runner;
  actor::RefPtr ref;     // guarded by mu; set once the tree's spawn returned it
  bool settled = false;  // guarded by mu
};

std::shared_ptr<AppImpl::SpawnWaiter> AppImpl::TakeSpawnWaiter(const id::ActorID& id) {
  std::lock_guard lk(spawn_waiters_mu_);
  auto it = spawn_waiters_.find(id);
  if (it == spawn_waiters_.end()) return nullptr;
  std::shared_ptr<SpawnWaiter> waiter = std::move(it->second);
  spawn_waiters_.erase(it);
  return waiter;
}

// The three ends of BuildSpawn's wait, each seen by a callback; the first
// to run decides and unregisters the others.
void AppImpl::WhenInitSettles(const std::shared_ptr<internal::cell::Cell>& cell, const id::ActorID& id,
                              const concurrency::ContextPtr& run_ctx, std::shared_ptr<SpawnWaiter> waiter) {
  struct Watch {
    std::atomic<bool> fired{false};
    std::mutex mu;
    std::vector<std::pair<concurrency::Signal, concurrency::Signal::CallbackId>> ids;  // guarded by mu

    void Unregister() {
      std::vector<std::pair<concurrency::Signal, concurrency::Signal::CallbackId>> taken;
      {
        std::lock_guard lk(mu);
        taken.swap(ids);
      }
      for (auto& [signal, cb] : taken) (void)signal.RemoveOnNotify(cb);
    }
  };
  auto watch = std::make_shared<Watch>();
  const concurrency::Signal signals[] = {run_ctx->Done(), cell->Done(), cell->InitDone()};
  auto settle = [weak = weak_from_this(), watch, cell, id, run_ctx, waiter = std::move(waiter)] {
    if (watch->fired.exchange(true)) return;
    watch->Unregister();
    // A cell whose OnInit failed has stopped and is not started; nor is one
    // whose run has ended.
    if (!run_ctx->Done().IsSet() && !cell->Done().IsSet()) {
      if (std::shared_ptr<AppImpl> app = weak.lock()) {
        bool start_now = false;
        {
          std::lock_guard lk(app->pending_mu_);
          start_now = app->BatchInitComplete();
        }
        if (start_now) app->DeliverStart(cell, id);
      }
    }
    waiter->Settled();
  };
  for (const concurrency::Signal& signal : signals) {
    const concurrency::Signal::CallbackId cb = signal.OnNotify(settle);
    if (cb == 0) continue;
    std::lock_guard lk(watch->mu);
    watch->ids.emplace_back(signal, cb);
  }
  // Callbacks registered after the first one ran are removed here.
  if (watch->fired.load()) watch->Unregister();
}

void AppImpl::SpawnGatewaySessionAsync(std::string_view name, GatewaySessionReady ready) {
  // The id is fixed here so that the build, which runs inside the tree's
  // spawn, finds the waiter to tell instead of waiting itself.
  const id::ActorID id = gen_->Next();
  auto waiter = std::make_shared<SpawnWaiter>(std::move(ready), *cfg_.runner);
  {
    std::lock_guard lk(spawn_waiters_mu_);
    spawn_waiters_[id] = waiter;
  }
  zb::Result<actor::RefPtr> spawned = tree_->Spawn(root_ref_, GatewaySessionProps().WithID(id), name);
  {
    // Still there when the tree refused the spawn before its build.
    std::lock_guard lk(spawn_waiters_mu_);
    spawn_waiters_.erase(id);
  }
  waiter->Spawned(std::move(spawned));
}

zb::Status AppImpl::WaitForCellStart(const actor::RefPtr& ref) {
  if (!ref) return {};
  std::shared_ptr<internal::cell::Cell> cell = GetCell(ref->ID());
  if (!cell) return zb::Fail(zb::Errorf("wendrel/app: spawned actor {} not registered", ref->ID()));
  // The start's own error, when it failed, says why.
  const auto stopped = [&] {
    if (std::optional<zb::Error> why = cell->StartError()) {
      return zb::Fail(zb::Wrapf(*why, "wendrel/app: actor {} stopped before completing OnStart: {}", ref->ID(), *why));
    }
    return zb::Fail(zb::Errorf("wendrel/app: actor {} stopped before completing OnStart", ref->ID()));
  };
  if (cell->IsStopped()) return stopped();
  if (cell->IsStarted()) return {};
  (void)concurrency::Select({cell->StartDone(), cell->StartFailed()});
  if (cell->IsStopped() || cell->StartError()) return stopped();
  return {};
}

zb::Status AppImpl::IdleCell(const actor::RefPtr& ref) {
  if (!ref) return {};
  if (transport::ReceiverPtr recv = tp_->Lookup(ref->ID())) {
    actor::Envelope env;
    env.Payload = actor::Idle{};
    (void)(*recv)(std::move(env));
  }
  return {};
}

zb::Status AppImpl::Terminate(const actor::RefPtr& ref) {
  if (!ref) return {};
  const id::ActorID id = ref->ID();
  std::shared_ptr<internal::cell::Cell> cell;
  {
    std::unique_lock lk(cell_mu_);
    if (auto it = cells_.find(id); it != cells_.end()) {
      cell = std::move(it->second);
      cells_.erase(it);
    }
  }
  if (cell) cell->NoteShapeChanged();  // gone from the shapes
  // A new cell under the same fixed id is started afresh.
  {
    std::lock_guard lk(pending_mu_);
    start_sent_.erase(id);
  }
  // Destroy goes straight to the cell (it may be gone from the transport
  // already); the cell forces its clean-up when it has not ended in time:
  // within its own time limit, or by the stop's deadline while the
  // teardown runs, which notes each cell it forces.
  std::optional<concurrency::Signal> stop_passed;
  {
    std::lock_guard lk(stop_bound_->mu);
    stop_passed = stop_bound_->passed;
  }
  if (cell && stop_passed) {
    const actor::ActorPtr actor = cell->Actor();
    const std::string type = actor ? actor->Type() : std::string();
    std::string name = type.empty() ? id.String() : fmt::format("{}({})", id, type);
    cell->TerminateBy(*stop_passed, [bound = stop_bound_, name = std::move(name)] {
      std::lock_guard lk(bound->mu);
      bound->forced.push_back(name);
    });
  } else if (cell) {
    cell->Terminate(cfg_.terminate_timeout);
  }
  RemoveInvokeTable(id);
  tp_->Unregister(id);
  return {};
}

namespace {

// How many cells a stop ends at once. Their stop hooks run on their own
// lanes, so a few waiting jobs keep the machine's cores busy with them; more
// would only hold threads.
constexpr std::size_t kStopJobs = 16;

}  // namespace

std::vector<zb::Status> AppImpl::TerminateTogether(const std::vector<actor::RefPtr>& refs) {
  std::vector<zb::Status> out(refs.size());
  // On an actor's own task Terminate does not wait, and a job would: there
  // the cells are ended in turn, as one by one.
  if (refs.size() < 2 || runner_ == nullptr || internal::cell::Cell::OnActorTask()) {
    for (std::size_t i = 0; i < refs.size(); ++i) out[i] = Terminate(refs[i]);
    return out;
  }
  // Only actors of one type end together (a project's agents): siblings of
  // different types keep ending in their order, as a stop hook may still
  // call a sibling that used to end after it.
  std::vector<std::string> types;
  types.reserve(refs.size());
  for (const actor::RefPtr& ref : refs) types.push_back(ref ? ActorType(ref->ID()) : std::string());
  for (std::size_t begin = 0; begin < refs.size();) {
    std::size_t end = begin + 1;
    while (end < refs.size() && !types[begin].empty() && types[end] == types[begin]) ++end;
    const std::size_t jobs = std::min(end - begin, kStopJobs);
    if (jobs < 2) {
      for (std::size_t i = begin; i < end; ++i) out[i] = Terminate(refs[i]);
      begin = end;
      continue;
    }
    // Each job ends its share one after another and waits for each end as
    // Terminate does; the caller waits for all of them, so nothing here
    // outlives the call.
    concurrency::WaitGroup ended;
    ended.Add(static_cast<std::int64_t>(jobs));
    for (std::size_t j = 0; j < jobs; ++j) {
      runner_->Go([this, &refs, &out, &ended, j, jobs, begin, end] {
        // Counted off however the job ends, so the caller never waits on.
        struct CountOff {
          concurrency::WaitGroup& group;
          ~CountOff() { group.Done(); }
        } count_off{ended};
        for (std::size_t i = begin + j; i < end; i += jobs) out[i] = Terminate(refs[i]);
      });
    }
    ended.Wait();
    begin = end;
  }
  return out;
}

}  // namespace wendrel::app
