// The name checks every registry of the workspace applies: a project's,
// an agent's and a mount's name is one path segment.
#pragma once

#include <string_view>

#include "zarvo/base/error.h"

namespace quillnest::workspace {

// Nothing for an acceptable name; otherwise an error beginning with the
// operation: "%s name is empty" (blank after trimming), "%s name %q contains
// invalid character" ("/" or "\"), "%s name %q contains reserved '#'
// character", checked in that order.
zarvo::base::Status ValidateNameSegment(std::string_view operation, std::string_view name);

}  // namespace quillnest::workspace
