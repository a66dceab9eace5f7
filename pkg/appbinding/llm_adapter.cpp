// The model pool's stream route for plug-ins: request adapter, chunk
// encoder and aggregator.
#include "pkg/appbinding/llm_adapter.h"

#include <cmath>
#include <limits>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "pkg/appbinding/sdk_records.h"
#include "pkg/domain/gen/agent_chat.h"
#include "zarvo/base/text.h"
#include "zarvo/identity/uuid.h"
#include "zarvo/transport/json.h"

namespace quillnest::appbinding {

namespace json = boost::json;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace zt = zarvo::transport;

namespace {

// A non-empty string member, else "".
std::string Str(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
}

bool Num(const json::object& o, std::string_view key, double& out) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || !v->is_number()) return false;
  out = v->to_number<double>();
  return true;
}

const json::array* NonEmptyList(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_array() && !v->as_array().empty() ? &v->as_array() : nullptr;
}

// The default textual form of a value that is no text.
std::string Textual(const json::value& v) { return json::serialize(v); }

std::string StringifyJSON(const json::value* v) {
  if (v == nullptr || v->is_null()) return "";
  if (v->is_string()) return std::string(v->as_string());
  return json::serialize(*v);
}

domain::ContentBlock TextBlock(std::string text) {
  domain::ContentBlock b;
  b.Type = "text";
  b.Text = std::move(text);
  return b;
}

std::vector<domain::ContentBlock> ConvertContent(const json::value* v) {
  std::vector<domain::ContentBlock> out;
  if (v == nullptr || v->is_null()) return out;
  if (v->is_string()) {
    if (!v->as_string().empty()) out.push_back(TextBlock(std::string(v->as_string())));
    return out;
  }
  if (!v->is_array()) {
    out.push_back(TextBlock(Textual(*v)));
    return out;
  }
  for (const json::value& e : v->as_array()) {
    if (e.is_object()) {
      const json::object& o = e.as_object();
      domain::ContentBlock b;
      const json::value* type = o.if_contains("type");
      b.Type = type != nullptr && type->is_string() ? std::string(type->as_string()) : std::string("text");
      b.Text = Str(o, "text");
      b.ToolUseID = Str(o, "tool_use_id");
      b.ToolName = Str(o, "tool_name");
      b.Input = StringifyJSON(o.if_contains("input"));
      if (const json::value* err = o.if_contains("is_error"); err != nullptr && err->is_bool())
        b.IsError = err->as_bool();
      out.push_back(std::move(b));
    } else if (e.is_string()) {
      out.push_back(TextBlock(std::string(e.as_string())));
    } else {
      out.push_back(TextBlock(Textual(e)));
    }
  }
  return out;
}

