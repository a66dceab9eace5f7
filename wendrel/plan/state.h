// The states of a plan node (a call to another actor run by a small child
// actor of the caller) and the component a node publishes while it runs.
#pragma once

#include <string>
#include <string_view>

#include "wendrel/id/actor_id.h"
#include "zarvo/base/time.h"

namespace wendrel::plan {

// A node moves pending -> running -> one of the three terminal states.
// Values outside the enumerators are possible (the type is an integer) and
// have no name.
enum class State : int {
  kPending = 0,
  kRunning = 1,
  kCompleted = 2,
  kFailed = 3,
  kCancelled = 4,
};

// "pending", "running", "completed", "failed", "cancelled"; empty for any
// other value.
std::string_view String(State s);
// Completed, failed and cancelled.
bool IsTerminal(State s);
// Only a pending node may be started.
bool CanStart(State s);

// What a node publishes as its projected component.
struct PlanComponent {
  State state = State::kPending;
  std::string call_id;
  id::ActorID caller_id;         // the node's parent
  id::ActorID target_id;         // the called actor
  zarvo::base::Time started_at;  // zero until started
  zarvo::base::Time ended_at;    // zero until terminal
  std::string error_msg;         // empty unless failed or cancelled
};

}  // namespace wendrel::plan
