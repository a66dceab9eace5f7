// The backends this library registers before the registry's first use.
#pragma once

#include <functional>
#include <string_view>

#include "pkg/persist/persist.h"

namespace quillnest::persist {

// Calls add(name, factory) once per built-in backend, in registration order.
void RegisterBuiltinBackends(const std::function<void(std::string_view, BackendFactory)>& add);

}  // namespace quillnest::persist
