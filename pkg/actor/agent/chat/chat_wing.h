// The message entry point and the conversation reads as one wing of the
// agent: "chat_submit", "internal_start_turn", "message_receive",
// "message_clear", "message_list", "messages_list" and "message_read", each
// handler working through the wing itself as its chat::ChatHost, over the
// agent's core and what the shell lends it (ChatShell).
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
  // Records the named turn and sends it to the run loop; the turn's name.
  virtual zarvo::base::Result<std::string> StartTurn(const wendrel::actor::ContextPtr& ctx, std::string_view name,
                                                     domain::TurnInput input) = 0;
  // Cancels the active turn as "turn_cancel" does, and clears the session
  // as "/clear" asks.
  virtual zarvo::base::Status CancelTurn(const wendrel::actor::ContextPtr& ctx) = 0;
  virtual zarvo::base::Status ClearSession(const wendrel::actor::ContextPtr& ctx) = 0;
  // Starts a memory dream now for the turn; false when none started.
  virtual bool StartDream(const wendrel::actor::ContextPtr& ctx, std::string_view turn_id) = 0;
  // Hands an inferred title to the agent as "title_set" (see
  // chat::ChatHost::DeliverTitle).
  virtual chat::TitleDelivery DeliverTitle() = 0;
  // The skills, which a slash command mounts through.
  virtual SkillsWing& Skills() = 0;

 protected:
  ~ChatShell() = default;
};

// The entry point's host over the core and the shell; the handlers of the
// calls work through it.
class ChatWing final : public chat::ChatHost {
 public:
  ChatWing(AgentCore& core, ChatShell& shell) : core_(core), shell_(shell) {}
  ChatWing(const ChatWing&) = delete;
  ChatWing& operator=(const ChatWing&) = delete;

  // The handlers of the entry point and the conversation reads; empty for
  // other rows.
  wendrel::actor::Handler HandlerFor(std::string_view call_id);

  // chat::ChatHost.
  session::AgentSession& Session() const override;
  components::Components& Components() const override;
  context::AggregatorRefs& Aggregators() const override;
  const wendrel::actor::ClockPtr& Clock() const override;
  std::string Kind() const override;
  std::shared_ptr<turn::TurnEngine> Engine() const override;
  domain::ModelSlot FastSlot() const override;
  std::string Title() const override;
  domain::AgentKindConfig KindConfig(const wendrel::actor::ContextPtr& ctx) const override;
  void TakeSnapshot() const override;
  zarvo::base::Status Save(const wendrel::actor::ContextPtr& ctx) const override;
  void TakeBackSteps(const std::vector<domain::Step>& steps) const override;
  void NotifyStatus(const wendrel::actor::ContextPtr& ctx) const override;
  zarvo::base::Result<std::string> StartTurn(const wendrel::actor::ContextPtr& ctx, std::string_view name,
                                             domain::TurnInput input) const override;
  zarvo::base::Status CancelTurn(const wendrel::actor::ContextPtr& ctx) const override;
  zarvo::base::Status ClearSession(const wendrel::actor::ContextPtr& ctx) const override;
  bool StartDream(const wendrel::actor::ContextPtr& ctx, std::string_view turn_id) const override;
  bool ProjectSkill(const wendrel::actor::ContextPtr& ctx, std::string_view name) const override;
  chat::SkillMountStep SynthesizeSkillMount(const wendrel::actor::ContextPtr& ctx, std::string_view turn_name,
                                            std::string_view user_turn_id, std::string_view skill,
                                            std::string_view args) const override;
  void EmitSkillStepEvents(const wendrel::actor::ContextPtr& ctx, std::string_view step_id,
                           std::string_view user_turn_id) const override;
  void SetPendingSkillStep(std::string step_id) const override;
  zarvo::base::Status RecordStepEvent(const wendrel::actor::ContextPtr& ctx, domain::StepEvent event) const override;
  void RebuildSteps() const override;
  chat::TitleDelivery DeliverTitle() const override;
  zarvo::base::Status EmitMessageReceived(const wendrel::actor::ContextPtr& ctx,
                                          const domain::AgentMessage& message) const override;

 private:
  AgentCore& core_;
  ChatShell& shell_;
};

}  // namespace quillnest::agent
