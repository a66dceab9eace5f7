// Folding step events into step records.
#include "pkg/domain/step_fold.h"

#include <algorithm>
#include <map>
#include <string>

#include "pkg/domain/conversation.h"
#include "zarvo/base/text.h"
#include "zarvo/transport/json.h"

namespace quillnest::domain {
namespace {

using AnyMap = std::map<std::string, zarvo::schema::Any>;

// Returns a pointer into the vector, or null when no step has the id. Adding a step may move the
// storage, so the pointer must not be kept across a push_back.
Step* FindStep(std::vector<Step>& steps, std::string_view id) {
  // Events mostly concern the newest steps.
  auto it = std::find_if(steps.rbegin(), steps.rend(), [&](const Step& s) { return s.ID == id; });
  return it == steps.rend() ? nullptr : &*it;
}

// Zero means the event brings no number. With last_seq at 5, an event numbered 40 yields 40 and
// leaves last_seq at 5; the next unnumbered one yields 6.
std::int64_t SeqFor(const StepEvent& event, std::int64_t& last_seq) { return event.Seq != 0 ? event.Seq : ++last_seq; }

// The order of the checks decides: a tag carried by the event wins, and the inject type is tested
// before the roles, so an injected step with the assistant role is still tagged "user". A role
// outside the four gives an empty tag.
std::string OriginTag(const StepEvent& event, const StepFoldEnv& env) {
  if (!event.Meta.empty()) return event.Meta;
  if (event.StepType == kStepTypeUserInject || event.Role == kRoleUser) return std::string(kRoleUser);
  if (event.Role == kRoleSystem) return std::string(kRoleSystem);
  if (event.Role == kRoleAssistant || event.Role == kRoleTool) {
    return "agent|" + std::string(env.agent_id) + "|" + std::string(env.agent_name);
  }
  return {};
}

// A "text" block holding the JSON of an interaction's details.
ContentBlock TaskBlock(const AnyMap& task) {
  ContentBlock b;
  b.Type = kBlockText;
  // If marshalling fails the block is still returned, with its text empty.
  if (auto json = zarvo::transport::MarshalJSON(task)) b.Text = std::move(*json);
  return b;
}

// Records a tool result's text as "summaryText" in a progress report that is
// a JSON object; any other progress text stays as it is.
void NoteSummary(Step& step, const std::string& text) {
  if (!zarvo::base::TrimSpace(step.Progress).starts_with('{')) return;
  AnyMap progress;
  if (!zarvo::transport::UnmarshalJSON(step.Progress, progress)) return;
  // Overwrites an earlier summary, so the report shows the latest one. The report is written anew
  // from a sorted map, so its keys come out in sorted order whatever their order was.
  progress["summaryText"] = text;
  if (auto json = zarvo::transport::MarshalJSON(progress)) step.Progress = std::move(*json);
}

void AppendBlock(Step& step, const ContentBlock& block) {
  const bool result = block.Type == kBlockToolResult;
  auto answered = step.Content.end();
  // Results without a tool call id can't be told apart, so each is appended; matching on the empty
  // id would let one overwrite another.
  if (result && !block.ToolUseID.empty()) {
    answered = std::find_if(step.Content.begin(), step.Content.end(), [&](const ContentBlock& b) {
      return b.Type == kBlockToolResult && b.ToolUseID == block.ToolUseID;
    });
  }
  // A repeated answer to the same tool call replaces the earlier one.
  if (answered != step.Content.end()) {
    *answered = block;
  } else {
    step.Content.push_back(block);
  }
  // Runs for a replaced answer as well as a new one. An empty result leaves the earlier summary
  // standing.
  if (result && !block.Text.empty()) NoteSummary(step, block.Text);
}

}  // namespace

// Kinds that create a step are handled first and return; the rest need an existing step. Each path
// that returns false does so before touching a step or last_seq.
bool FoldStepEvent(std::vector<Step>& steps, std::int64_t& last_seq, const StepEvent& event, const StepFoldEnv& env) {
  const std::string_view kind = event.Kind;
  if (kind == kStepOpened || kind == kStepInteractionRequested) {
    // A step is added once; a repeated opening changes nothing.
    if (FindStep(steps, event.StepID) != nullptr) return false;
    Step s;
    s.ID = event.StepID;
    s.TurnID = event.TurnID;
    if (kind == kStepOpened) {
      s.Role = event.Role;
      s.Type = event.StepType;
      s.Model = event.Model;
      s.Provider = event.Provider;
      s.Timestamp = std::string(env.now);
      s.StartedAt = std::string(env.now);
      s.Meta = OriginTag(event, env);
      // A reasoning step keeps its text in ReasoningContent, so a block sent with its opening is
      // not stored.
      if (event.Block && s.Type != kStepTypeReasoning) s.Content.push_back(*event.Block);
    } else {
      s.Role = kRoleAssistant;
      s.Type = event.InteractionType;
      s.ContentStatus = kContentStable;
      s.InteractionStatus = kInteractionPending;
      s.RequestID = event.RequestID;
      if (!event.Task.empty()) s.Content.push_back(TaskBlock(event.Task));
    }
    // Taken after the duplicate check, so a repeated opening uses up no number.
    s.Seq = SeqFor(event, last_seq);
    steps.push_back(std::move(s));
    return true;
  }

  Step* step = FindStep(steps, event.StepID);
  if (step == nullptr) return false;
  const bool reasoning = step->Type == kStepTypeReasoning;
  if (kind == kStepBlockDelta) {
    if (reasoning) {
      step->ReasoningContent += event.Delta;
    } else if (event.BlockIndex >= 0 && static_cast<std::size_t>(event.BlockIndex) < step->Content.size()) {
      step->Content[static_cast<std::size_t>(event.BlockIndex)].Text += event.Delta;
    } else {
      return false;
    }
  } else if (kind == kStepBlockAppended) {
    if (!event.Block) return false;
    AppendBlock(*step, *event.Block);
  } else if (kind == kStepClosed) {
    step->Closed = true;
    step->CompletedAt = std::string(env.now);
    // A close without usage keeps the figures already recorded.
    if (event.Usage) step->Usage = event.Usage;
  } else if (kind == kStepError) {
    step->Error = event.Error;
    step->Closed = true;
    step->CompletedAt = std::string(env.now);
  } else if (kind == kStepReset) {
    if (reasoning) {
      step->ReasoningContent.clear();
    } else {
      // Only the texts go; the blocks keep their places, types and tool call ids, so later deltas
      // still find them by index.
      for (ContentBlock& b : step->Content) b.Text.clear();
    }
  } else if (kind == kStepExecutionProgress) {
    step->ExecutionStatus = kExecutionInProgress;
    if (!event.Progress.empty()) step->Progress = event.Progress;
  } else if (kind == kStepInteractionResolved) {
    step->InteractionStatus = kInteractionResolved;
    step->Closed = true;
    step->CompletedAt = std::string(env.now);
    // The outcome goes behind the request's details instead of replacing them.
    if (!event.Task.empty()) step->Content.push_back(TaskBlock(event.Task));
  } else {
    return false;
  }
  return true;
}

}  // namespace quillnest::domain
