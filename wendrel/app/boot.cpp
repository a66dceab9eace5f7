// Booting, serving and shutting down: Run, the start order, the waits for
// cells to start, and Shutdown.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "wendrel/app/app_impl.h"
#include "wendrel/concurrency/select.h"
#include "wendrel/internal/cell/cell.h"
#include "wendrel/internal/handler/table.h"
#include "zarvo/base/text.h"

namespace wendrel::app {

namespace zb = zarvo::base;
using concurrency::Signal;

namespace {

// Boot log lines.
constexpr std::string_view kLogInitCancelled = "wendrel/app: context cancelled during init; aborting boot";
constexpr std::string_view kLogRootInitFailed = "wendrel/app: root cell ended during init; aborting boot";
constexpr std::string_view kLogRootStartTimeout = "wendrel/app: timed out waiting for root cell to start";
constexpr std::string_view kLogAllCellsTimeout = "wendrel/app: timed out waiting for all cells to start";
// The stop's bound, the actors it ended by force, and how many cells were
// still running when it gave up on them.
constexpr std::string_view kLogStopBound =
    "wendrel/app: stop passed its {:g}s bound waiting for actors to end: ended by force: [{}]; cells still running: {}";

// How often the stop's last wait, for cells still draining, looks at its
// deadline.
constexpr concurrency::Duration kStopPollInterval = std::chrono::milliseconds(10);

// Created or initialised: Start has not (yet) taken effect.
bool Unsettled(const internal::cell::Cell& cell) { return cell.State() <= internal::cell::CellState::kInitialized; }

}  // namespace

concurrency::ContextPtr AppImpl::RunContext() const {
  std::lock_guard lk(run_mu_);
  return run_ctx_ ? run_ctx_ : concurrency::Background();
}

std::pair<Signal, concurrency::Timer> AppImpl::ArmDeadline(concurrency::Duration d) const {
  Signal passed;
  concurrency::Timer timer = cfg_.clock->AfterFunc(d, [passed] { passed.Notify(); });
  return {passed, timer};
}

std::vector<std::shared_ptr<internal::cell::Cell>> AppImpl::CellsSnapshot() const {
  std::shared_lock lk(cell_mu_);
  std::vector<std::shared_ptr<internal::cell::Cell>> out;
  out.reserve(cells_.size());
  for (const auto& [id, cell] : cells_) out.push_back(cell);
  return out;
}

void AppImpl::SetChildStartOrder(std::vector<std::string> names, std::map<std::string, std::string> name_to_id) {
  std::lock_guard lk(order_mu_);
  child_start_order_ = std::move(names);
  child_name_to_id_ = std::move(name_to_id);
}

void AppImpl::DeliverStart(const std::shared_ptr<internal::cell::Cell>& cell, const id::ActorID& id) {
  std::lock_guard lk(pending_mu_);
  if (!start_sent_.insert(id).second) return;
  actor::Envelope env;
  env.Payload = actor::Start{};
  (void)cell->Recv(std::move(env));
}

void AppImpl::DeliverDeferredStarts() {
  for (const std::shared_ptr<internal::cell::Cell>& cell : CellsSnapshot()) DeliverStart(cell, cell->Self()->ID());
}

void AppImpl::WaitStarted(const std::shared_ptr<internal::cell::Cell>& cell, const Signal& deadline,
                          std::string_view timeout_text) const {
  while (Unsettled(*cell)) {
    if (cell->Done().IsSet()) return;
    if (deadline.IsSet()) {
      ProcessLog(timeout_text);
      return;
    }
    // Looks again every poll interval, and at once when the start settles.
    (void)concurrency::SelectFor({cell->StartDone(), cell->Done(), deadline}, kStartPollInterval);
  }
}

void AppImpl::WaitAllCells(const std::shared_ptr<internal::cell::Cell>& root) {
  auto [deadline, timer] = ArmDeadline(kAllCellsStartDeadline);
  for (;;) {
    std::shared_ptr<internal::cell::Cell> waiting;
    {
      std::shared_lock lk(cell_mu_);
      for (const auto& [id, cell] : cells_) {
        if (Unsettled(*cell)) {
          waiting = cell;
          break;
        }
      }
    }
    if (!waiting || root->Done().IsSet()) break;
    if (deadline.IsSet()) {
      ProcessLog(kLogAllCellsTimeout);
      break;
    }
    (void)concurrency::SelectFor({waiting->StartDone(), waiting->Done(), root->Done(), deadline}, kStartPollInterval);
  }
  timer.Stop();
}

zb::Status AppImpl::WaitForAllCellsStart(concurrency::Duration timeout) {
  auto [deadline, timer] = ArmDeadline(timeout);
  for (;;) {
    std::vector<std::string> unsettled;
    std::shared_ptr<internal::cell::Cell> waiting;
    {
      std::shared_lock lk(cell_mu_);
      for (const auto& [id, cell] : cells_) {
        if (!Unsettled(*cell)) continue;
        actor::ActorPtr actor = cell->Actor();
        unsettled.push_back(fmt::format("{}({})", id, actor ? actor->Type() : std::string()));
        if (!waiting) waiting = cell;
      }
    }
    if (unsettled.empty()) {
      timer.Stop();
      return {};
    }
    if (deadline.IsSet()) {
      return zb::Fail(zb::Errorf("wendrel/app: timeout waiting for all cells to start: unsettled cells: [{}]",
                                 fmt::join(unsettled, " ")));
    }
    (void)concurrency::SelectFor({waiting->StartDone(), waiting->Done(), deadline}, kStartPollInterval);
  }
}

zb::Status AppImpl::Run(const concurrency::ContextPtr& ctx) {
  auto [run_ctx, cancel] = concurrency::WithCancel(ctx);
  {
    std::lock_guard lk(run_mu_);
    run_ctx_ = run_ctx;
    cancel_ = cancel;
  }
  // The registry is still open, so its answers need no looking at.
  for (const ResourceStep& step : cfg_.resources) (void)step(*res_reg_);

  std::shared_ptr<internal::cell::Cell> root =
      NewCell(root_ref_, nullptr, cfg_.root_actor(), actor::Props(cfg_.root_actor), handlers_, pending_);
  {
    std::unique_lock lk(cell_mu_);
    cells_[root_id_] = root;
  }
  root->NoteShapeChanged();
  RegisterReceiver(root);
  root->Launch(run_ctx);
  if (cfg_.remote_transport) {
    runner_->Go([self = shared_from_this(), run_ctx] { self->ReceiveLoop(run_ctx); });
  }

  actor::Envelope init;
  init.Payload = actor::Init{};
  (void)root->Recv(std::move(init));
  if (concurrency::Select({run_ctx->Done(), root->Done(), root->InitDone()}) == 0) {
    ProcessLog(kLogInitCancelled);
    return zb::Fail(run_ctx->Err().value_or(concurrency::kCanceled));
  }
  if (std::optional<zb::Error> err = run_ctx->Err()) return zb::Fail(*err);
  if (!root->InitDone().IsSet()) {
    // The root's OnInit failed (or it stopped itself): there is no tree to
    // start, and the gateway must never open on a half-built one.
    ProcessLog(kLogRootInitFailed);
    Teardown(cancel);
    return zb::Fail(run_ctx->Err().value_or(concurrency::kCanceled));
  }

  std::vector<std::string> order;
  std::map<std::string, std::string> name_to_id;
  {
    std::lock_guard lk(order_mu_);
    order = child_start_order_.empty() ? cfg_.child_start_order : child_start_order_;
    name_to_id = child_name_to_id_;
  }
  if (!order.empty()) {
    // One deadline for the whole ordered start; once it has passed, a later
    // cell that has not started at once is logged and not waited for.
    auto [deadline, timer] = ArmDeadline(kOrderedStartDeadline);
    DeliverStart(root, root_id_);
    WaitStarted(root, deadline, kLogRootStartTimeout);
    for (const std::string& name : order) {
      auto named = name_to_id.find(name);
      if (named == name_to_id.end()) continue;
      zb::Result<id::ActorID> id = id::Parse(named->second);
      if (!id) continue;
      std::shared_ptr<internal::cell::Cell> cell = GetCell(*id);
      if (!cell || cell == root) continue;
      DeliverStart(cell, *id);
      WaitStarted(cell, deadline, fmt::format("wendrel/app: timed out waiting for cell {} to start", zb::Quote(name)));
    }
    timer.Stop();
  } else {
    for (const std::shared_ptr<internal::cell::Cell>& cell : CellsSnapshot()) DeliverStart(cell, cell->Self()->ID());
  }

  {
    // Under the lock spawns decide whether to start their child themselves.
    std::lock_guard lk(pending_mu_);
    batch_init_complete_.store(true, std::memory_order_release);
  }
  DeliverDeferredStarts();
  WaitAllCells(root);

  resource::Freeze(*res_reg_);
  // A gateway that could not serve at all (its address taken) ends the run
  // with its error: a program nobody can reach must not look as if it ran.
  struct GatewayFailure {
    std::mutex mu;
    std::optional<zb::Error> err;  // guarded by mu
  };
  auto gateway_failure = std::make_shared<GatewayFailure>();
  // Set once the gateway's Run has returned: its way out still reaches the
  // container (it ends the route's gate session), so the run waits for it
  // before the caller may destroy the container.
  concurrency::Signal gateway_ended;
  // A root that ended while the tree started leaves nothing to serve.
  if (gateway_ && !root->Done().IsSet()) {
    runner_->Go([gateway = gateway_, run_ctx, cancel, gateway_failure, gateway_ended] {
      struct Ended {
        concurrency::Signal signal;
        ~Ended() { signal.Notify(); }
      } ended{gateway_ended};
      if (zb::Status st = gateway->Run(run_ctx); !st) {
        ProcessLog(fmt::format("wendrel/app: gateway exited: {}", st.error().Text()));
        if (!gateway->Ready().IsSet() && !run_ctx->Err()) {
          {
            std::lock_guard lk(gateway_failure->mu);
            gateway_failure->err = st.error();
          }
          cancel();
        }
      }
    });
  } else {
    gateway_ended.Notify();
  }

  (void)concurrency::Select({run_ctx->Done(), root->Done()});
  Teardown(cancel);
  gateway_ended.Wait();
  {
    std::lock_guard lk(gateway_failure->mu);
    if (gateway_failure->err) return zb::Fail(*gateway_failure->err);
  }
  return zb::Fail(run_ctx->Err().value_or(concurrency::kCanceled));
}

void AppImpl::Teardown(const concurrency::CancelFunc& cancel) {
  // One deadline bounds the whole stop, however many actors it ends: each
  // is waited for (children before parents) until that same deadline, and
  // once it has passed the rest are ended by force at once. The bound is
  // real time, as each cell's time limit always was, so a stop ends in time
  // whatever clock the container was given; that clock, when it is not the
  // real one, may bring the deadline forward (a test's fake clock).
  const auto [passed, timer] = ArmDeadline(cfg_.terminate_timeout);
  concurrency::Timer real_timer;
  if (!concurrency::IsRealClock(*cfg_.clock)) {
    real_timer = concurrency::RealClock().AfterFunc(cfg_.terminate_timeout, [give_up = passed] { give_up.Notify(); });
  }
  {
    std::lock_guard lk(stop_bound_->mu);
    stop_bound_->passed = passed;
  }
  (void)tree_->Destroy(root_ref_);
  (void)tp_->Close();
  if (cfg_.remote_transport) (void)cfg_.remote_transport->Close();
  events_->Close();
  projections_->Close();
  cancel();
  // Run returns only once every cell has drained its lanes, so that no actor
  // code (an OnDestroy, a service's clean-up) still runs when the caller
  // goes on: at process exit it would meet destroyed statics. That covers
  // the cells terminated before the teardown began, which may still be
  // draining. Cells still stuck at the stop's deadline are left behind
  // rather than holding shutdown, and named with those ended by force.
  // The count has no signal of its own: its wait ends at once when it
  // reaches zero, and the deadline is looked at between waits.
  bool ended = false;
  while (!(ended = running_cells_->WaitFor(kStopPollInterval)) && !passed.IsSet()) {}
  // No wait for the stop's deadline outlives the stop.
  timer.Stop();
  real_timer.Stop();
  passed.Notify();
  std::vector<std::string> forced;
  {
    std::lock_guard lk(stop_bound_->mu);
    forced = std::move(stop_bound_->forced);
    stop_bound_->forced.clear();
    stop_bound_->passed.reset();
  }
  if (ended && forced.empty()) return;
  ProcessLog(fmt::format(kLogStopBound, std::chrono::duration<double>(cfg_.terminate_timeout).count(),
                         fmt::join(forced, " "), running_cells_->Count()));
}

zb::Status AppImpl::Shutdown(const concurrency::ContextPtr&) {
  std::call_once(shutdown_once_, [&] {
    concurrency::CancelFunc cancel;
    {
      std::lock_guard lk(run_mu_);
      cancel = cancel_;
    }
    if (cancel) cancel();
    events_->Close();
    projections_->Close();
  });
  return {};
}

}  // namespace wendrel::app
