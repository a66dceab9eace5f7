// The rules over the project registry that need no actor: the app tiers of
// the system meta project's folder, and the roots each project contributes
// to the file service and to its own project actor.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/domain/gen/project_part1.h"
#include "pkg/domain/gen/workspace_part1.h"

namespace quillnest::workspace {

// The app kinds, which are also the names of the tier folders.
inline constexpr std::string_view kAppKindApp = "app";
inline constexpr std::string_view kAppKindDevApp = "dev-app";
inline constexpr std::string_view kAppKindZarvoApp = "zarvoapp";
// The tiers in their fixed order.
inline constexpr std::array<std::string_view, 3> kAppTiers{kAppKindApp, kAppKindDevApp, kAppKindZarvoApp};

// The system meta project's name whenever it is free.
inline constexpr std::string_view kSystemProjectName = "workspace";

// The first tier, in table order, whose folder inside `system_dir` holds
// `path` strictly (the tier folder itself belongs to none); empty when none
// or when `system_dir` is empty. Both paths are compared normalised.
std::string InferAppKind(std::string_view path, std::string_view system_dir);
// InferAppKind is not empty.
bool IsAppTierSubPath(std::string_view path, std::string_view system_dir);

// The file service's roots: each project's path when not empty, then the
// non-empty paths of its named mounts, normalised, in registry order;
// duplicates kept.
std::vector<std::string> FileSystemRoots(const std::vector<domain::ProjectRef>& mounts);
// A project's own roots: itself first (by its name) when its path is not
// empty, then each named mount with a non-empty path.
std::vector<domain::ProjectInfoRoot> ProjectRoots(const domain::ProjectRef& project);

}  // namespace quillnest::workspace
