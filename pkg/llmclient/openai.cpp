// The chat-completions request side: lowering, model-family rules, message
// repair and the HTTP exchange that opens the stream.
#include "pkg/llmclient/openai.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_set>

#include <boost/json/value.hpp>

#include "pkg/llmclient/classify.h"
#include "pkg/llmclient/errors.h"
#include "pkg/llmclient/internal/body.h"
#include "pkg/llmclient/internal/http_transport.h"
#include "pkg/llmclient/internal/json_out.h"
#include "pkg/llmclient/internal/log.h"
#include "pkg/llmclient/internal/openai_stream.h"
#include "pkg/llmclient/schema.h"
#include "zarvo/base/text.h"

namespace quillnest::llmclient {

using internal::AppendString;
using internal::ObjectWriter;
using zarvo::base::Fail;
using zarvo::base::ToLowerAscii;

namespace {

bool Has(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

bool MsgHasToolUses(const Message& m) {
  if (m.role != "assistant") return false;
  return std::any_of(m.content.begin(), m.content.end(), [](const Block& b) { return b.type == "tool_use"; });
}

// A JSON member value given as JSON text; text that is not JSON goes as a string.
boost::json::value MemberValue(const std::string& json_text) {
  boost::json::value v;
  if (internal::Parse(json_text, v)) return v;
  return boost::json::value(json_text);
}

// The temperature sent: the request's, or the Kimi family's default.
std::optional<double> FamilyTemperature(const Request& r) {
  if (ModelFamily(r.model) != "kimi" || r.temperature) return r.temperature;
  const std::string lower = ToLowerAscii(r.model);
  bool hot = false;
  for (std::string_view p : {"thinking", "k2.", "k2p", "k2-5", "for-coding"}) hot = hot || Has(lower, p);
  return hot ? 1.0 : 0.6;
}

void SanitizeNonVisionImages(Request& r) {
  if (!ModelLacksVision(r.model)) return;
  if (!r.shared_messages.empty()) {
    r.messages.clear();
    for (const SharedMessage& m : r.shared_messages) r.messages.push_back(*m);
    r.shared_messages.clear();
  }
  for (auto& m : r.messages) {
    for (auto& b : m.content) {
      if (b.type == "image") {
        b = Block{};
        b.type = "text";
        b.text = "[image]";
      }
    }
  }
}

boost::json::value MoonshotNode(const boost::json::value& v) {
  if (v.is_object()) {
    const auto& obj = v.get_object();
    if (const auto* ref = obj.if_contains("$ref")) {
      boost::json::object only;
      only["$ref"] = *ref;
      return only;
    }
    boost::json::object out;
    for (const auto& kv : obj) out[kv.key()] = MoonshotNode(kv.value());
    if (auto* items = out.if_contains("items"); items != nullptr && items->is_array() && !items->get_array().empty()) {
      boost::json::value first = items->get_array().front();
      out["items"] = std::move(first);
    }
    return out;
  }
  if (v.is_array()) {
    boost::json::array out;
    for (const auto& e : v.get_array()) out.push_back(MoonshotNode(e));
    return out;
  }
  return v;
}

std::string SequenceLog(const std::vector<std::string>& roles) {
  std::string out = "[";
  for (std::size_t i = 0; i < roles.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += roles[i];
  }
  out.push_back(']');
  return out;
}

// One converted message, or nothing when it is dropped (an assistant
// message with neither text nor calls).
std::optional<std::string> ConvertMessage(const Message& m, bool thinking) {
  std::string out;
  ObjectWriter w(out);
  AppendString(w.Key("role"), m.role);
  if (m.role == "tool") {
    for (const auto& b : m.content) {
      if (b.type != "tool_result") continue;
      AppendString(w.Key("content"), b.text);
      if (!b.tool_use_id.empty()) AppendString(w.Key("tool_call_id"), b.tool_use_id);
      break;
    }
    w.End();
    return out;
  }
  if (m.role == "assistant") {
    std::string text;
    bool has_text = false;
    std::string calls;
    std::size_t ncalls = 0;
    for (const auto& b : m.content) {
      if (b.type == "text") {
        has_text = true;
        text += b.text;
      } else if (b.type == "tool_use") {
        calls.push_back(ncalls++ == 0 ? '[' : ',');
        ObjectWriter c(calls);
        c.Key("index").append("0");
        AppendString(c.Key("id"), b.tool_use_id);
        AppendString(c.Key("type"), "function");
        ObjectWriter f(c.Key("function"));
        AppendString(f.Key("name"), b.tool_name);
        AppendString(f.Key("arguments"), b.input);
        f.End();
        c.End();
      }
    }
    if (!has_text && ncalls == 0) return std::nullopt;
    if (!has_text) {
      w.Key("content").append("null");
    } else {
      AppendString(w.Key("content"), text);
    }
    if (!m.reasoning_content.empty()) {
      AppendString(w.Key("reasoning_content"), m.reasoning_content);
    } else if (thinking) {
      AppendString(w.Key("reasoning_content"), "");
    }
    if (ncalls > 0) {
      calls.push_back(']');
      w.Key("tool_calls").append(calls);
    }
    w.End();
    return out;
  }
  // user, system or any other role, sent as it is.
  std::string text;
  bool has_text = false;
  std::vector<const Block*> images;
  for (const auto& b : m.content) {
    if (b.type == "text") {
      has_text = true;
      text += b.text;
    } else if (b.type == "image") {
      images.push_back(&b);
    }
  }
  auto image_part = [](std::string& o, const Block& b) {
    ObjectWriter p(o);
    AppendString(p.Key("type"), "image_url");
    ObjectWriter u(p.Key("image_url"));
    AppendString(u.Key("url"), b.image_url);
    u.End();
    p.End();
  };
  if (has_text && !images.empty()) {
    std::string& c = w.Key("content");
    c.push_back('[');
    ObjectWriter t(c);
    AppendString(t.Key("type"), "text");
    if (!text.empty()) AppendString(t.Key("text"), text);
    t.End();
    for (const Block* b : images) {
      c.push_back(',');
      image_part(c, *b);
    }
    c.push_back(']');
  } else if (has_text) {
    AppendString(w.Key("content"), text);
  } else if (!images.empty()) {
    std::string& c = w.Key("content");
    c.push_back('[');
    for (std::size_t i = 0; i < images.size(); ++i) {
      if (i > 0) c.push_back(',');
      image_part(c, *images[i]);
    }
    c.push_back(']');
  }
  w.End();
  return out;
}

// How the debug line names a sent message, after its index.
std::string SequenceName(const Message& m) {
  if (m.role == "tool") {
    std::string id;
    for (const auto& b : m.content) {
      if (b.type == "tool_result") {
        id = b.tool_use_id;
        break;
      }
    }
    return fmt::format("tool(call_id={})", id);
  }
  if (MsgHasToolUses(m)) {
    std::vector<std::string> ids;
    for (const auto& b : m.content) {
      if (b.type == "tool_use") ids.push_back(b.tool_use_id);
    }
    return fmt::format("assistant(tool_calls={})", SequenceLog(ids));
  }
  if (m.role == "assistant") {
    std::string text;
    for (const auto& b : m.content) {
      if (b.type == "text") text += b.text;
    }
    std::string encoded;
    AppendString(encoded, text);
    return fmt::format("assistant(textLen={})", encoded.size());
  }
  return m.role;
}

// What `m` becomes in the body; `keep` keeps it to compare the next
// request's message with: shared with the request when the request's
// messages are shared, else a copy.
LoweringMemo::Entry LowerMessage(const SharedMessage& m, bool thinking, bool keep) {
  LoweringMemo::Entry e;
  e.thinking = thinking;
  if (auto json = ConvertMessage(*m, thinking)) {
    auto own = std::make_shared<const std::string>(std::move(*json));
    e.json.text = *own;
    e.json.owner = std::move(own);
  }
  if (keep) e.message = m.use_count() > 0 ? m : std::make_shared<const Message>(*m);
  return e;
}

// Whether two messages were written alike: both dropped, or the same text.
bool SameText(const LoweringMemo::JSONText& a, const LoweringMemo::JSONText& b) {
  if (!a.owner || !b.owner) return !a.owner && !b.owner;
  return a.text == b.text;
}

void AppendTool(std::string& out, const ToolSpec& t, bool kimi) {
  if (!t.type.empty()) {
    boost::json::object native;
    native["type"] = t.type;
    if (!t.name.empty()) native["name"] = t.name;
    for (const auto& [k, v] : t.native_config) native[k] = MemberValue(v);
    internal::AppendValue(out, native);
    return;
  }
  std::string schema = StripNullSchemaValues(t.input_schema);
  if (kimi) schema = SanitizeMoonshotSchema(schema);
  ObjectWriter w(out);
  AppendString(w.Key("type"), "function");
  ObjectWriter f(w.Key("function"));
  AppendString(f.Key("name"), t.name);
  AppendString(f.Key("description"), t.description);
  std::string& p = f.Key("parameters");
  if (schema.empty() || !internal::AppendCompact(p, schema)) p.append(R"({"type":"object"})");
  f.End();
  w.End();
}

}  // namespace

// ---------------------------------------------------------------------------

LoweringMemo::JSONText LoweringMemo::KeepLocked(std::string_view json) {
  if (block_ == nullptr || block_size_ - block_used_ < json.size()) {
    block_size_ = std::max(kBlockBytes, json.size());
    block_ = std::shared_ptr<char[]>(new char[block_size_]);
    block_used_ = 0;
  }
  char* at = block_.get() + block_used_;
  std::memcpy(at, json.data(), json.size());
  block_used_ += json.size();
  written_bytes_ += json.size();
  return JSONText{block_, std::string_view(at, json.size())};
}

std::string ModelFamily(std::string_view model) {
  const std::string lower = ToLowerAscii(model);
  if (Has(lower, "kimi")) return "kimi";
  if (Has(lower, "deepseek")) return "deepseek";
  return "";
}

bool ModelLacksVision(std::string_view model) {
  const std::string lower = ToLowerAscii(model);
  return Has(lower, "deepseek") && !Has(lower, "vision") && !Has(lower, "v4.1");
}

bool IsOpenAIThinkingMode(const Request& r) {
  if (!r.reasoning_effort.empty()) return true;
  if (r.extra_body) {
    if (r.extra_body->count("thinking") != 0) return true;
    if (auto it = r.extra_body->find("chat_template_args"); it != r.extra_body->end()) {
      boost::json::value v;
      if (internal::Parse(it->second, v) && v.is_object()) {
        const auto* e = v.get_object().if_contains("enable_thinking");
        if (e != nullptr && e->is_bool() && e->get_bool()) return true;
      }
    }
  }
  const std::string lower = ToLowerAscii(r.model);
  if (Has(lower, "thinking")) return true;
  return ModelFamily(r.model) == "deepseek" && (Has(lower, "deepseek-v") || Has(lower, "flash"));
}

std::string ParseToolChoice(std::string_view choice) {
  std::string out;
  if (choice == "auto" || choice == "none" || choice == "required") {
    AppendString(out, choice);
    return out;
  }
  boost::json::value v;
  if (internal::Parse(choice, v)) return internal::Encode(v);
  ObjectWriter w(out);
  AppendString(w.Key("type"), "function");
  ObjectWriter f(w.Key("function"));
  AppendString(f.Key("name"), choice);
  f.End();
  w.End();
  return out;
}

std::string SanitizeMoonshotSchema(std::string_view schema) {
  boost::json::value v;
  if (!internal::Parse(schema, v)) return std::string(schema);
  return internal::Encode(MoonshotNode(v));
}

namespace {

// A request's message list as the repair reads it: each message's role and
// its blocks' types and tool ids, views into the messages, whether they are
// values, shared or kept by the caller. Two flat vectors for the whole
// list, so a long history's outline is two blocks, not one per message.
class ListOutline {
 public:
  // The list of `r`: its kept messages when it has them.
  explicit ListOutline(const Request& r) {
    if (r.kept) {
      Add(*r.kept);
    } else {
      Add(r.Messages());
    }
  }
  explicit ListOutline(MessageList in) { Add(in); }

