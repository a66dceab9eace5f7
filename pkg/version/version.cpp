#include "pkg/version/version.h"

namespace quillnest::version {

std::string_view Version() { return QN_VERSION; }
std::string_view Channel() { return QN_BUILD_CHANNEL; }

}  // namespace quillnest::version
