// The timers wing's construction.
#include "pkg/actor/project/timers/timers_wing.h"

#include "pkg/actor/project/schedule/timer_agents.h"
#include "pkg/actor/project/timers/timer_sync.h"

namespace quillnest::project {

// Construction only binds the two references; the agents and the sync stay null until InitCards
// makes them.
TimersWing::TimersWing(Core& core, WorkflowsWing& workflows) : core_(core), workflows_(workflows) {}

TimersWing::~TimersWing() = default;

}  // namespace quillnest::project