  std::size_t size() const { return items_.size(); }
  std::string_view Role(std::size_t at) const { return items_[at].role; }
  std::span<const BlockOutline> Blocks(std::size_t at) const {
    return {blocks_.data() + items_[at].first, items_[at].count};
  }
  bool HasToolUses(std::size_t at) const {
    if (Role(at) != "assistant") return false;
    const auto blocks = Blocks(at);
    return std::any_of(blocks.begin(), blocks.end(), [](const BlockOutline& b) { return b.type == "tool_use"; });
  }
  // Whether any tool_result of message `tool` answers a tool_use of `call`.
  bool ResultsMatch(std::size_t call, std::size_t tool) const {
    for (const BlockOutline& r : Blocks(tool)) {
      if (r.type != "tool_result") continue;
      for (const BlockOutline& u : Blocks(call)) {
        if (u.type == "tool_use" && u.tool_use_id == r.tool_use_id) return true;
      }
    }
    return false;
  }
  bool AnyImage() const {
    return std::any_of(blocks_.begin(), blocks_.end(), [](const BlockOutline& b) { return b.type == "image"; });
  }

 private:
  void Add(MessageList in) {
    items_.reserve(in.size());
    for (const Message& m : in) {
      const std::size_t first = blocks_.size();
      for (const Block& b : m.content) blocks_.push_back({b.type, b.tool_use_id});
      items_.push_back({m.role, first, blocks_.size() - first});
    }
  }
  void Add(const KeptMessages& in) {
    items_.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
      const std::size_t first = blocks_.size();
      const std::string_view role = in.Outline(i, blocks_);
      items_.push_back({role, first, blocks_.size() - first});
    }
  }

