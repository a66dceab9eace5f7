// How the process's schema-id manager reaches the runtime: the manifest of
// the static schemas that the container imports into its schema set at
// boot, and the runtime resource "protocol.manager" under which actors (the
// app manager first) find the manager.
//
// Only the runtime bootstrap and the actors that look the manager up
// include this header; it pulls in the container's options.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "pkg/protocol/manager.h"
#include "wendrel/app/options.h"
#include "wendrel/resource/registry.h"
#include "zarvo/base/error.h"

namespace quillnest::protocol {

// The resource name; the value is a std::shared_ptr<Manager>.
inline constexpr std::string_view kManagerResourceName = "protocol.manager";
wendrel::resource::Key<std::shared_ptr<Manager>> ManagerResourceKey();

// The container options that publish `manager`: the import of its static
// schemas' manifest and the resource. Fails when the manager is null or its
// manifest cannot be written.
zarvo::base::Result<std::vector<wendrel::app::Option>> ManagerBootOptions(std::shared_ptr<Manager> manager);

// The published manager, or null when the registry has none (a process
// without it runs without app protocol registration).
std::shared_ptr<Manager> PublishedManager(const wendrel::resource::Registry& registry);

}  // namespace quillnest::protocol
