// The start steps and state rules that belong to other areas of the
// workspace (the workflow engine). Each is called at its place; until
// its area is built it leaves the state as it is.
#include "pkg/actor/workspace/workspace.h"

namespace quillnest::workspace {

namespace wa = wendrel::actor;

void Actor::ArmEventWait(const wa::ContextPtr&, const EventWaitState&) {}
void Actor::ReconcileScatterFanouts(const wa::PureContextPtr&) {}
void Actor::NotifySubMapOwner(const wa::PureContextPtr&, const std::string&, const std::string&, const std::string&,
                              const std::string&) {}
void Actor::SweepActiveSubMaps(const wa::PureContextPtr&) {}

}  // namespace quillnest::workspace