  struct Item {
    std::string_view role;
    std::size_t first;
    std::size_t count;
  };
  std::vector<Item> items_;
  std::vector<BlockOutline> blocks_;
};

// One message of the repaired list: the caller's message `at`, or a copy of
// it whose unanswered calls were cut. A long history is not copied to be
// sent.
struct RepairedMessage {
  std::size_t at = 0;
  SharedMessage cut;
};

// The list repaired: orphaned tool results dropped, displaced results moved
// behind their calls, trailing and unanswered calls removed. `make` gives
// the client form of the caller's message `at`, asked only for a message
// whose calls are cut.
std::vector<RepairedMessage> RepairOpenAIMessages(const ListOutline& in,
                                                  const std::function<Message(std::size_t)>& make) {
  std::vector<RepairedMessage> out;
  out.reserve(in.size());
  // 1. Orphaned results: a tool message needs an earlier call it answers.
  // The ids of the calls made so far are kept as the walk goes (they point
  // into the messages): a search back through every earlier message for
  // each result made a long history's repair quadratic.
  std::unordered_set<std::string_view> called;
  for (std::size_t at = 0; at < in.size(); ++at) {
    const auto blocks = in.Blocks(at);
    if (in.Role(at) != "tool") {
      if (in.Role(at) == "assistant") {
        for (const BlockOutline& b : blocks) {
          if (b.type == "tool_use") called.insert(b.tool_use_id);
        }
      }
      out.push_back({at, nullptr});
      continue;
    }
    const bool answered = std::any_of(blocks.begin(), blocks.end(), [&](const BlockOutline& b) {
      return b.type == "tool_result" && called.contains(b.tool_use_id);
    });
    if (answered) {
      out.push_back({at, nullptr});
      continue;
    }
    std::vector<std::string> ids;
    for (const BlockOutline& b : blocks) {
      if (b.type == "tool_result") ids.emplace_back(b.tool_use_id);
    }
    if (!ids.empty()) {
      internal::LogWarn("sanitizeOpenAIMessages: dropped orphaned tool message", {{"toolUseIDs", SequenceLog(ids)}});
    }
  }
  // 2. Displaced results move directly behind the call they answer.
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (!in.HasToolUses(out[i].at)) continue;
    if (i + 1 < out.size() && in.Role(out[i + 1].at) == "tool") continue;
    std::vector<RepairedMessage> moved;
    for (std::size_t j = i + 1; j < out.size();) {
      if (in.Role(out[j].at) == "tool" && in.ResultsMatch(out[i].at, out[j].at)) {
        moved.push_back(std::move(out[j]));
        out.erase(out.begin() + static_cast<std::ptrdiff_t>(j));
      } else {
        ++j;
      }
    }
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(i) + 1, moved.begin(), moved.end());
    i += moved.size();
  }
  // 3. Trailing calls without results.
  while (!out.empty() && in.HasToolUses(out.back().at)) out.pop_back();
  // 4. Unanswered calls.
  for (std::size_t i = 0; i < out.size();) {
    if (!in.HasToolUses(out[i].at)) {
      ++i;
      continue;
    }
    // The ids point into the messages behind the call; a call has a few
    // results, so a list is searched.
    std::vector<std::string_view> answered;
    std::size_t run_end = i + 1;
    while (run_end < out.size() && in.Role(out[run_end].at) == "tool") {
      for (const BlockOutline& b : in.Blocks(out[run_end].at)) {
        if (b.type == "tool_result" && !b.tool_use_id.empty()) answered.push_back(b.tool_use_id);
      }
      ++run_end;
    }
    const auto unanswered = [&](std::string_view type, std::string_view id) {
      return type == "tool_use" && !id.empty() && std::find(answered.begin(), answered.end(), id) == answered.end();
    };
    const auto blocks = in.Blocks(out[i].at);
    const auto cut = static_cast<std::size_t>(std::count_if(
        blocks.begin(), blocks.end(), [&](const BlockOutline& b) { return unanswered(b.type, b.tool_use_id); }));
    if (cut == 0) {
      ++i;
      continue;
    }
    if (cut == blocks.size()) {
      out.erase(out.begin() + static_cast<std::ptrdiff_t>(i), out.begin() + static_cast<std::ptrdiff_t>(run_end));
      continue;  // examine what now stands at i
    }
    Message copy = make(out[i].at);
    std::erase_if(copy.content, [&](const Block& b) { return unanswered(b.type, b.tool_use_id); });
    out[i].cut = std::make_shared<const Message>(std::move(copy));
    ++i;
  }
  return out;
}

}  // namespace

