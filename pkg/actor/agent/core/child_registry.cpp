// How a child agent's reference is found from its actor id.
#include "pkg/actor/agent/core/child_registry.h"

#include "wendrel/id/actor_id.h"

namespace quillnest::agent {

wendrel::actor::RefPtr ResolveChildRef(const wendrel::actor::PureContextPtr& ctx, std::string_view child_id) {
  zarvo::base::Result<wendrel::id::ActorID> id = wendrel::id::Parse(child_id);
  if (!id || !ctx) return nullptr;
  return ctx->LookupID(*id);
}

}  // namespace quillnest::agent
