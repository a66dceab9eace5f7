// The reads other parties make of an agent's conversation, all served from
// the read-only session snapshot so that they never wait for the agent's
// queues: the chat message list by index window (for the page), recent
// conversation text newest first (for another agent, relayed by the
// workspace), and the readable text of one step. Also the sender tag a peer
// message carries.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/domain/gen/agent.h"
#include "pkg/domain/gen/agent_chat.h"
#include "pkg/domain/gen/agent_message.h"

namespace quillnest::agent::session {
struct SessionSnapshot;  // pkg/actor/agent/session/agent_session.h
}  // namespace quillnest::agent::session

namespace quillnest::agent::chat {

inline constexpr std::string_view kCallMessagesList = "messages_list";
inline constexpr std::string_view kCallMessageRead = "message_read";
inline constexpr std::string_view kCallMessageList = "message_list";

// Bounds of the reads.
inline constexpr int kMessagesListDefault = 50;
inline constexpr int kMessageReadDefault = 20;
inline constexpr int kReadMax = 200;
inline constexpr std::size_t kReadItemBytes = 4096;
inline constexpr std::string_view kTruncatedMark = "...(truncated)";

// Who sent a peer message, as the sender tag: "agent|<id>|<name>" with an
// id, "agent||<name>" with a name alone, the bare "agent" with neither.
std::string PeerSenderMeta(std::string_view from_agent_id, std::string_view from_name);

// A step's readable text: each "text" block's non-empty text and each
// "tool_use" block as name(input), joined by line feeds.
std::string StepTextContent(const domain::Step& step);
// The text unchanged when it is valid UTF-8, else with every run of
// invalid bytes replaced by one U+FFFD.
std::string SanitizeStepText(std::string_view text);

// The running turn's messages for the snapshot, one per step of the
// engine's delta: a reasoning step gives its reasoning alone, any other its
// content blocks and reasoning.
std::vector<domain::ChatMessage> ActiveTurnMessages(const std::vector<domain::Step>& steps);

// "message_list": the mailbox as the snapshot holds it (null: empty).
domain::AgentMessageListResp MailboxList(const session::SessionSnapshot* snapshot);

// "messages_list": a window of the snapshot's message list (null: none).
domain::AgentMessagesListResp MessagesList(const session::SessionSnapshot* snapshot,
                                           const domain::AgentMessagesListReq& req);
// "message_read": closed, kept steps with text, newest first (null: none).
domain::AgentMessageReadResp MessageRead(const session::SessionSnapshot* snapshot,
                                         const domain::AgentMessageReadReq& req);

}  // namespace quillnest::agent::chat
