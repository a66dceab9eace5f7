// Test doubles for the tests of the actor contexts, the planner, plan nodes
// and the projection refresh: a container that records what a cell asks of
// it, references with fixed ids, reply streams the test feeds by hand, and a
// small actor whose hooks are functions. Test-only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "wendrel/actor/actor.h"
#include "wendrel/actor/props.h"
#include "wendrel/concurrency/testing/fake_clock.h"
#include "wendrel/id/actor_id.h"
#include "wendrel/internal/cell/cell.h"
#include "wendrel/internal/cell/context.h"
#include "wendrel/invoke/call.h"
#include "wendrel/invoke/stream.h"
#include "wendrel/tree/tree.h"

namespace wendrel::internal::cell::testing {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;

// A limit for waits that only a bug makes long.
inline constexpr auto kPatience = std::chrono::seconds(20);

inline id::ActorID NextID() {
  static const std::shared_ptr<id::Canonical> ids =
      id::NewCanonical(7, 1, [] { return std::uint64_t{1'700'000'000'000}; });
  return ids->Next();
}

// A reference with a fixed id; Invoke runs `on_invoke` when set.
class FakeRef final : public actor::Ref {
 public:
  using InvokeFn =
      std::function<zb::Result<actor::CallPtr>(const concurrency::ContextPtr&, std::string_view, const zs::Any&)>;
  explicit FakeRef(InvokeFn fn = nullptr) : id_(NextID()), on_invoke_(std::move(fn)) {}

  id::ActorID ID() const override { return id_; }
  zb::Result<actor::CallPtr> Invoke(const concurrency::ContextPtr& ctx, std::string_view call_id,
                                    const zs::Any& payload, const std::vector<message::Headers>&) const override {
    if (!on_invoke_) return zb::Fail(zb::Error("fake: no route"));
    return on_invoke_(ctx, call_id, payload);
  }
  std::optional<std::string> Service() const override { return std::nullopt; }

 private:
  const id::ActorID id_;
  const InvokeFn on_invoke_;
};

inline std::shared_ptr<FakeRef> NewRef(FakeRef::InvokeFn fn = nullptr) {
  return std::make_shared<FakeRef>(std::move(fn));
}

// A reply stream fed by the test: values and errors are read in order; the
// last queued error repeats. Cancel makes reads fail with the call-cancelled
// error, as the runtime's streams do.
class FakeStream final : public invoke::CancelableStream {
 public:
  void Push(zb::Result<zs::Any> r) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      items_.push_back(std::move(r));
    }
    cv_.notify_all();
  }
  void End() { Push(zb::Fail(zb::kEOF)); }

  zb::Status Close() override {
    {
      std::lock_guard<std::mutex> lk(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    return {};
  }
  zb::Status Cancel() override {
    {
      std::lock_guard<std::mutex> lk(mu_);
      cancelled_ = true;
    }
    cv_.notify_all();
    return {};
  }
  zb::Result<zs::Any> Recv() override {
    std::unique_lock<std::mutex> lk(mu_);
    ++reads_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return cancelled_ || closed_ || !items_.empty(); });
    if (cancelled_) return zb::Fail(invoke::kErrCallCancelled);
    if (items_.empty()) return zb::Fail(zb::kEOF);
    zb::Result<zs::Any> r = items_.front();
    if (r || items_.size() > 1) items_.pop_front();
    return r;
  }
  zb::Result<std::string> RecvRaw() override { return zb::Fail(zb::kEOF); }

  bool Cancelled() const {
    std::lock_guard<std::mutex> lk(mu_);
    return cancelled_;
  }
  bool Closed() const {
    std::lock_guard<std::mutex> lk(mu_);
    return closed_;
  }
  // Waits until a reader has asked for its `n`th value.
  bool WaitReads(int n) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, kPatience, [&] { return reads_ >= n; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<zb::Result<zs::Any>> items_;
  bool cancelled_ = false;
  bool closed_ = false;
  int reads_ = 0;
};

// The outcome of `r` without its value.
template <class T>
zb::Status StatusOf(const zb::Result<T>& r) {
  if (r) return {};
  return zb::Fail(r.error());
}

// A call over a new fake stream, and that stream.
inline std::pair<actor::CallPtr, std::shared_ptr<FakeStream>> NewFakeCall(std::string_view mode) {
  auto stream = std::make_shared<FakeStream>();
  return {invoke::NewCall(std::string(mode), stream), stream};
}

// A target whose every call is answered by the stream the test feeds.
struct FakeTarget {
  std::shared_ptr<FakeStream> stream;
  std::shared_ptr<FakeRef> ref;
  concurrency::Signal invoked;  // set by the first call

