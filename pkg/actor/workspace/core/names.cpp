// The name checks every registry of the workspace applies.
#include "pkg/actor/workspace/core/names.h"

#include <fmt/format.h>

#include "zarvo/base/text.h"

namespace quillnest::workspace {

namespace zb = zarvo::base;

// Returns at the first check that fails, so a name with several defects reports one: a\b#c fails
// on the backslash and never reaches the '#' check.
zb::Status ValidateNameSegment(std::string_view operation, std::string_view name) {
  // Trimming serves this test only: " x" passes with its space kept.
  if (zb::TrimSpace(name).empty()) return zb::Fail(fmt::format("{} name is empty", operation));
  if (name.find_first_of("/\\") != std::string_view::npos) {
    return zb::Fail(fmt::format("{} name {} contains invalid character", operation, zb::Quote(name)));
  }
  if (name.find('#') != std::string_view::npos) {
    return zb::Fail(fmt::format("{} name {} contains reserved '#' character", operation, zb::Quote(name)));
  }
  return {};
}

}  // namespace quillnest::workspace
