// Random identifiers for things that need a name no one else has chosen:
// request ids, temporary files, worktrees.
#pragma once

#include <string>

namespace zarvo::identity {

// A random (version 4) UUID in its 36-character form.
std::string NewUUID();

}  // namespace zarvo::identity
