// The "anthropic" request builder and client.
#include "pkg/llmclient/anthropic.h"

#include <fmt/format.h>

#include <boost/json/value.hpp>

#include "pkg/llmclient/classify.h"
#include "pkg/llmclient/errors.h"
#include "pkg/llmclient/internal/anthropic_stream.h"
#include "pkg/llmclient/internal/http_transport.h"
#include "pkg/llmclient/internal/json_out.h"
#include "pkg/llmclient/internal/log.h"
#include "pkg/llmclient/schema.h"

namespace quillnest::llmclient {
namespace {

using internal::AppendString;
using internal::ObjectWriter;
using zarvo::base::Error;
using zarvo::base::Fail;

// The prompt-cache mark, written wherever a block, tool or system entry
// ends a cached prefix.
constexpr std::string_view kCacheMark = R"({"type":"ephemeral"})";
// Sent when the request sets no positive limit; the Messages API requires max_tokens, so the
// member cannot be left out.
constexpr std::int64_t kAnthropicDefaultMaxTokens = 4096;

// Tool input as the service expects it: always a JSON value. Empty input is
// an empty object, valid JSON is sent compacted, anything else as a string.
void AppendToolInput(std::string& out, std::string_view input) {
  if (input.empty()) {
    out += "{}";
    return;
  }
  // Relies on AppendCompact adding nothing to `out` when it refuses the input, since the string
  // form is then appended at the same place. The bare words ls -l are not JSON and go out as the
  // quoted string "ls -l".
  if (!internal::AppendCompact(out, input)) AppendString(out, input);
}

// A data URL becomes a base64 source; any other reference is sent as a URL
// for the service to fetch.
Status AppendImageSource(std::string& out, std::string_view ref) {
  ObjectWriter src(out);
  if (ref.starts_with("data:")) {
    const auto comma = ref.find(',');
    if (comma == std::string_view::npos) return std::unexpected(Error(std::string(msg::kAnthropicMissingComma)));
    // For "data:image/png;base64,AAAA" the comma is at 21, so this takes the 16 characters
    // "image/png;base64"; cutting the 7 of ";base64" leaves "image/png".
    std::string_view media = ref.substr(5, comma - 5);
    if (media.ends_with(";base64")) media.remove_suffix(7);
    AppendString(src.Key("type"), "base64");
    AppendString(src.Key("media_type"), media);
    AppendString(src.Key("data"), ref.substr(comma + 1));
  } else {
    AppendString(src.Key("type"), "url");
    AppendString(src.Key("url"), ref);
  }
  src.End();
  return {};
}

// Appends one content block; false when the block carries nothing worth
// sending (an empty text, a reasoning block the service could not verify).
Result<bool> AppendBlock(std::string& out, const Block& b) {
  const bool cached = b.cache_control == "ephemeral";
  // Built apart from `out`, so that a block skipped or failing halfway leaves `out` untouched: an
  // image with a bad URL has already written its type when the error shows.
  std::string block;
  ObjectWriter w(block);
  if (b.type == "text") {
    if (b.text.empty()) return false;
    AppendString(w.Key("type"), "text");
    AppendString(w.Key("text"), b.text);
  } else if (b.type == "thinking") {
    if (b.signature.empty()) return false;
    AppendString(w.Key("type"), "thinking");
    AppendString(w.Key("thinking"), b.text);
    AppendString(w.Key("signature"), b.signature);
  } else if (b.type == "image") {
    AppendString(w.Key("type"), "image");
    // This branch closes the object and returns by itself, without reaching the shared end below,
    // so it has to write the cache mark here.
    if (cached) w.Key("cache_control") += kCacheMark;
    auto st = AppendImageSource(w.Key("source"), b.image_url);
    if (!st) {
      return Fail(Error::Wrap(fmt::format(fmt::runtime(msg::kAnthropicInvalidImage), st.error().Text()), st.error()));
    }
    w.End();
    out += block;
    return true;
  } else if (b.type == "tool_use") {
    AppendString(w.Key("type"), "tool_use");
    if (!b.tool_use_id.empty()) AppendString(w.Key("id"), b.tool_use_id);
    if (!b.tool_name.empty()) AppendString(w.Key("name"), b.tool_name);
    AppendToolInput(w.Key("input"), b.input);
  } else if (b.type == "tool_result") {
    AppendString(w.Key("type"), "tool_result");
    if (!b.tool_use_id.empty()) AppendString(w.Key("tool_use_id"), b.tool_use_id);
    if (!b.text.empty()) AppendString(w.Key("content"), b.text);
    if (b.is_error) w.Key("is_error") += "true";
  } else {
    return Fail(Error(fmt::format(fmt::runtime(msg::kAnthropicUnknownBlock), b.type)));
  }
  if (cached) w.Key("cache_control") += kCacheMark;
  w.End();
  out += block;
  return true;
}

// Writes the messages array. Each turn's blocks are gathered in a string of their own first,
// because whether the turn is sent at all is known only after its last block. The first block
// error ends the whole build; the caller then discards what was written.
Status AppendMessages(std::string& out, const Request& r) {
  out.push_back('[');
  // Without a message list, the request's plain user text becomes the only turn: one user message
  // holding one text block.
  if (r.Messages().empty()) {
    ObjectWriter m(out);
    AppendString(m.Key("role"), "user");
    std::string& content = m.Key("content");
    content += R"([{"type":"text",)";
    AppendString(content += R"("text":)", r.user_text);
    content += "}]";
    m.End();
    out.push_back(']');
    return {};
  }
  std::size_t kept = 0;
  for (const Message& msg : r.Messages()) {
    std::string content = "[";
    bool any = false;
    for (const Block& b : msg.content) {
      std::string one;
      auto sent = AppendBlock(one, b);
      if (!sent) return std::unexpected(sent.error());
      if (!*sent) continue;
      // The comma follows what was really sent, not the position in the list: when the first block
      // is skipped, the second must not start with one.
      if (any) content.push_back(',');
      content += one;
      any = true;
    }
    content.push_back(']');
    // The service refuses an assistant turn without content.
    if (msg.role == "assistant" && !any) {
      // The logged index is the number of turns kept so far, not the position in the request.
      // `msg::` still means the namespace beside the loop variable `msg`, as lookup before `::`
      // passes over variables.
      internal::LogWarn(msg::kAnthropicDroppingEmpty, {{"index", std::to_string(kept)}});
      continue;
    }
    // With three turns of which the second is dropped, `kept` is 1 when the third arrives, giving
    // one comma and no gap in the array.
    if (kept > 0) out.push_back(',');
    ObjectWriter m(out);
    // The Messages API has no tool role; tool results travel as blocks inside a user turn.
    AppendString(m.Key("role"), msg.role == "tool" ? std::string_view("user") : std::string_view(msg.role));
    m.Key("content") += content;
    m.End();
    ++kept;
  }
  out.push_back(']');
  return {};
}

void AppendSystem(std::string& out, const Request& r) {
  out.push_back('[');
  for (std::size_t i = 0; i < r.system_blocks.size(); ++i) {
    if (i > 0) out.push_back(',');
    ObjectWriter w(out);
    AppendString(w.Key("type"), r.system_blocks[i].type);
    AppendString(w.Key("text"), r.system_blocks[i].text);
    // The whole system prompt is one cached prefix.
    if (i + 1 == r.system_blocks.size()) w.Key("cache_control") += kCacheMark;
    w.End();
  }
  out.push_back(']');
}

// A native tool is a free object: its members go out in ascending key order.
Status AppendNativeTool(std::string& out, const ToolSpec& t, bool cached) {
  // The map gives the ascending order, and its values are finished JSON, so they are appended as
  // they are. A cached tool with a setting "max_uses" comes out as cache_control, max_uses, name,
  // type.
  std::map<std::string, std::string> members;
  auto quoted = [](std::string_view s) {
    std::string q;
    AppendString(q, s);
    return q;
  };
  members["type"] = quoted(t.type);
  if (!t.name.empty()) members["name"] = quoted(t.name);
  for (const auto& [k, raw] : t.native_config) {
    boost::json::value v;
    if (!internal::Parse(raw, v)) {
      return std::unexpected(Error(fmt::format(fmt::runtime(msg::kAnthropicBadNativeConfig), t.name, k)));
    }
    // Assigned after type and name, so a setting with one of those keys replaces the value from
    // the spec. The mark, set after this loop, in turn replaces a cache_control setting when the
    // tool is cached.
    members[k] = internal::Encode(v);
  }
  if (cached) members["cache_control"] = std::string(kCacheMark);
  ObjectWriter w(out);
  for (const auto& [k, v] : members) w.Key(k) += v;
  w.End();
  return {};
}

Status AppendTools(std::string& out, const Request& r) {
  out.push_back('[');
  for (std::size_t i = 0; i < r.tools.size(); ++i) {
    const ToolSpec& t = r.tools[i];
    if (i > 0) out.push_back(',');
    // The end of the tool list closes a cached prefix; a tool may mark one too.
    const bool cached = i + 1 == r.tools.size() || t.cache_control == "ephemeral";
    // A set type marks a native tool, which has its own writer and takes no schema or description
    // from the spec.
    if (!t.type.empty()) {
      if (auto st = AppendNativeTool(out, t, cached); !st) return st;
      continue;
    }
    ObjectWriter w(out);
    if (!t.name.empty()) AppendString(w.Key("name"), t.name);
    if (!t.description.empty()) AppendString(w.Key("description"), t.description);
    std::string schema = StripNullSchemaValues(t.input_schema);
    // A tool without a schema still needs a valid one, so it is declared as taking an object with
    // no stated members.
    if (schema.empty()) schema = R"({"type":"object"})";
    if (!internal::AppendCompact(w.Key("input_schema"), schema)) {
      return std::unexpected(Error(fmt::format(fmt::runtime(msg::kAnthropicBadSchema), t.name)));
    }
    if (cached) w.Key("cache_control") += kCacheMark;
    w.End();
  }
  out.push_back(']');
  return {};
}

void AppendToolChoiceObject(std::string& out, std::string_view type, std::string_view name) {
  ObjectWriter w(out);
  AppendString(w.Key("type"), type);
  if (!name.empty()) AppendString(w.Key("name"), name);
  w.End();
}

// Translates the shared tool choice into the service's object. "required" becomes the type "any";
// {"type":"function","function":{"name":"grep"}} and the bare word grep both become
// {"type":"tool","name":"grep"}.
void AppendToolChoice(std::string& out, std::string_view choice) {
  if (choice == "auto" || choice == "none") return AppendToolChoiceObject(out, choice, "");
  if (choice == "required") return AppendToolChoiceObject(out, "any", "");
  // An object naming a function or a tool; anything else is a tool's name.
  boost::json::value v;
  if (internal::Parse(choice, v) && v.is_object()) {
    const auto& o = v.get_object();
    // An absent or null member reads as empty and is no error; a member of another type clears
    // `ok`, which makes the whole object unusable below.
    auto text = [](const boost::json::object& obj, std::string_view key, bool& ok) -> std::string {
      const auto* m = obj.if_contains(key);
      if (m == nullptr || m->is_null()) return {};
      if (!m->is_string()) {
        ok = false;
        return {};
      }
      return std::string(m->get_string());
    };
    bool ok = true;
    const std::string type = text(o, "type", ok);
    const std::string name = text(o, "name", ok);
    std::string function_name;
    if (const auto* f = o.if_contains("function"); f != nullptr && !f->is_null()) {
      if (f->is_object()) {
        function_name = text(f->get_object(), "name", ok);
      } else {
        ok = false;
      }
    }
    if (ok && !type.empty()) {
      // The nested function name is tried before the top-level one, so it wins when both are
      // given. Other types, such as {"type":"any"}, pass through with their name, if they have
      // one.
      if ((type == "function" || type == "tool") && !function_name.empty()) {
        return AppendToolChoiceObject(out, "tool", function_name);
      }
      if ((type == "function" || type == "tool") && !name.empty()) return AppendToolChoiceObject(out, "tool", name);
      return AppendToolChoiceObject(out, type, name);
    }
  }
  // Reached by text that is not a JSON object, and by objects with no type or with a member of the
  // wrong kind; the text is then used whole as the name.
  AppendToolChoiceObject(out, "tool", choice);
}

}  // namespace

// Assembles the whole body or returns the first error, never a partial body. The steps that can
// fail are the messages and the tools; the Append functions write straight into the string that
// Key returns, right after the key.
Result<std::string> BuildAnthropicPayload(const Request& r) {
  // The request from WithKeptMade must no longer have `kept` set, or this call would repeat
  // without end.
  if (r.kept) return BuildAnthropicPayload(WithKeptMade(r));
  if (r.model.empty()) return Fail(Error(std::string(msg::kAnthropicModelRequired)));
  std::string messages;
  if (auto st = AppendMessages(messages, r); !st) return Fail(st.error());
  std::string body;
  ObjectWriter w(body);
  AppendString(w.Key("model"), r.model);
  // System blocks take precedence over the plain system text. Only the block form gets the cache
  // mark; the plain text is sent as one unmarked block.
  if (!r.system_blocks.empty()) {
    AppendSystem(w.Key("system"), r);
  } else if (!r.system.empty()) {
    std::string& s = w.Key("system");
    s += R"([{"type":"text","text":)";
    AppendString(s, r.system);
    s += "}]";
  }
  w.Key("messages") += messages;
  w.Key("stream") += "true";
  // Zero and negative limits both fall back to 4096.
  internal::AppendInt(w.Key("max_tokens"), r.max_tokens > 0 ? r.max_tokens : kAnthropicDefaultMaxTokens);
  if (!r.tools.empty()) {
    if (auto st = AppendTools(w.Key("tools"), r); !st) return Fail(st.error());
  }
  if (!r.tool_choice.empty()) AppendToolChoice(w.Key("tool_choice"), r.tool_choice);
  if (r.thinking_budget > 0) {
    std::string& t = w.Key("thinking");
    t += R"({"type":"enabled","budget_tokens":)";
    internal::AppendInt(t, r.thinking_budget);
    t += "}";
  }
  w.End();
  return body;
}

// The slashes have to go before the "/v1" test: a base ending in "/v1/" would otherwise fail it
// and end in "/v1//v1". An empty base becomes just "/v1".
AnthropicClient::AnthropicClient(std::string_view base_url, std::string api_key) : api_key_(std::move(api_key)) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  base_url_ = std::string(base_url);
  if (!base_url_.ends_with("/v1")) base_url_ += "/v1";
}

