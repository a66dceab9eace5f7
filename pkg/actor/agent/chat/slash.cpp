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

// Decides what a message that starts with a slash command does before any model sees it. Each
// stage returns either End, carrying the reply or error, or Continue, carrying the text that goes
// on. ModeStage matches built-in modes; CommandStage tries "clear", then the kit's commands, then
// project skills, then built-in bundles, so an earlier kind hides a later one of the same name.
// Dream and compaction commands go through CommandTurn, which saves a user turn first and emits
// events or starts work only afterwards.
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
  // An enabled card returns early, so repeating a mode or bundle command does not mount it twice.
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
  // Draws an index from the session, so each acknowledged command uses one up.
  resp.Idx = host.Session().DrawMessageIdx();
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
  // An empty start time is left out of the payload instead of being sent as an empty string.
  if (!turn.StartedAt.empty()) event.Payload["startedAt"] = zs::Any(turn.StartedAt);
  (void)ctx->EmitEvent(domain::kTurnEventKind, zs::Any(std::move(event)));
}

// The dream step of the turn: opened with "Dreaming…", or closed with its
// final text the way a finished dream closes it (the opening repeated with
// that text, then the closing); the stored step takes the final text too.
void DreamStep(const wa::ContextPtr& ctx, const ChatHost& host, const std::string& turn_id, std::string_view text,
               bool close) {
  // The id is derived from the turn id alone, so the closing call reaches the step that the
  // opening call created without the id being passed around.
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
  // The event must carry the sequence number of the replaced content. If the session returns none,
  // Seq keeps its default and the events still go out.
  if (const std::optional<std::int64_t> seq = host.Session().ReplaceStepContent(step_id, {TextBlock(text)})) {
    opened.Seq = *seq;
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
  // The two flags come out as false, false for "dream", true, false for "compact" and true, true
  // for "recompact".
  session::CommandUserTurn made = session::MakeCommandTurn(host.Session(), input, !dream, recompact);
  // Step, turn and index are copied out because a refused save moves the whole record into
  // WithdrawCommandTurn, and the step is still needed after that to clear the step storage.
  const domain::Step step = made.made.step;
  const domain::Turn turn = made.made.turn;
  const std::int32_t idx = made.made.idx;
  // Must follow MakeCommandTurn, which drops the summaries, and precede the save, so the steps
  // match the session that is about to be stored.
  if (recompact) host.RebuildSteps();
  if (zb::Status saved = host.Save(ctx); !saved) {
    session::WithdrawCommandTurn(host.Session(), std::move(made));
    host.TakeBackSteps({step});
    return zb::Fail(ChangeNotSaved(kPrefixChatSubmit, saved.error()));
  }
  domain::StepEvent opened;
  opened.Kind = std::string(domain::kStepOpened);
  opened.StepID = step.ID;
  // The user step's id doubles as the turn id and the origin message id in these events.
  opened.TurnID = step.ID;
  opened.StepType = step.Type;
  opened.Role = step.Role;
  // Relies on the command step having at least one content block; front() on an empty list is
  // undefined.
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
    // The step is opened before the dream is asked for, so a start that fails at once has a step
    // to close.
    DreamStep(ctx, host, turn.ID, kDreamingText, /*close=*/false);
    const bool started = host.StartDream(ctx, turn.ID);
    // A dream that does not start would leave its step open for good.
    if (!started) DreamStep(ctx, host, turn.ID, kDreamFailedText, /*close=*/true);
  } else {
    // Shows the turn as started before compaction is queued. The compaction itself arrives as a
    // separate call to the agent with zero delay, so this reply does not wait for it.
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
  // Three outcomes: a failed Result when the mode cards cannot be loaded, matched false for plain
  // text or an unknown name, and matched true with the card id and the remaining words. The cards
  // are loaded only once the text has parsed as a command.
  ModeSlash out;
  const std::optional<slashcmd::ParsedCommand> parsed = slashcmd::Parse(text);
  if (!parsed) return out;
  zb::Result<std::vector<agentkit::BuiltinModeCard>> modes = agentkit::BuiltinModeCards();
  if (!modes) return zb::Fail(zb::Error::Wrap(std::string(kErrLoadBuiltinModes) + modes.error().Text(), modes.error()));
  for (const agentkit::BuiltinModeCard& mode : *modes) {
    // The comparison is exact, including case, and the first card with the name wins.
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
  // The worktree is entered before its card is mounted, so a failure to enter ends the message
  // with the card not yet mounted.
  if (mode->card_id == components::kWorktreeModeCard) {
    if (zb::Status st = host.Components().EnterWorktreeMode(ctx); !st) return End(zb::Fail(st.error()));
  }
  if (zb::Status st = EnsureMounted(ctx, host, mode->card_id); !st) return End(zb::Fail(st.error()));
  // A mode command without further words has done its work; the default reply has no message id
  // and draws no index. With a mode named "plan" and the arguments "fix the tests", the message
  // goes on as "fix the tests".
  if (mode->args.empty()) return End(domain::AgentChatSubmitResp{});
  return Continue(mode->args);
}

Stage CommandStage(const wa::ContextPtr& ctx, const ChatHost& host, const domain::TurnInput& input) {
  const std::optional<slashcmd::ParsedCommand> parsed = slashcmd::Parse(input.Text);
  if (parsed && parsed->Name == kCommandClear) {
    // The active turn is cancelled before the session is cleared, and a failed cancel ends the
    // command with the session untouched. Words after the command are ignored.
    if (!host.Session().GetActiveTurnRef().empty()) {
      if (zb::Status st = CancelActiveTurn(ctx, host); !st) return End(zb::Fail(st.error()));
    }
    if (zb::Status st = host.ClearSession(ctx); !st) return End(zb::Fail(st.error()));
    return End(domain::AgentChatSubmitResp{});
  }

  slashcmd::SessionSnapshot view;
  slashcmd::RawSessionSnapshot raw_view;
  // Copies what the kit needs out of the record inside the callback, so Dispatch runs on plain
  // values after the read has ended.
  host.Session().Read([&](const session::SessionRecord& record, const session::DocumentState&) {
    for (const domain::Turn& t : record.Turns().Turns) {
      view.Turns.push_back(slashcmd::TurnSnapshot{t.ID, t.Role, t.UserInput, t.State});
    }
    view.ActiveHead = record.Turns().ActiveHead;
    raw_view.MessageCount = static_cast<std::int64_t>(record.Steps().size());
    raw_view.SummarySegments = static_cast<std::int64_t>(record.Raw().SummarySegments.size());
    raw_view.EstimatedTokens = 0;
  });
  const std::string model = input.Unit ? input.Unit->Model : std::string();
  const slashcmd::Dispatched d = slashcmd::Dispatch(std::any(ctx->Lifecycle()), view, raw_view, model, input.Text);
  if (!d.handled) return Continue(input.Text);
  if (d.result.Err) return End(zb::Fail(*d.result.Err));
  // NotFound does not end the message: it falls through to skills and bundles below. A known
  // command either passes the text on, starts a command turn, or is answered here.
  if (!d.result.NotFound) {
    if (d.result.Continue) return Continue(input.Text);
    // An empty text means the kit has nothing to answer with, which is how the three commands with
    // their own turn are told apart from those acknowledged below.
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
    // The full text goes on unchanged and the skill is only noted on the stage, not mounted here.
    // For a skill "review" and "/review src", the text stays "/review src" and the request holds
    // "review" and "src".
    Stage s = Continue(input.Text);
    s.skill = SkillRequest{parsed->Name, parsed->Args};
    return s;
  }
  const agentkit::BundleMatch bundle = agentkit::ResolveBuiltinBundle(parsed->Name, parsed->Args);
  if (!bundle.Matched) return Continue(input.Text);
  // As with modes, the card is mounted first; an empty Rest ends the message, otherwise only Rest
  // goes on.
  if (zb::Status st = EnsureMounted(ctx, host, bundle.CardID); !st) return End(zb::Fail(st.error()));
  if (bundle.Rest.empty()) return End(domain::AgentChatSubmitResp{});
  return Continue(bundle.Rest);
}

}  // namespace quillnest::agent::chat::internal
