/*
 * Turns a caller's request and its chosen unit into the request a model client sends, reusing work
 * between the requests of one conversation. BuildLLMRequest does the plain conversion;
 * BuildConversationRequest wraps it and, for shared messages, leaves the message list out and
 * attaches kept or previously converted messages instead. ConversationMemos supplies the
 * per-conversation state through a map for lookup and a list ordered by use, which must change
 * together under one mutex. The model name rules compare lowercased names, and extra-body members
 * are stored as ready JSON text.
 */
#include "pkg/actor/aiaggregator/units/request.h"

#include <cmath>

#include "pkg/llmclient/protocols.h"
#include "zarvo/base/text.h"
#include "zarvo/transport/json.h"

namespace quillnest::aiaggregator {

namespace {

// Extra-body members, as the JSON text the client splices in.
constexpr std::string_view kThinking = "thinking";
constexpr std::string_view kThinkingEnabled = R"({"type":"enabled"})";
constexpr std::string_view kThinkingDisabled = R"({"type":"disabled"})";
constexpr std::string_view kChatTemplateArgs = "chat_template_args";
constexpr std::string_view kEnableThinking = R"({"enable_thinking":true})";

bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

llmclient::ToolSpec ToClientTool(const domain::ToolSpec& t) {
  llmclient::ToolSpec out;
  out.name = t.Name;
  out.description = t.Description;
  out.input_schema = t.InputSchema;
  out.type = t.Type;
  for (const auto& [key, value] : t.NativeConfig) {
    // A value that cannot be written as JSON is left out, and the tool still goes with its
    // remaining entries.
    zarvo::base::Result<std::string> json = zarvo::transport::MarshalJSON(value);
    if (json) out.native_config[key] = std::move(*json);
  }
  return out;
}

llmclient::Message ToClientMessage(const domain::ChatMessage& m) {
  llmclient::Message msg{.role = m.Role, .content = {}, .reasoning_content = m.ReasoningContent};
  msg.content.reserve(m.Content.size());
  for (const domain::ContentBlock& b : m.Content) {
    msg.content.push_back({.type = b.Type,
                           .text = b.Text,
                           .tool_use_id = b.ToolUseID,
                           .tool_name = b.ToolName,
                           .input = b.Input,
                           .is_error = b.IsError,
                           .cache_control = b.CacheControl,
                           .image_url = b.ImageURL,
                           .mime_type = b.MimeType,
                           .signature = {}});
  }
  return msg;
}

// A conversation's messages as the agent handed them, shared: a client
// form is made only when the lowering asks for one.
class KeptDomainMessages final : public llmclient::KeptMessages {
 public:
  explicit KeptDomainMessages(domain::MessageView messages) {
    messages_.reserve(messages.size());
    // Taking shared ownership of each message lets this object outlive the view it was built from.
    for (std::size_t i = 0; i < messages.size(); ++i) messages_.push_back(messages.SharedAt(i));
  }
  std::size_t size() const override { return messages_.size(); }
  // The message's address serves as its identity. The key shares ownership, so while somebody
  // holds it the address cannot be reused for a different message.
  std::shared_ptr<const void> Key(std::size_t i) const override { return messages_[i]; }
  // Appends to `blocks` without clearing it. The returned role points into the kept message, so it
  // is valid only as long as that message lives.
  std::string_view Outline(std::size_t i, std::vector<llmclient::BlockOutline>& blocks) const override {
    const domain::ChatMessage& m = *messages_[i];
    for (const domain::ContentBlock& b : m.Content) blocks.push_back({b.Type, b.ToolUseID});
    return m.Role;
  }
  llmclient::Message Make(std::size_t i) const override { return ToClientMessage(*messages_[i]); }

