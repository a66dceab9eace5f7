// The message entry point and the conversation reads as one wing of the
// agent: "chat_submit", "internal_start_turn", "message_receive",
// "message_clear", "message_list", "messages_list" and "message_read", each
// handler working through a chat::ChatHost bound per call to the agent's
// core and to what the shell lends it (ChatShell).
//
// Thread safety: the wing keeps no state of its own; the entry point's
// handlers run on the owner queue and the reads on any thread, from the
// core's snapshot.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "pkg/actor/agent/chat/chat.h"
#include "pkg/domain/gen/agent.h"
#include "pkg/domain/gen/agent_chat.h"
#include "pkg/domain/gen/agent_message.h"
#include "wendrel/actor/context.h"
#include "zarvo/base/error.h"

namespace wendrel::actor {
class Handler;  // wendrel/actor/handler.h
}  // namespace wendrel::actor

namespace quillnest::agent {

class AgentCore;   // pkg/actor/agent/core/agent_core.h
class SkillsWing;  // pkg/actor/agent/skills/skills_wing.h

// What the entry point reaches of the agent beyond its core; the shell
// implements it and outlives the wing.
class ChatShell {
 public:
  virtual ~ChatShell();
  // The kind configuration the workspace holds for the agent's kind.
  virtual domain::AgentKindConfig KindConfig(const wendrel::actor::PureContextPtr& ctx) = 0;
  // Records the named turn and sends it to the run loop; the turn's name.
  virtual zarvo::base::Result<std::string> StartTurn(const wendrel::actor::ContextPtr& ctx, std::string_view name,
                                                     domain::TurnInput input) = 0;
  // Cancels the active turn as "turn_cancel" does, and clears the session
  // as "/clear" asks.
  virtual zarvo::base::Status CancelTurn(const wendrel::actor::ContextPtr& ctx) = 0;
  virtual zarvo::base::Status ClearSession(const wendrel::actor::ContextPtr& ctx) = 0;
  // Starts a memory dream now for the turn; false when none started.
  virtual bool StartDream(const wendrel::actor::ContextPtr& ctx, std::string_view turn_id) = 0;
  // Applies, publishes and snapshots a step event the agent produced.
  virtual zarvo::base::Status RecordStepEvent(const wendrel::actor::ContextPtr& ctx, domain::StepEvent event) = 0;
  // Publishes a received peer message and forwards it to plug-ins.
  virtual zarvo::base::Status EmitMessageReceived(const wendrel::actor::ContextPtr& ctx,
                                                  const domain::AgentMessage& message) = 0;
  // Hands an inferred title to the agent as "title_set". The title task
  // keeps it and may outlive the agent: it holds nothing of the agent.
  using TitleDelivery =
      std::function<zarvo::base::Status(const wendrel::actor::PureContextPtr& ctx, const std::string& title)>;
  virtual TitleDelivery DeliverTitle() = 0;
  // The skills, which a slash command mounts through.
  virtual SkillsWing& Skills() = 0;
};

class ChatWing {
 public:
  ChatWing(AgentCore& core, ChatShell& shell) : core_(core), shell_(shell) {}
  ChatWing(const ChatWing&) = delete;
  ChatWing& operator=(const ChatWing&) = delete;

  // What the entry point's handlers work through, bound to `ctx`.
  chat::ChatHost HostFor(const wendrel::actor::ContextPtr& ctx);
  // The handlers of the entry point and the conversation reads; empty for
  // other rows.
  wendrel::actor::Handler HandlerFor(std::string_view call_id);

 private:
  AgentCore& core_;
  ChatShell& shell_;
};

}  // namespace quillnest::agent
