// The resource key of the failed actors' list, and which failed actor owns
// a target that cannot be found.
#include "wendrel/actor/failed.h"

#include <algorithm>

namespace wendrel::actor {

const FailedActor* OwnerOfMissingTarget(std::span<const FailedActor> failed, std::string_view call_id) {
  const std::size_t dot = call_id.find('.');
  const std::string_view first = dot == std::string_view::npos ? std::string_view() : call_id.substr(0, dot);
  for (const FailedActor& f : failed) {
    if (std::find(f.Owns.Namespaces.begin(), f.Owns.Namespaces.end(), first) != f.Owns.Namespaces.end()) return &f;
  }
  return nullptr;
}

resource::Key<FailedActorsSource> FailedActorsResource() { return {"wendrel.failed_actors"}; }

}  // namespace wendrel::actor
