// Where a developer call works: the project, its actor, the caller's
// working folder and the app folder inside it, resolved in the order whose
// first failure each call reports.
#pragma once

#include <string>
#include <string_view>

#include "pkg/actor/appmanager/project/devroot.h"
#include "wendrel/actor/context.h"
#include "zarvo/base/error.h"

namespace quillnest::appmanager::devloop {

struct Workplace {
  std::string project_id;
  std::string app_dir;       // normalised; empty for the root
  std::string caller_agent;  // the agent the call acts for
  wendrel::actor::RefPtr project;
  project::DevRoot root;
};

// The agent a call acts for: an agent calling as itself is that agent,
// whatever its request claims; other callers may name the agent whose
// project and worktree apply.
std::string EffectiveCallerAgent(const wendrel::actor::PureContextPtr& ctx, std::string_view claimed);

// The project, the normalised app folder, the project actor, the planner
// and the working folder, failing with "invalid AppDir: ...", "invalid
// project id: ...", "project \"...\" not found", "planner not available" or
// the resolution's own error.
zarvo::base::Result<Workplace> ResolveWorkplace(const wendrel::actor::PureContextPtr& ctx, std::string_view project_id,
                                                std::string_view caller_agent, std::string_view app_dir);

// Where a registration from a project folder works: the normalised app
// folder, the agent it acts for, the project id, its actor and, when the
// actor is there and a planner with it, the working folder (an empty root
// otherwise: the project package read reports what is missing). Failures
// carry the registration calls' "appmanager: " texts.
struct ProjectFolder {
  std::string app_dir;
  std::string caller_agent;
  std::string project_id;
  wendrel::actor::RefPtr project;  // null when the project actor is not there
  project::DevRoot root;
};
zarvo::base::Result<ProjectFolder> ResolveProjectFolder(const wendrel::actor::PureContextPtr& ctx,
                                                        std::string_view project_id, std::string_view caller_agent,
                                                        std::string_view app_dir);

// The absolute app folder. Refused ("invalid AppDir: ...") when the folder,
// once its existing part is resolved through links, is not inside the real
// working folder: a link in the project must not lead a write outside it.
zarvo::base::Result<std::string> JoinConfined(const Workplace& wp);

}  // namespace quillnest::appmanager::devloop
