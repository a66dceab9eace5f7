// The plan node interface: one call to another actor, run by a small child
// actor of the caller, so that it can be created first and started later,
// read value by value, stopped, and observed while it runs. The planner of
// an actor's context creates nodes.
#pragma once

#include <memory>
#include <string>

#include "wendrel/actor/ref.h"
#include "wendrel/concurrency/context.h"
#include "wendrel/concurrency/signal.h"
#include "wendrel/plan/state.h"
#include "zarvo/base/error.h"
#include "zarvo/schema/native_type.h"

namespace wendrel::actor {

// Shared and safe from any thread.
class PlanNode {
 public:
  virtual ~PlanNode() = default;

  // The call id the node invokes.
  virtual std::string CallID() const = 0;
  // Set once the node has reached a terminal state.
  virtual concurrency::Signal Done() const = 0;
  // The request value.
  virtual zarvo::schema::Any Payload() const = 0;
  // The next value of the call; kEOF after the last one, or the call's
  // error. Waits while the node runs.
  virtual zarvo::base::Result<zarvo::schema::Any> Recv() = 0;
  // The node actor's own reference; null until it was spawned.
  virtual RefPtr Ref() const = 0;
  // Waits until the node is done, then its final value (or error).
  virtual zarvo::base::Result<zarvo::schema::Any> Result() = 0;
  // Runs the call, bounded by `ctx`. Only a pending node can start.
  virtual zarvo::base::Status Start(const concurrency::ContextPtr& ctx) = 0;
  virtual plan::State State() const = 0;
  // Cancels the node (pending or running); a terminal node stays as it is.
  virtual zarvo::base::Status Stop() = 0;
  // The called actor.
  virtual RefPtr Target() const = 0;
};

}  // namespace wendrel::actor
