// The agent actor's turn lifecycle, handed to the session library, which
// keeps the records, their revisions and the "turn" events.
#include "pkg/actor/agent/agent.h"

namespace quillnest::agent {

zarvo::base::Result<domain::Turn> Actor::ApplyTurnLifecycle(const wendrel::actor::ContextPtr& ctx,
                                                            std::string_view kind, std::string_view turn_id,
                                                            const std::function<void(domain::Turn&)>& change,
                                                            const session::TurnLifecycleOptions& options) {
  return Session().ApplyTurnLifecycle(ctx, kind, turn_id, change, options);
}

session::RecordOnlyResult Actor::ApplyTurnLifecycleEventToRecordLocked(std::string_view turn_id,
                                                                       const domain::TurnLifecycleEvent& event) {
  return Session().ApplyTurnLifecycleEventToRecordLocked(turn_id, event);
}

}  // namespace quillnest::agent
