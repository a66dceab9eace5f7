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

ChatShell::~ChatShell() = default;

chat::ChatHost ChatWing::HostFor(const wa::ContextPtr& ctx) {
  chat::ChatHost host;
  host.session = &core_.Session();
  host.components = &core_.Mounted();
  host.aggregators = &core_.TurnPreparation().aggregators;
  host.clock = core_.Clock();
  host.kind = core_.Kind();
  host.engine = [this] { return core_.TurnEngine(); };
  host.fast_slot = [this] { return core_.Slots().fast; };
  host.start_dream = [this, ctx](std::string_view turn_id) { return shell_.StartDream(ctx, turn_id); };
  host.title = [this] { return core_.Title(); };
  host.kind_config = [this, ctx] { return shell_.KindConfig(ctx); };
  host.take_snapshot = [this] { core_.TakeSnapshot(); };
  host.save = [this, ctx] { return core_.Session().Save(ctx); };
  host.take_back_steps = [this](const std::vector<domain::Step>& steps) { core_.Storage().TakeBackSteps(steps); };
  host.notify_status = [this, ctx] { core_.NotifyWorkspaceStatus(ctx); };
  host.start_turn = [this, ctx](std::string_view name, domain::TurnInput input) {
    return shell_.StartTurn(ctx, name, std::move(input));
  };
  host.cancel_turn = [this, ctx] { return shell_.CancelTurn(ctx); };
  host.clear_session = [this, ctx] { return shell_.ClearSession(ctx); };
  host.record_step_event = [this, ctx](domain::StepEvent event) { return shell_.RecordStepEvent(ctx, std::move(event)); };
  host.rebuild_steps = [this] { (void)session::RebuildSteps(core_.Session(), core_.Storage()); };
  host.deliver_title = shell_.DeliverTitle();
  // A skill slash command: the step records the mount; a failed mount's
  // events go out at once under the requesting turn's id.
  host.project_skill = [this, ctx](std::string_view name) {
    return skills::GetProjectSkillCard(skills::ServiceWikis(ctx, core_.Clock()), name).has_value();
  };
  auto failed_step = std::make_shared<std::pair<std::string, std::string>>();
  host.synthesize_skill_mount = [this, ctx, failed_step](std::string_view turn_name, std::string_view user_turn_id,
                                                         std::string_view skill,
                                                         std::string_view args) -> zb::Result<std::string> {
    skills::SynthesizedStep step = shell_.Skills().SynthesizeSkillMount(ctx, turn_name, user_turn_id, skill, args);
    if (step.error) {
      *failed_step = {step.step_id, std::string(user_turn_id)};
      return zb::Fail(*step.error);
    }
    return step.step_id;
  };
  host.emit_skill_step_events = [this, ctx, failed_step](std::string_view) {
    shell_.Skills().EmitStepEventsForTurn(ctx, failed_step->first, failed_step->second);
  };
  host.set_pending_skill_step = [this](std::string step_id) { shell_.Skills().SetPendingSkillStep(std::move(step_id)); };
  host.emit_message_received = [this, ctx](const domain::AgentMessage& message) {
    return shell_.EmitMessageReceived(ctx, message);
  };
  return host;
}

wa::Handler ChatWing::HandlerFor(std::string_view call_id) {
  if (call_id == chat::kCallChatSubmit) {
    return [this](wa::ContextPtr ctx, domain::AgentChatSubmitReq req) {
      return chat::HandleChatSubmit(ctx, HostFor(ctx), req);
    };
  }
  if (call_id == kCallStartTurnInternal) {
    return [this](wa::ContextPtr ctx, StartTurnInternalReq req) -> zb::Status {
      chat::HandleStartTurnInternal(ctx, HostFor(ctx), req);
      return {};
    };
  }
  if (call_id == chat::kCallMessageReceive) {
    return [this](wa::ContextPtr ctx, domain::AgentMessageReceiveReq req) {
      return chat::HandleReceiveMessage(ctx, HostFor(ctx), req);
    };
  }
  if (call_id == chat::kCallMessageClear) {
    return [this](wa::ContextPtr ctx) { return chat::HandleMessageClear(ctx, HostFor(ctx)); };
  }
  if (call_id == chat::kCallMessageList) {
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
