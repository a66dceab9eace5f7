// How the app registry reaches the program's own schema manifest: a
// container resource under this name holding a function that exports the
// manifest of the live container as JSON text. The runtime offers it;
// without it the host call surface cannot be resolved.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "zarvo/base/error.h"

namespace quillnest::appmanager {

inline constexpr std::string_view kResourceSystemManifest = "appmanager.system_manifest";
using SystemManifestSource = std::function<zarvo::base::Result<std::string>()>;

}  // namespace quillnest::appmanager
