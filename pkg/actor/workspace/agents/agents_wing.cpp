// The agents wing's construction and its table rows; each call's handlers
// are in the source of its concern.
#include "pkg/actor/workspace/agents/agents_wing.h"

#include <utility>

namespace quillnest::workspace {

AgentsWing::AgentsWing(Registries registries, RegistryWing& registry, const KindsWing& kinds,
                       const ProjectsWing& projects, Sources& sources)
    : core_(registries.core),
      clone_jobs_(registries.clone_jobs),
      lifecycle_ctx_(registries.lifecycle_ctx),
      logger_(registries.logger),
      random_(registries.random),
      store_config_(registries.store),
      registry_(&registry),
      kinds_(&kinds),
      projects_(&projects),
      sources_(sources) {}

void AgentsWing::AddHandlers(HandlerMap& h) {
  AddCreateHandlers(h);
  AddCloneHandlers(h);
  AddDeleteHandlers(h);
  AddCascadeHandlers(h);
  AddUnloadHandlers(h);
  AddSchedulerSpawnHandlers(h);
  AddChildHandlers(h);
  AddWorkerHandlers(h);
}

}  // namespace quillnest::workspace
