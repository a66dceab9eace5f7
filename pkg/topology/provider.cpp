// The defaults of the provider interface and its lookup in the container's
// resources.
#include "pkg/topology/provider.h"

#include <unordered_set>

namespace quillnest::topology {

TopologyProvider::~TopologyProvider() = default;

std::shared_ptr<const std::vector<ActorNode>> TopologyProvider::SharedSnapshot() {
  return std::make_shared<const std::vector<ActorNode>>(Snapshot());
}

std::shared_ptr<const std::map<std::string, domain::CallableInterface>> TopologyProvider::SharedCallables() {
  auto out = std::make_shared<std::map<std::string, domain::CallableInterface>>();
  // Nodes of one type share one callable list: a list already walked adds
  // no name, so each is walked once.
  const std::shared_ptr<const std::vector<ActorNode>> nodes = SharedSnapshot();
  std::unordered_set<const void*> walked;
  for (const ActorNode& node : *nodes) {
    if (node.Callables.empty() || !walked.insert(node.Callables.Storage()).second) continue;
    for (const domain::CallableInterface& c : node.Callables) {
      if (!out->contains(c.Name)) out->emplace(c.Name, c);
    }
  }
  return out;
}

wendrel::resource::Key<std::shared_ptr<TopologyProvider>> ResourceKey() { return {std::string(kResourceName)}; }

std::shared_ptr<TopologyProvider> PublishedProvider(const wendrel::resource::Registry& registry) {
  return wendrel::resource::Get(registry, ResourceKey()).value_or(nullptr);
}

}  // namespace quillnest::topology