std::vector<Message> SanitizeOpenAIMessages(MessageList in) {
  const std::vector<RepairedMessage> repaired =
      RepairOpenAIMessages(ListOutline(in), [&](std::size_t at) { return in[at]; });
  std::vector<Message> out;
  out.reserve(repaired.size());
  for (const RepairedMessage& m : repaired) out.push_back(m.cut ? *m.cut : in[m.at]);
  return out;
}

bool IsReasoningReplayReject(const Error& err, const Request& request) {
  if (IsOpenAIThinkingMode(request)) return false;
  const auto* up = err.As<UpstreamError>();
  if (up == nullptr || up->status_code != 400) return false;
  const std::string lower = ToLowerAscii(up->message);
  return Has(lower, "must be passed back to the api") && Has(lower, "reasoning");
}

Result<std::string> LowerOpenAIChat(const Request& request) {
  auto body = internal::LowerOpenAIChatBody(request);
  if (!body) return Fail(body.error());
  return body->Join();
}

Result<internal::Body> internal::LowerOpenAIChatBody(const Request& request) {
  if (request.model.empty()) return Fail(std::string(msg::kOpenAIModelRequired));
  // A request with images the model cannot take is changed in a copy; any
  // other is written as it stands (a family's default temperature is
  // written in place of none without copying the history).
  std::optional<Request> changed;
  std::optional<ListOutline> outline(request);
  if (ModelLacksVision(request.model) && outline->AnyImage()) {
    changed = WithKeptMade(request);
    SanitizeNonVisionImages(*changed);
    outline.emplace(*changed);
  }
  const Request& r = changed ? *changed : request;
  const MessageList values = r.Messages();
  const KeptMessages* const kept = r.kept.get();
  const std::optional<double> temperature = FamilyTemperature(r);
  const bool thinking = IsOpenAIThinkingMode(r);
  const bool kimi = ModelFamily(r.model) == "kimi";

  // The body is a list of pieces: the bytes around the messages are written
  // into `glue` and moved to the body before each shared piece, and each
  // message (and the tools) goes in as the text the memo holds, so a long
  // session's body of hundreds of kilobytes is never copied into one string
  // to be sent.
  internal::Body body;
  std::string glue;
  const auto flush = [&] {
    body.Append(glue);
    glue.clear();
  };
  ObjectWriter w(glue);
  AppendString(w.Key("model"), r.model);
  w.Key("messages").push_back('[');
  std::size_t written = 0;
  // The debug line naming each message sent, "[0]system [1]user ...",
  // written as it goes when the debug log is on.
  const bool sequencing = internal::LogEnabled();
  std::string sequence = "[";
  std::size_t sequenced = 0;
  const auto note = [&](std::size_t at, std::string_view what) {
    if (!sequencing) return;
    if (sequenced++ > 0) sequence.push_back(' ');
    fmt::format_to(std::back_inserter(sequence), "[{}]{}", at, what);
  };
  const auto put = [&](std::string_view m) {
    if (written++ > 0) glue.push_back(',');
    glue += m;
  };
  const auto share = [&](const LoweringMemo::JSONText& m) {
    if (written++ > 0) glue.push_back(',');
    flush();
    body.Share(m.owner, m.text);
  };
  auto system = [&] {
    if (r.system.empty()) return;
    std::string m;
    ObjectWriter sw(m);
    AppendString(sw.Key("role"), "system");
    AppendString(sw.Key("content"), r.system);
    sw.End();
    put(m);
    note(sequenced, "system");
  };
  system();
  if (outline->size() > 0) {
    // The client form of the caller's message `at`: kept messages are made
    // only when asked for.
    const auto make = [&](std::size_t at) { return kept != nullptr ? kept->Make(at) : values[at]; };
    const std::vector<RepairedMessage> repaired = RepairOpenAIMessages(*outline, make);
    body.Reserve(repaired.size() + 1);  // and the tools
    // The conversation's memo, when it has one and no other request of it
    // is being written: the messages it holds unchanged are not converted
    // again.
    std::unique_lock<std::mutex> memo_lock;
    std::vector<LoweringMemo::Entry>* memo = nullptr;
    if (r.memo) {
      memo_lock = std::unique_lock(r.memo->mu_, std::try_to_lock);
      if (memo_lock.owns_lock()) memo = &r.memo->entries_;
    }
    std::vector<std::size_t> dropped;  // logged once the memo is let go
    for (std::size_t i = 0; i < repaired.size(); ++i) {
      const RepairedMessage& item = repaired[i];
      // A kept message stands by its key; any other is compared by value.
      std::shared_ptr<const void> key;
      SharedMessage m;
      if (item.cut) {
        m = item.cut;
      } else if (kept != nullptr) {
        key = kept->Key(item.at);
      } else {
        m = values.Shared(item.at);
      }
      // What the memo holds at this place, when it was written under the
      // same mode.
      LoweringMemo::Entry* held = nullptr;
      if (memo != nullptr && i < memo->size() && (*memo)[i].thinking == thinking) held = &(*memo)[i];
      const LoweringMemo::Entry* entry = nullptr;
      std::optional<LoweringMemo::Entry> fresh;
      if (key) {
        // A kept message is the one held when its key is. One made anew (a
        // history compiled again holds new objects, a turn's messages are
        // compiled from its steps once it ends) is written, and takes the
        // held one's place when it writes the same text: the text is not
        // kept twice. What a kept message became is kept under its key
        // alone: its client form goes once it is written.
        if (held != nullptr && held->key == key) {
          entry = held;
        } else {
          fresh = LowerMessage(std::make_shared<const Message>(kept->Make(item.at)), thinking, false);
          fresh->key = key;
          if (held != nullptr && SameText(held->json, fresh->json)) {
            held->key = key;
            held->message = nullptr;
            entry = held;
            fresh.reset();
          }
        }
      } else if (held != nullptr && held->message != nullptr && (held->message == m || *held->message == *m)) {
        // The very message the memo holds is the same without a compare;
        // an equal one made anew takes the held one's place, so that the
        // next request knows it at once.
        if (held->message != m && m.use_count() > 0) held->message = m;
        entry = held;
      } else {
        fresh = LowerMessage(m, thinking, memo != nullptr);
      }
      if (entry == nullptr) {
        if (memo != nullptr && fresh->json.owner) fresh->json = r.memo->KeepLocked(fresh->json.text);
        entry = &*fresh;
      }
      if (!entry->json.owner) {
        dropped.push_back(written);
      } else {
        // Named when the debug line is written, not kept with the memo.
        if (sequencing) note(written, SequenceName(m ? *m : kept->Make(item.at)));
        share(entry->json);
      }
      if (memo == nullptr || !fresh) continue;
      if (i < memo->size()) {
        (*memo)[i] = std::move(*fresh);
      } else {
        memo->push_back(std::move(*fresh));
      }
    }
    if (memo != nullptr && memo->size() > repaired.size()) memo->resize(repaired.size());
    if (memo_lock.owns_lock()) memo_lock.unlock();
    for (const std::size_t at : dropped) {
      internal::LogWarn("openai: dropping empty assistant message", {{"index", std::to_string(at)}});
    }
  } else {
    std::string m;
    ObjectWriter uw(m);
    AppendString(uw.Key("role"), "user");
    AppendString(uw.Key("content"), r.user_text);
    uw.End();
    put(m);
    note(sequenced, "user");
  }
  glue.push_back(']');
  w.Key("stream").append("true");
  if (r.max_tokens != 0) internal::AppendInt(w.Key("max_tokens"), r.max_tokens);
  if (!r.tools.empty()) {
    w.Key("tools");
    flush();
    // A turn offers the same tools at every request: their schemas are
    // cleaned and compacted once while they stay the same.
    std::unique_lock<std::mutex> tools_lock;
    if (r.memo) tools_lock = std::unique_lock(r.memo->mu_, std::try_to_lock);
    if (tools_lock.owns_lock() && r.memo->tools_json_ && r.memo->tools_kimi_ == kimi && r.memo->tools_ == r.tools) {
      body.Share(r.memo->tools_json_);
    } else {
      std::string ts = "[";
      for (std::size_t i = 0; i < r.tools.size(); ++i) {
        if (i > 0) ts.push_back(',');
        AppendTool(ts, r.tools[i], kimi);
      }
      ts.push_back(']');
      auto shared = std::make_shared<const std::string>(std::move(ts));
      if (tools_lock.owns_lock()) {
        r.memo->tools_ = r.tools;
        r.memo->tools_kimi_ = kimi;
        r.memo->tools_json_ = shared;
      }
      body.Share(std::move(shared));
    }
  }
  if (!r.reasoning_effort.empty()) AppendString(w.Key("reasoning_effort"), r.reasoning_effort);
  w.Key("stream_options").append(R"({"include_usage":true})");
  if (temperature) internal::AppendFloat(w.Key("temperature"), *temperature);
  if (r.top_p) internal::AppendFloat(w.Key("top_p"), *r.top_p);
  if (r.frequency_penalty) internal::AppendFloat(w.Key("frequency_penalty"), *r.frequency_penalty);
  if (r.presence_penalty) internal::AppendFloat(w.Key("presence_penalty"), *r.presence_penalty);
  if (r.seed) internal::AppendInt(w.Key("seed"), *r.seed);
  if (!r.stop.empty()) {
    std::string& ss = w.Key("stop");
    ss.push_back('[');
    for (std::size_t i = 0; i < r.stop.size(); ++i) {
      if (i > 0) ss.push_back(',');
      AppendString(ss, r.stop[i]);
    }
    ss.push_back(']');
  }
  if (!r.tool_choice.empty()) w.Key("tool_choice").append(ParseToolChoice(r.tool_choice));
  w.End();
  flush();

  if (r.extra_body && !r.extra_body->empty()) {
    boost::json::value generic;
    internal::Parse(body.Join(), generic);
    auto& obj = generic.get_object();
    for (const auto& [k, v] : *r.extra_body) obj[k] = MemberValue(v);
    return internal::Body(internal::Encode(generic));
  }
  if (sequencing) {
    sequence.push_back(']');
    internal::LogDebug("openai: message sequence", {{"model", r.model}, {"sequence", sequence}});
  }
  return body;
}

