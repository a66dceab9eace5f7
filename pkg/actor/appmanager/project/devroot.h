// Which project and which folder a developer call works in. A request
// names its project, or leaves it out and the calling agent's bound
// project applies; the folder is the worktree bound to the calling agent
// when it has one, else the project's first root. When the project cannot
// be found, the error lists the projects that could be meant, so that the
// caller can try again with an explicit id.
//
// Every function asks the workspace or the project again (nothing is
// remembered) and waits for each answer in turn; they run inside the
// registry's handlers and call in the system role.
#pragma once

#include <string>
#include <string_view>

#include "wendrel/actor/context.h"
#include "zarvo/base/error.h"

namespace quillnest::appmanager::project {

// The folder a developer call works in.
struct DevRoot {
  std::string Root;
  bool InWorktree = false;
  std::string WorktreeRoot;  // the worktree's folder when InWorktree
};

// `project_id` trimmed when that leaves something; otherwise the project
// the calling agent is bound to.
zarvo::base::Result<std::string> ResolveDevProjectID(const wendrel::actor::PureContextPtr& ctx,
                                                     std::string_view project_id, std::string_view caller_agent_id);
zarvo::base::Result<std::string> CallerBoundProjectID(const wendrel::actor::PureContextPtr& ctx,
                                                      std::string_view caller_agent_id);
// A new line and the mounted projects running as actors ("name id=..."),
// at most eight and then a count of the rest; empty when there are none.
std::string AvailableProjectsHint(const wendrel::actor::PureContextPtr& ctx);

// The caller agent's bound worktree, else the project's first root.
zarvo::base::Result<DevRoot> ResolveDevRoot(const wendrel::actor::PureContextPtr& ctx,
                                            const wendrel::actor::RefPtr& project, std::string_view caller_agent_id);

// One whole file of the project, read through its base64 file call (no line
// limit applies to it).
zarvo::base::Result<std::string> ReadProjectFile(const wendrel::actor::PureContextPtr& ctx,
                                                 const wendrel::actor::RefPtr& project, const std::string& path);

}  // namespace quillnest::appmanager::project
