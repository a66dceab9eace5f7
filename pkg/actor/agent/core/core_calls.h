// The calls the core answers over its own state, with no wing of their
// own: the session's usage statistics ("session_stats", stats.cpp), the
// binding of scheduled cards ("scheduler_bind", "scheduler_unbind",
// scheduler_bind.cpp) and the read-only snapshot queries ("session_get",
// "turn_status", "turn_middleware", "context_budget", "inspect_pages",
// queries.cpp). Holds the core and the wait for the start-up's restored
// session, which the shell gives.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "zarvo/base/error.h"

namespace wendrel::actor {
class Handler;  // wendrel/actor/handler.h
}  // namespace wendrel::actor

namespace wendrel::actor {
class PureContext;  // wendrel/actor/context.h
}  // namespace wendrel::actor

namespace quillnest::domain {
struct ActiveSchedulerEntry;  // pkg/domain/gen/agent_chat.h
}  // namespace quillnest::domain

namespace quillnest::agent::session {
struct SessionSnapshot;  // pkg/actor/agent/session/agent_session.h
}  // namespace quillnest::agent::session

namespace quillnest::agent {

class AgentCore;  // pkg/actor/agent/core/agent_core.h

class CoreCalls {
 public:
  // The published snapshot once the start-up restored the session: waits
  // for the start-up's end or the actor's, and fails when the snapshot is
  // still not ready then.
  using ReadyWait = std::function<zarvo::base::Result<std::shared_ptr<const session::SessionSnapshot>>(
      const std::shared_ptr<wendrel::actor::PureContext>&)>;

  CoreCalls(AgentCore& core, ReadyWait ready) : core_(core), ready_(std::move(ready)) {}

  // The handler of one of the rows above; empty for other rows.
  wendrel::actor::Handler HandlerFor(std::string_view call_id);

 private:
  wendrel::actor::Handler StatsHandlerFor(std::string_view call_id);
  wendrel::actor::Handler SchedulerHandlerFor(std::string_view call_id);
  wendrel::actor::Handler QueryHandlerFor(std::string_view call_id);
  // Puts the session's scheduler list back to `before` while it is still
  // the list a refused call wrote (`written`) or was cleared since.
  void RestoreSchedulerList(const std::vector<domain::ActiveSchedulerEntry>& written,
                            const std::vector<domain::ActiveSchedulerEntry>& before);

  AgentCore& core_;
  const ReadyWait ready_;
};

}  // namespace quillnest::agent
