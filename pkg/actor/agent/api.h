// What others may use of the agent actor: the call a workspace asks an
// agent for the model slots of a child it spawns for it, with its records,
// the name of the store every coordinator's guidance profiles live in,
// which the runtime opens once for all of them, and the hook through which
// the desktop host lets agents run scripts in its page.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/domain/gen/agent.h"
#include "wendrel/concurrency/context.h"
#include "zarvo/base/error.h"
#include "zarvo/schema/native_type.h"

namespace quillnest::agent {

inline constexpr std::string_view kGuidanceStoreName = "coordinator-guidance";

// The owner an agent's failed final save is recorded under (see
// pkg/persist/unsaved.h). An agent whose creation is taken back leaves
// nothing to save, and its creator clears what it recorded.
inline std::string UnsavedOwner(std::string_view actor_id) { return "agent " + std::string(actor_id); }

// The desktop page's evaluator: runs a script in the main window's page and
// answers its value. Installed once by the desktop host; absent elsewhere.
// Safe from any thread.
using FrontendEvalFunc =
    std::function<zarvo::base::Result<zarvo::schema::Any>(const wendrel::concurrency::ContextPtr&, std::string_view)>;
void SetFrontendEvalHook(FrontendEvalFunc hook);
// The installed evaluator; empty when none is.
FrontendEvalFunc FrontendEvalHook();

}  // namespace quillnest::agent

namespace quillnest::agent::children {

inline constexpr std::string_view kCallResolveChildSlot = "resolve_child_slot";

struct ResolveChildSlotReq {
  std::string ChildKind;  // empty: "general"
  std::optional<domain::ModelUnit> Unit;
};
ZARVO_RECORD_DECLARE(ResolveChildSlotReq);

struct ResolveChildSlotResp {
  domain::ModelSlot Slot;
  domain::ModelSlot Fast;
  domain::ModelSlot Execution;
  domain::ModelSlot Review;
  domain::ModelSlot Summary;
  std::string PermissionMode;  // the asking agent's, which its child keeps
};
ZARVO_RECORD_DECLARE(ResolveChildSlotResp);

}  // namespace quillnest::agent::children
