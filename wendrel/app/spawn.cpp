// Spawning, idling and terminating cells: the steps the actor tree asks the
// container for, and the container's own spawn under the root.
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "wendrel/app/app_impl.h"
#include "wendrel/concurrency/select.h"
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
  return std::make_shared<AppRef>(id, SelfCallPath(id));
}

zb::Status AppImpl::BuildSpawn(const actor::RefPtr& parent, const actor::Props& props, std::string_view,
                               const actor::RefPtr& child) {
  const id::ActorID id = child->ID();
  if (!props.Factory()) return zb::Fail(kErrNoActorFactory);

  // Roles pass down the tree until a spawn names its own.
  actor::Props cell_props = props;
  if (props.Role().empty() && parent) {
    if (std::shared_ptr<internal::cell::Cell> parent_cell = GetCell(parent->ID()); parent_cell && !parent_cell->Role().empty()) {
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

  std::shared_ptr<internal::cell::Cell> cell = NewCell(child, parent, std::move(actor), std::move(cell_props),
                                             std::move(handlers), std::move(table));
  // The Init is queued before the cell can be found in the table: boot hands
  // its deferred starts to every cell it finds there, and a Start that
  // overtook the Init would run OnStart on an uninitialised actor and leave
  // this spawn waiting for an OnInit that never comes. The cell runs its
  // queue in order once launched.
  actor::Envelope init;
  init.Payload = actor::Init{};
  (void)cell->Recv(std::move(init));
  {
    std::unique_lock lk(cell_mu_);
    cells_[id] = cell;
  }
  const concurrency::ContextPtr run_ctx = RunContext();
  cell->Launch(run_ctx);
  RegisterReceiver(cell);

  const std::size_t first =
      concurrency::Select({run_ctx->Done(), cell->Done(), cell->InitDone()});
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

zb::Status AppImpl::WaitForCellStart(const actor::RefPtr& ref) {
  if (!ref) return {};
  std::shared_ptr<internal::cell::Cell> cell = GetCell(ref->ID());
  if (!cell) return zb::Fail(zb::Errorf("wendrel/app: spawned actor {} not registered", ref->ID()));
  const auto stopped = [&] {
    return zb::Fail(zb::Errorf("wendrel/app: actor {} stopped before completing OnStart", ref->ID()));
  };
  if (cell->IsStopped()) return stopped();
  if (cell->IsStarted()) return {};
  cell->StartDone().Wait();
  if (cell->IsStopped()) return stopped();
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
  // Destroy goes straight to the cell (it may be gone from the transport
  // already); the cell forces its clean-up when it has not ended in time.
  if (cell) cell->Terminate(cfg_.terminate_timeout);
  RemoveInvokeTable(id);
  tp_->Unregister(id);
  return {};
}

}  // namespace wendrel::app
