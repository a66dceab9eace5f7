// The request's message list, its repair, and the request record.
#include "pkg/actor/agent/dispatch/dispatch_history.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "pkg/actor/agent/tools/outside_content.h"
#include "zarvo/base/text.h"

namespace quillnest::agent::dispatch {
namespace {

using domain::ChatMessage;
using domain::ContentBlock;

bool HasToolUse(const ChatMessage& m) {
  return std::any_of(m.Content.begin(), m.Content.end(), [](const ContentBlock& b) { return b.Type == "tool_use"; });
}

// Whether tool message `tool` answers one of assistant message `assistant`'s calls.
bool Answers(const ChatMessage& tool, const ChatMessage& assistant) {
  // One matching pair is enough: a tool message with several results counts as an answer as soon
  // as one of them belongs to the assistant message.
  for (const ContentBlock& r : tool.Content) {
    if (r.Type != "tool_result") continue;
    for (const ContentBlock& u : assistant.Content) {
      if (u.Type == "tool_use" && u.ToolUseID == r.ToolUseID) return true;
    }
  }
  return false;
}

ContentBlock TextBlock(std::string text) {
  ContentBlock b;
  b.Type = "text";
  b.Text = std::move(text);
  return b;
}

ChatMessage TextMessage(std::string role, std::string text) {
  ChatMessage m;
  m.Role = std::move(role);
  m.Content.push_back(TextBlock(std::move(text)));
  return m;
}

}  // namespace

std::string CompiledSummary(const std::vector<domain::SummarySegment>& segments) {
  std::string out;
  for (const domain::SummarySegment& s : segments) {
    if (s.Text.empty()) continue;
    // The separator depends on what was already written, not on the position, so empty segments
    // leave no gaps: "", "A", "", "B" gives A and B with one blank line between. All empty gives
    // an empty string, for which BuildDispatchHistory adds no summary messages.
    if (!out.empty()) out += "\n\n";
    out += s.Text;
  }
  return out;
}

std::string RecognizedImageWireText(std::string_view recognition_text, std::string_view message_id,
                                    std::size_t block_index) {
  // A failure note already carries its own bracketed heading, so it gets no second one. For the
  // text "a cat", message m1 and block 2 the result has three lines: the recognized heading, "a
  // cat" and "[image ref: msg:m1:2]".
  std::string out = recognition_text.starts_with(kImageRecognitionFailedPrefix)
                        ? std::string(recognition_text)
                        : fmt::format("{}\n{}", kImageRecognizedHeader, recognition_text);
  if (!message_id.empty()) out += fmt::format("\n[image ref: msg:{}:{}]", message_id, block_index);
  return out;
}

domain::SharedMessages BuildDispatchHistory(const domain::SharedMessages& history,
                                            const std::vector<domain::SummarySegment>& summary, bool images_as_text,
                                            std::int64_t tool_result_limit, SentToolMemo* sent) {
  domain::SharedMessages out;
  // Room for the whole history and the two summary messages.
  out.reserve(history.size() + 2);
  // The summary travels as a user message with a fixed assistant reply, so a history that opens
  // with a user message does not put two user messages in a row.
  if (std::string text = CompiledSummary(summary); !text.empty()) {
    out.push_back(std::make_shared<const ChatMessage>(TextMessage("user", std::move(text))));
    out.push_back(std::make_shared<const ChatMessage>(TextMessage("assistant", std::string(kSummaryAck))));
  }

  // Counted ahead of the main loop, which walks from the oldest message and must know how many
  // images are still to come. Only user messages are searched, the same ones whose images the loop
  // handles.
  std::int64_t images = 0;
  for (const domain::SharedMessage& m : history) {
    if (m->Role != "user") continue;
    images +=
        std::count_if(m->Content.begin(), m->Content.end(), [](const ContentBlock& b) { return b.Type == "image"; });
  }

  // The tool each call named, by the call's id: its result is fenced as
  // outside content under that name.
  // The names point into `history`, which outlives this call.
  std::map<std::string_view, std::string_view> tool_names;
  for (const domain::SharedMessage& m : history) {
    if (m->Role != "assistant") continue;
    for (const ContentBlock& b : m->Content) {
      // If an id occurs twice, the later call's name wins.
      if (b.Type == "tool_use") tool_names[b.ToolUseID] = b.ToolName;
    }
  }
  const auto tool_of = [&](const ContentBlock& b) {
    const auto named = tool_names.find(b.ToolUseID);
    // A result whose call is not in the history gets an empty name instead of stopping the build.
    return named == tool_names.end() ? std::string_view() : named->second;
  };

  // The lookups and additions of this list all lie between Begin and End, so a new return inside
  // the loop would have to call End as well.
  if (sent != nullptr) sent->Begin();
  // Of a tool message, the name each block's result is fenced under.
  std::vector<std::string> names;

  // A message the request sends as it is stays shared; only one that
  // changes on the way (a fenced result, a described or omitted image) is
  // copied.
  std::int64_t seen = 0;
  for (const domain::SharedMessage& shared : history) {
    const ChatMessage& m = *shared;
    const bool tool = m.Role == "tool";
    const bool user_images = m.Role == "user" && std::any_of(m.Content.begin(), m.Content.end(),
                                                             [](const ContentBlock& b) { return b.Type == "image"; });
    if (!tool && !user_images) {
      out.push_back(shared);
      continue;
    }
    if (tool && sent != nullptr) {
      names.clear();
      // One entry per block, in block order, with an empty string for blocks that are no result.
      // They are owned strings, since the memo keeps them after this call while the views point
      // into the history.
      for (const ContentBlock& b : m.Content) names.emplace_back(b.Type == "tool_result" ? tool_of(b) : "");
      const SentToolMessage* before = sent->Find(shared);
      // An earlier copy is right only for the same cut and the same names. After an overflow the
      // limit drops from 16000 to 4000, and a name turns empty once the message with its call has
      // left the history; either way the copy must be made anew.
      if (before != nullptr && before->limit == tool_result_limit && before->tools == names) {
        out.push_back(before->sent);
        continue;
      }
    }
    // The original is shared with the turn's history and must not change, so all edits below go to
    // this copy.
    ChatMessage copy = m;
    if (tool) {
      for (ContentBlock& b : copy.Content) {
        if (b.Type != "tool_result") continue;
        // The note is added on top of the limit: with 16000, a result of 20000 bytes becomes
        // 16015, while one of exactly 16000 stays whole.
        if (tool_result_limit > 0 && b.Text.size() > static_cast<std::size_t>(tool_result_limit)) {
          b.Text.resize(static_cast<std::size_t>(tool_result_limit));
          b.Text += kToolResultTruncated;
        }
        const std::string_view tool_name = tool_of(b);
        // Marked after the cut, so the limit counts the tool's own text alone and the cut cannot
        // remove anything the marking adds. What the user answered through a tool is not outside
        // content and stays unmarked.
        if (!tools::IsUserAnswerTool(tool_name)) b.Text = tools::MarkOutsideContent(tool_name, b.Text);
      }
      auto made = std::make_shared<const ChatMessage>(std::move(copy));
      // Must come before the move below, which leaves the pointer empty. The memo and the request
      // then share one unchangeable message.
      if (sent != nullptr) sent->Put(shared, {tool_result_limit, names, made});
      out.push_back(std::move(made));
      continue;
    }
    for (std::size_t i = 0; i < copy.Content.size(); ++i) {
      ContentBlock& b = copy.Content[i];
      if (images_as_text && b.Type == "image" && !b.RecognitionText.empty()) {
        // Replaced in place, so the index in the reference line remains the block's position in
        // the original message.
        b = TextBlock(RecognizedImageWireText(b.RecognitionText, m.ID, i));
      }
    }
    // Only the last two images of the conversation travel as images.
    for (std::size_t i = 0; i < copy.Content.size(); ++i) {
      ContentBlock& b = copy.Content[i];
      if (b.Type != "image") continue;
      // With five images and images_as_text off, the first three (seen 0 to 2) become notes and
      // the last two stay. The counts are signed, so with fewer than two images the bound is
      // negative and nothing is omitted.
      if (seen < images - 2) b = TextBlock(fmt::format("{}{}:{}]", kImageOmittedNote, m.ID, i));
      ++seen;
    }
    out.push_back(std::make_shared<const ChatMessage>(std::move(copy)));
  }
  if (sent != nullptr) sent->End();
  // Repaired last, on the finished list, so the history itself keeps its unanswered calls and late
  // results.
  return SanitizeMessages(std::move(out));
}

domain::SharedMessages SanitizeMessages(domain::SharedMessages messages) {
  if (messages.empty()) return messages;

  // 1. Drop tool messages that answer no call of an assistant message before them.
  domain::SharedMessages kept;
  kept.reserve(messages.size());
  for (domain::SharedMessage& m : messages) {
    if (m->Role == "tool") {
      // Only messages already kept are searched, so a result that stands before its call is
      // dropped too. The search runs backwards because the call is usually close.
      const bool answered = std::any_of(kept.rbegin(), kept.rend(), [&](const domain::SharedMessage& a) {
        return a->Role == "assistant" && Answers(*m, *a);
      });
      if (!answered) continue;
    }
    kept.push_back(std::move(m));
  }

  // 2. Move results that arrived late directly behind the call they answer.
  for (std::size_t j = 0; j < kept.size(); ++j) {
    if (kept[j]->Role != "assistant" || !HasToolUse(*kept[j])) continue;
    // A tool message directly behind the call means that nothing is moved for it.
    if (j + 1 < kept.size() && kept[j + 1]->Role == "tool") continue;
    domain::SharedMessages moved;
    for (std::size_t k = j + 1; k < kept.size();) {
      if (kept[k]->Role == "tool" && Answers(*kept[k], *kept[j])) {
        moved.push_back(std::move(kept[k]));
        // Erasing shifts the next message to position k, so k advances only in the other branch.
        // For call a, a user message, then the result of a, the list becomes call a, result of a,
        // user message.
        kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(k));
      } else {
        ++k;
      }
    }
    const std::size_t n = moved.size();
    // Inserted together, so several late results keep their order among themselves.
    kept.insert(kept.begin() + static_cast<std::ptrdiff_t>(j + 1), std::make_move_iterator(moved.begin()),
                std::make_move_iterator(moved.end()));
    // Steps over the results just placed; the loop's own increment then reaches the message after
    // them.
    j += n;
  }

