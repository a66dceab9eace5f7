// The provider as a container resource and as the diagnostic route's source.
#include "pkg/runtime/topology/publish.h"

namespace quillnest::topology {

wendrel::app::Option ResourceOption(std::shared_ptr<Provider> provider) {
  return wendrel::app::WithResource(std::string(kResourceName), std::shared_ptr<TopologyProvider>(std::move(provider)));
}

std::function<std::optional<zarvo::schema::Any>()> DebugSnapshot(const std::shared_ptr<Provider>& provider) {
  return [weak = std::weak_ptr<Provider>(provider)]() -> std::optional<zarvo::schema::Any> {
    std::shared_ptr<Provider> p = weak.lock();
    if (!p) return std::nullopt;
    return zarvo::schema::Any(p->Snapshot());
  };
}

}  // namespace quillnest::topology