 private:
  domain::SharedMessages messages_;
};

// The protocols whose bodies are written through the lowering memo, and so
// take kept messages as they are.
bool LowersThroughMemo(std::string_view protocol) {
  return protocol == llmclient::protocol::kOpenAI || protocol == llmclient::protocol::kEndpoint;
}

// A sampling number is sent only when it is not 0; NaN is not 0.
std::optional<double> Present(double v) {
  // An unset field and an explicit 0 look alike here, and both leave the number off the request.
  if (v == 0 && !std::isnan(v)) return std::nullopt;
  return v;
}

}  // namespace

llmclient::Registry NewBuiltinRegistry() {
  llmclient::Registry r;
  // The third member is the protocol's extra-body policy; null means it has none.
  r.MustRegister({std::string(llmclient::protocol::kAnthropic), llmclient::NewAnthropicFactory(), nullptr});
  r.MustRegister({std::string(llmclient::protocol::kOpenAI), llmclient::NewOpenAIFactory(), OpenAIExtraBody});
  r.MustRegister({std::string(llmclient::protocol::kEndpoint), llmclient::NewEndpointFactory(), nullptr});
  r.MustRegister({std::string(llmclient::protocol::kResponses), llmclient::NewResponsesFactory(), nullptr});
  return r;
}

bool RequestHasImageBlocks(const domain::SendSessionMessageReq& req) { return RequestHasImageBlocks(req.Messages); }

domain::SendSessionMessageReq WithMessages(const domain::SendSessionMessageReq& req, domain::MessageView messages) {
  domain::SendSessionMessageReq out = req;
  out.Messages = domain::Copies(messages);
  return out;
}

bool RequestHasImageBlocks(domain::MessageView messages) {
  for (const domain::ChatMessage& m : messages) {
    for (const domain::ContentBlock& b : m.Content) {
      if (b.Type == "image") return true;
    }
  }
  return false;
}

bool IsReasoningModel(std::string_view model) {
  const std::string m = zarvo::base::ToLowerAscii(model);
  // The last two tests keep the match narrow: "DeepSeek-R1" and "deepseek-r1-distill" pass, while
  // "deepseek-r10" does not.
  return Contains(m, "thinking") || Contains(m, "reasoning") || Contains(m, "reasoner") || m == "deepseek-r1" ||
         m.starts_with("deepseek-r1-");
}

bool IsDeepSeekHybridModel(std::string_view model) { return Contains(zarvo::base::ToLowerAscii(model), "deepseek-v"); }

std::optional<llmclient::JSONMembers> OpenAIExtraBody(std::string_view model) {
  const std::string m = zarvo::base::ToLowerAscii(model);
  // Every Kimi name is settled inside this branch and never reaches the DeepSeek rule. "kimi-k2.5"
  // contains "k2." and gets the template argument, "kimi-k2-thinking" is turned away first, and a
  // name with none of the markers gets no extra body.
  if (Contains(m, "kimi")) {
    if (Contains(m, "kimi-k2-thinking")) return std::nullopt;
    for (std::string_view marker : {"k2.", "k2p", "k2-5", "for-coding"}) {
      if (Contains(m, marker))
        return llmclient::JSONMembers{{std::string(kChatTemplateArgs), std::string(kEnableThinking)}};
    }
    return std::nullopt;
  }
  // "deepseek-r1" gets thinking enabled; "deepseek-v3" matches neither marker and falls through to
  // no extra body.
  if (Contains(m, "deepseek") && (Contains(m, "r1") || Contains(m, "reasoner"))) {
    return llmclient::JSONMembers{{std::string(kThinking), std::string(kThinkingEnabled)}};
  }
  return std::nullopt;
}

void DisableThinkingExtraBody(llmclient::Request& request) {
  // An existing "thinking" member wins whatever its value, so this never overrides a choice made
  // earlier.
  if (request.extra_body && request.extra_body->contains(std::string(kThinking))) return;
  if (!Contains(zarvo::base::ToLowerAscii(request.model), "glm")) return;
  if (!request.extra_body) request.extra_body.emplace();
  (*request.extra_body)[std::string(kThinking)] = std::string(kThinkingDisabled);
}

bool HasInteractionSubmitTool(const std::vector<domain::ToolSpec>& tools) {
  const auto submit = [](const std::string& s) { return s == "plan_submit" || s == "goal_submit"; };
  for (const domain::ToolSpec& t : tools) {
    if (submit(zarvo::base::ToLowerAscii(t.Name))) return true;
    // The callable id may be dotted, so "Plan.Submit" becomes "plan_submit" before the comparison.
    // The tool's name is only lowercased, not rewritten.
    std::string callable = zarvo::base::ToLowerAscii(t.CallableID);
    for (char& c : callable) {
      if (c == '.') c = '_';
    }
    if (submit(callable)) return true;
  }
  return false;
}

// Anything else counts as forced, for example "required" or the name of a tool.
bool IsForcedToolChoice(std::string_view choice) { return !choice.empty() && choice != "auto" && choice != "none"; }

llmclient::Request BuildLLMRequest(const CallableUnit& unit, const domain::SendSessionMessageReq& req,
                                   const llmclient::Registry& protocols, const nativetools::Registry& native_tools) {
  return BuildLLMRequest(unit, req, req.Messages, protocols, native_tools);
}

llmclient::Request BuildLLMRequest(const CallableUnit& unit, const domain::SendSessionMessageReq& req,
                                   domain::MessageView messages, const llmclient::Registry& protocols,
                                   const nativetools::Registry& native_tools) {
  llmclient::Request out;
  // Must be set before the forced-tool step at the end, which looks for a "thinking" member in it.
  out.extra_body = protocols.ExtraBody(unit.Protocol, unit.Model);
  out.model = unit.Model;
  out.system = req.System;
  out.thinking_budget = req.ThinkingBudget;
  // The caller's effort wins over the unit's configured one, which serves only as a default.
  out.reasoning_effort = req.ReasoningEffort.empty() ? unit.ReasoningEffort : req.ReasoningEffort;
  out.temperature = Present(req.Temperature);
  out.top_p = Present(req.TopP);
  out.frequency_penalty = Present(req.FrequencyPenalty);
  out.presence_penalty = Present(req.PresencePenalty);
  if (req.Seed != 0) out.seed = req.Seed;
  out.tool_choice = req.ToolChoice;
  out.user_agent = unit.UserAgent;
  out.is_reasoning = unit.IsReasoning;
  for (const domain::SystemContentBlock& b : req.SystemBlocks) {
    out.system_blocks.push_back({.type = b.Type, .text = b.Text, .cache_control = b.CacheControl});
  }
  out.messages.reserve(messages.size());
  for (const domain::ChatMessage& m : messages) out.messages.push_back(ToClientMessage(m));
  if (!req.Tools.empty()) {
    for (const domain::ToolSpec& t : native_tools.Reconcile(req.Tools, unit.Protocol)) {
      out.tools.push_back(ToClientTool(t));
    }
  }
  // A forced tool call on DeepSeek's hybrid models fails while they think:
  // switch thinking off unless the caller asked for an effort itself.
  if (IsForcedToolChoice(req.ToolChoice) && req.ReasoningEffort.empty() &&
      unit.Protocol == llmclient::protocol::kOpenAI &&
      !(out.extra_body && out.extra_body->contains(std::string(kThinking))) && IsDeepSeekHybridModel(unit.Model)) {
    // Other extra-body members are kept. For "deepseek-v3" on the openai protocol with tool choice
    // "required" and no effort from the caller, there is no body yet, so one is created holding
    // just the disabled "thinking" member.
    if (!out.extra_body) out.extra_body.emplace();
    (*out.extra_body)[std::string(kThinking)] = std::string(kThinkingDisabled);
    // The caller gave no effort in this branch, so what is cleared is the unit's default; left in
    // place, it would ask for reasoning effort in a request that turns thinking off.
    out.reasoning_effort.clear();
  }
  return out;
}

// Needs a non-empty uses_. The map entry is found before the list node goes, because the key is
// read from that node, and both are removed so that the two containers keep matching. Moving the
// memo into `dropped` puts off freeing a possibly long history.
void ConversationMemos::DropLeastRecentLocked(std::vector<std::shared_ptr<ConversationMemo>>& dropped) {
  auto last = held_.find(uses_.back().key);
  dropped.push_back(std::move(last->second.memo));
  held_.erase(last);
  uses_.pop_back();
}

// The list runs from newest to oldest use, so the loop can stop at the first memo that is not
// idle. With the default of 30 seconds, one last used exactly 30 seconds ago stays.
void ConversationMemos::DropIdleLocked(zarvo::base::Time now, std::vector<std::shared_ptr<ConversationMemo>>& dropped) {
  while (!uses_.empty() && now.Sub(uses_.back().at) > idle_) DropLeastRecentLocked(dropped);
}

void ConversationMemos::Sweep(zarvo::base::Time now) {
  std::vector<std::shared_ptr<ConversationMemo>> dropped;  // freed once the lock is let go
  // Locals are destroyed in reverse order, so the lock, declared second, is released before
  // `dropped` frees its memos. Swapping the two lines would free them under the mutex.
  std::lock_guard lock(mu_);
  DropIdleLocked(now, dropped);
}

void ConversationMemos::Clear() {
  std::map<Key, Held> dropped;  // freed once the lock is let go
  std::lock_guard lock(mu_);
  // The swap takes constant time however many memos there are. The list iterators inside the
  // swapped-out entries become invalid on the next line, which is harmless because those entries
  // are only destroyed.
  dropped.swap(held_);
  uses_.clear();
}

std::shared_ptr<ConversationMemo> ConversationMemos::For(std::string_view agent_id, std::string_view slot_kind,
                                                         zarvo::base::Time now) {
  // Callers must accept null: without an agent id there is no conversation to tell apart, and a
  // capacity of 0 turns keeping memos off.
  if (agent_id.empty() || capacity_ == 0) return nullptr;
  std::vector<std::shared_ptr<ConversationMemo>> dropped;  // freed once the lock is let go
  std::lock_guard lock(mu_);
  // Runs before the lookup, so a conversation that was itself idle too long gets a fresh memo
  // instead of its old one.
  DropIdleLocked(now, dropped);
  Key key{std::string(agent_id), std::string(slot_kind)};
  if (auto it = held_.find(key); it != held_.end()) {
    // Splicing moves the node without invalidating iterators, so the `use` stored in the map entry
    // stays correct.
    uses_.splice(uses_.begin(), uses_, it->second.use);
    uses_.front().at = now;
    return it->second.memo;
  }
  // Making room before the insertion keeps the table within capacity_. As capacity_ is at least 1
  // here, a full table means uses_ has an entry to drop.
  if (held_.size() >= capacity_) DropLeastRecentLocked(dropped);
  // The key is copied into the list before it is moved into the map, and the new node must be at
  // the front when uses_.begin() is stored with the memo.
  uses_.push_front(Use{key, now});
  auto memo = std::make_shared<ConversationMemo>();
  held_.emplace(std::move(key), Held{memo, uses_.begin()});
  return memo;
}

std::size_t ConversationMemos::Size() const {
  std::lock_guard lock(mu_);
  return held_.size();
}

llmclient::Request BuildConversationRequest(const CallableUnit& unit, const domain::SendSessionMessageReq& req,
                                            domain::MessageView messages, const llmclient::Registry& protocols,
                                            const nativetools::Registry& native_tools, ConversationMemos& memos,
                                            zarvo::base::Time now) {
  // A request without messages does not look up a memo, so it neither renews one nor pushes
  // another out.
  const std::shared_ptr<ConversationMemo> memo = messages.empty() ? nullptr : memos.For(req.AgentID, req.SlotKind, now);
  if (memo == nullptr || !messages.shared()) {
    llmclient::Request out = BuildLLMRequest(unit, req, messages, protocols, native_tools);
    // Messages that are not shared have no lasting identity to keep converted forms by, so they
    // are converted afresh, but the lowering memo can still serve them.
    if (memo != nullptr) out.memo = memo->lowering;
    return out;
  }
  // The empty view fills in everything except the messages, which are attached below without being
  // copied into out.messages.
  llmclient::Request out = BuildLLMRequest(unit, req, domain::MessageView(), protocols, native_tools);
  // The request shares ownership of the lowering memo, so dropping the conversation from the table
  // does not take it away from a request under way.
  out.memo = memo->lowering;
  if (LowersThroughMemo(unit.Protocol)) {
    out.kept = std::make_shared<const KeptDomainMessages>(messages);
    return out;
  }
  out.shared_messages.reserve(messages.size());
  {
    // Two requests of one conversation may hold the same memo, so the lock covers the whole pass
    // from Begin to End and not just each Get.
    std::lock_guard lock(memo->mu);
    memo->converted.Begin();
    for (std::size_t i = 0; i < messages.size(); ++i) {
      out.shared_messages.push_back(memo->converted.Get(messages.SharedAt(i), [](const domain::ChatMessage& m) {
        return std::make_shared<const llmclient::Message>(ToClientMessage(m));
      }));
    }
    memo->converted.End();
  }
  return out;
}

}  // namespace quillnest::aiaggregator
