// What a model request is built from: the turn's history preceded by the
// compacted summary, long tool results cut and fenced as outside content
// (tools/outside_content.h) under the name of the tool that gave them, old
// images replaced by short notes (described images by their description
// when the model has no vision), and the list repaired so that every tool
// result follows the assistant message that asked for it and every tool
// call has its result.
// Nothing here changes the turn's own history: changed messages are copies.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/domain/gen/aigen_part1.h"
#include "pkg/domain/shared_message_memo.h"
#include "pkg/domain/shared_messages.h"

namespace quillnest::agent::dispatch {

inline constexpr std::int64_t kToolResultLimit = 16000;
inline constexpr std::int64_t kToolResultLimitAfterOverflow = 4000;
inline constexpr std::string_view kSummaryAck = "Understood. I have the context from our previous conversation.";
inline constexpr std::string_view kToolResultTruncated = "... [truncated]";
inline constexpr std::string_view kImageOmittedNote = "[image omitted to bound request size]\n[image ref: msg:";
inline constexpr std::string_view kImageRecognizedHeader = "[image recognized]";
inline constexpr std::string_view kImageRecognitionFailedPrefix = "[image recognition failed";
inline constexpr std::string_view kActiveGoalHeading = "## Active Goal";
// The goal block of a goal bound to a task card.
inline constexpr std::string_view kBoundTaskCardHeading = "## Bound Task Card";
inline constexpr std::string_view kLogHistoryBuilt = "turnEngine: buildDispatchHistory complete";

// The text of every non-empty summary segment, in order, joined by a blank line.
std::string CompiledSummary(const std::vector<domain::SummarySegment>& segments);

// How a described image is sent: "[image recognized]" and the description
// (a failure note as it is), then the reference line when the message has an id.
std::string RecognizedImageWireText(std::string_view recognition_text, std::string_view message_id,
                                    std::size_t block_index);

// How a tool message of a history was last sent: its results cut at
// `limit` and fenced under the names of the tools they answer.
struct SentToolMessage {
  std::int64_t limit = 0;
  std::vector<std::string> tools;  // of each block, in order; empty for a block that is no result
  domain::SharedMessage sent;
};
using SentToolMemo = domain::SharedMessageMemo<SentToolMessage>;

// The message list of one request. `tool_result_limit` of 0 or less cuts
// nothing. The messages sent as they are stay shared with `history`; one
// that changes on the way is a copy of its own. `sent`, when given, keeps
// the copies of tool messages for the next list (a pass of its own).
domain::SharedMessages BuildDispatchHistory(const domain::SharedMessages& history,
                                            const std::vector<domain::SummarySegment>& summary, bool images_as_text,
                                            std::int64_t tool_result_limit, SentToolMemo* sent = nullptr);

// Drops orphan tool messages, moves late results up behind their call and
// strips calls that have no result (in a copy of the message).
domain::SharedMessages SanitizeMessages(domain::SharedMessages messages);

// The shape of a message list for the debug log: "tool(results=a,b)",
// "assistant(text,tool_use:read=a)", "user(textLen=12)".
std::vector<std::string> DispatchSequence(domain::MessageView messages);

// The hot context with the live goal block in place of every goal block
// ("## Active Goal", or "## Bound Task Card" for a goal bound to a task
// card), or appended when there was none.
std::vector<domain::ContentBlock> MergeGoalBlock(const std::vector<domain::ContentBlock>& hot_context,
                                                 const std::optional<domain::ContentBlock>& goal);

// The system prompt text and blocks from the compiled instructions and the
// hot context (the agent's own assembly).
using SystemPromptAssembler = std::function<std::pair<std::string, std::vector<domain::SystemContentBlock>>(
    const domain::CompiledInstructions* instructions, const std::vector<domain::ContentBlock>& hot_context)>;

// What the request record is filled from besides the message list.
struct DispatchRequestInput {
  std::string turn_id;
  std::string workspace_id;
  std::string project_id;
  std::string agent_id;
  const domain::TurnStartReq* start = nullptr;
  const std::vector<domain::ToolSpec>* tools = nullptr;
  // Set while a task card's closing call is pending: the only tool offered.
  const domain::ToolSpec* forced_tool = nullptr;
  std::optional<domain::ContentBlock> goal_block;
  SystemPromptAssembler assemble;
};
// The request record without its messages: they travel beside it (the
// attempt's own list).
domain::SendSessionMessageReq BuildDispatchRequest(const DispatchRequestInput& in);

}  // namespace quillnest::agent::dispatch
