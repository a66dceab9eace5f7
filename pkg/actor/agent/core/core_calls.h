// The calls the core answers over its own state, with no wing of their
// own: the session's usage statistics ("session_stats", stats.cpp) and the
// binding of scheduled cards ("scheduler_bind", "scheduler_unbind",
// scheduler_bind.cpp). Holds nothing but the core.
#pragma once

#include <string_view>

namespace wendrel::actor {
class Handler;  // wendrel/actor/handler.h
}  // namespace wendrel::actor

namespace quillnest::agent {

class AgentCore;  // pkg/actor/agent/core/agent_core.h

class CoreCalls {
 public:
  explicit CoreCalls(AgentCore& core) : core_(core) {}

  // The handler of one of the rows above; empty for other rows.
  wendrel::actor::Handler HandlerFor(std::string_view call_id);

 private:
  wendrel::actor::Handler StatsHandlerFor(std::string_view call_id);
  wendrel::actor::Handler SchedulerHandlerFor(std::string_view call_id);

  AgentCore& core_;
};

}  // namespace quillnest::agent