// ---------------------------------------------------------------------------

OpenAIClient::OpenAIClient(std::string_view base_url, std::string api_key) : api_key_(std::move(api_key)) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  base_url_ = std::string(base_url);
}

namespace {

// The chat-completions open of `request`: its body, headers and what the
// response becomes.
Result<internal::StreamOpen> OpenAIOpen(const std::string& base_url, const std::string& api_key,
                                        const Request& request) {
  auto body = internal::LowerOpenAIChatBody(request);
  if (!body) return Fail(body.error());
  internal::StreamOpen open;
  open.http.url = base_url + "/chat/completions";
  open.http.headers = {{"Content-Type", "application/json"},
                       {"Authorization", "Bearer " + api_key},
                       {"User-Agent", request.user_agent.empty() ? DefaultUserAgent() : request.user_agent}};
  const std::size_t payload_size = body->Size();
  open.http.body = std::move(*body);
  open.start = [model = request.model](std::shared_ptr<internal::HttpResponse> response) {
    return internal::StartOpenAIStream(std::move(response), model, true, "X-Client-Request-Id");
  };
  open.reject = [payload_size](int status, const Headers& headers, const std::string& text) {
    internal::LogRejectedCall(msg::kOpenAIRequestFailed, status, text, payload_size);
    return UpstreamErrorFromResponse(status, headers, text);
  };
  return open;
}

// The second try of a request whose replayed reasoning was refused.
void WithThinkingEnabled(Request& request) {
  if (!request.extra_body) request.extra_body.emplace();
  (*request.extra_body)["thinking"] = R"({"type":"enabled"})";
}

}  // namespace

