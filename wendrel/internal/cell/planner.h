// The planner of an actor that plans: outgoing calls as promises (Call,
// Stream) or as plan nodes (Plan), and the planner of the stop context,
// which refuses all three.
//
// Call and Stream run on a task of their own beside the actor's lanes and
// make the call on the actor's behalf (through the container when it offers
// that, else straight through the target's reference). The promise is their
// only link back:
//
//   Call    settles with the call's final value, or its error; a call that
//           ends without any value (a handler that returns none, a drained
//           stream) settles without a value
//   Stream  hands each chunk to the callback on its task, in order, and
//           settles without a value at the end of the stream; a failing
//           callback cancels the call and rejects with its error; when the
//           caller's context ends, the call is cancelled and the promise
//           rejected with the context's error
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "wendrel/actor/planner.h"
#include "zarvo/base/error.h"

namespace wendrel::internal::cell {

class Cell;

extern const zarvo::base::Error& kErrPlanSpawnNotAvailable;  // "plan: spawn not available"
extern const zarvo::base::Error& kErrPlanNilTarget;          // "plan: nil target"
// A unary call answered with the end of its answer and no value.

// Prefix of the generated names of plan nodes made without a name option.
inline constexpr std::string_view kPlanNamePrefix = "_plan_";

class CellPlanner final : public actor::Planner {
 public:
  // Holds `cell` weakly: once the actor is gone, every operation fails.
  explicit CellPlanner(const std::shared_ptr<Cell>& cell) : cell_(cell) {}

  actor::ValuePromise Call(const concurrency::ContextPtr& ctx, const actor::RefPtr& target, std::string_view call_id,
                           const zarvo::schema::Any& payload) override;
  // Spawns a plan node as a child of the actor. Without a name option the
  // child is named kPlanNamePrefix and the next correlation id, so that two
  // unnamed nodes never share a name. Spawn errors (a taken name) come back
  // unchanged.
  zarvo::base::Result<actor::NodePtr> Plan(const actor::RefPtr& target, std::string_view call_id,
                                           const zarvo::schema::Any& payload,
                                           const std::vector<plan::Option>& options) override;
  actor::ValuePromise Stream(const concurrency::ContextPtr& ctx, const actor::RefPtr& target, std::string_view call_id,
                             const zarvo::schema::Any& payload, actor::ChunkFunc on_chunk) override;

 private:
  const std::weak_ptr<Cell> cell_;
};

// The stop context's planner: Plan fails and the promises of Call and Stream
// are rejected at once with the stop-context refusal; nothing is called.
class StoppedPlanner final : public actor::Planner {
 public:
  actor::ValuePromise Call(const concurrency::ContextPtr& ctx, const actor::RefPtr& target, std::string_view call_id,
                           const zarvo::schema::Any& payload) override;
  zarvo::base::Result<actor::NodePtr> Plan(const actor::RefPtr& target, std::string_view call_id,
                                           const zarvo::schema::Any& payload,
                                           const std::vector<plan::Option>& options) override;
  actor::ValuePromise Stream(const concurrency::ContextPtr& ctx, const actor::RefPtr& target, std::string_view call_id,
                             const zarvo::schema::Any& payload, actor::ChunkFunc on_chunk) override;
};

}  // namespace wendrel::internal::cell
