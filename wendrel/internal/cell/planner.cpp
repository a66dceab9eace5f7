#include "wendrel/internal/cell/planner.h"

#include <atomic>
#include <utility>

#include <fmt/format.h>

#include "wendrel/internal/cell/cell.h"
#include "wendrel/internal/cell/context.h"
#include "wendrel/internal/cell/plan_node.h"
#include "wendrel/invoke/call.h"

namespace wendrel::internal::cell {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
using actor::ValuePromise;
using zb::Error;
using zb::Fail;
using zb::Result;

const Error& kErrPlanSpawnNotAvailable = *new Error("plan: spawn not available");
const Error& kErrPlanNilTarget = *new Error("plan: nil target");

namespace {

constexpr std::string_view kOpPlan = "Plan";
constexpr std::string_view kOpCall = "Call";
constexpr std::string_view kOpStream = "Stream";

using Resolve = promise::Resolver<zs::Any>;
using Reject = promise::Rejecter<zs::Any>;

// How a planned call is made: on the actor's behalf through the container
// when it offers that, else through the target's own reference.
struct CallStarter {
  std::shared_ptr<cell::InvokeAsHost> host;
  actor::RefPtr self;

  Result<actor::CallPtr> Invoke(const concurrency::ContextPtr& ctx, const actor::RefPtr& target,
                                std::string_view call_id, const zs::Any& payload) const {
    if (!target) return Fail(kErrPlanNilTarget);
    if (host) {
      actor::CallPtr call = host->InvokeAs(ctx, self, target, call_id, payload, {});
      if (!call) return Fail(invoke::kErrNoStream);
      return call;
    }
    return target->Invoke(ctx, call_id, payload);
  }
};

// A promise that has settled with `err` already.
ValuePromise Rejected(const Error& err) {
  ValuePromise p([](Resolve, Reject) {});
  p.Reject(err);
  return p;
}

// Plan nodes of cells without a correlation counter still need names that
// never repeat.
std::uint64_t NextPlanNumber(const Cell& cell) {
  static std::atomic<std::uint64_t> fallback{0};
  if (const auto& cor_ids = cell.CorIDs()) return cor_ids->Next();
  return fallback.fetch_add(1, std::memory_order_relaxed) + 1;
}

// Runs a function on every way out of a scope, a thrown fault included.
template <class F>
class OnExit {
 public:
  explicit OnExit(F f) : f_(std::move(f)) {}
  ~OnExit() { f_(); }
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;

