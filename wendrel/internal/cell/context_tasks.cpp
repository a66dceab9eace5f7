#include "wendrel/internal/cell/context_tasks.h"

#include <any>
#include <condition_variable>
#include <thread>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "wendrel/concurrency/runner.h"
#include "wendrel/internal/cell/cell.h"
#include "wendrel/internal/cell/context.h"
#include "zarvo/base/text.h"
#include "zarvo/diagnostics/stack.h"

namespace wendrel::internal::cell {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
using zb::Fail;
using zb::Status;

namespace {

constexpr std::string_view kLogEventHandlerPanic = "wendrel/cell: event handler panic";

// One pending timer. The clock holds the firing callback, the cell's done
// signal the callback that calls the timer off; whichever runs first undoes
// the other, so neither outlives the timer.
struct TimerState {
  std::mutex mu;
  concurrency::Timer timer;
  concurrency::Signal::CallbackId on_done = 0;
  bool fired = false;
};

void DeliverEvent(const actor::EventCallback& callback, const EventEnvelope& env, const std::weak_ptr<Cell>& weak,
                  const std::string& kind) {
  actor::EventEnvelope out{env.ActorId, env.Services, env.Kind, {}};
  if (const zs::Any* payload = EventValue(env)) out.Payload = *payload;
  try {
    callback(out);
  } catch (...) {
    // One bad event must not end the subscription, nor the process.
    const std::string what = concurrency::DescribePanic(std::current_exception());
    const std::shared_ptr<Cell> cell = weak.lock();
    if (cell && cell->Logger()) {
      cell->Logger()->Error(kLogEventHandlerPanic, {"actorID", cell->SelfID(), "kind", kind, "panic", what, "stack",
                                                    zarvo::diagnostics::CurrentStack()});
    } else {
      concurrency::DefaultRunner().ReportPanic(fmt::format("{}: {}", kLogEventHandlerPanic, what));
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Timers

std::string TimerLane(const Cell& cell, std::string_view call_id) {
  std::string lane(actor::kLoopOwner);
  if (auto meta = cell.Registered().TimerMeta(call_id); meta && !meta->Loop.empty()) lane = meta->Loop;
  if (lane == actor::kLoopOwner) {
    if (const handler::TablePtr table = cell.Handlers()) {
      if (const handler::InvokerPtr invoker = table->Lookup(call_id); invoker && !invoker->Loop.empty()) {
        lane = invoker->Loop;
      }
    }
  }
  return lane;
}

actor::Envelope TimerEnvelope(const Cell& cell, std::string_view call_id, const zs::Any& payload,
                              const std::string& lane) {
  actor::Envelope env;
  env.Sender = cell.Self();
  const id::ActorID self = cell.Self() ? cell.Self()->ID() : id::ActorID();
  env.Frame.Kind = message::FrameKind::kCall;
  env.Frame.From = self;
  env.Frame.To = self;
  env.Frame.CallID = std::string(call_id);
  if (const auto* bytes = payload.Get<zs::Bytes>()) env.Frame.Body = bytes->str();
  env.Frame.Headers.emplace(std::string(message::kHeaderLoop), lane);
  env.Payload = payload;
  return env;
}

Status StartTimer(const std::shared_ptr<Cell>& cell, concurrency::Duration delay, std::string call_id,
                  zs::Any payload) {
  if (!cell->DeliveryHost()) return Fail(kErrAfterNotAvailable);
  auto state = std::make_shared<TimerState>();
  const concurrency::Signal done = cell->Done();
  const std::weak_ptr<Cell> weak = cell;

  concurrency::Timer timer =
      cell->Clock().AfterFunc(delay, [state, done, weak, call_id = std::move(call_id), payload = std::move(payload)] {
        concurrency::Signal::CallbackId on_done = 0;
        {
          std::lock_guard<std::mutex> lk(state->mu);
          state->fired = true;
          on_done = std::exchange(state->on_done, 0);
          state->timer = concurrency::Timer();  // the clock holds this callback through it
        }
        done.RemoveOnNotify(on_done);
        const std::shared_ptr<Cell> cell = weak.lock();
        if (!cell || done.IsSet()) return;
        const auto& host = cell->DeliveryHost();
        if (!host || !cell->Self()) return;
        // A self-call that cannot be delivered has nobody to tell.
        (void)host->Deliver(cell->Self(), TimerEnvelope(*cell, call_id, payload, TimerLane(*cell, call_id)));
      });
  {
    std::lock_guard<std::mutex> lk(state->mu);
    if (!state->fired) state->timer = timer;
  }
  concurrency::Signal::CallbackId on_done = done.OnNotify([state] {
    concurrency::Timer pending;
    {
      std::lock_guard<std::mutex> lk(state->mu);
      pending = std::exchange(state->timer, concurrency::Timer());
    }
    pending.Stop();
  });
  {
    std::lock_guard<std::mutex> lk(state->mu);
    if (!state->fired) {
      state->on_done = on_done;
      on_done = 0;
    }
  }
  done.RemoveOnNotify(on_done);  // fired already: nothing left to call off
  return {};
}

// ---------------------------------------------------------------------------
// Domains

actor::DomainHandle NewDomainHandle(const std::shared_ptr<Cell>& cell, std::string name) {
  const std::weak_ptr<Cell> weak = cell;
  auto expose = [weak](std::string_view domain) -> Status {
    const std::shared_ptr<Cell> cell = weak.lock();
    if (!cell || cell->IsStopped()) return Fail(kErrActorGone);
    const actor::RefPtr& self = cell->Self();
    if (const auto& host = cell->ServiceHost()) {
      if (Status st = host->ExposeService(self, domain); !st) return st;
    } else if (const auto& registry = cell->ServiceRegistry()) {
      if (Status st = registry->Register(domain, self); !st) return st;
    }
    if (const auto& provider = cell->Discovery(); provider && !cell->Namespace().empty()) {
      discovery::Instance instance;
      instance.Namespace = cell->Namespace();
      instance.Service = std::string(domain);
      instance.InstanceGroupID = cell->Namespace() + std::string(kDefaultGroupSuffix);
      instance.RuntimeSlotID = self ? self->ID().RuntimeSlot() : 0;
      instance.Address = cell->DiscoveryAddress();
      instance.ActorID = self ? self->ID() : id::ActorID();
      // Discovery is an extra way to be found; the service is exposed either way.
      (void)provider->Register(std::move(instance), kDiscoveryLease);
    }
    cell->Registered().AddService(std::string(domain));
    return {};
  };
  auto expose_children = [weak](std::string_view domain) -> Status {
    const std::shared_ptr<Cell> cell = weak.lock();
    if (!cell || cell->IsStopped()) return Fail(kErrActorGone);
    const auto& host = cell->ServiceHost();
    if (!host) return Fail(zb::Errorf("exposeToChildren {}: not available", zb::Quote(domain)));
    if (Status st = host->ExposeScoped(cell->Self(), domain); !st) return st;
    cell->Registered().AddChildService(std::string(domain));
    return {};
  };
  return actor::DomainHandle(std::move(name), std::move(expose), std::move(expose_children));
}

// ---------------------------------------------------------------------------
// Event subscriptions

namespace {

// Lets a cancel wait for a delivery that is running, so that a callback never
// runs after its subscription was cancelled (it may use state the canceller
// frees next). A cancel from within the callback itself cannot wait for it:
// it returns at once, and no later delivery starts.
struct DeliveryGate {
  std::mutex mu;
  std::condition_variable idle;
  bool cancelled = false;      // guarded by mu
  bool running = false;        // guarded by mu: a callback runs now
  std::thread::id delivering;  // guarded by mu: the thread it runs on

  // True when the delivery may start; it then counts as running.
  bool Enter() {
    std::lock_guard<std::mutex> lk(mu);
    if (cancelled) return false;
    running = true;
    delivering = std::this_thread::get_id();
    return true;
  }
  void Leave() {
    {
      std::lock_guard<std::mutex> lk(mu);
      running = false;
    }
    idle.notify_all();
  }
  void CancelAndWait() {
    std::unique_lock<std::mutex> lk(mu);
    cancelled = true;
    if (!running || delivering == std::this_thread::get_id()) return;
    idle.wait(lk, [&] { return !running; });
  }
};

}  // namespace

concurrency::CancelFunc StartEventDelivery(const std::shared_ptr<Cell>& cell, EventBus& bus, std::string kind,
                                           actor::EventCallback callback) {
  auto [sub, cancel] = bus.SubscribeByKind(kind, id::Identity{});
  auto gate = std::make_shared<DeliveryGate>();
  // The subscription ends with the actor's current life; a subscription
  // made before the first start (whose lifecycle never ends) only by its
  // cancel function. The end of a life does not wait for a running
  // callback: the actor's own stop may come from that callback.
  const concurrency::Signal life_done = cell->Lifecycle()->Done();
  const concurrency::Signal::CallbackId on_end = life_done.OnNotify([cancel] { cancel(); });
  concurrency::Go(
      [ch = sub.Ch, life_done, on_end, weak = std::weak_ptr<Cell>(cell), kind, gate, callback = std::move(callback)] {
        while (EnvelopePtr env = ch->Pop()) {
          if (!gate->Enter()) break;
          DeliverEvent(callback, *env, weak, kind);
          gate->Leave();
        }
        life_done.RemoveOnNotify(on_end);
      });
  return [cancel, gate] {
    cancel();  // no envelope is queued for it any more
    gate->CancelAndWait();
  };
}

}  // namespace wendrel::internal::cell
