// The agent's message entry point and conversation reads, bound to this
// agent: the host the entry point works through and the handlers of its
// calls.
#include <chrono>

#include "pkg/actor/agent/agent.h"
#include "pkg/actor/agent/memory/memory_wing.h"
#include "pkg/actor/agent/agent_calls.h"
#include "pkg/actor/agent/chat/chat.h"
#include "pkg/actor/agent/chat/chat_reads.h"
#include "pkg/actor/agent/context/turn_start.h"
#include "pkg/actor/agent/session/step_rebuild.h"
#include "pkg/actor/agent/skills/skills.h"
#include "pkg/actor/agent/skills/skills_wing.h"
#include "wendrel/actor/handler.h"
#include "wendrel/actor/planner.h"
#include "wendrel/concurrency/context.h"

namespace quillnest::agent {

namespace {

namespace wa = wendrel::actor;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;

constexpr std::string_view kErrNoPlanner = "planner unavailable";

}  // namespace

chat::ChatHost Actor::ChatHostFor(const wa::ContextPtr& ctx) {
  chat::ChatHost host;
  host.session = &Session();
  host.components = &Mounted();
  host.aggregators = &TurnPreparation().aggregators;
  host.clock = Clock();
  host.kind = Kind();
  host.engine = [this] { return TurnEngine(); };
  host.fast_slot = [this] { return Slots().fast; };
  host.start_dream = [this, ctx](std::string_view turn_id) { return memory_->StartDreamWithStep(ctx, turn_id); };
  host.title = [this] { return Title(); };
  host.kind_config = [this, ctx] { return FetchAgentKindConfig(ctx); };
  host.take_snapshot = [this] { TakeSnapshot(); };
  host.save = [this, ctx] { SaveMailbox(ctx); };
  host.notify_status = [this, ctx] { NotifyWorkspaceStatus(ctx); };
  host.start_turn = [this, ctx](std::string_view name, domain::TurnInput input) {
    return StartTurnWithName(ctx, name, std::move(input));
  };
  host.cancel_turn = [this, ctx] { return HandleTurnCancel(ctx); };
  host.clear_session = [this, ctx] { return ClearSession(ctx); };
  host.record_step_event = [this, ctx](domain::StepEvent event) { return RecordActorStepEvent(ctx, std::move(event)); };
  host.rebuild_steps = [this] { (void)session::RebuildSteps(Session(), Storage()); };
  host.deliver_title = [](const wa::PureContextPtr& task_ctx, const std::string& title) -> zb::Status {
    const wa::PlannerPtr planner = task_ctx->Planner();
    if (!planner) return zb::Fail(zb::Error(std::string(kErrNoPlanner)));
    auto [call_ctx, release] =
        wendrel::concurrency::WithTimeout(task_ctx->Lifecycle(), chat::kTitleDeliveryLimit, *task_ctx->Clock());
    zb::Result<zs::Any> reply =
        planner->Call(call_ctx, task_ctx->Self(), chat::kCallTitleSet, zs::Any(SetTitleReq{title})).Await();
    release();
    if (!reply && !reply.error().Is(zb::kEOF)) return zb::Fail(reply.error());
    return {};
  };
  // A skill slash command: the step records the mount; a failed mount's
  // events go out at once under the requesting turn's id.
  host.project_skill = [this, ctx](std::string_view name) {
    return skills::GetProjectSkillCard(skills::ServiceWikis(ctx, Clock()), name).has_value();
  };
  auto failed_step = std::make_shared<std::pair<std::string, std::string>>();
  host.synthesize_skill_mount = [this, ctx, failed_step](std::string_view turn_name, std::string_view user_turn_id,
                                                         std::string_view skill,
                                                         std::string_view args) -> zb::Result<std::string> {
    skills::SynthesizedStep step = skills_->SynthesizeSkillMount(ctx, turn_name, user_turn_id, skill, args);
    if (step.error) {
      *failed_step = {step.step_id, std::string(user_turn_id)};
      return zb::Fail(*step.error);
    }
    return step.step_id;
  };
  host.emit_skill_step_events = [this, ctx, failed_step](std::string_view) {
    skills_->EmitStepEventsForTurn(ctx, failed_step->first, failed_step->second);
  };
  host.set_pending_skill_step = [this](std::string step_id) { skills_->SetPendingSkillStep(std::move(step_id)); };
  host.emit_message_received = [this, ctx](const domain::AgentMessage& message) {
    return EmitAgentMessageReceived(ctx, message);
  };
  return host;
}

wa::Handler Actor::ChatHandlerFor(std::string_view call_id) {
  if (call_id == chat::kCallChatSubmit) {
    return [this](wa::ContextPtr ctx, domain::AgentChatSubmitReq req) {
      return chat::HandleChatSubmit(ctx, ChatHostFor(ctx), req);
    };
  }
  if (call_id == chat::kCallStartTurnInternal) {
    return [this](wa::ContextPtr ctx, chat::StartTurnInternalReq req) -> zb::Status {
      chat::HandleStartTurnInternal(ctx, ChatHostFor(ctx), req);
      return {};
    };
  }
  if (call_id == chat::kCallMessageReceive) {
    return [this](wa::ContextPtr ctx, domain::AgentMessageReceiveReq req) {
      return chat::HandleReceiveMessage(ctx, ChatHostFor(ctx), req);
    };
  }
  if (call_id == chat::kCallMessageClear) {
    return [this](wa::ContextPtr ctx) -> zb::Status {
      chat::HandleMessageClear(ctx, ChatHostFor(ctx));
      return {};
    };
  }
  if (call_id == chat::kCallMessageList) {
    return [this](wa::PureContextPtr) { return chat::MailboxList(Snapshot().get()); };
  }
  if (call_id == chat::kCallMessagesList) {
    return [this](wa::PureContextPtr, domain::AgentMessagesListReq req) {
      return chat::MessagesList(Snapshot().get(), req);
    };
  }
  if (call_id == chat::kCallMessageRead) {
    return [this](wa::PureContextPtr, domain::AgentMessageReadReq req) {
      return chat::MessageRead(Snapshot().get(), req);
    };
  }
  return {};
}

}  // namespace quillnest::agent