namespace {

// Prepares all that a call needs without sending anything: the HTTP request, and three callbacks
// that turn an accepted response, a refused one or a transport failure into a stream or an error.
// Both the blocking and the asynchronous path go through here, so they send the same request.
Result<internal::StreamOpen> AnthropicOpen(const std::string& base_url, const std::string& api_key,
                                           const Request& request) {
  auto body = BuildAnthropicPayload(request);
  if (!body) return Fail(body.error());
  internal::StreamOpen open;
  open.http.url = base_url + "/messages";
  open.http.headers = {{"Content-Type", "application/json"},
                       {"Accept", "text/event-stream"},
                       {"User-Agent", request.user_agent.empty() ? DefaultUserAgent() : request.user_agent},
                       {"x-api-key", api_key},
                       {"anthropic-version", std::string(kAnthropicVersion)}};
  open.http.body = std::move(*body);
  // The model is captured by value because the callback may run after the caller's request is
  // gone; none of the three callbacks refers to the request.
  open.start = [model = request.model](std::shared_ptr<internal::HttpResponse> response) {
    internal::SseStreamOptions options;
    options.max_line = internal::kAnthropicMaxLine;
    options.model = model;
    options.client_request_id_header = "Anthropic-Rq-Id";
    return internal::StartSseStream(std::move(response), std::move(options), internal::NewAnthropicDecoder);
  };
  open.reject = [](int status, const Headers& headers, const std::string& text) {
    return UpstreamErrorFromResponse(status, headers, text);
  };
  open.failed = [](Error err) {
    return Error::Wrap(fmt::format(fmt::runtime(msg::kAnthropicHTTPRequest), err.Text()), err);
  };
  return open;
}

}  // namespace

Result<StreamPtr> AnthropicClient::Stream(const ContextPtr& ctx, Request request) {
  auto open = AnthropicOpen(base_url_, api_key_, request);
  if (!open) return Fail(open.error());
  return internal::OpenStream(ctx, *http_.Get(), std::move(*open));
}

void AnthropicClient::StreamAsync(const ContextPtr& ctx, Request request, OpenFunc done) {
  StreamAsyncShared(ctx, std::make_shared<const Request>(std::move(request)), std::move(done));
}

// The body is built from the shared request, which nothing here keeps.
void AnthropicClient::StreamAsyncShared(const ContextPtr& ctx, std::shared_ptr<const Request> request, OpenFunc done) {
  auto open = AnthropicOpen(base_url_, api_key_, *request);
  // A body that cannot be built is reported by calling `done` right here, on the caller's thread
  // and before this function returns. Callers must not hold a lock that `done` takes.
  if (!open) return done(Fail(open.error()));
  internal::OpenStreamAsync(ctx, http_.Get(), std::move(*open), std::move(done));
}

ClientPtr NewAnthropicClient(std::string_view base_url, std::string_view api_key) {
  return std::make_shared<AnthropicClient>(base_url, std::string(api_key));
}

}  // namespace quillnest::llmclient