  explicit FakeTarget(std::string_view mode) {
    auto [call, s] = NewFakeCall(mode);
    stream = s;
    ref = NewRef([call = call, invoked = invoked, last = last_](const concurrency::ContextPtr&,
                                                                std::string_view call_id, const zs::Any&) {
      {
        std::lock_guard<std::mutex> lk(last->mu);
        last->call_id = std::string(call_id);
      }
      invoked.Notify();
      return zb::Result<actor::CallPtr>(call);
    });
  }
  // The call id of the last call; empty before the first.
  std::string Invoked() const {
    std::lock_guard<std::mutex> lk(last_->mu);
    return last_->call_id;
  }

 private:
  struct Last {
    std::mutex mu;
    std::string call_id;
  };
  std::shared_ptr<Last> last_ = std::make_shared<Last>();
};

// The container as a cell sees it: every role recorded.
class FakeHost final : public DeliveryHost, public ServiceHost, public TreeHost, public InvokeAsHost {
 public:
  struct Delivery {
    actor::RefPtr target;
    actor::Envelope env;
  };
  struct Spawned {
    actor::RefPtr parent;
    actor::Props props{};
    std::string name;
    actor::RefPtr ref;
  };

  zb::Status Deliver(const actor::RefPtr& target, actor::Envelope&& envelope) override {
    {
      std::lock_guard<std::mutex> lk(mu_);
      delivered_.push_back(Delivery{target, std::move(envelope)});
    }
    cv_.notify_all();
    return {};
  }
  void RootEscalated(const zb::Error&) override {}

  zb::Status ExposeScoped(const actor::RefPtr&, std::string_view name) override {
    std::lock_guard<std::mutex> lk(mu_);
    scoped_.emplace_back(name);
    return {};
  }
  zb::Status ExposeService(const actor::RefPtr& owner, std::string_view name) override {
    std::lock_guard<std::mutex> lk(mu_);
    if (expose_error_) return zb::Fail(*expose_error_);
    services_[std::string(name)] = owner;
    return {};
  }
  actor::RefPtr LookupScopedService(const actor::RefPtr&, std::string_view name) override {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = scoped_lookup_.find(std::string(name));
    return it == scoped_lookup_.end() ? nullptr : it->second;
  }
  actor::RefPtr LookupService(std::string_view name) override {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = services_.find(std::string(name));
    return it == services_.end() ? nullptr : it->second;
  }
  void UnexposeAllScoped(const actor::RefPtr&) override {}
  void UnexposeScoped(const actor::RefPtr&, std::string_view) override {}
  void UnexposeService(const actor::RefPtr&, std::string_view) override {}

  zb::Status Destroy(const actor::RefPtr&) override { return {}; }
  actor::RefPtr LookupID(const id::ActorID&) override { return nullptr; }
  zb::Result<actor::RefPtr> Spawn(const actor::RefPtr& parent, const actor::Props& props,
                                  std::string_view name) override {
    std::lock_guard<std::mutex> lk(mu_);
    for (const Spawned& s : spawned_) {
      if (s.name == name) return zb::Fail(tree::kErrNameTaken);
    }
    actor::RefPtr ref = NewRef();
    spawned_.push_back(Spawned{parent, props, std::string(name), ref});
    return ref;
  }
  zb::Status Stop(const actor::RefPtr&) override { return {}; }

  actor::CallPtr InvokeAs(const concurrency::ContextPtr&, const actor::RefPtr& caller, const actor::RefPtr& target,
                          std::string_view call_id, const zs::Any& payload,
                          const std::vector<message::Headers>&) override {
    {
      std::lock_guard<std::mutex> lk(mu_);
      invoked_as_.push_back(caller);
    }
    auto r = target->Invoke(concurrency::Background(), call_id, payload);
    return r ? *r : nullptr;
  }

  // Waits until at least `n` envelopes were delivered; a copy of them.
  std::vector<Delivery> WaitDelivered(std::size_t n) {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait_for(lk, kPatience, [&] { return delivered_.size() >= n; });
    return delivered_;
  }
  std::vector<Delivery> Delivered() {
    std::lock_guard<std::mutex> lk(mu_);
    return delivered_;
  }
  std::vector<Spawned> SpawnedChildren() {
    std::lock_guard<std::mutex> lk(mu_);
    return spawned_;
  }
  std::map<std::string, actor::RefPtr> Services() {
    std::lock_guard<std::mutex> lk(mu_);
    return services_;
  }
  std::vector<std::string> Scoped() {
    std::lock_guard<std::mutex> lk(mu_);
    return scoped_;
  }
  std::vector<actor::RefPtr> InvokedAs() {
    std::lock_guard<std::mutex> lk(mu_);
    return invoked_as_;
  }
  void FailExpose(zb::Error err) {
    std::lock_guard<std::mutex> lk(mu_);
    expose_error_ = std::move(err);
  }
  void SetScoped(std::string name, actor::RefPtr ref) {
    std::lock_guard<std::mutex> lk(mu_);
    scoped_lookup_[std::move(name)] = std::move(ref);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Delivery> delivered_;
  std::vector<Spawned> spawned_;
  std::map<std::string, actor::RefPtr> services_;
  std::map<std::string, actor::RefPtr> scoped_lookup_;
  std::vector<std::string> scoped_;
  std::vector<actor::RefPtr> invoked_as_;
  std::optional<zb::Error> expose_error_;
};

// An actor whose hooks are whatever the test sets.
class FnActor : public actor::Base {
 public:
  using Hook = std::function<zb::Status(const actor::ContextPtr&)>;
  Hook on_init, on_start, on_stop, on_destroy;

