// The do-nothing defaults of the turn engine's ports: the answers the
// engine had when the agent gave nothing.
#include "pkg/actor/agent/turn/turn_hooks.h"

namespace quillnest::agent::turn {

namespace zb = zarvo::base;

// Supplies the answers a turn gets from a port that doesn't replace a method: notices are ignored,
// questions get an empty, false or zero answer, and operations report no error. A few answers
// differ and are explained where they stand. The functions at the end hand out one plain instance
// of each port, so an engine without a port of its own can call these defaults without testing for
// null.
void StepSink::OnStepEvent(const domain::StepEvent&) {}
void StepSink::OnConfirmationShown(const Ctx&, std::string_view) {}
void StepSink::ForwardEvent(const Ctx&, std::string_view, const domain::StepEvent&) {}
void StepSink::OnToolResult(const Ctx&, const domain::StepEvent&) {}
void StepSink::OnFlushProgress(const Ctx&) {}
void StepSink::AfterFlush() {}
// Passes on to AfterFlush, so a sink that replaces only AfterFlush also hears of forced flushes.
// One that replaces this method must call AfterFlush itself if it wants both.
void StepSink::AfterForcedFlush() { AfterFlush(); }
zb::Status StepSink::Checkpoint(const Ctx&) { return {}; }
// No value means that the sink gives out no sequence numbers, which differs from a number 0.
std::optional<std::int64_t> StepSink::NextSeq() { return std::nullopt; }
bool StepSink::SaveSnapshot(std::string_view, std::string_view) { return false; }
void StepSink::ReportDiagnostic(const Ctx&, const domain::OracleReportDiagnosticReq&) {}
void StepSink::OnImageRecognized(std::string_view, int, bool, std::string_view) {}

std::vector<dispatch::DispatchTarget> UnitPort::ResolveTargets(const wendrel::actor::PureContextPtr&,
                                                               const domain::ModelSlot&) {
  return {};
}
void UnitPort::OnResolvedUnit(const domain::ModelUnit&) {}
void UnitPort::OnRouteUnitFailed(const domain::ModelUnit&) {}
void UnitPort::OnUnitChanged(const domain::ModelUnit&) {}
std::optional<domain::ModelUnit> UnitPort::TakePendingUnitChange() { return std::nullopt; }
std::optional<std::vector<domain::ToolSpec>> UnitPort::TakePendingToolsChange(std::string_view) { return std::nullopt; }
void UnitPort::OnUsageUpdated(const domain::UsageData&) {}
void UnitPort::OnContextBudgetUpdated(const domain::UsageData&) {}
void UnitPort::OnContextBudgetEstimate(std::int64_t) {}
std::int32_t UnitPort::TokenBudget() { return 0; }
void UnitPort::Calibrate(const tokenest::CharCounts&, std::int64_t, std::int64_t) {}
std::optional<llmclient::CostRate> UnitPort::CostRateFor(const Ctx&, std::string_view, std::string_view) {
  return std::nullopt;
}
void UnitPort::RecordStats(const Ctx&, const domain::AIStatsRecord&) {}
// Belongs with Compact below, which reports no error without compacting anything. A port that
// answers true here must replace Compact as well, or the caller is told of success while the
// context is as long as before.
bool UnitPort::CompactsInTurn() const { return false; }
zb::Status UnitPort::Compact(const Ctx&, std::string_view, std::string_view) { return {}; }
std::optional<domain::ContentBlock> UnitPort::GoalBlock(const Ctx&) { return std::nullopt; }

void ChildPort::TrackChild(const Ctx&, std::string_view, std::string_view) {}
// There are three outcomes: no value when liveness isn't known here, an error inside the result,
// or a time. The default gives the first, so it reports neither a failure nor a sign of life.
std::optional<zb::Result<zb::Time>> ChildPort::ChildLiveness(const Ctx&, std::string_view) { return std::nullopt; }
void ChildPort::ChildTimedOut(const Ctx&, std::string_view) {}
std::string ChildPort::GoalCondition() { return {}; }
void ChildPort::OnToolExecuted(const Ctx&, std::string_view, std::string_view) {}
// The returned function is empty, and calling an empty std::function throws, so a caller must test
// it first.
std::function<void()> ChildPort::StartToolHeartbeat() { return {}; }

std::optional<std::string> ToolGate::LivePermissionMode() { return std::nullopt; }
// Unlike the approvals below, which default to false, this default lets every scope through. A
// gate that restricts scopes has to replace it.
bool ToolGate::AllowsCallableScope(std::string_view) { return true; }
bool ToolGate::HasProjectApproval(std::string_view, std::string_view) { return false; }
void ToolGate::GrantPermission(std::string_view, std::string_view) {}
std::vector<std::string> ToolGate::ApprovedOutsidePaths(std::string_view) { return {}; }
void ToolGate::ApproveOutsidePath(std::string_view, std::string_view) {}
std::string ToolGate::WorktreeRoot() { return {}; }
zb::Status ToolGate::ValidateAssessment(std::string_view) { return {}; }

std::vector<domain::ChatMessage> InputPort::TakePendingSubmits() { return {}; }
std::vector<domain::TurnTask> InputPort::UnfinishedTasks() { return {}; }
void InputPort::OnInteractionRequested(const Ctx&, std::string_view, std::string_view, std::string_view,
                                       std::string_view, const TaskMap&) {}
void InputPort::OnAskUser() {}
void InputPort::OnPermissionRequested() {}
void InputPort::OnPause() {}
void InputPort::OnResume() {}

zb::Result<std::optional<dispatch::ForcedIOContract>> CardCloser::ClosingContract(const Ctx&) {
  // The inner optional is spelled out so that the result is a success holding no contract, not an
  // error.
  return std::optional<dispatch::ForcedIOContract>();
}
zb::Status CardCloser::CompleteForcedIO(const Ctx&, std::string_view, std::string_view) { return {}; }

// The static is built on the first call, once even when threads race for it, and lives until the
// program ends. All callers share the one object, which also holds for the five functions below.
StepSink& NoStepSink() {
  static StepSink none;
  return none;
}
UnitPort& NoUnitPort() {
  static UnitPort none;
  return none;
}
ChildPort& NoChildPort() {
  static ChildPort none;
  return none;
}
ToolGate& NoToolGate() {
  static ToolGate none;
  return none;
}
InputPort& NoInputPort() {
  static InputPort none;
  return none;
}
CardCloser& NoCardCloser() {
  static CardCloser none;
  return none;
}

}  // namespace quillnest::agent::turn
