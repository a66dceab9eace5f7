// The agent's message entry point and conversation reads, bound to the
// agent's core: the host the entry point works through and the handlers of
// its calls.
#include "pkg/actor/agent/chat/chat_wing.h"

#include <memory>
#include <utility>

#include "pkg/actor/agent/chat/chat_reads.h"
#include "pkg/actor/agent/context/turn_start.h"
#include "pkg/actor/agent/core/agent_core.h"
#include "pkg/actor/agent/core/names.h"
#include "pkg/actor/agent/session/step_rebuild.h"
#include "pkg/actor/agent/skills/skills.h"
#include "pkg/actor/agent/skills/skills_wing.h"
#include "wendrel/actor/handler.h"

namespace quillnest::agent {

namespace wa = wendrel::actor;
namespace zb = zarvo::base;

// Adapts the agent to what the message handlers expect of their host. Most overrides pass straight
// to the agent core, while turn starts, cancelling, clearing, dreams, title delivery and skill
// mounts go to the shell. HandlerFor binds a call id to a lambda that passes this same object to
// the chat function, so control runs from the call into that function and back out through the
// overrides. The wing holds just two references, which is why const overrides can still change the
// session.
session::AgentSession& ChatWing::Session() const { return core_.Session(); }
components::Components& ChatWing::Components() const { return core_.Mounted(); }
context::AggregatorRefs& ChatWing::Aggregators() const { return core_.TurnPreparation().aggregators; }
const wa::ClockPtr& ChatWing::Clock() const { return core_.Clock(); }
std::string ChatWing::Kind() const { return core_.Kind(); }
std::shared_ptr<turn::TurnEngine> ChatWing::Engine() const { return core_.TurnEngine(); }
domain::ModelSlot ChatWing::FastSlot() const { return core_.Slots().fast; }
std::string ChatWing::Title() const { return core_.Title(); }

domain::AgentKindConfig ChatWing::KindConfig(const wa::ContextPtr& ctx) const {
  return core_.FetchAgentKindConfig(ctx);
}

void ChatWing::TakeSnapshot() const { core_.TakeSnapshot(); }
zb::Status ChatWing::Save(const wa::ContextPtr& ctx) const { return core_.Session().Save(ctx); }

// Used after a refused save: the step of a withdrawn turn has to leave the step storage as well as
// the session.
void ChatWing::TakeBackSteps(const std::vector<domain::Step>& steps) const { core_.Storage().TakeBackSteps(steps); }

void ChatWing::NotifyStatus(const wa::ContextPtr& ctx) const { core_.NotifyWorkspaceStatus(ctx); }

zb::Result<std::string> ChatWing::StartTurn(const wa::ContextPtr& ctx, std::string_view name,
                                            domain::TurnInput input) const {
  return shell_.StartTurn(ctx, name, std::move(input));
}

zb::Status ChatWing::CancelTurn(const wa::ContextPtr& ctx) const { return shell_.CancelTurn(ctx); }
zb::Status ChatWing::ClearSession(const wa::ContextPtr& ctx) const { return shell_.ClearSession(ctx); }

bool ChatWing::StartDream(const wa::ContextPtr& ctx, std::string_view turn_id) const {
  return shell_.StartDream(ctx, turn_id);
}

bool ChatWing::ProjectSkill(const wa::ContextPtr& ctx, std::string_view name) const {
  // Nothing is cached here: the wikis and the card are looked up again on each call.
  return skills::GetProjectSkillCard(skills::ServiceWikis(ctx, core_.Clock()), name).has_value();
}

// A skill slash command: the step records the mount; a failed mount's
// events go out at once under the requesting turn's id.
chat::SkillMountStep ChatWing::SynthesizeSkillMount(const wa::ContextPtr& ctx, std::string_view turn_name,
                                                    std::string_view user_turn_id, std::string_view skill,
                                                    std::string_view args) const {
  // A failed mount comes back in the error field beside the step id, not as a failed Result, so
  // the caller has to check that field itself.
  skills::SynthesizedStep step = shell_.Skills().SynthesizeSkillMount(ctx, turn_name, user_turn_id, skill, args);
  return chat::SkillMountStep{.step_id = std::move(step.step_id), .error = std::move(step.error)};
}

void ChatWing::EmitSkillStepEvents(const wa::ContextPtr& ctx, std::string_view step_id,
                                   std::string_view user_turn_id) const {
  shell_.Skills().EmitStepEventsForTurn(ctx, std::string(step_id), std::string(user_turn_id));
}

void ChatWing::SetPendingSkillStep(std::string step_id) const {
  shell_.Skills().SetPendingSkillStep(std::move(step_id));
}

zb::Status ChatWing::RecordStepEvent(const wa::ContextPtr& ctx, domain::StepEvent event) const {
  return core_.RecordActorStepEvent(ctx, std::move(event));
}

// Works from the session as it stands now, so call it after the session change it should reflect.
// The result is discarded, and callers cannot tell how it went.
void ChatWing::RebuildSteps() const { (void)session::RebuildSteps(core_.Session(), core_.Storage()); }

chat::TitleDelivery ChatWing::DeliverTitle() const { return shell_.DeliverTitle(); }

zb::Status ChatWing::EmitMessageReceived(const wa::ContextPtr& ctx, const domain::AgentMessage& message) const {
  return core_.EmitAgentMessageReceived(ctx, message);
}

// Each handler captures this wing by pointer, so the wing, and the core and shell it refers to,
// must outlive the handlers given out. The lambda's parameters fix what a call receives: the entry
// point calls take a full context, the three reads a PureContextPtr.
wa::Handler ChatWing::HandlerFor(std::string_view call_id) {
  if (call_id == chat::kCallChatSubmit) {
    return
        [this](wa::ContextPtr ctx, domain::AgentChatSubmitReq req) { return chat::HandleChatSubmit(ctx, *this, req); };
  }
  if (call_id == kCallStartTurnInternal) {
    // The return type is spelled out because a bare {} gives the compiler nothing to deduce. The
    // call answers with an empty status once the handler function returns.
    return [this](wa::ContextPtr ctx, StartTurnInternalReq req) -> zb::Status {
      chat::HandleStartTurnInternal(ctx, *this, req);
      return {};
    };
  }
  if (call_id == chat::kCallMessageReceive) {
    return [this](wa::ContextPtr ctx, domain::AgentMessageReceiveReq req) {
      return chat::HandleReceiveMessage(ctx, *this, req);
    };
  }
  if (call_id == chat::kCallMessageClear) {
    return [this](wa::ContextPtr ctx) { return chat::HandleMessageClear(ctx, *this); };
  }
  if (call_id == chat::kCallMessageList) {
    // The raw pointer is used only within this expression, while the object Snapshot() returned is
    // still held.
    return [this](wa::PureContextPtr) { return chat::MailboxList(core_.Snapshot().get()); };
  }
  if (call_id == chat::kCallMessagesList) {
    return [this](wa::PureContextPtr, domain::AgentMessagesListReq req) {
      return chat::MessagesList(core_.CurrentSnapshot().get(), req);
    };
  }
  if (call_id == chat::kCallMessageRead) {
    return [this](wa::PureContextPtr, domain::AgentMessageReadReq req) {
      return chat::MessageRead(core_.CurrentSnapshot().get(), req);
    };
  }
  return {};
}

}  // namespace quillnest::agent
