#include "wendrel/internal/cell/plan_node.h"

#include <condition_variable>
#include <deque>
#include <optional>
#include <utility>

#include "wendrel/concurrency/runner.h"
#include "wendrel/invoke/call.h"

namespace wendrel::internal::cell {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
using zb::Error;
using zb::Fail;
using zb::Result;
using zb::Status;

const Error& kErrPlanStartWrongState = *new Error("wendrel.plan.start_wrong_state");
const Error& kErrPlanResultUnavailable = *new Error("wendrel/plan: Result unavailable on streaming callable; use Recv");

namespace {

// One outcome of Recv: a value, or the error that ended the reading (the
// runtime-wide end-of-stream value zarvo::base::kEOF after the last value).
struct RecvResult {
  zs::Any Value;
  std::optional<zb::Error> Err;
};

// Keys of the published views.
constexpr std::string_view kViewComp = "comp";
constexpr std::string_view kViewHost = "host";
constexpr std::string_view kFieldState = "state";
constexpr std::string_view kFieldCallID = "callID";
constexpr std::string_view kFieldCallerID = "callerID";
constexpr std::string_view kFieldTargetID = "targetID";
constexpr std::string_view kFieldStartedAt = "startedAt";
constexpr std::string_view kFieldEndedAt = "endedAt";
constexpr std::string_view kFieldErrorMsg = "errorMsg";
constexpr std::string_view kFieldValue = "value";

bool Terminal(plan::State s) { return plan::IsTerminal(s); }

}  // namespace

// The values read from the call, for Recv and Result. Closing it (when the
// node ends) lets readers take what is left and then see the end; a writer
// waiting for room gives up when the queue closes or its run ends.
class PlanNodeActor::ResultQueue : public std::enable_shared_from_this<ResultQueue> {
 public:
  // Waits for room unless the queue closes or `stop` is set first; false
  // when the value was not queued.
  bool Push(RecvResult r, const concurrency::Signal& stop) {
    const concurrency::Signal::CallbackId wake = stop.OnNotify([weak = weak_from_this()] {
      if (auto q = weak.lock()) {
        std::lock_guard<std::mutex> lk(q->mu_);
        q->cv_.notify_all();
      }
    });
    bool queued = false;
    {
      std::unique_lock<std::mutex> lk(mu_);
      cv_.wait(lk, [&] { return closed_ || items_.size() < kPlanResultQueueSize || stop.IsSet(); });
      if (!closed_ && items_.size() < kPlanResultQueueSize) {
        items_.push_back(std::move(r));
        queued = true;
      }
    }
    stop.RemoveOnNotify(wake);
    cv_.notify_all();
    return queued;
  }

  // Queues `r` when there is room now; drops it otherwise.
  void TryPush(RecvResult r) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (closed_ || items_.size() >= kPlanResultQueueSize) return;
      items_.push_back(std::move(r));
    }
    cv_.notify_all();
  }

  // Waits for a value; none once the queue is closed and empty.
  std::optional<RecvResult> Pop() {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return closed_ || !items_.empty(); });
    return TakeLocked(lk);
  }

  std::optional<RecvResult> TryPop() {
    std::unique_lock<std::mutex> lk(mu_);
    return TakeLocked(lk);
  }

  void Close() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::optional<RecvResult> TakeLocked(std::unique_lock<std::mutex>& lk) {
    if (items_.empty()) return std::nullopt;
    std::optional<RecvResult> out(std::move(items_.front()));
    items_.pop_front();
    lk.unlock();
    cv_.notify_all();
    return out;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<RecvResult> items_;
  bool closed_ = false;
};

projection::FieldSnapshot PlanNodeSnapshot(const plan::PlanComponent& comp) {
  projection::FieldSnapshot fields;
  fields.emplace(kFieldState, zs::Any(static_cast<std::int64_t>(comp.state)));
  fields.emplace(kFieldCallID, zs::Any(comp.call_id));
  fields.emplace(kFieldCallerID, zs::Any(projection::FieldSnapshot{}));
  fields.emplace(kFieldTargetID, zs::Any(projection::FieldSnapshot{}));
  fields.emplace(kFieldStartedAt, zs::Any(projection::FieldSnapshot{}));
  fields.emplace(kFieldEndedAt, zs::Any(projection::FieldSnapshot{}));
  fields.emplace(kFieldErrorMsg, zs::Any(comp.error_msg));
  projection::FieldSnapshot snap;
  snap.emplace(kViewComp, zs::Any(std::move(fields)));
  snap.emplace(kViewHost, zs::Any(projection::FieldSnapshot{}));
  return snap;
}

std::shared_ptr<PlanNodeActor> PlanNodeActor::New(PlanNodeConfig config) {
  if (!config.clock) config.clock = actor::RealClock();
  return std::make_shared<PlanNodeActor>(Key{}, std::move(config));
}

