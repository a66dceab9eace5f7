// How the topology provider reaches the program: the container option that
// offers it as the resource "topology" (which actors read through
// pkg/topology/provider.h), and the diagnostic route's view of its actor
// list.
//
// The runtime construction adds ResourceOption to the container's options,
// then, once the container exists, calls AttachToApp (app_source.h), and
// gives the root actor the provider.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "pkg/runtime/topology/provider.h"
#include "pkg/topology/provider.h"
#include "wendrel/app/options.h"
#include "wendrel/resource/registry.h"
#include "zarvo/schema/native_type.h"

namespace quillnest::topology {

// The container option that offers `provider` as the resource "topology".
wendrel::app::Option ResourceOption(std::shared_ptr<Provider> provider);

// The actor list as the diagnostic route "/debug/topology" writes it
// (a list of ActorNode); nothing once the provider is gone. Holds the
// provider weakly.
std::function<std::optional<zarvo::schema::Any>()> DebugSnapshot(const std::shared_ptr<Provider>& provider);

}  // namespace quillnest::topology
