// Whether a confirmation a request carries ("Confirm", or a removal's
// "Force") stands as the user's answer. The flag is a field the caller
// writes itself, so it counts only where the caller speaks for the user:
// an administrator, an agent (whose permission step writes the flag once
// the user answered, replacing whatever the model sent) and the program's
// own calls (no identity, or role "system"). Every other role, an unknown
// or empty one included, confirms nothing by saying so.
#pragma once

#include "wendrel/id/identity.h"

namespace quillnest::policy {

// `confirm` as the request carries it, kept only for the callers above.
bool ConfirmStands(const wendrel::id::Identity& caller, bool confirm);

}  // namespace quillnest::policy