 private:
  F f_;
};

}  // namespace

// ---------------------------------------------------------------------------
// Cell planner

ValuePromise CellPlanner::Call(const concurrency::ContextPtr& ctx, const actor::RefPtr& target,
                               std::string_view call_id, const zs::Any& payload) {
  const std::shared_ptr<Cell> cell = cell_.lock();
  if (!cell || cell->IsStopped()) return Rejected(kErrActorGone);
  CallStarter invoker{cell->InvokeAsHost(), cell->Self()};
  // Sent now, on the caller's thread: the call is made in the caller's name,
  // so a cycle back to the caller is refused as for any other call.
  Result<actor::CallPtr> call = invoker.Invoke(ctx, target, call_id, payload);
  if (!call) return Rejected(call.error());
  const actor::CallPtr c = std::move(*call);
  ValuePromise p([c, ctx](Resolve resolve, Reject reject) {
    // The stream is released before the promise settles, on every way out.
    Result<zs::Any> value = [&] {
      OnExit close([&] { (void)c->Close(); });
      return c->Final(ctx);
    }();
    if (value) {
      resolve(std::move(*value));
    } else if (!value.error().Is(zb::kEOF)) {
      reject(value.error());
    } else {
      // A handler that returns nothing answers with the end alone: that is
      // its success, settled as no value.
      resolve(zs::Any());
    }
  });
  // The answer is read by whoever comes first: Await reads it on the
  // awaiting thread (no second thread blocks for it), and a promise nobody
  // awaits is settled by a task started once the answer is there.
  c->WhenReady([p] { p.Async(); });
  return p;
}

ValuePromise CellPlanner::Stream(const concurrency::ContextPtr& ctx, const actor::RefPtr& target,
                                 std::string_view call_id, const zs::Any& payload, actor::ChunkFunc on_chunk) {
  const std::shared_ptr<Cell> cell = cell_.lock();
  if (!cell || cell->IsStopped()) return Rejected(kErrActorGone);
  CallStarter invoker{cell->InvokeAsHost(), cell->Self()};
  return promise::Async<zs::Any>([invoker = std::move(invoker), ctx, target, call_id = std::string(call_id), payload,
                                  on_chunk = std::move(on_chunk)](Resolve resolve, Reject reject) {
    Result<actor::CallPtr> call = invoker.Invoke(ctx, target, call_id, payload);
    if (!call) {
      reject(call.error());
      return;
    }
    const actor::CallPtr& c = *call;
    const concurrency::ContextPtr watched = ctx ? ctx : concurrency::Background();
    // Empty when the stream ended; the watch and the stream are released
    // before the promise settles, on every way out.
    std::optional<Error> failed = [&]() -> std::optional<Error> {
      // The caller's context ending cancels the call, which wakes the
      // reading below.
      const concurrency::Signal ctx_done = watched->Done();
      const concurrency::Signal::CallbackId watch = ctx_done.OnNotify([weak = std::weak_ptr<invoke::Call>(c)] {
        if (auto live = weak.lock()) live->Cancel();
      });
      OnExit finish([&] {
        ctx_done.RemoveOnNotify(watch);
        (void)c->Close();
      });
      for (;;) {
        Result<zs::Any> chunk = c->Recv();
        if (!chunk) {
          if (chunk.error().Is(zb::kEOF)) return std::nullopt;
          if (std::optional<Error> ended = watched->Err(); ended && chunk.error().Is(invoke::kErrCallCancelled)) {
            return ended;
          }
          return chunk.error();
        }
        if (!on_chunk) continue;
        if (zb::Status st = on_chunk(*chunk); !st) {
          // The consumer gave up: the producer is told to stop, and the
          // awaiting code learns why the stream ended early.
          c->Cancel();
          return st.error();
        }
      }
    }();
    if (failed) {
      reject(*failed);
    } else {
      resolve(zs::Any());
    }
  });
}

Result<actor::NodePtr> CellPlanner::Plan(const actor::RefPtr& target, std::string_view call_id, const zs::Any& payload,
                                         const std::vector<plan::Option>& options) {
  const std::shared_ptr<Cell> cell = cell_.lock();
  if (!cell || cell->IsStopped() || !cell->TreeHost()) return Fail(kErrPlanSpawnNotAvailable);
  if (!target) return Fail(kErrPlanNilTarget);

  const plan::Config pc = plan::NewConfig(options);
  PlanNodeConfig cfg;
  cfg.target = target;
  cfg.call_id = std::string(call_id);
  cfg.payload = payload;
  cfg.auto_start = pc.auto_start;
  cfg.timeout = pc.timeout;
  cfg.keep_after_done = pc.keep_after_done;
  cfg.name = pc.name;
  cfg.projections = cell->Projections();
  cfg.clock = cell->ClockPtr();
  const std::string name = pc.name.empty() ? fmt::format("{}{}", kPlanNamePrefix, NextPlanNumber(*cell)) : pc.name;

  const std::shared_ptr<PlanNodeActor> node = PlanNodeActor::New(std::move(cfg));
  Result<actor::RefPtr> ref = cell->TreeHost()->Spawn(cell->Self(), node->Props(), name);
  if (!ref) return Fail(ref.error());
  node->SetSelfRef(*ref);
  return actor::NodePtr(node);
}

// ---------------------------------------------------------------------------
// Stopped planner

ValuePromise StoppedPlanner::Call(const concurrency::ContextPtr&, const actor::RefPtr&, std::string_view,
                                  const zs::Any&) {
  return Rejected(RefusedOnStop(kOpCall));
}

Result<actor::NodePtr> StoppedPlanner::Plan(const actor::RefPtr&, std::string_view, const zs::Any&,
                                            const std::vector<plan::Option>&) {
  return Fail(RefusedOnStop(kOpPlan));
}

ValuePromise StoppedPlanner::Stream(const concurrency::ContextPtr&, const actor::RefPtr&, std::string_view,
                                    const zs::Any&, actor::ChunkFunc) {
  return Rejected(RefusedOnStop(kOpStream));
}

}  // namespace wendrel::internal::cell
