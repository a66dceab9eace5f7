// The resource key of the failed actors' list.
#include "wendrel/actor/failed.h"

namespace wendrel::actor {

resource::Key<FailedActorsSource> FailedActorsResource() { return {"wendrel.failed_actors"}; }

}  // namespace wendrel::actor
