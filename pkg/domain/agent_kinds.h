// The built-in agent kinds and the check of a kind name.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/domain/gen/workspace_part1.h"
#include "zarvo/base/error.h"

namespace quillnest::domain {

// The ten built-in kinds in table order, as a fresh list on every call:
// callers may change their copy.
std::vector<AgentKindInfo> ValidAgentKinds();

// Accepts a name equal to a built-in kind name, letter case included;
// otherwise fails with "unknown agent kind: %q".
zarvo::base::Status ValidateAgentKind(std::string_view kind);

// The folder for a project's generated media: the project root joined with
// "assets/generated", cleaned and without a trailing separator. An empty
// root gives the relative folder itself.
std::string GeneratedAssetsPath(std::string_view project_root);

}  // namespace quillnest::domain