  zb::Status OnInit(const actor::ContextPtr& ctx) override { return on_init ? on_init(ctx) : zb::Status(); }
  zb::Status OnStart(const actor::ContextPtr& ctx) override { return on_start ? on_start(ctx) : zb::Status(); }
  zb::Status OnStop(const actor::ContextPtr& ctx) override { return on_stop ? on_stop(ctx) : zb::Status(); }
  zb::Status OnDestroy(const actor::ContextPtr& ctx) override { return on_destroy ? on_destroy(ctx) : zb::Status(); }
  std::string Type() const override { return "fn"; }
};

struct TestCellOptions {
  actor::ActorPtr actor{};
  actor::Props props{};
  bool with_host = true;
  bool with_bus = true;
  std::shared_ptr<ProjectionHooks> projection{};
  std::shared_ptr<service::Registry> registry{};
  std::shared_ptr<discovery::Provider> discovery{};
  actor::LoggerPtr logger{};
};

// A cell wired like the container wires one, with a fake host, a fake
// clock, an event bus, an event store and a projection store.
struct TestCell {
  std::shared_ptr<concurrency::testing::FakeClock> clock = std::make_shared<concurrency::testing::FakeClock>();
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  std::shared_ptr<FakeRef> self = NewRef();
  std::shared_ptr<FakeRef> parent = NewRef();
  std::shared_ptr<EventBus> bus = std::make_shared<EventBus>();
  std::shared_ptr<events::StoreImpl> events = std::make_shared<events::StoreImpl>(0);
  std::shared_ptr<projection::StoreImpl> projections = std::make_shared<projection::StoreImpl>();
  std::shared_ptr<Cell> cell;

  explicit TestCell(TestCellOptions o = {}) {
    auto env = std::make_shared<CellEnv>();
    if (o.with_host) env->hosts = CellHosts::Of(host);
    env->events = events;
    env->projections = projections;
    env->ns = "ns";
    env->clock = clock;
    env->cor_ids = id::NewCorIDGenerator();
    if (o.with_bus) env->event_bus = bus;
    env->contexts = NewContextFactory();
    env->service_registry = o.registry;
    env->discovery = o.discovery;
    env->logger = o.logger;
    CellConfig c;
    c.self = self;
    c.parent = parent;
    c.actor = o.actor ? o.actor : std::make_shared<FnActor>();
    c.props = o.props;
    c.projection = o.projection;
    c.discovery_address = "local:1";
    c.env = std::move(env);
    cell = Cell::New(std::move(c));
  }

  // Runs the cell through Init and Start.
  void Start() {
    cell->Launch(concurrency::Background());
    Send(actor::Init{});
    Send(actor::Start{});
    cell->StartDone().WaitFor(kPatience);
  }
  void Send(actor::SystemMsg msg) {
    actor::Envelope env;
    env.Payload = std::move(msg);
    (void)cell->Recv(std::move(env));
  }
  // Sends a call from `caller` with correlation id `cor`.
  void Call(const actor::RefPtr& caller, std::string call_id, id::CorID cor, zs::Any payload = {}) {
    actor::Envelope env;
    env.Sender = caller;
    env.Frame.Kind = message::FrameKind::kCall;
    env.Frame.From = caller->ID();
    env.Frame.To = self->ID();
    env.Frame.CallID = std::move(call_id);
    env.Frame.CorID = cor;
    env.Payload = std::move(payload);
    (void)cell->Recv(std::move(env));
  }
  void Cancel(const actor::RefPtr& caller, id::CorID cor) {
    actor::Envelope env;
    env.Sender = caller;
    env.Frame.Kind = message::FrameKind::kCancel;
    env.Frame.From = caller->ID();
    env.Frame.CorID = cor;
    (void)cell->Recv(std::move(env));
  }
  // Ends the cell's run and waits for it to drain.
  void Shutdown() {
    Send(actor::Destroy{});
    cell->Done().WaitFor(kPatience);
  }
};

}  // namespace wendrel::internal::cell::testing
