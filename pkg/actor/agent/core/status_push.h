// The status push's hand-over between the agent's tasks and its one sender:
// the latest request waiting, whether a sender runs, and the done signal of
// the most recent sender. Shared with the sender task, which may outlive
// the handler that started it.
#pragma once

#include <atomic>
#include <memory>

#include "pkg/actor/agent/core/agent_core.h"
#include "pkg/actor/agent/session/ordered_slot.h"
#include "pkg/domain/gen/workspace_part1.h"
#include "wendrel/concurrency/signal.h"
#include "wendrel/concurrency/shared_slot.h"

namespace quillnest::agent {

struct AgentCore::PushState {
  // Taken by the sender at once; empty when none waits. Requests are built
  // on many tasks: one built before another but stored after it is dropped,
  // so the workspace never ends on an older state than the agent's.
  session::OrderedSlot<const domain::WorkspaceAgentStatusUpdateReq> latest;
  // A sender runs; set by whoever starts one (compare-and-set), cleared by
  // the sender on every way out.
  std::atomic<bool> inflight{false};
  // Given when the most recent sender has ended.
  wendrel::concurrency::SharedSlot<const wendrel::concurrency::Signal> done;
};

}  // namespace quillnest::agent
