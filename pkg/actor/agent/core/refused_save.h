// A change of the agent's state that its store refused to save: the call's
// error that names the store's, and the taking back of the change, so that
// what the agent holds stays what the store holds.
#pragma once

#include <mutex>
#include <string_view>

#include <fmt/format.h>

#include "zarvo/base/error.h"

namespace quillnest::agent {

// The error of a turn whose steps the store refused to save ("{}": the
// store's error).
inline constexpr std::string_view kFmtTurnNotSaved = "agent: the turn could not be saved: {}";

// "{}": the call's prefix ("agent: permission_mode_set"); "{}": the store's error.
inline constexpr std::string_view kFmtChangeNotSaved = "{}: the change could not be saved: {}";

// The prefixes of the calls whose refused change is taken back.
inline constexpr std::string_view kPrefixPermissionModeSet = "agent: permission_mode_set";
inline constexpr std::string_view kPrefixTitleSet = "agent: title_set";
inline constexpr std::string_view kPrefixGoalSubmit = "agent: goal_submit";
inline constexpr std::string_view kPrefixPlanSubmit = "agent: plan_submit";
inline constexpr std::string_view kPrefixResumeFromReview = "agent: internal_resume_from_review";
inline constexpr std::string_view kPrefixAssignGoal = "agent: internal_assign_goal";
inline constexpr std::string_view kPrefixTurnAnswer = "agent: turn_answer";
inline constexpr std::string_view kPrefixAgentConfigure = "agent: agent_configure";
inline constexpr std::string_view kPrefixThinkingSetLevel = "agent: thinking_set_level";
inline constexpr std::string_view kPrefixSessionImport = "agent: session_import";
inline constexpr std::string_view kPrefixSessionUndo = "agent: session_undo";
inline constexpr std::string_view kPrefixSkillMount = "agent: skill_mount";
inline constexpr std::string_view kPrefixComponentMount = "agent: component_mount";
inline constexpr std::string_view kPrefixComponentUnmount = "agent: component_unmount";
inline constexpr std::string_view kPrefixComponentSetEnabled = "agent: component_set_enabled";
inline constexpr std::string_view kPrefixSkillUse = "agent: skill_use";
inline constexpr std::string_view kPrefixCoordinatorIngestGlassTranscript =
    "agent: coordinator_ingest_glass_transcript";
inline constexpr std::string_view kPrefixSessionImportTurns = "agent: session_import_turns";
inline constexpr std::string_view kPrefixWorkflowStart = "agent: workflow_start";
inline constexpr std::string_view kPrefixWorkflowPlanSubmit = "agent: workflow_plan_submit";
inline constexpr std::string_view kPrefixWorkflowStop = "agent: workflow_stop";
inline constexpr std::string_view kPrefixWorkflowPauseAll = "agent: workflow_pause_all";
inline constexpr std::string_view kPrefixTurnCancel = "agent: turn_cancel";
inline constexpr std::string_view kPrefixTurnResume = "agent: turn_resume";
inline constexpr std::string_view kPrefixTurnComplete = "agent: turn_complete";
inline constexpr std::string_view kPrefixChatSubmit = "agent: chat_submit";
inline constexpr std::string_view kPrefixChatCancelPending = "agent: chat_cancel_pending";
inline constexpr std::string_view kPrefixMessageReceive = "agent: message_receive";
inline constexpr std::string_view kPrefixMessageClear = "agent: message_clear";
inline constexpr std::string_view kPrefixSkillReconcile = "agent: skill reconcile";
inline constexpr std::string_view kPrefixMemorySave = "agent: memory_save";
inline constexpr std::string_view kPrefixMemoryWeaveApply = "agent: memory_weave_apply";
inline constexpr std::string_view kPrefixMemoryDream = "agent: memory_dream";
inline constexpr std::string_view kPrefixMemoryForget = "agent: memory_forget";
inline constexpr std::string_view kPrefixModesUnloadAll = "agent: modes_unload_all";
inline constexpr std::string_view kPrefixBindApp = "agent: agent_bind_app";
inline constexpr std::string_view kPrefixSchedulerBind = "agent: scheduler_bind";
inline constexpr std::string_view kPrefixSchedulerUnbind = "agent: scheduler_unbind";

// The call's error for a save the store refused; wraps the store's error.
inline zarvo::base::Error ChangeNotSaved(std::string_view call, const zarvo::base::Error& cause) {
  return zarvo::base::Error::Wrap(fmt::format(fmt::runtime(kFmtChangeNotSaved), call, cause.Text()), cause);
}

// The turn's error for a save between its steps that the store refused;
// wraps the store's error.
inline zarvo::base::Error TurnNotSaved(const zarvo::base::Error& cause) {
  return zarvo::base::Error::Wrap(fmt::format(fmt::runtime(kFmtTurnNotSaved), cause.Text()), cause);
}

// A request shown to the user whose save the store refused: its pending
// interaction is taken back, unless a newer one replaced it, and the turn
// fails instead of waiting for an answer the store cannot keep.
template <class Session>
zarvo::base::Error InteractionNotSaved(Session& session, std::string_view request_id, const zarvo::base::Error& cause) {
  session.WithdrawInteraction(request_id);
  return TurnNotSaved(cause);
}

// Takes a refused change back under `mu`: `restore` runs only while
// `still_ours` says no newer change came meanwhile (a newer one is the
// next save's to write). Neither may call out or take `mu`.
template <class Mutex, class StillOurs, class Restore>
void TakeBackUnlessNewer(Mutex& mu, StillOurs still_ours, Restore restore) {
  std::lock_guard lock(mu);
  if (still_ours()) restore();
}

}  // namespace quillnest::agent
