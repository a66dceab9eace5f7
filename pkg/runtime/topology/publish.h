// How the topology provider reaches the program: the container resource
// "topology" under which every actor finds it (as the TopologyProvider
// interface), and the diagnostic route's view of its actor list.
//
// The runtime construction adds ResourceOption to the container's options,
// then, once the container exists, calls AttachToApp (app_source.h), and
// gives the root actor the provider.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "pkg/runtime/topology/provider.h"
#include "wendrel/app/options.h"
#include "wendrel/resource/registry.h"
#include "zarvo/schema/native_type.h"

namespace quillnest::topology {

// The key of the resource; its value is the provider's interface.
wendrel::resource::Key<std::shared_ptr<TopologyProvider>> ResourceKey();

// The container option that offers `provider` as the resource "topology".
wendrel::app::Option ResourceOption(std::shared_ptr<Provider> provider);

// The provider the registry offers, or null.
std::shared_ptr<TopologyProvider> PublishedProvider(const wendrel::resource::Registry& registry);

// The actor list as the diagnostic route "/debug/topology" writes it
// (a list of ActorNode); nothing once the provider is gone. Holds the
// provider weakly.
std::function<std::optional<zarvo::schema::Any>()> DebugSnapshot(const std::shared_ptr<Provider>& provider);

}  // namespace quillnest::topology