  // 3. Strip calls that have no result directly behind them; a message that
  // loses some is copied, as it may be shared.
  for (std::size_t k = 0; k < kept.size();) {
    const ChatMessage& a = *kept[k];
    if (a.Role != "assistant" || !HasToolUse(a)) {
      ++k;
      continue;
    }
    // The ids point into the messages behind the call; a call has a few
    // results, so a list is searched.
    std::vector<std::string_view> answered;
    std::size_t end = k + 1;
    // Only the unbroken run of tool messages behind the call counts; the first message of another
    // role ends it. Afterwards `end` is one past that run.
    for (; end < kept.size() && kept[end]->Role == "tool"; ++end) {
      for (const ContentBlock& r : kept[end]->Content) {
        if (r.Type == "tool_result" && !r.ToolUseID.empty()) answered.push_back(r.ToolUseID);
      }
    }
    // Calls without an id cannot be matched to a result, so they are never stripped.
    const auto unanswered = [&](const ContentBlock& b) {
      return b.Type == "tool_use" && !b.ToolUseID.empty() &&
             std::find(answered.begin(), answered.end(), b.ToolUseID) == answered.end();
    };
    if (std::none_of(a.Content.begin(), a.Content.end(), unanswered)) {
      ++k;
      continue;
    }
    ChatMessage stripped = a;
    // An assistant message with text and calls a and b, followed only by the result of a, keeps
    // its text and call a.
    std::erase_if(stripped.Content, unanswered);
    if (stripped.Content.empty()) {
      // Nothing but unanswered calls was in the message, so it goes together with the tool
      // messages behind it, which would otherwise answer a call that no longer exists.
      kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(k), kept.begin() + static_cast<std::ptrdiff_t>(end));
      continue;  // look at position k again
    }
    kept[k] = std::make_shared<const ChatMessage>(std::move(stripped));
    ++k;
  }
  return kept;
}

