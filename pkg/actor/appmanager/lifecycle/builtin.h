// The script apps the program carries itself: at every start the registry
// makes sure each is registered with the package this program holds. A
// missing one is registered; an older or broken built-in registration is
// unregistered and registered again; a current one, or a user or project
// app that took the id, is left alone.
#pragma once

#include <string>
#include <vector>

#include "pkg/actor/appmanager/lifecycle/lifecycle.h"
#include "pkg/actor/appmanager/lifecycle/registry.h"
#include "pkg/actor/appmanager/lifecycle/removal.h"
#include "pkg/domain/gen/appmanager.h"
#include "wendrel/actor/context.h"
#include "zarvo/base/error.h"

namespace quillnest::appmanager::lifecycle {

// The registration requests of the built-in apps, in the order they are
// brought up to date: the relay app "builtin.zarvocall".
std::vector<domain::AppManagerRegisterReq> BuiltinZarvoRegisterReqs();

// The canonical hash a registration of the package stores.
zarvo::base::Result<std::string> BuiltinPackageHash(const domain::AppManagerRegisterReq& req);

// Brings every built-in app up to date; failures are logged, never returned.
void EnsureBuiltinZarvoApps(const wendrel::actor::PureContextPtr& ctx, Registry& registry, Lifecycle& lifecycle,
                            Removal& removal);

}  // namespace quillnest::appmanager::lifecycle
