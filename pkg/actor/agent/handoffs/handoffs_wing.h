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

class AgentCore;  // pkg/actor/agent/core/agent_core.h

class HandoffsWing {
 public:
  struct Host {
    // The project's root as the prompt context resolves and caches it.
    std::function<std::string(const wendrel::actor::PureContextPtr&)> project_root;
  };

  HandoffsWing(AgentCore& core, Host host) : core_(core), host_(std::move(host)) {}

  // The handler of "open_global_browser", "show_page_thumbnail" or
  // "open_ssh_session"; empty for other rows.
  wendrel::actor::Handler HandlerFor(std::string_view call_id);

 private:
  AgentCore& core_;
  const Host host_;
};

}  // namespace quillnest::agent
