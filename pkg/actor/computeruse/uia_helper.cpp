// The accessibility helper mode's entry.
#include "pkg/actor/computeruse/uia_helper.h"

#include <cstdlib>

#include "pkg/actor/computeruse/internal/capture/a11y/atspi/atspi.h"
#include "pkg/actor/computeruse/internal/capture/a11y/serve.h"

namespace quillnest::computeruse {

namespace a11y = internal::capture::a11y;

bool UiaHelperRequested() { return a11y::HelperRequested(std::getenv(a11y::kHelperEnv)); }

int RunUiaHelper() { return a11y::atspi::RunHelperProcess(); }

}  // namespace quillnest::computeruse
