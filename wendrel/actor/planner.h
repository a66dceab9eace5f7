// The planner: outgoing calls as promises, or as plan nodes (a call run by a
// small child actor that can be started, read, observed and stopped). Only
// actors spawned with the planner enabled find one in their contexts.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "wendrel/actor/plan_node.h"
#include "wendrel/actor/ref.h"
#include "wendrel/concurrency/context.h"
#include "wendrel/plan/options.h"
#include "wendrel/promise/promise.h"
#include "zarvo/base/error.h"
#include "zarvo/schema/native_type.h"

namespace wendrel::actor {

using NodePtr = std::shared_ptr<PlanNode>;
using ValuePromise = promise::Promise<zarvo::schema::Any>;
// Receives one chunk of a stream; an error stops the reading.
using ChunkFunc = std::function<zarvo::base::Status(const zarvo::schema::Any& chunk)>;

// Shared and safe from any thread. Call sends at once from the calling
// thread; its answer is read by Await on the awaiting thread, or by a task
// once it has arrived. The work of Stream runs on a task of its own.
class Planner {
 public:
  virtual ~Planner() = default;

  // Invokes `call_id` on `target`; the promise settles with the final value
  // (nil when there is none) or the call's error.
  virtual ValuePromise Call(const concurrency::ContextPtr& ctx, const RefPtr& target, std::string_view call_id,
                            const zarvo::schema::Any& payload) = 0;
  // Creates a plan node: a child actor that runs this one call.
  virtual zarvo::base::Result<NodePtr> Plan(const RefPtr& target, std::string_view call_id,
                                            const zarvo::schema::Any& payload,
                                            const std::vector<plan::Option>& options = {}) = 0;
  // Invokes `call_id` and passes each chunk to `on_chunk`; the promise
  // settles (without a value) when the stream ends or the callback fails, or
  // with the error that ended the stream.
  virtual ValuePromise Stream(const concurrency::ContextPtr& ctx, const RefPtr& target, std::string_view call_id,
                              const zarvo::schema::Any& payload, ChunkFunc on_chunk) = 0;
};

}  // namespace wendrel::actor
