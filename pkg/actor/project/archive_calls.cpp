// The archive transfer calls.
#include "pkg/actor/project/project.h"
#include "pkg/actor/project/registration.h"

namespace quillnest::project {

void Actor::AppendArchiveHandlers(std::vector<Registration>&) {}

}  // namespace quillnest::project