std::vector<std::string> DispatchSequence(domain::MessageView messages) {
  std::vector<std::string> out;
  out.reserve(messages.size());
  for (const ChatMessage& m : messages) {
    std::vector<std::string> parts;
    if (m.Role == "tool") {
      for (const ContentBlock& b : m.Content) {
        if (b.Type == "tool_result") parts.push_back(b.ToolUseID);
      }
      out.push_back(fmt::format("tool(results={})", fmt::join(parts, ",")));
    } else if (m.Role == "assistant") {
      for (const ContentBlock& b : m.Content) {
        if (b.Type == "text" && !b.Text.empty()) parts.emplace_back("text");
        if (b.Type == "tool_use") parts.push_back(fmt::format("tool_use:{}={}", b.ToolName, b.ToolUseID));
      }
      // Empty text and block types other than text and tool_use are not listed, so a message made
      // up only of those also reads as empty.
      out.push_back(parts.empty() ? std::string("assistant(empty)")
                                  : fmt::format("assistant({})", fmt::join(parts, ",")));
    } else {
      // The byte lengths of the text of all blocks, whatever their type; this branch takes every
      // role other than tool and assistant.
      std::size_t len = 0;
      for (const ContentBlock& b : m.Content) len += b.Text.size();
      out.push_back(fmt::format("{}(textLen={})", m.Role, len));
    }
  }
  return out;
}

