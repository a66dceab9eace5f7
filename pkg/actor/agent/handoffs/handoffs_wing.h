// The agent's hand-offs as one wing: opening an address in the shared
// browser tab, showing a page's thumbnail and opening a remote shell
// (browser.h); it keeps no state of its own.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "wendrel/actor/context.h"

namespace wendrel::actor {
class Handler;  // wendrel/actor/handler.h
}  // namespace wendrel::actor

namespace quillnest::agent {

class AgentCore;   // pkg/actor/agent/core/agent_core.h
class PromptSeam;  // pkg/actor/agent/core/prompt_seam.h

class HandoffsWing {
 public:
  HandoffsWing(AgentCore& core, PromptSeam& prompt) : core_(core), prompt_(prompt) {}

  // The handler of "open_global_browser", "show_page_thumbnail" or
  // "open_ssh_session"; empty for other rows.
  wendrel::actor::Handler HandlerFor(std::string_view call_id);

 private:
  AgentCore& core_;
  PromptSeam& prompt_;
};

}  // namespace quillnest::agent
