// The session record: step events and the read-only turn status.
#include "pkg/actor/agent/session/session_record.h"

#include <algorithm>
#include <map>
#include <utility>

#include "pkg/actor/agent/session/packed_chunk.h"
#include "pkg/domain/conversation.h"
#include "pkg/domain/step_fold.h"
#include "pkg/domain/turn_lifecycle.h"
#include "zarvo/transport/json.h"

namespace quillnest::agent::session {
namespace {

using AnyMap = std::map<std::string, zarvo::schema::Any>;

// A turn in an end state ("resumed" reads as "completed").
bool TurnEnded(const domain::Turn& turn) {
  // The alias is settled before the table is searched, so the answer does not depend on the table
  // listing it.
  if (turn.State == domain::kTurnResumedAlias) return true;
  for (const domain::TurnStateInfo& info : domain::kTurnStates) {
    if (info.state == turn.State) return info.terminal;
  }
  // A state the table does not know counts as still running, which keeps PackSettled from packing
  // a chunk with such a turn.
  return false;
}

// Step types and statuses the step events write.
constexpr std::string_view kStepTypeText = "text";
constexpr std::string_view kStepTypeToolCall = "tool_call";

// Reasoning steps keep their text in ReasoningContent and not in Content blocks. Opening, delta,
// reset and the conversion to a message all branch on this.
bool IsReasoning(const domain::Step& step) { return step.Type == domain::kStepTypeReasoning; }

// Stores the task map as JSON inside an ordinary text block. When it cannot be written as JSON the
// block is still returned, with an empty Text.
domain::ContentBlock TaskTextBlock(const AnyMap& task) {
  domain::ContentBlock block;
  block.Type = std::string(domain::kBlockText);
  if (auto json = zarvo::transport::MarshalJSON(task)) block.Text = std::move(*json);
  return block;
}

// Puts a tool result's text under "summaryText" of a progress text that is a
// JSON object; any other progress, or one that cannot be written back, stays.
void NoteSummaryText(domain::Step& step, const std::string& text) {
  AnyMap progress;
  // A progress text that does not parse as an object is plain text to be shown as it is, so it is
  // left alone.
  if (!zarvo::transport::UnmarshalJSON(step.Progress, progress)) return;
  progress["summaryText"] = text;
  if (auto json = zarvo::transport::MarshalJSON(progress)) step.Progress = std::move(*json);
}

}  // namespace

std::string DeriveStepMeta(const domain::StepEvent& event, std::string_view actor_id, std::string_view display_name) {
  // Comes before the role checks: an injected step counts as the user's even when its event
  // carries the assistant or tool role. Otherwise, an assistant event of actor "a1" shown as
  // "Scout" gives "agent|a1|Scout", and an unknown role gives an empty text.
  if (event.StepType == domain::kStepTypeUserInject) return std::string(domain::kRoleUser);
  if (event.Role == domain::kRoleTool || event.Role == domain::kRoleAssistant) {
    std::string meta = "agent|";
    meta.append(actor_id).append("|").append(display_name);
    return meta;
  }
  if (event.Role == domain::kRoleUser) return std::string(domain::kRoleUser);
  if (event.Role == domain::kRoleSystem) return std::string(domain::kRoleSystem);
  return {};
}

domain::ChatMessage StepMessage(const domain::Step& step, std::int32_t idx) {
  domain::ChatMessage m;
  m.ID = step.ID;
  m.Role = step.Role;
  // A reasoning step passes on ReasoningContent alone; blocks it may hold in Content stay out of
  // the message.
  if (!IsReasoning(step)) m.Content = step.Content;
  m.ReasoningContent = step.ReasoningContent;
  m.Idx = idx;
  m.Timestamp = step.Timestamp;
  m.Usage = step.Usage;
  m.StartedAt = step.StartedAt;
  m.CompletedAt = step.CompletedAt;
  return m;
}

domain::Step ChatMessageToStep(std::string_view turn_id, const domain::ChatMessage& message) {
  domain::Step s;
  s.ID = message.ID;
  s.Role = message.Role;
  s.Timestamp = message.Timestamp;
  s.StartedAt = message.StartedAt;
  s.CompletedAt = message.CompletedAt;
  s.ReasoningContent = message.ReasoningContent;
  s.Usage = message.Usage;
  s.TurnID = std::string(turn_id);
  // A message is finished text, so its step starts out closed and does not hold back the packing
  // of its chunk. Seq is not set here and keeps its default.
  s.Closed = true;
  // Only a message with reasoning and no content becomes a reasoning step. With both, it is a text
  // or tool step that also keeps the reasoning; with neither, it is a text step without blocks.
  if (!message.Content.empty() || message.ReasoningContent.empty()) {
    // A tool call step needs the tool use as its single block: text followed by a tool use makes
    // two blocks and gives a text step.
    const bool one_tool_use = message.Role != domain::kRoleUser && message.Content.size() == 1 &&
                              message.Content.front().Type == domain::kBlockToolUse;
    s.Type = std::string(one_tool_use ? kStepTypeToolCall : kStepTypeText);
    s.Content = message.Content;
  } else {
    s.Type = std::string(domain::kStepTypeReasoning);
  }
  return s;
}

bool IsCompactionStep(const domain::Step& step) {
  // A compaction block in a step of another type does not count; within a text step its position
  // does not matter.
  if (step.Type != kStepTypeText) return false;
  for (const domain::ContentBlock& b : step.Content) {
    if (b.Type == domain::kBlockCompaction) return true;
  }
  return false;
}

// Moving Turns out leaves ActiveHead of the same parameter intact, so reading it afterwards is
// fine.
TurnRecords::TurnRecords(domain::Session session) : Turns(std::move(session.Turns)), ActiveHead(session.ActiveHead) {}

domain::Session TurnRecords::ToSession() const {
  domain::Session out;
  out.Turns = Turns.ToVector();
  out.ActiveHead = ActiveHead;
  return out;
}

domain::Session SharedTurnRecords::ToSession() const {
  domain::Session out;
  out.Turns = Turns.ToVector();
  out.ActiveHead = ActiveHead;
  return out;
}

// Keeps one change stamp for each turn. When the list's length was changed past the methods below,
// the old stamps no longer line up and all are reset to whole_changed_at_. Callers run this before
// they alter the list themselves; after a push the lengths would differ by one and every stamp
// would be lost.
void SessionRecord::SyncTurnVersions() {
  if (turn_changed_at_.size() != turns_.Turns.size()) turn_changed_at_.assign(turns_.Turns.size(), whole_changed_at_);
}

void SessionRecord::AppendTurn(domain::Turn turn) {
  SyncTurnVersions();
  ++turns_version_;
  turns_.Turns.push_back(std::move(turn));
  // At version 7 the new turn is stamped 8, and so is the index. A reader that last saw 7 thus
  // learns both that the list changed and which turn to fetch.
  turn_changed_at_.push_back(turns_version_);
  index_changed_at_ = turns_version_;
}

// The stamp is set when the reference is handed out, so the turn counts as changed even if nothing
// is written. The index is not checked: it must be below the number of turns.
domain::Turn& SessionRecord::MutableTurn(std::size_t index) {
  SyncTurnVersions();
  turn_changed_at_[index] = ++turns_version_;
  return turns_.Turns.Mutable(index);
}

void SessionRecord::EraseLeadingTurns(std::size_t count) {
  count = std::min(count, turns_.Turns.size());
  if (count == 0) return;
  SyncTurnVersions();
  turns_.Turns.Erase(0, count);
  // The stamps shift together with the turns. After erasing 2 of 5, the turn once at 2 is at 0
  // with its own stamp, so it is not reported as changed; the index stamp below tells readers that
  // positions moved. ActiveHead is not touched here.
  turn_changed_at_.erase(turn_changed_at_.begin(), turn_changed_at_.begin() + static_cast<std::ptrdiff_t>(count));
  index_changed_at_ = ++turns_version_;
}

void SessionRecord::SetActiveHead(std::int32_t head) {
  // Setting the same head again must not raise the version, or readers would refresh for nothing.
  if (turns_.ActiveHead == head) return;
  index_changed_at_ = ++turns_version_;
  turns_.ActiveHead = head;
}

std::optional<SessionRecord::TurnChanges> SessionRecord::TurnChangesSince(std::uint64_t since) const {
  // Returns nothing where a list of differences would mislead: `since` is ahead of this record,
  // the whole list changed after it, or the stamps are out of step with the turns. The caller then
  // has to take all turns.
  if (since > turns_version_ || whole_changed_at_ > since || turn_changed_at_.size() != turns_.Turns.size()) {
    return std::nullopt;
  }
  TurnChanges out;
  out.index = index_changed_at_ > since;
  for (std::size_t i = 0; i < turn_changed_at_.size(); ++i) {
    // Strictly later: with since = 5 and stamps 3, 6, 5 only position 1 is listed, as a stamp of 5
    // was already seen.
    if (turn_changed_at_[i] > since) out.turns.push_back(i);
  }
  return out;
}

// Passes full chunks to PackAtRest whether or not their steps are closed; PackSettled is the
// variant that asks first. Neither raises turns_version_, since packing changes the storage and
// not the turns.
SessionRecord::PackedHistory SessionRecord::PackHistory() {
  PackedHistory packed;
  packed.steps = steps_.ReplaceFull([](const ListChunk<domain::Step>& chunk) { return PackAtRest(chunk); });
  packed.turns = turns_.Turns.ReplaceFull([](const ListChunk<domain::Turn>& chunk) { return PackAtRest(chunk); });
  return packed;
}

SessionRecord::PackedHistory SessionRecord::PackSettled() {
  PackedHistory packed;
  packed.steps =
      steps_.PackFull([](const std::vector<domain::Step>& items) -> std::shared_ptr<const ListChunk<domain::Step>> {
        // One open step keeps its whole chunk unpacked, because the following deltas will still
        // write into it. For turns the same test asks for an end state.
        const bool settled = std::all_of(items.begin(), items.end(), [](const domain::Step& s) { return s.Closed; });
        return settled ? PackWorkingStepChunk(items) : nullptr;
      });
  packed.turns = turns_.Turns.PackFull(
      [](const std::vector<domain::Turn>& items) -> std::shared_ptr<const ListChunk<domain::Turn>> {
        const bool settled =
            std::all_of(items.begin(), items.end(), [](const domain::Turn& t) { return TurnEnded(t); });
        return settled ? PackWorkingTurnChunk(items) : nullptr;
      });
  return packed;
}

void SessionRecord::ReplaceSteps(std::vector<domain::Step> steps) {
  steps_ = ChunkedList<domain::Step>(std::move(steps));
  // Positions found earlier refer to the old list. The raised generation marks the replacement,
  // and the id index is rebuilt from nothing for the same reason.
  ++steps_generation_;
  first_index_.Clear();
  for (std::size_t i = 0; i < steps_.size(); ++i) first_index_.Emplace(steps_[i].ID, i);
}

std::int64_t SessionRecord::AllocSeq() {
  // 0 means "not set yet", so the first number drawn is 1 and NextSeq becomes 2. Events rely on
  // this: a Seq of 0 in them means that no number was given.
  if (raw_.NextSeq == 0) raw_.NextSeq = 1;
  return raw_.NextSeq++;
}

void SessionRecord::AppendStep(domain::Step step) {
  const std::size_t index = steps_.size();
  // The id is entered before the move below, which would leave step.ID without a dependable value.
  first_index_.Emplace(step.ID, index);
  steps_.push_back(std::move(step));
}

// The index is not checked; take it from FindStep and use it before ReplaceSteps exchanges the
// list.
domain::Step& SessionRecord::MutableStep(std::size_t index) { return steps_.Mutable(index); }

std::optional<std::size_t> SessionRecord::FindStep(std::string_view id) const {
  const std::size_t* index = first_index_.Find(id);
  if (index == nullptr) return std::nullopt;
  return *index;
}

// Folds one event into the step list. An event that already has a Seq, for instance from
// StampActorStepEvent, keeps it; otherwise the two opening kinds draw one here. Events for an
// unknown step are mostly dropped, but deltas and closings still feed the explorer and the token
// hook first.
void SessionRecord::ApplyStepEvent(const domain::StepEvent& event, const StepEnv& env) {
  const std::string_view kind = event.Kind;
  // The step the event changes, written in place (its chunk copied first
  // when a snapshot holds it).
  domain::Step* step = nullptr;
  std::size_t index = 0;
  // These two kinds add a step of their own, so they skip the lookup and the chunk copy that
  // writing in place can cost.
  if (kind != domain::kStepOpened && kind != domain::kStepInteractionRequested) {
    if (std::optional<std::size_t> found = FindStep(event.StepID)) {
      index = *found;
      step = &steps_.Mutable(index);
    }
  }

  if (kind == domain::kStepOpened) {
    // The number is taken before the repeat check: a repeated opening keeps
    // one step but has drawn a number all the same.
    domain::Step s;
    s.Seq = event.Seq != 0 ? event.Seq : AllocSeq();
    if (FindStep(event.StepID)) return;
    s.ID = event.StepID;
    s.Role = event.Role;
    s.TurnID = event.TurnID;
    s.Model = event.Model;
    s.Provider = event.Provider;
    s.Type = event.StepType;
    s.Timestamp = env.now;
    s.StartedAt = env.now;
    s.Meta = event.Meta.empty() ? DeriveStepMeta(event, env.actor_id, env.display_name) : event.Meta;
    // A block that comes with a reasoning opening is not stored, since such a step collects its
    // text from deltas in ReasoningContent.
    if (event.StepType != domain::kStepTypeReasoning && event.Block) s.Content.push_back(*event.Block);
    AppendStep(std::move(s));
    return;
  }

  if (kind == domain::kStepInteractionRequested) {
    domain::Step s;
    s.Seq = event.Seq != 0 ? event.Seq : AllocSeq();
    s.ID = event.StepID;
    s.Role = std::string(domain::kRoleAssistant);
    s.Type = event.InteractionType;
    s.TurnID = event.TurnID;
    s.RequestID = event.RequestID;
    s.Timestamp = env.now;
    s.StartedAt = env.now;
    s.ContentStatus = std::string(domain::kContentStable);
    s.InteractionStatus = std::string(domain::kInteractionPending);
    AppendStep(std::move(s));
    if (!event.Task.empty()) {
      // AppendStep has just entered this id in the index, so the lookup cannot come back empty.
      const std::size_t first = *FindStep(event.StepID);
      steps_.Mutable(first).Content = {TaskTextBlock(event.Task)};
    }
    return;
  }

  if (kind == domain::kStepBlockAppended) {
    if (step == nullptr || !event.Block) return;
    const domain::ContentBlock& block = *event.Block;
    const bool result = block.Type == domain::kBlockToolResult;
    // A second result for the same tool use takes the place of the first, at its position, so a
    // resent result does not show twice. Results without a ToolUseID cannot be matched and are
    // appended.
    if (result && !block.ToolUseID.empty()) {
      for (domain::ContentBlock& b : step->Content) {
        if (b.Type == domain::kBlockToolResult && b.ToolUseID == block.ToolUseID) {
          b = block;
          return;
        }
      }
    }
    step->Content.push_back(block);
    // The summary is added to a progress text that already exists; a step without progress does
    // not gain one here.
    if (result && !block.Text.empty() && !step->Progress.empty()) NoteSummaryText(*step, block.Text);
    return;
  }

  if (kind == domain::kStepBlockDelta) {
    // Stands before the null check on purpose of order: the explorer's summary grows even when the
    // step is unknown. Reasoning text is kept out of it.
    if (env.explorer != nullptr && !event.Delta.empty() && (step == nullptr || !IsReasoning(*step))) {
      env.explorer->SummaryText += event.Delta;
      env.explorer->ProgressDirty = true;
    }
    if (step == nullptr) return;
    if (IsReasoning(*step)) {
      step->ReasoningContent += event.Delta;
      return;
    }
    // With two blocks, 0 and 1 are valid; a delta for any other index changes no block.
    if (event.BlockIndex < 0 || static_cast<std::size_t>(event.BlockIndex) >= step->Content.size()) return;
    step->Content[static_cast<std::size_t>(event.BlockIndex)].Text += event.Delta;
    return;
  }

  if (kind == domain::kStepClosed) {
    // Runs before the null check, so a closing event for an unknown step still reports its tokens.
    // Without Usage it reports 0, which lets the hook count the closing itself.
    if (env.tick_tokens) {
      const std::int64_t tokens = event.Usage ? event.Usage->InputTokens + event.Usage->OutputTokens : 0;
      env.tick_tokens(tokens);
    }
    if (step == nullptr) return;
    step->Closed = true;
    step->CompletedAt = env.now;
    // A closing without usage keeps what the step had.
    if (event.Usage) step->Usage = *event.Usage;
    return;
  }

  // The kinds below all change an existing step. A kind that matches none of them falls through
  // and changes nothing.
  if (step == nullptr) return;

  // An error also ends the step, but unlike a regular closing it neither reports tokens nor sets
  // Usage.
  if (kind == domain::kStepError) {
    step->Error = event.Error;
    step->Closed = true;
    step->CompletedAt = env.now;
  } else if (kind == domain::kStepReset) {
    std::string removed;
    // `removed` stays empty for reasoning, which never entered the explorer's summary and so must
    // not be cut from it.
    if (IsReasoning(*step)) {
      step->ReasoningContent.clear();
    } else {
      for (domain::ContentBlock& b : step->Content) {
        removed += b.Text;
        // The text goes but the block stays, so deltas sent after the reset still find their
        // BlockIndex.
        b.Text.clear();
      }
    }
    if (env.explorer != nullptr && !removed.empty()) {
      std::string& summary = env.explorer->SummaryText;
      // Takes back only what stands at the very end: from "abcd" with "cd" removed, "ab" remains.
      // If other text has followed since, the summary is left whole.
      if (summary.ends_with(removed)) summary.resize(summary.size() - removed.size());
      env.explorer->ProgressDirty = true;
    }
  } else if (kind == domain::kStepExecutionProgress) {
    step->ExecutionStatus = std::string(domain::kExecutionInProgress);
    // An event without a progress text keeps the last one.
    if (!event.Progress.empty()) step->Progress = event.Progress;
  } else if (kind == domain::kStepInteractionResolved) {
    step->InteractionStatus = std::string(domain::kInteractionResolved);
    step->Closed = true;
    step->CompletedAt = env.now;
    // The answer is added behind the request's task block, so the step holds both.
    if (!event.Task.empty()) step->Content.push_back(TaskTextBlock(event.Task));
  }
}

void SessionRecord::StampActorStepEvent(domain::StepEvent& event, const StepEnv& env) {
  event.EventSeq = ++step_event_seq_;
  event.Time = env.now;
  // Only the kinds that add a step need a step number. Drawing it here puts it in the event
  // itself, so applying that event gives the step the same Seq instead of drawing another.
  if (event.Seq == 0 && (event.Kind == domain::kStepOpened || event.Kind == domain::kStepInteractionRequested)) {
    event.Seq = AllocSeq();
  }
  if (event.Meta.empty()) event.Meta = DeriveStepMeta(event, env.actor_id, env.display_name);
}

domain::TurnStatus SessionRecord::BuildTurnStatusReadOnly(const TurnStatusInputs& in) const {
  domain::TurnStatus out;
  domain::Turn& t = out.Turn;
  // The first non-empty id wins: the status, then the caller's turn id, then the active reference,
  // which may be empty too. TurnOrder below falls back in the same way, with 0 as "not given".
  t.ID = !status_.TurnID.empty() ? status_.TurnID : !in.turn_id.empty() ? in.turn_id : in.active_turn_ref;
  t.Role = std::string(domain::kRoleAssistant);
  t.State = status_.State;
  t.Usage = status_.Usage;
  t.ContextBudget = status_.ContextBudget;
  t.TurnOrder = in.turn_order != 0 ? in.turn_order : in.active_turn_order;
  t.Tasks = raw_.Tasks;
  // The first assistant step of the live turn; none when the list was cut
  // below the turn's start while it ran.
  const std::size_t start = status_.StartStepCount > 0 ? static_cast<std::size_t>(status_.StartStepCount) : 0;
  // Starts behind the steps that were there before the turn. With a start of 4, a user step at 4
  // and an assistant step at 5, times and Seq come from 5. When no assistant step follows, they
  // keep their defaults.
  for (std::size_t i = start; i < steps_.size(); ++i) {
    if (steps_[i].Role != domain::kRoleAssistant) continue;
    t.StartedAt = steps_[i].Timestamp;
    t.Timestamp = steps_[i].Timestamp;
    t.Seq = steps_[i].Seq;
    break;
  }
  out.Unit = status_.Unit;
  out.StartedAt = status_.StartedAt;
  // This is the engine's event number from the inputs, not the step_event_seq_ that
  // StampActorStepEvent counts.
  out.EventSeq = in.engine_event_seq;
  out.PlanMode = in.plan_pending_approval;
  out.PlanTask = in.plan_task;
  out.PlanApproval = in.plan_approval;
  return out;
}

}  // namespace quillnest::agent::session
