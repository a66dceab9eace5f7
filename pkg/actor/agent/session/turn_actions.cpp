// Turn actions from steps.
#include "pkg/actor/agent/session/turn_actions.h"

#include "pkg/actor/agent/session/agent_session.h"
#include "pkg/domain/conversation.h"
#include "pkg/domain/step_fold.h"

namespace quillnest::agent::session {
namespace {

constexpr std::string_view kMemoryResult = "memory_result";
constexpr std::string_view kStateFailed = "failed";
constexpr std::string_view kStateCompleted = "completed";
constexpr std::string_view kStateRunning = "running";
constexpr std::string_view kKindAssistantText = "assistant_text";
constexpr std::string_view kKindTool = "tool";
constexpr std::string_view kToolCallType = "tool_call";

std::string KindOf(const std::string& type) {
  if (type == domain::kBlockText) return std::string(kKindAssistantText);
  if (type == domain::kBlockToolUse || type == kToolCallType) return std::string(kKindTool);
  return type;
}

}  // namespace

domain::TurnAction StepToTurnAction(const domain::Step& step) {
  domain::TurnAction a;
  a.ID = step.ID;
  a.Kind = KindOf(step.Type);
  a.State = std::string(!step.Error.empty() ? kStateFailed : step.Closed ? kStateCompleted : kStateRunning);
  a.Error = step.Error;
  a.StartedAt = step.StartedAt;
  a.CompletedAt = step.CompletedAt;
  a.Meta = step.Meta;
  a.Seq = step.Seq;
  a.Usage = step.Usage;
  for (const domain::ContentBlock& b : step.Content) {
    if (b.Type == domain::kBlockText) {
      if (a.Text.empty()) a.Text = b.Text;
    } else if (b.Type == domain::kBlockToolUse) {
      a.Kind = std::string(kKindTool);
      a.CallableID = b.ToolName;
      a.ToolUseID = b.ToolUseID;
      if (a.Input.empty()) a.Input = b.Input;
      if (a.Title.empty()) a.Title = b.ToolName;
    } else if (b.Type == domain::kBlockToolResult || b.Type == kMemoryResult) {
      if (a.Output.empty()) a.Output = b.Text;
      if (!b.ToolUseID.empty()) a.ToolUseID = b.ToolUseID;
      if (b.IsError && a.Error.empty()) a.Error = b.Text;
    }
  }
  if (a.Title.empty() && !step.ReasoningContent.empty()) a.Text = step.ReasoningContent;
  return a;
}

std::vector<domain::TurnAction> StepsToTurnActions(const SharedList<domain::Step>& steps, std::string_view turn_id) {
  std::vector<domain::TurnAction> out;
  for (const domain::Step& s : steps) {
    if ((!turn_id.empty() && s.TurnID != turn_id) || s.Discarded) continue;
    out.push_back(StepToTurnAction(s));
  }
  return out;
}

domain::TurnHistoryResp HandleTurnHistory(const SessionSnapshot* snapshot) {
  domain::TurnHistoryResp resp;
  if (snapshot == nullptr || snapshot->turn_status.Turn.ID.empty()) return resp;
  resp.Steps = StepsToTurnActions(snapshot->steps, snapshot->turn_status.Turn.ID);
  resp.Usage = snapshot->turn_status.Turn.Usage;
  return resp;
}

}  // namespace quillnest::agent::session
