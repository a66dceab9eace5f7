// The texts the messaging bridge reads from and writes to a chat: how a
// chat message is read as a command, how an agent's Markdown answer becomes
// plain text, how long texts are cut, and which text of a session is a
// turn's answer. Pure functions; no I/O.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "pkg/domain/gen/agent_chat.h"

namespace quillnest::im::text {

// The longest text a chat takes, in Unicode code points, and what a longer
// one keeps before the mark.
inline constexpr std::size_t kChatLimit = 4096;
inline constexpr std::size_t kChatKeep = 4084;
inline constexpr std::string_view kTruncatedMark = "…(truncated)";

struct Command {
  bool is_command = false;
  std::string name;      // lower case
  std::string argument;  // trimmed; empty when none
};

// A text is a command when, trimmed, it starts with "/", has a second
// character and that character is neither a blank nor a tab.
Command ParseCommand(std::string_view text);

// At most kChatLimit code points: a longer text keeps its first kChatKeep
// and ends with kTruncatedMark.
std::string TruncateReply(std::string_view text);

// The first `max_bytes` bytes of `text`, "..." appended when cut.
std::string CutBytes(std::string_view text, std::size_t max_bytes);

// Heading marks, links, bold, emphasis and inline code made plain on one
// line.
std::string StripInlineMarkdown(std::string_view line);

// Fence lines dropped, code kept as it is, other lines stripped of inline
// marks; no line break at the end.
std::string SimplifyMarkdown(std::string_view text);

// The text of the turn's last assistant text step that is not discarded
// (its text blocks joined by a blank line); empty when there is none.
std::string LastAssistantText(const domain::AgentSessionSummaryResp& summary, std::string_view turn_id);

// An RFC 3339 time as "YYYY-MM-DD hh:mm:ss ZONE" in the local time zone;
// the text as it is when it does not parse.
std::string LocalTimeText(std::string_view rfc3339);

}  // namespace quillnest::im::text
