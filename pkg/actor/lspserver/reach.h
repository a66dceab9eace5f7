// Which folders a caller may start a language server on. A server reads
// everything under its root and answers hovers, definitions and symbols
// with what it read, so starting one is reading that folder.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "wendrel/actor/context.h"
#include "zarvo/base/error.h"

namespace quillnest::lspserver {

// Whether `path` (absolute, resolved) lies in one of `folders` (resolved)
// or in a worktree the projects keep under `actor_data_dir`
// ("project/<id>/worktree/<name>").
bool RootWithin(const std::string& path, const std::vector<std::string>& folders, const std::string& actor_data_dir);

// Refuses `root_uri` for a caller that acts for a person or an agent when it
// lies outside the workspace's folders and their worktrees, links resolved.
// Internal callers (no role) are the program itself. Without a workspace
// service there are no folders to hold a root to, and nothing is refused.
zarvo::base::Status CheckRootReach(const wendrel::actor::ContextPtr& ctx, std::string_view call_id,
                                   std::string_view root_uri, const std::string& actor_data_dir);

}  // namespace quillnest::lspserver
