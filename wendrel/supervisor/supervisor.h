// Supervision: what a cell does with its actor after an unexpected fault.
//
// The runtime's policy is one-for-one: the failed actor restarts unless it
// has failed too often within a sliding window, and then the failure
// escalates to its parent. Failures are counted per actor, so one actor in a
// crash loop does not use up the allowance of the others. An escalation has
// nowhere to go at a root actor; there the answer is stop, which ends that
// actor's subtree and leaves the rest of the application running (the caller
// logs it).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "wendrel/id/actor_id.h"
#include "zarvo/base/error.h"

namespace wendrel::supervisor {

enum class Decision : int {
  kResume = 0,
  kRestart = 1,
  kStop = 2,
  kEscalate = 3,
};

// "resume", "restart", "stop", "escalate"; empty for any other value.
std::string_view String(Decision d);
// Stop and escalate end the actor.
bool IsTerminating(Decision d);

// The actor a decision is about.
struct FailedActor {
  id::ActorID id;        // the window of this actor counts the failure
  bool at_root = false;  // the deciding actor has no parent to escalate to
};

class Supervisor {
 public:
  virtual ~Supervisor() = default;
  // Safe to call from any thread.
  virtual Decision Decide(const FailedActor& actor, const zarvo::base::Error& failure) = 0;
};

// Current time of a monotonic clock; replaceable for tests.
using Clock = std::function<std::chrono::steady_clock::time_point()>;

// The container's default limits.
inline constexpr int kDefaultMaxFailures = 10;
inline constexpr std::chrono::seconds kDefaultWindow{60};

// A one-for-one supervisor: each failure of an actor is stamped; stamps at or
// before now - window are forgotten; more than `max` remaining stamps give
// escalate (stop at the root), otherwise restart. An escalation does not
// clear the history, so further failures inside the window escalate too. It
// never answers resume. An empty clock means the steady clock.
std::shared_ptr<Supervisor> NewOneForOne(int max, std::chrono::nanoseconds window, Clock now = {});

}  // namespace wendrel::supervisor
