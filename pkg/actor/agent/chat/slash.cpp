// The slash stages of a message: the mode stage (a slash command that names
// a built-in mode mounts it and continues with the words after it) and the
// command stage ("/clear", the kit's commands and their command turns, a
// project skill, a built-in bundle).
#include <fmt/format.h>

#include <any>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "pkg/actor/agent/chat/chat_stages.h"
#include "pkg/actor/agent/compaction/compact_turn.h"
#include "pkg/actor/agent/components/agent_component.h"
#include "pkg/actor/agent/core/refused_save.h"
#include "pkg/actor/agent/session/agent_chat.h"
#include "pkg/actor/agent/session/agent_session.h"
#include "pkg/agentkit/card_assets.h"
#include "pkg/domain/conversation.h"
#include "pkg/domain/step_fold.h"
#include "pkg/domain/turn_lifecycle.h"
#include "pkg/slashcmd/slashcmd.h"

namespace quillnest::agent::chat::internal {

namespace {

namespace wa = wendrel::actor;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;

constexpr std::string_view kCommandClear = "clear";
constexpr std::string_view kCommandDream = "dream";
constexpr std::string_view kCommandCompact = "compact";
constexpr std::string_view kCommandRecompact = "recompact";
constexpr std::string_view kTriggerUser = "user";
constexpr std::string_view kTriggerRecompact = "recompact";
constexpr std::string_view kStepTypeText = "text";

domain::ContentBlock TextBlock(std::string_view text) {
  domain::ContentBlock b;
  b.Type = "text";
  b.Text = std::string(text);
  return b;
}

// Mounts and enables a card unless it already is, as the user would.
zb::Status EnsureMounted(const wa::ContextPtr& ctx, const ChatHost& host, std::string_view card_id) {
  if (host.Components().CardRefEnabled(card_id)) return {};
  domain::AgentComponentMountReq req;
  req.CardID = std::string(card_id);
  req.Enabled = true;
  req.Order = 0;
  req.Scope = std::string(components::kScopeUser);
  zb::Result<domain::AgentComponentMountResp> mounted = host.Components().HandleMount(ctx, req, kPrefixChatSubmit);
  if (!mounted) return zb::Fail(mounted.error());
  return {};
}

// The reply of a command answered with a text: a fresh id, the next Idx.
domain::AgentChatSubmitResp AcknowledgeCommand(const wa::ContextPtr& ctx, const ChatHost& host) {
  domain::AgentChatSubmitResp resp;
  resp.MessageID = ctx->NewID().String();
  std::lock_guard lock(host.Session().Mutex());
  resp.Idx = host.Session().Record().Raw().NextIdx++;
  resp.Timestamp = host.Session().Now();
  return resp;
}

void EmitCompactTurnStarted(const wa::ContextPtr& ctx, const domain::Turn& turn) {
  domain::TurnEvent event;
  event.Kind = std::string(domain::kTurnEventStarted);
  event.TurnID = turn.ID;
  event.Payload["state"] = zs::Any(turn.State);
  event.Payload["revision"] = zs::Any(turn.Revision);
  event.Payload["turnOrder"] = zs::Any(turn.TurnOrder);
  if (!turn.StartedAt.empty()) event.Payload["startedAt"] = zs::Any(turn.StartedAt);
  (void)ctx->EmitEvent(domain::kTurnEventKind, zs::Any(std::move(event)));
}

// The dream step of the turn: opened with "Dreaming…", or closed with its
// final text the way a finished dream closes it (the opening repeated with
// that text, then the closing); the stored step takes the final text too.
void DreamStep(const wa::ContextPtr& ctx, const ChatHost& host, const std::string& turn_id, std::string_view text,
               bool close) {
  const std::string step_id = turn_id + std::string(kDreamStepSuffix);
  domain::StepEvent opened;
  opened.Kind = std::string(domain::kStepOpened);
  opened.StepID = step_id;
  opened.TurnID = turn_id;
  opened.StepType = std::string(kStepTypeText);
  opened.Role = std::string(domain::kRoleAssistant);
  opened.Block = TextBlock(text);
  if (!close) {
    (void)host.RecordStepEvent(ctx, opened);
    return;
  }
  opened.OriginMessageID = turn_id;
  {
    std::lock_guard lock(host.Session().Mutex());
    session::SessionRecord& record = host.Session().Record();
    for (std::size_t i = record.Steps().size(); i > 0; --i) {
      if (record.Steps()[i - 1].ID != step_id) continue;
      domain::Step& step = record.MutableStep(i - 1);
      step.Content = {TextBlock(text)};
      opened.Seq = step.Seq;
      break;
    }
  }
  (void)host.Session().EmitActorStepEvent(ctx, opened);
  domain::StepEvent closed;
  closed.Kind = std::string(domain::kStepClosed);
  closed.StepID = step_id;
  closed.TurnID = turn_id;
  (void)host.RecordStepEvent(ctx, closed);
}

// Records "/dream", "/compact" or "/recompact" as a user turn of its own,
// which no model answers. The turn is shown and its work begun only once
// the store keeps it; refused, the turn (and for "/recompact" the summaries
// it dropped) is taken back and the call fails with the store's error.
zb::Result<domain::AgentChatSubmitResp> CommandTurn(const wa::ContextPtr& ctx, const ChatHost& host,
                                                    const domain::TurnInput& input, std::string_view command) {
  const bool dream = command == kCommandDream;
  const bool recompact = command == kCommandRecompact;
  domain::Step step;
  domain::Turn turn;
  std::int32_t idx = 0;
  std::int32_t head_before = 0;
  std::int32_t head_made = 0;
  std::vector<domain::SummarySegment> segments_before;
  std::vector<domain::CompactionEvent> events_before;
  std::vector<domain::Step> steps_before;
  {
    std::lock_guard lock(host.Session().Mutex());
    session::SessionRecord& record = host.Session().Record();
    const std::string id = session::NextUserTurnIDLocked(host.Session());
    idx = record.Raw().NextIdx++;
    const std::string now = host.Session().Now();
    step.ID = id;
    step.TurnID = id;
    step.Role = std::string(domain::kRoleUser);
    step.Type = std::string(kStepTypeText);
    step.Closed = true;
    step.Content.push_back(TextBlock(input.Text));
    step.Timestamp = now;
    step.Seq = record.AllocSeq();
    step.Meta = input.Meta.empty() ? std::string(domain::kRoleUser) : input.Meta;

    turn.ID = id;
    turn.Role = std::string(domain::kRoleUser);
    turn.UserInput = input.Text;
    turn.Timestamp = now;
    turn.Seq = step.Seq;
    turn.TurnOrder = host.Session().AllocTurnOrderLocked();
    if (dream) {
      turn.State = std::string(domain::kTurnCompleted);
    } else {
      turn.State = std::string(domain::kTurnRunning);
      turn.Revision = 1;
      turn.StartedAt = now;
    }
    record.AppendTurn(turn);
    record.AppendStep(step);
    const auto& turns = std::as_const(record).Turns();
    head_before = turns.ActiveHead;
    head_made = static_cast<std::int32_t>(turns.Turns.size()) - 1;
    record.SetActiveHead(head_made);
    if (recompact) {
      segments_before = std::move(record.Raw().SummarySegments);
      events_before = std::move(record.Raw().CompactionEvents);
      steps_before = record.Steps().ToVector();
      record.Raw().SummarySegments.clear();
      record.Raw().CompactionEvents.clear();
    }
  }
  if (recompact) host.RebuildSteps();
  if (zb::Status saved = host.Save(ctx); !saved) {
    {
      std::lock_guard lock(host.Session().Mutex());
      session::SessionRecord& record = host.Session().Record();
      // The summaries and the step list they were folded into, unless a
      // newer change replaced the summaries meanwhile.
      if (recompact && record.Raw().SummarySegments.empty() && record.Raw().CompactionEvents.empty()) {
        record.Raw().SummarySegments = std::move(segments_before);
        record.Raw().CompactionEvents = std::move(events_before);
        record.ReplaceSteps(std::move(steps_before));
      }
      session::UserTurn made;
      made.id = turn.ID;
      made.idx = idx;
      made.turn = turn;
      made.step = step;
      session::WithdrawUserTurnLocked(host.Session(), made);
      const auto& turns = std::as_const(host.Session().Record()).Turns();
      // Unless a newer change moved it.
      if (turns.ActiveHead == head_made) host.Session().Record().SetActiveHead(head_before);
    }
    host.TakeBackSteps({step});
    return zb::Fail(ChangeNotSaved(kPrefixChatSubmit, saved.error()));
  }
  domain::StepEvent opened;
  opened.Kind = std::string(domain::kStepOpened);
  opened.StepID = step.ID;
  opened.TurnID = step.ID;
  opened.StepType = step.Type;
  opened.Role = step.Role;
  opened.Block = step.Content.front();
  opened.OriginMessageID = step.ID;
  opened.Meta = step.Meta;
  opened.Seq = step.Seq;
  (void)host.Session().EmitActorStepEvent(ctx, opened);
  domain::StepEvent closed;
  closed.Kind = std::string(domain::kStepClosed);
  closed.StepID = step.ID;
  closed.TurnID = step.ID;
  (void)host.Session().EmitActorStepEvent(ctx, closed);

  if (dream) {
    DreamStep(ctx, host, turn.ID, kDreamingText, /*close=*/false);
    const bool started = host.StartDream(ctx, turn.ID);
    // A dream that does not start would leave its step open for good.
    if (!started) DreamStep(ctx, host, turn.ID, kDreamFailedText, /*close=*/true);
  } else {
    EmitCompactTurnStarted(ctx, turn);
    compaction::CompactReq req;
    req.TurnID = turn.ID;
    req.Trigger = std::string(command == kCommandRecompact ? kTriggerRecompact : kTriggerUser);
    (void)ctx->After(wendrel::concurrency::Duration::zero(), compaction::kCallCompact, zs::Any(std::move(req)));
  }
  domain::AgentChatSubmitResp resp;
  resp.MessageID = turn.ID;
  resp.Idx = idx;
  resp.Timestamp = turn.Timestamp;
  return resp;
}

}  // namespace

zb::Result<ModeSlash> BuiltinModeSlashInput(std::string_view text) {
  ModeSlash out;
  const std::optional<slashcmd::ParsedCommand> parsed = slashcmd::Parse(text);
  if (!parsed) return out;
  zb::Result<std::vector<agentkit::BuiltinModeCard>> modes = agentkit::BuiltinModeCards();
  if (!modes) return zb::Fail(zb::Error::Wrap(std::string(kErrLoadBuiltinModes) + modes.error().Text(), modes.error()));
  for (const agentkit::BuiltinModeCard& mode : *modes) {
    if (mode.Name != parsed->Name) continue;
    out.card_id = mode.CardID;
    out.args = parsed->Args;
    out.matched = true;
    break;
  }
  return out;
}

Stage ModeStage(const wa::ContextPtr& ctx, const ChatHost& host, std::string_view text) {
  zb::Result<ModeSlash> mode = BuiltinModeSlashInput(text);
  if (!mode) return End(zb::Fail(mode.error()));
  if (!mode->matched) return Continue(std::string(text));
  if (mode->card_id == components::kWorktreeModeCard) {
    if (zb::Status st = host.Components().EnterWorktreeMode(ctx); !st) return End(zb::Fail(st.error()));
  }
  if (zb::Status st = EnsureMounted(ctx, host, mode->card_id); !st) return End(zb::Fail(st.error()));
  if (mode->args.empty()) return End(domain::AgentChatSubmitResp{});
  return Continue(mode->args);
}

Stage CommandStage(const wa::ContextPtr& ctx, const ChatHost& host, const domain::TurnInput& input) {
  const std::optional<slashcmd::ParsedCommand> parsed = slashcmd::Parse(input.Text);
  if (parsed && parsed->Name == kCommandClear) {
    if (!host.Session().GetActiveTurnRef().empty()) {
      if (zb::Status st = CancelActiveTurn(ctx, host); !st) return End(zb::Fail(st.error()));
    }
    if (zb::Status st = host.ClearSession(ctx); !st) return End(zb::Fail(st.error()));
    return End(domain::AgentChatSubmitResp{});
  }

  slashcmd::SessionSnapshot view;
  slashcmd::RawSessionSnapshot raw_view;
  {
    std::lock_guard lock(host.Session().Mutex());
    const session::SessionRecord& record = host.Session().Record();
    for (const domain::Turn& t : std::as_const(record).Turns().Turns) {
      view.Turns.push_back(slashcmd::TurnSnapshot{t.ID, t.Role, t.UserInput, t.State});
    }
    view.ActiveHead = record.Turns().ActiveHead;
    raw_view.MessageCount = static_cast<std::int64_t>(record.Steps().size());
    raw_view.SummarySegments = static_cast<std::int64_t>(record.Raw().SummarySegments.size());
    raw_view.EstimatedTokens = 0;
  }
  const std::string model = input.Unit ? input.Unit->Model : std::string();
  const slashcmd::Dispatched d = slashcmd::Dispatch(std::any(ctx->Lifecycle()), view, raw_view, model, input.Text);
  if (!d.handled) return Continue(input.Text);
  if (d.result.Err) return End(zb::Fail(*d.result.Err));
  if (!d.result.NotFound) {
    if (d.result.Continue) return Continue(input.Text);
    if (d.result.Text.empty()) {
      const std::string name = parsed ? parsed->Name : std::string();
      if (name == kCommandDream || name == kCommandCompact || name == kCommandRecompact) {
        return End(CommandTurn(ctx, host, input, name));
      }
      return End(domain::AgentChatSubmitResp{});
    }
    return End(AcknowledgeCommand(ctx, host));
  }

  if (!parsed) return Continue(input.Text);
  if (host.ProjectSkill(ctx, parsed->Name)) {
    Stage s = Continue(input.Text);
    s.skill = SkillRequest{parsed->Name, parsed->Args};
    return s;
  }
  const agentkit::BundleMatch bundle = agentkit::ResolveBuiltinBundle(parsed->Name, parsed->Args);
  if (!bundle.Matched) return Continue(input.Text);
  if (zb::Status st = EnsureMounted(ctx, host, bundle.CardID); !st) return End(zb::Fail(st.error()));
  if (bundle.Rest.empty()) return End(domain::AgentChatSubmitResp{});
  return Continue(bundle.Rest);
}

}  // namespace quillnest::agent::chat::internal