std::vector<domain::ChatMessage> ConvertMessages(const json::array& list) {
  std::vector<domain::ChatMessage> out;
  for (const json::value& e : list) {
    domain::ChatMessage m;
    if (e.is_object()) {
      const std::string role = Str(e.as_object(), "role");
      m.Role = role.empty() ? "user" : role;
      m.Content = ConvertContent(e.as_object().if_contains("content"));
    } else if (e.is_string()) {
      m.Role = "user";
      m.Content.push_back(TextBlock(std::string(e.as_string())));
    } else {
      continue;
    }
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<domain::ToolSpec> ConvertTools(const json::array& list) {
  std::vector<domain::ToolSpec> out;
  for (const json::value& e : list) {
    if (!e.is_object()) continue;
    const json::object& o = e.as_object();
    domain::ToolSpec t;
    t.Name = Str(o, "name");
    t.Description = Str(o, "description");
    if (const json::value* s = o.if_contains("input_schema")) {
      if (s->is_string()) {
        t.InputSchema = std::string(s->as_string());
      } else if (s->is_object() || s->is_array()) {
        t.InputSchema = json::serialize(*s);
      }
    }
    if (!t.Name.empty()) out.push_back(std::move(t));
  }
  return out;
}

zb::Result<domain::SendSessionMessageReq> AdaptPayload(const json::object& o) {
  domain::SendSessionMessageReq r;
  // Every plug-in request is a session of its own.
  r.SessionID = zarvo::identity::NewUUID();
  r.AgentID = Str(o, "__AgentId");
  r.WorkspaceID = Str(o, "__WorkspaceId");
  r.System = Str(o, "system");
  const std::string model = Str(o, "model");
  const std::string provider = Str(o, "provider");
  if (!model.empty() || !provider.empty()) r.Unit = domain::ModelUnit{model, provider, ""};
  r.UnitPinned = !model.empty() && !provider.empty();
  if (const json::value* p = o.if_contains("unitPinned"); p != nullptr && p->is_bool()) {
    r.UnitPinned = p->as_bool();
  } else if (const json::value* q = o.if_contains("unit_pinned"); q != nullptr && q->is_bool()) {
    r.UnitPinned = q->as_bool();
  }
  if (const json::array* messages = NonEmptyList(o, "messages")) {
    r.Messages = ConvertMessages(*messages);
  } else if (const std::string prompt = Str(o, "prompt"); !prompt.empty()) {
    domain::ChatMessage m;
    m.Role = "user";
    m.Content.push_back(TextBlock(prompt));
    r.Messages.push_back(std::move(m));
  }
  Num(o, "temperature", r.Temperature);
  Num(o, "top_p", r.TopP);
  Num(o, "topP", r.TopP);  // the SDK's spelling wins when both are given
  Num(o, "frequency_penalty", r.FrequencyPenalty);
  Num(o, "presence_penalty", r.PresencePenalty);
  if (double budget = 0; Num(o, "thinking_budget", budget)) {
    const double t = std::trunc(budget);
    r.ThinkingBudget = t >= std::numeric_limits<std::int32_t>::max()   ? std::numeric_limits<std::int32_t>::max()
                       : t <= std::numeric_limits<std::int32_t>::min() ? std::numeric_limits<std::int32_t>::min()
                                                                       : static_cast<std::int32_t>(t);
  }
  r.ReasoningEffort = Str(o, "reasoning_effort");
  if (const json::array* tools = NonEmptyList(o, "tools")) r.Tools = ConvertTools(*tools);
  r.ToolChoice = Str(o, "tool_choice");
  if (model.empty() != provider.empty()) {
    return zb::Fail(zb::Errorf(
        "llm unit selection needs both provider and model (got model={} provider={}); omit both for host auto-pick",
        zb::Quote(model), zb::Quote(provider)));
  }
  return r;
}

std::string Member(std::string_view key, std::string_view value) {
  std::string out;
  zb::AppendJSONQuoted(out, key);
  out += ':';
  zb::AppendJSONQuoted(out, value);
  return out;
}

// {"k":"v",...} of the non-empty members, in order.
std::string Object(std::initializer_list<std::pair<std::string_view, std::string_view>> members,
                   bool keep_empty = false) {
  std::string out = "{";
  for (const auto& [k, v] : members) {
    if (v.empty() && !keep_empty) continue;
    if (out.size() > 1) out += ',';
    out += Member(k, v);
  }
  return out + "}";
}

class LLMAggregator final : public TypedStreamAggregator<domain::AggregatorChunk, LLMResp> {
 public:
  zb::Status Push(const domain::AggregatorChunk& c) override {
    if (c.Kind == "text_delta") {
      text_ += c.Text;
    } else if (c.Kind == "reasoning_delta") {
      reasoning_ += c.Text;
    } else if (c.Kind == "usage" && c.Usage) {
      usage_ = c.Usage;
    } else if (c.Kind == "tool_use_complete") {
      tool_calls_.push_back(LLMToolCall{c.ToolUseID, c.ToolName, zs::RawJSON(c.Input)});
    }
    return {};
  }
  LLMResp Terminal() override {
    LLMResp r;
    r.Text = text_;
    r.Reasoning = reasoning_;
    if (usage_) {
      if (zb::Result<std::string> u = zt::MarshalJSON(*usage_)) r.Usage = zs::RawJSON(std::move(*u));
    }
    r.ToolCalls = tool_calls_;
    return r;
  }

 private:
  std::string text_;
  std::string reasoning_;
  std::optional<domain::UsageData> usage_;
  std::vector<LLMToolCall> tool_calls_;
};

}  // namespace

zb::Result<std::string> AdaptLLMReq(std::string_view req) {
  json::error_code ec;
  json::value v = json::parse(req, ec);
  if (ec) return zb::Fail(zb::Errorf("llm adapt: decode: {}", ec.message()));
  if (!v.is_object()) return zb::Fail(zb::Error("llm adapt: decode: json: cannot unmarshal into a request object"));
  zb::Result<domain::SendSessionMessageReq> adapted = AdaptPayload(v.as_object());
  if (!adapted) return zb::Fail(adapted.error());
  zb::Result<std::string> out = zt::MarshalJSON(*adapted);
  if (!out) return zb::Fail(zb::Wrapf(out.error(), "llm adapt: marshal: {}", out.error().Text()));
  return out;
}

zb::Result<StreamChunkEnvelope> EncodeAggregatorChunk(const domain::AggregatorChunk& c) {
  StreamChunkEnvelope env;
  env.Kind = c.Kind;
  std::string data;
  if (c.Kind == "text_delta" || c.Kind == "reasoning_delta") {
    data = Object({{"text", c.Text}}, true);
  } else if (c.Kind == "tool_use_start") {
    data = Object({{"tool_use_id", c.ToolUseID}, {"name", c.ToolName}});
  } else if (c.Kind == "tool_use_input_delta") {
    data = Object({{"tool_use_id", c.ToolUseID}, {"input_delta", c.InputDelta}});
  } else if (c.Kind == "tool_use_complete") {
    data = Object({{"tool_use_id", c.ToolUseID}, {"name", c.ToolName}});
    if (!c.Input.empty()) {
      json::error_code ec;
      json::value input = json::parse(c.Input, ec);
      if (ec) return zb::Fail(zb::Errorf("llm stream chunk: marshal {}: {}", c.Kind, ec.message()));
      data.pop_back();
      if (data.size() > 1) data += ',';
      data += "\"input\":" + json::serialize(input) + "}";
    }
  } else if (c.Kind == "usage") {
    if (c.Usage) {
      zb::Result<std::string> u = zt::MarshalJSON(*c.Usage);
      if (!u) return zb::Fail(zb::Wrapf(u.error(), "llm stream chunk: marshal usage: {}", u.error().Text()));
      data = std::move(*u);
    }
  } else if (c.Kind == "stop") {
    data = Object({{"stop_reason", c.StopReason}});
  }
  if (!data.empty()) env.Data = zs::Any(zs::RawJSON(std::move(data)));
  return env;
}

std::unique_ptr<TypedStreamAggregator<domain::AggregatorChunk, LLMResp>> NewLLMAggregator() {
  return std::make_unique<LLMAggregator>();
}

}  // namespace quillnest::appbinding
