// The parts of the entry point that its sources share: the slash stages,
// the title inference, the start of a prepared turn and the reads of the
// active turn. Not for use outside this folder.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "pkg/actor/agent/chat/chat.h"

namespace quillnest::agent::chat::internal {

// A slash word that names a project skill, handed on to the new turn.
struct SkillRequest {
  std::string name;
  std::string args;
};

// What a stage decided: the call ends (`done`, with `reply`), or the
// message continues with `text` (and, for a skill, the request).
struct Stage {
  bool done = false;
  zarvo::base::Result<domain::AgentChatSubmitResp> reply = domain::AgentChatSubmitResp{};
  std::string text;
  std::optional<SkillRequest> skill;
};

// The error with `prefix` in front of its cause's text, the cause kept.
zarvo::base::Error Wrapped(std::string_view prefix, const zarvo::base::Error& cause);

Stage Continue(std::string text);
Stage End(zarvo::base::Result<domain::AgentChatSubmitResp> reply);

// The built-in mode a slash command names: its card id, the words after
// it, and whether one matched; the load error of the mode cards.
struct ModeSlash {
  std::string card_id;
  std::string args;
  bool matched = false;
};
zarvo::base::Result<ModeSlash> BuiltinModeSlashInput(std::string_view text);

// The mode stage and the command stage of a slash message.
Stage ModeStage(const wendrel::actor::ContextPtr& ctx, const ChatHost& host, std::string_view text);
Stage CommandStage(const wendrel::actor::ContextPtr& ctx, const ChatHost& host, const domain::TurnInput& input);

// Starts the title inference for the message when it applies.
void MaybeInferTitle(const wendrel::actor::ContextPtr& ctx, const ChatHost& host,
                     const domain::AgentChatSubmitReq& req);

// The active turn's record state; empty without an active turn or record.
std::string ActiveTurnState(const ChatHost& host, const std::string& active_ref);
// The active turn id when its record is "paused", else empty.
std::string ResumablePausedTurnID(const ChatHost& host);
// "turn-N" over the next turn order number.
std::string NextTurnName(const ChatHost& host);
// Completes the active waiting turn for a new message ("turn.completed",
// role "assistant"); the lifecycle's error.
zarvo::base::Status FinalizeWaitingTurn(const wendrel::actor::ContextPtr& ctx, const ChatHost& host,
                                        const std::string& turn_id);
// Clears the active turn reference and the live status's turn id.
void ClearActiveTurn(const ChatHost& host);
// Cancels the active turn through the host.
zarvo::base::Status CancelActiveTurn(const wendrel::actor::ContextPtr& ctx, const ChatHost& host);
// Moves the head to the last turn, saves, sets the status running and
// pushes it.
void MarkRunning(const wendrel::actor::ContextPtr& ctx, const ChatHost& host, bool save);

}  // namespace quillnest::agent::chat::internal