PlanNodeActor::PlanNodeActor(Key, PlanNodeConfig config)
    : cfg_(std::move(config)), results_(std::make_shared<ResultQueue>()) {
  comp_.call_id = cfg_.call_id;
  if (cfg_.target) comp_.target_id = cfg_.target->ID();
}

zb::Time PlanNodeActor::Now() const { return cfg_.clock->Now(); }

// ---------------------------------------------------------------------------
// Actor side

Status PlanNodeActor::OnStart(const actor::ContextPtr& ctx) {
  bool pending = true;
  {
    std::lock_guard<std::mutex> lk(mu_);
    self_ = ctx->Self();
    // A spawn returns before the new cell has started, so whoever planned
    // the node may have started it, and its call may even have ended, before
    // this first start runs: that run and its results are kept. Only a
    // restart begins afresh.
    const bool restart = actor_started_;
    actor_started_ = true;
    if (restart) {
      if (done_closed_) {
        // Started again after it ended: a fresh run with fresh signal and queue.
        done_ = concurrency::Signal();
        results_ = std::make_shared<ResultQueue>();
        call_.reset();
        run_cancel_ = nullptr;
        done_closed_ = false;
      }
      comp_ = plan::PlanComponent{};
      comp_.state = plan::State::kPending;
    }
    pending = comp_.state == plan::State::kPending;
    comp_.call_id = cfg_.call_id;
    if (const actor::RefPtr parent = ctx->Parent()) comp_.caller_id = parent->ID();
    if (cfg_.target) comp_.target_id = cfg_.target->ID();
  }
  Publish();
  if (cfg_.auto_start && pending) return Start(ctx->Lifecycle());
  return {};
}

Status PlanNodeActor::OnStop(const actor::ContextPtr&) {
  (void)Stop();
  if (!cfg_.keep_after_done) Done().Wait();
  RemoveProjection();
  return {};
}

actor::Props PlanNodeActor::Props() {
  // Weak: the spawn properties live in the node's own cell, which the node
  // must not keep alive; whoever restarts the node holds it.
  return actor::Props([weak = weak_from_this()]() -> actor::ActorPtr { return weak.lock(); });
}

void PlanNodeActor::SetSelfRef(actor::RefPtr ref) {
  std::lock_guard<std::mutex> lk(mu_);
  self_ = std::move(ref);
}

// ---------------------------------------------------------------------------
// Node side

concurrency::Signal PlanNodeActor::Done() const {
  std::lock_guard<std::mutex> lk(mu_);
  return done_;
}

actor::RefPtr PlanNodeActor::Ref() const {
  std::lock_guard<std::mutex> lk(mu_);
  return self_;
}

plan::State PlanNodeActor::State() const {
  std::lock_guard<std::mutex> lk(mu_);
  return comp_.state;
}

plan::PlanComponent PlanNodeActor::Component() const {
  std::lock_guard<std::mutex> lk(mu_);
  return comp_;
}

Status PlanNodeActor::Start(const concurrency::ContextPtr& ctx) {
  concurrency::ContextPtr rc;
  concurrency::CancelFunc cancel;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (comp_.state != plan::State::kPending) return Fail(kErrPlanStartWrongState);
    comp_.state = plan::State::kRunning;
    comp_.started_at = Now();
    std::tie(rc, cancel) = cfg_.timeout > concurrency::Duration::zero()
                               ? concurrency::WithTimeout(ctx, cfg_.timeout, *cfg_.clock)
                               : concurrency::WithCancel(ctx);
    run_cancel_ = cancel;
  }
  Publish();

  // With a time limit, the run context ending before the call does ends the
  // node as timed out; the watch ends with the run.
  concurrency::Signal::CallbackId watch = 0;
  if (cfg_.timeout > concurrency::Duration::zero()) {
    watch = rc->Done().OnNotify([weak = weak_from_this()] {
      if (auto node = weak.lock()) node->Cancel(kPlanTimeout, false);
    });
  }
  concurrency::Go([self = shared_from_this(), rc, cancel = std::move(cancel), watch] {
    self->Run(rc);
    rc->Done().RemoveOnNotify(watch);
    cancel();  // releases the time limit and the hold on the parent context
  });
  return {};
}

void PlanNodeActor::Run(const concurrency::ContextPtr& rc) {
  std::shared_ptr<ResultQueue> results;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (Terminal(comp_.state)) return;  // stopped or timed out before the call began
    results = results_;
  }
  zb::Result<actor::CallPtr> started = cfg_.target->Invoke(rc, cfg_.call_id, cfg_.payload);
  if (!started) {
    FailWith(started.error());
    return;
  }
  const actor::CallPtr call = *started;
  bool ended;
  {
    std::lock_guard<std::mutex> lk(mu_);
    call_ = call;
    ended = Terminal(comp_.state);
  }
  if (ended) {  // Stop came between the check above and now
    call->Cancel();
    return;
  }

  // The run context ending cancels the call, which wakes a waiting read.
  const concurrency::Signal rc_done = rc->Done();
  const concurrency::Signal::CallbackId watch = rc_done.OnNotify([weak = std::weak_ptr<invoke::Call>(call)] {
    if (auto c = weak.lock()) c->Cancel();
  });
  while (!rc->Err()) {
    zb::Result<zs::Any> value = call->Recv();
    if (!value) {
      if (value.error().Is(zb::kEOF)) {
        Complete();
      } else if (!rc->Err()) {
        FailWith(value.error());
      }
      // A run whose context ended leaves the state to Stop or the time limit.
      break;
    }
    if (!results->Push(RecvResult{std::move(*value), std::nullopt}, rc_done)) break;
  }
  rc_done.RemoveOnNotify(watch);
  call->Cancel();
}

