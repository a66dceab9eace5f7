// The workspace's fixed error values, defined once; core/errors.h declares
// them. They live for the whole process: handlers may still compare against
// them while static destruction runs.
#include "pkg/actor/workspace/core/errors.h"

namespace quillnest::workspace {

using zarvo::base::Error;

const Error& kErrRegistryNotLoaded = *new Error(
    "workspace: refusing to overwrite agent registry card: it could not be loaded at startup (corrupt or unreadable "
    "\xe2\x80\x94 a corrupt-* backup was kept); recover it manually before mutating agents");
const Error& kErrCardNotLoaded = *new Error("it could not be loaded at startup");

}  // namespace quillnest::workspace
