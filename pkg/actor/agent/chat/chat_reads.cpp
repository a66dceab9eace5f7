// Conversation reads from the read-only snapshot.
#include "pkg/actor/agent/chat/chat_reads.h"

#include <algorithm>

#include "pkg/actor/agent/session/agent_session.h"
#include "zarvo/base/text.h"

namespace quillnest::agent::chat {

namespace {

// The step type for which ActiveTurnMessages leaves Content empty, so that the message carries
// ReasoningContent alone.
constexpr std::string_view kStepTypeReasoning = "reasoning";

// A request of zero or less counts as not given and takes `fallback`; anything above kReadMax is
// lowered to it. For the message list 0 gives 50 and 500 gives 200. The result is positive, which
// the casts to size_t in the callers rely on.
int Bounded(std::int32_t asked, int fallback) {
  if (asked <= 0) return fallback;
  return std::min<int>(asked, kReadMax);
}

// The longest prefix of at most `limit` bytes that does not end inside a
// UTF-8 character.
std::string_view CutAtCharacter(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // `cut` names the first byte left out, and the size check above keeps that index valid. While
  // that byte is a continuation byte, the cut would split a character, so it moves back. With a
  // two-byte character at bytes 4095 and 4096, a limit of 4096 becomes 4095.
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

}  // namespace

std::string PeerSenderMeta(std::string_view from_agent_id, std::string_view from_name) {
  // The id decides the form, so an id without a name keeps its closing bar: "agent|a1|".
  if (!from_agent_id.empty()) return "agent|" + std::string(from_agent_id) + "|" + std::string(from_name);
  if (!from_name.empty()) return "agent||" + std::string(from_name);
  return "agent";
}

std::string StepTextContent(const domain::Step& step) {
  std::string out;
  bool first = true;
  auto add = [&](std::string_view part) {
    if (!first) out += '\n';
    out += part;
    first = false;
  };
  for (const domain::ContentBlock& block : step.Content) {
    if (block.Type == "text" && !block.Text.empty()) {
      add(block.Text);
    } else if (block.Type == "tool_use") {
      // A call with neither name nor input still gives "()", so its step counts as having text in
      // MessageRead.
      add(block.ToolName + "(" + block.Input + ")");
    }
  }
  return out;
}

std::string SanitizeStepText(std::string_view text) {
  if (zarvo::base::IsValidUtf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  bool in_run = false;
  while (!text.empty()) {
    const zarvo::base::DecodedRune r = zarvo::base::DecodeRune(text);
    // U+FFFD written properly in the text takes three bytes, so the size of 1 tells an invalid
    // byte from a real replacement character.
    const bool invalid = r.rune == zarvo::base::kRuneError && r.size == 1;
    if (invalid) {
      if (!in_run) zarvo::base::AppendRune(out, zarvo::base::kRuneError);
      in_run = true;
    } else {
      out.append(text.substr(0, static_cast<std::size_t>(r.size)));
      in_run = false;
    }
    // The loop needs a size of at least 1 here to come to its end.
    text.remove_prefix(static_cast<std::size_t>(r.size));
  }
  return out;
}

std::vector<domain::ChatMessage> ActiveTurnMessages(const std::vector<domain::Step>& steps) {
  std::vector<domain::ChatMessage> out;
  out.reserve(steps.size());
  for (const domain::Step& step : steps) {
    domain::ChatMessage m;
    m.ID = step.ID;
    m.Role = step.Role;
    m.Timestamp = step.Timestamp;
    m.StartedAt = step.StartedAt;
    m.CompletedAt = step.CompletedAt;
    m.Usage = step.Usage;
    m.ReasoningContent = step.ReasoningContent;
    if (step.Type != kStepTypeReasoning) m.Content = step.Content;
    out.push_back(std::move(m));
  }
  return out;
}

domain::AgentMessageListResp MailboxList(const session::SessionSnapshot* snapshot) {
  domain::AgentMessageListResp resp;
  if (snapshot != nullptr) resp.Items = snapshot->mailbox;
  return resp;
}

domain::AgentMessagesListResp MessagesList(const session::SessionSnapshot* snapshot,
                                           const domain::AgentMessagesListReq& req) {
  domain::AgentMessagesListResp resp;
  if (snapshot == nullptr) return resp;
  // Messages are made only for what the answer holds: the list makes each
  // one from its step when read, and the numbers decide without them.
  const session::MessageList& list = snapshot->messages;
  const std::size_t limit = static_cast<std::size_t>(Bounded(req.Limit, kMessagesListDefault));
  // BeforeIdx wins when both are set. This window starts at the oldest match, while the other two
  // keep the newest.
  if (req.BeforeIdx <= 0 && req.SinceIdx > 0) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (resp.Messages.size() == limit) break;
      if (list.Idx(i) > req.SinceIdx) resp.Messages.push_back(list[i]);
    }
    return resp;
  }
  if (req.BeforeIdx <= 0) {
    const std::size_t from = list.size() > limit ? list.size() - limit : 0;
    for (std::size_t i = from; i < list.size(); ++i) resp.Messages.push_back(list[i]);
    resp.HasMore = list.size() > limit;
    return resp;
  }
  std::vector<std::size_t> collected;
  // Walking from the back keeps the matches nearest to BeforeIdx. `i` stays one above the position
  // because an unsigned index cannot go below zero.
  for (std::size_t i = list.size(); i > 0 && collected.size() < limit; --i) {
    if (list.Idx(i - 1) < req.BeforeIdx) collected.push_back(i - 1);
  }
  if (collected.empty()) return resp;
  // Back to ascending order, which also puts the smallest index in front for the HasMore test.
  std::reverse(collected.begin(), collected.end());
  const std::int32_t first_idx = list.Idx(collected.front());
  for (std::size_t i = 0; i < list.size() && !resp.HasMore; ++i) resp.HasMore = list.Idx(i) < first_idx;
  for (const std::size_t i : collected) resp.Messages.push_back(list[i]);
  return resp;
}

domain::AgentMessageReadResp MessageRead(const session::SessionSnapshot* snapshot,
                                         const domain::AgentMessageReadReq& req) {
  domain::AgentMessageReadResp resp;
  if (snapshot == nullptr) return resp;
  const std::size_t limit = static_cast<std::size_t>(Bounded(req.Limit, kMessageReadDefault));
  const auto& steps = snapshot->steps;
  for (std::size_t i = steps.size(); i > 0; --i) {
    const domain::Step& step = steps[i - 1];
    if (!step.Closed || step.Discarded) continue;
    if (req.BeforeSeq > 0 && step.Seq >= req.BeforeSeq) continue;
    std::string text = SanitizeStepText(StepTextContent(step));
    if (text.empty()) continue;
    // Tested after the filters, so HasMore means that one more readable step exists, not merely an
    // older one.
    if (resp.Items.size() == limit) {
      resp.HasMore = true;
      return resp;
    }
    // The text is already valid UTF-8 here, as the cut needs. The mark comes on top of the 4096
    // bytes, so an item can reach 4110.
    if (text.size() > kReadItemBytes) {
      text = std::string(CutAtCharacter(text, kReadItemBytes)) + std::string(kTruncatedMark);
    }
    domain::AgentMessageReadItem item;
    item.Seq = step.Seq;
    item.Role = step.Role;
    item.Content = std::move(text);
    resp.Items.push_back(std::move(item));
  }
  return resp;
}

}  // namespace quillnest::agent::chat