std::vector<ContentBlock> MergeGoalBlock(const std::vector<ContentBlock>& hot_context,
                                         const std::optional<ContentBlock>& goal) {
  // Without a live goal the context is returned as it is, including goal blocks it may already
  // contain.
  if (!goal) return hot_context;
  std::vector<ContentBlock> out;
  out.reserve(hot_context.size() + 1);
  bool replaced = false;
  for (const ContentBlock& b : hot_context) {
    // The heading has to open the block; one further down in the text is not matched. Every match
    // is replaced, so two goal blocks become the live goal twice, at their old places.
    if (b.Text.starts_with(kActiveGoalHeading) || b.Text.starts_with(kBoundTaskCardHeading)) {
      out.push_back(*goal);
      replaced = true;
    } else {
      out.push_back(b);
    }
  }
  if (!replaced) out.push_back(*goal);
  return out;
}

domain::SendSessionMessageReq BuildDispatchRequest(const DispatchRequestInput& in) {
  // A lasting empty record stands in when there is no start request, so the references below stay
  // valid and the fields taken from it have their defaults.
  static const domain::TurnStartReq kNoStart;
  const domain::TurnStartReq& start = in.start != nullptr ? *in.start : kNoStart;
  const domain::CompiledContext& compiled = start.CompiledContext;

  domain::SendSessionMessageReq req;
  // Without an assembler the system prompt stays empty, and the goal block is not sent either, as
  // this is the one place that uses it.
  if (in.assemble) {
    const std::vector<ContentBlock> hot = MergeGoalBlock(compiled.HotContext, in.goal_block);
    auto [system, blocks] = in.assemble(compiled.Instructions ? &*compiled.Instructions : nullptr, hot);
    req.System = std::move(system);
    req.SystemBlocks = std::move(blocks);
  }
  req.SessionID = in.turn_id;
  req.WorkspaceID = in.workspace_id;
  req.ProjectID = in.project_id;
  req.AgentID = in.agent_id;
  req.TurnID = in.turn_id;
  req.Unit = start.Input.Unit;
  req.Title = start.Input.Title;
  // A forced tool takes precedence over the normal list: it is the only one offered, and the tool
  // choice names it as well. With neither pointer set the request has no tools.
  if (in.forced_tool != nullptr) {
    req.Tools = {*in.forced_tool};
    // Doubled braces are fmt's way of writing single ones. The name is put in through Quote
    // because the format itself has no quotation marks around it.
    req.ToolChoice =
        fmt::format(R"({{"type":"function","function":{{"name":{}}}}})", zarvo::base::Quote(in.forced_tool->Name));
  } else if (in.tools != nullptr) {
    req.Tools = *in.tools;
  }
  req.ThinkingBudget = start.Input.ThinkingBudget;
  req.ReasoningEffort = start.Input.ReasoningEffort;
  req.SlotKind = "primary";
  return req;
}

}  // namespace quillnest::agent::dispatch