void PlanNodeActor::Complete() {
  std::shared_ptr<ResultQueue> results;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (Terminal(comp_.state)) return;
    comp_.state = plan::State::kCompleted;
    comp_.ended_at = Now();
    results = results_;
  }
  Publish();
  results->TryPush(RecvResult{zs::Any(), zb::kEOF});
  CloseDone();
}

void PlanNodeActor::FailWith(const Error& err) {
  std::shared_ptr<ResultQueue> results;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (Terminal(comp_.state)) return;
    comp_.state = plan::State::kFailed;
    comp_.error_msg = err.Text();
    comp_.ended_at = Now();
    results = results_;
  }
  Publish();
  results->TryPush(RecvResult{zs::Any(), err});
  CloseDone();
}

bool PlanNodeActor::Cancel(std::string_view reason, bool cancel_run) {
  actor::CallPtr call;
  concurrency::CancelFunc run_cancel;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (Terminal(comp_.state)) return false;
    comp_.state = plan::State::kCancelled;
    comp_.error_msg = std::string(reason);
    comp_.ended_at = Now();
    call = call_;
    if (cancel_run) run_cancel = run_cancel_;
  }
  Publish();
  if (call) call->Cancel();
  if (run_cancel) run_cancel();
  CloseDone();
  return true;
}

Status PlanNodeActor::Stop() {
  Cancel(kPlanCancelled, true);
  return {};
}

void PlanNodeActor::CloseDone() {
  std::shared_ptr<ResultQueue> results;
  concurrency::Signal done;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (done_closed_) return;
    done_closed_ = true;
    results = results_;
    done = done_;
  }
  results->Close();
  done.Notify();
}

Result<zs::Any> PlanNodeActor::Recv() {
  std::shared_ptr<ResultQueue> results;
  {
    std::lock_guard<std::mutex> lk(mu_);
    results = results_;
  }
  if (std::optional<RecvResult> r = results->Pop()) {
    if (r->Err) return Fail(*r->Err);
    return std::move(r->Value);
  }
  std::string msg;
  {
    std::lock_guard<std::mutex> lk(mu_);
    msg = comp_.error_msg;
  }
  if (!msg.empty()) return Fail(Error(std::move(msg)));
  return Fail(zb::kEOF);
}

Result<zs::Any> PlanNodeActor::Result() {
  concurrency::Signal done;
  std::shared_ptr<ResultQueue> results;
  {
    std::lock_guard<std::mutex> lk(mu_);
    done = done_;
    results = results_;
  }
  done.Wait();
  plan::State state;
  std::string msg;
  {
    std::lock_guard<std::mutex> lk(mu_);
    state = comp_.state;
    msg = comp_.error_msg;
  }
  if (state == plan::State::kFailed || state == plan::State::kCancelled) return Fail(Error(std::move(msg)));
  std::optional<RecvResult> r = results->TryPop();
  if (!r) return Fail(kErrPlanResultUnavailable);
  if (r->Err && !r->Err->Is(zb::kEOF)) return Fail(*r->Err);
  return std::move(r->Value);
}

// ---------------------------------------------------------------------------
// Projection

void PlanNodeActor::Publish() {
  if (!cfg_.projections) return;
  // Held across the snapshot and the publish, so that versions reach the
  // store in the order they were taken, each with the state of its moment.
  std::lock_guard<std::mutex> order(pub_mu_);
  plan::PlanComponent comp;
  id::ActorID id;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!self_) return;
    comp = comp_;
    id = self_->ID();
  }
  const std::uint64_t version = proj_ver_.fetch_add(1) + 1;
  projection::ComponentViews views;
  for (auto& [name, value] : PlanNodeSnapshot(comp)) {
    projection::ViewProjection view;
    if (const auto* fields = value.Get<projection::FieldSnapshot>()) {
      view.Fields = *fields;
    } else {
      view.Fields.emplace(kFieldValue, value);
    }
    views.emplace(name, std::move(view));
  }
  cfg_.projections->Publish(id, projection::Snapshot{id, std::move(views), version});
}

void PlanNodeActor::RemoveProjection() {
  actor::RefPtr self;
  {
    std::lock_guard<std::mutex> lk(mu_);
    self = self_;
  }
  if (cfg_.projections && self) cfg_.projections->Delete(self->ID());
}

}  // namespace wendrel::internal::cell
