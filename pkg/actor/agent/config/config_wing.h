// The agent's model slots as the workspace configures them ("agent_configure")
// and its thinking level per model unit ("thinking_get_registry",
// "thinking_set_level") as one wing over the core.
//
// The registry lives in the agent document under the session lock and is
// saved with it; its keys are provider, "::" and model. A reader copies it
// under the lock, so the stateless "thinking_get_registry" never sees a
// change half made.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/domain/gen/agent_chat.h"
#include "wendrel/actor/context.h"
#include "zarvo/base/error.h"

namespace wendrel::actor {
class Handler;  // wendrel/actor/handler.h
}  // namespace wendrel::actor

namespace quillnest::agent {

class AgentCore;   // pkg/actor/agent/core/agent_core.h
class PromptSeam;  // pkg/actor/agent/core/prompt_seam.h

class ConfigWing {
 public:
  ConfigWing(AgentCore& core, PromptSeam& prompt) : core_(core), prompt_(prompt) {}

  // The handler of "agent_configure", "thinking_get_registry" or
  // "thinking_set_level"; empty for other rows.
  wendrel::actor::Handler HandlerFor(std::string_view call_id);

  // "agent_configure": replaces the five slots (an absent one by an empty
  // slot), switches a running turn to a changed first concrete primary unit,
  // takes a new title (saved and pushed only when it differs) and refreshes
  // the pool references. Fails only when the store refuses the new title,
  // which is then taken back.
  zarvo::base::Status HandleConfigure(const wendrel::actor::ContextPtr& ctx, const domain::AgentConfigureReq& req);
  // "thinking_get_registry": one entry per stored level, the key's provider
  // and model in the unit. Any thread.
  domain::GetThinkingRegistryResp ThinkingRegistry() const;
  // "thinking_set_level": stores and saves the level, updates the active
  // think level when the unit is the one in use, emits "thinking_level" and
  // answers the level. A level the store refuses is taken back and fails
  // with the store's error.
  zarvo::base::Result<domain::ThinkingLevel> HandleThinkingSetLevel(const wendrel::actor::ContextPtr& ctx,
                                                                    const domain::SetThinkingLevelReq& req);
  // The think level the status reports: the one last set for the unit in
  // use, else the registry's mode for the turn unit or, before any turn,
  // the primary slot's first resolved unit; empty when none is known.
  std::string ActiveThinkLevelString(const wendrel::actor::PureContextPtr& ctx);

 private:
  AgentCore& core_;
  PromptSeam& prompt_;
};

}  // namespace quillnest::agent