Result<StreamPtr> OpenAIClient::OpenStream(const ContextPtr& ctx, const Request& request) {
  auto open = OpenAIOpen(base_url_, api_key_, request);
  if (!open) return Fail(open.error());
  return internal::OpenStream(ctx, *http_.Get(), std::move(*open));
}

Result<StreamPtr> OpenAIClient::Stream(const ContextPtr& ctx, Request request) {
  auto first = OpenStream(ctx, request);
  if (first || !IsReasoningReplayReject(first.error(), request)) return first;
  WithThinkingEnabled(request);
  return OpenStream(ctx, request);
}

void OpenAIClient::StreamAsync(const ContextPtr& ctx, Request request, OpenFunc done) {
  StreamAsyncShared(ctx, std::make_shared<const Request>(std::move(request)), std::move(done));
}

void OpenAIClient::StreamAsyncShared(const ContextPtr& ctx, std::shared_ptr<const Request> request, OpenFunc done) {
  auto open = OpenAIOpen(base_url_, api_key_, *request);
  if (!open) return done(Fail(open.error()));
  HttpClientPtr http = http_.Get();
  internal::OpenStreamAsync(ctx, http, std::move(*open),
                            [ctx, http, request = std::move(request), base_url = base_url_, api_key = api_key_,
                             done = std::move(done)](Result<StreamPtr> first) mutable {
                              if (first || !IsReasoningReplayReject(first.error(), *request))
                                return done(std::move(first));
                              Request again_request = *request;
                              request.reset();
                              WithThinkingEnabled(again_request);
                              auto again = OpenAIOpen(base_url, api_key, again_request);
                              if (!again) return done(Fail(again.error()));
                              internal::OpenStreamAsync(ctx, std::move(http), std::move(*again), std::move(done));
                            });
}

ClientPtr NewOpenAIClient(std::string_view base_url, std::string_view api_key) {
  return std::make_shared<OpenAIClient>(base_url, std::string(api_key));
}

}  // namespace quillnest::llmclient
