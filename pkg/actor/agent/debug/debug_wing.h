// The agent's debugging and inspection calls as one wing: it answers the
// call table's rows for them (see debug.h) and keeps no state of its own.
#pragma once

#include <string_view>

namespace wendrel::actor {
class Handler;  // wendrel/actor/handler.h
}  // namespace wendrel::actor

namespace quillnest::agent {

class AgentCore;  // pkg/actor/agent/core/agent_core.h

class DebugWing {
 public:
  explicit DebugWing(AgentCore& core) : core_(core) {}

  // The handler of "list_callables", "invoke_callable", "inspect_actor",
  // "capture_profile" or "frontend_debug"; empty for other rows.
  wendrel::actor::Handler HandlerFor(std::string_view call_id);

 private:
  AgentCore& core_;
};

}  // namespace quillnest::agent
