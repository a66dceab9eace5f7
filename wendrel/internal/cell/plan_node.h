// The plan node actor: one call to another actor, run by a child actor of
// the caller so that it can be created first, started later, read value by
// value, stopped, and watched through its projection while it runs.
//
//   pending --Start--> running --> completed  (the call's answer ended)
//                              \-> failed     (the call failed)
//   pending or running --Stop, or the time limit--> cancelled
//
// A terminal state is final until the node actor is started again (a
// restart reuses the same node, which then begins afresh as pending). Every
// state change is published to the projection store under the node actor's
// id, with versions that grow by one per publish and reach the store in that
// order.
//
// Start, Stop, Recv, Result and the getters are safe from any thread; the
// call runs on a task of its own.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "wendrel/actor/actor.h"
#include "wendrel/actor/clock.h"
#include "wendrel/actor/plan_node.h"
#include "wendrel/actor/props.h"
#include "wendrel/actor/ref.h"
#include "wendrel/plan/state.h"
#include "wendrel/projection/snapshot.h"
#include "wendrel/projection/store.h"
#include "zarvo/base/error.h"

namespace wendrel::internal::cell {

// The type name of plan node actors.
inline constexpr std::string_view kPlanNodeType = "plan";
// Queue of values read from the call and not yet taken by Recv.
inline constexpr std::size_t kPlanResultQueueSize = 16;
// Error texts a cancelled node records.
inline constexpr std::string_view kPlanCancelled = "cancelled";
inline constexpr std::string_view kPlanTimeout = "wendrel.plan.timeout";

extern const zarvo::base::Error& kErrPlanStartWrongState;  // "wendrel.plan.start_wrong_state"
// Result of a completed node whose values Recv has taken already.
extern const zarvo::base::Error&
    kErrPlanResultUnavailable;  // "wendrel/plan: Result unavailable on streaming callable; use Recv"

struct PlanNodeConfig {
  actor::RefPtr target;
  std::string call_id;
  zarvo::schema::Any payload;
  bool auto_start = false;
  concurrency::Duration timeout{0};  // 0 or less: none
  bool keep_after_done = false;
  std::string name;
  std::shared_ptr<projection::StoreImpl> projections;  // null: nothing is published
  actor::ClockPtr clock;                               // start and end times, time limit; null: the real clock
};

// The views a node publishes for `comp`: "comp", with "state" (its number),
// "callID", "callerID", "targetID", "startedAt", "endedAt" and "errorMsg",
// and "host", without fields. Identifiers and times are records without
// public fields and so appear as empty field maps.
projection::FieldSnapshot PlanNodeSnapshot(const plan::PlanComponent& comp);

class PlanNodeActor final : public actor::Base,
                            public actor::PlanNode,
                            public std::enable_shared_from_this<PlanNodeActor> {
 public:
  static std::shared_ptr<PlanNodeActor> New(PlanNodeConfig config);

  // Actor side. OnStart (re)sets the node to pending, publishes it and, with
  // auto-start, starts it under the actor's lifecycle; OnStop stops it,
  // waits for its end unless it is kept after done, and removes its
  // projection.
  zarvo::base::Status OnStart(const actor::ContextPtr& ctx) override;
  zarvo::base::Status OnStop(const actor::ContextPtr& ctx) override;
  std::string Type() const override { return std::string(kPlanNodeType); }
  // Spawn properties whose factory returns this node, every time.
  actor::Props Props();
  // Gives the node its own reference (the planner, right after spawning).
  void SetSelfRef(actor::RefPtr ref);

  // Node side.
  std::string CallID() const override { return cfg_.call_id; }
  concurrency::Signal Done() const override;
  zarvo::schema::Any Payload() const override { return cfg_.payload; }
  zarvo::base::Result<zarvo::schema::Any> Recv() override;
  actor::RefPtr Ref() const override;
  // A unary call's reply, or for a stream the first value Recv has not
  // taken; the recorded error text for a failed or cancelled node.
  zarvo::base::Result<zarvo::schema::Any> Result() override;
  // kErrPlanStartWrongState unless pending. With a time limit the node ends
  // cancelled ("wendrel.plan.timeout") when the limit passes, or when `ctx`
  // ends, before the call does.
  zarvo::base::Status Start(const concurrency::ContextPtr& ctx) override;
  plan::State State() const override;
  zarvo::base::Status Stop() override;
  actor::RefPtr Target() const override { return cfg_.target; }

  // The node as it would be published now.
  plan::PlanComponent Component() const;

  struct Key {
    explicit Key() = default;
  };
  PlanNodeActor(Key, PlanNodeConfig config);

 private:
  class ResultQueue;

  zarvo::base::Time Now() const;
  void Run(const concurrency::ContextPtr& rc);
  void Complete();
  void FailWith(const zarvo::base::Error& err);
  // Ends a running or pending node as cancelled with `reason`.
  bool Cancel(std::string_view reason, bool cancel_run);
  void CloseDone();
  void Publish();
  void RemoveProjection();

  const PlanNodeConfig cfg_;
  std::mutex pub_mu_;  // keeps publishes (and their versions) in order
  std::atomic<std::uint64_t> proj_ver_{0};

  mutable std::mutex mu_;  // guards everything below
  plan::PlanComponent comp_;
  concurrency::Signal done_;
  std::shared_ptr<ResultQueue> results_;
  actor::CallPtr call_;
  actor::RefPtr self_;
  concurrency::CancelFunc run_cancel_;
  bool done_closed_ = false;
  bool actor_started_ = false;  // OnStart has run once: a later one is a restart
};

}  // namespace wendrel::internal::cell
