// A list of bundle cards as the callable ids those bundles offer: the
// project and app bundles first, in card order, then the built-in ones.
#include <set>

#include "pkg/actor/agent/components/agent_component.h"
#include "pkg/agentkit/bundle_tools.h"

namespace quillnest::agent::components {

std::vector<std::string> Components::ResolveBundleCallableIDs(const wendrel::actor::PureContextPtr& ctx,
                                                              const std::vector<std::string>& card_ids) const {
  std::set<std::string> taken;
  std::vector<std::string> out;
  std::vector<std::string> builtin;
  auto take = [&](const std::string& id) {
    if (!id.empty() && taken.insert(id).second) out.push_back(id);
  };
  for (const std::string& card : card_ids) {
    if (card.starts_with("builtin:")) {
      builtin.push_back(card);
      continue;
    }
    if (std::optional<domain::ComponentDescriptor> d = Describe(ctx, card)) {
      for (const domain::ComponentToolContribution& t : d->Tools) take(t.CallableID);
    }
  }
  if (!builtin.empty()) {
    for (const std::string& id : agentkit::CallableIDsForBundles(builtin)) take(id);
  }
  return out;
}

}  // namespace quillnest::agent::components
