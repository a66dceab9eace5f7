// What the workspace relays between agents, or from the page and apps to an
// agent: a text message, a conversation read, a pause and a resume, each to
// a loaded agent of the registry under the conversation grants.
//
// Every call is stateless: the registry is read as a copy through the
// sources the workspace hands in, and no lock is held across a call. Send,
// pause and resume hand the call to the target and return: a busy or stuck
// agent never holds the workspace. A read waits at most 10 s.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/actor/workspace/core/handler_map.h"
#include "pkg/domain/gen/agent_chat.h"
#include "pkg/domain/gen/agent_message.h"
#include "wendrel/actor/context.h"
#include "zarvo/base/error.h"

namespace quillnest::workspace {

class MessagingWing {
 public:
  // What the wing reads of the workspace. Implemented by the workspace's
  // shell.
  class Sources {
   public:
    virtual ~Sources() = default;
    // A copy of the agent registry, taken under its lock.
    virtual std::vector<domain::AgentRef> Registry() = 0;
    // The registry entry whose actor id or registry id is `key`, looked up
    // in memory and then in the stored registry; false when there is none.
    virtual std::pair<domain::AgentRef, bool> FindAgent(std::string_view key) = 0;
  };

  explicit MessagingWing(Sources& sources) : sources_(sources) {}

  // Adds the message, read, pause and resume handlers under their call ids.
  void AddHandlers(HandlerMap& h);

 private:
  zarvo::base::Result<domain::AgentMessageSendResp> HandleAgentSendMessage(const wendrel::actor::PureContextPtr& ctx,
                                                                           const domain::AgentMessageSendReq& req);
  zarvo::base::Result<domain::AgentMessageReadResp> HandleAgentReadMessage(const wendrel::actor::PureContextPtr& ctx,
                                                                           const domain::AgentMessageReadReq& req);
  // Sends "agent_pause" or "agent_resume" (`agent_call`) to the target
  // without waiting.
  zarvo::base::Status ForwardPauseResume(const wendrel::actor::PureContextPtr& ctx, std::string_view call_id,
                                         std::string_view agent_call, const std::string& to_agent_id,
                                         const std::string& caller_agent_id);
  // The calling agent the grants judge: the caller's own actor id when the
  // caller is an agent of the registry (a different `requested` id is
  // refused), else `requested` as given.
  zarvo::base::Result<std::string> CallingAgent(const wendrel::actor::PureContextPtr& ctx, std::string_view call_id,
                                                const std::string& requested) const;
  // The grants of send and read, and of pause and resume.
  zarvo::base::Status RequireConversableGrant(const wendrel::actor::PureContextPtr& ctx, std::string_view call_id,
                                              std::string_view caller, const domain::AgentRef& target);
  zarvo::base::Status RequireOwnerSelfOrChat(const wendrel::actor::PureContextPtr& ctx, std::string_view call_id,
                                             std::string_view caller, const domain::AgentRef& target);
  // Whether the calling agent holds an agent-chat mount for the target, as
  // its own "component_list" answers within 15 s.
  zarvo::base::Status ConversableGrant(const wendrel::actor::PureContextPtr& ctx, std::string_view call_id,
                                       std::string_view caller, const domain::AgentRef& target);

  Sources& sources_;
};

}  // namespace quillnest::workspace
