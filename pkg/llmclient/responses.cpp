// The "responses" request builder and client.
#include "pkg/llmclient/responses.h"

#include <fmt/format.h>

#include <boost/json/value.hpp>

#include "pkg/llmclient/classify.h"
#include "pkg/llmclient/errors.h"
#include "pkg/llmclient/internal/http_transport.h"
#include "pkg/llmclient/internal/json_out.h"
#include "pkg/llmclient/internal/log.h"
#include "pkg/llmclient/internal/responses_stream.h"
#include "pkg/llmclient/openai.h"
#include "pkg/llmclient/schema.h"
#include "zarvo/base/text.h"

namespace quillnest::llmclient {
namespace {

using internal::AppendString;
using internal::ObjectWriter;
using zarvo::base::Error;
using zarvo::base::Fail;

// One input item; members other than "type" are left out when empty, except
// a function call's arguments and a tool's output, which the service always
// requires.
struct InputItem {
  // content holds finished JSON text, a whole array of parts, while the other strings hold plain
  // text that still has to be quoted. arguments and output are optional so that an empty value can
  // be told from an absent one.
  std::string type{}, role{}, content{}, call_id{}, name{};
  std::optional<std::string> arguments{}, output{};

  void Append(std::string& out) const {
    ObjectWriter w(out);
    AppendString(w.Key("type"), type);
    if (!role.empty()) AppendString(w.Key("role"), role);
    // Added without AppendString because it is already JSON; quoting it would turn the array of
    // parts into one string.
    if (!content.empty()) w.Key("content") += content;
    if (!call_id.empty()) AppendString(w.Key("call_id"), call_id);
    if (!name.empty()) AppendString(w.Key("name"), name);
    if (arguments) AppendString(w.Key("arguments"), *arguments);
    if (output) AppendString(w.Key("output"), *output);
    w.End();
  }
};

// Expects parts to start with the opening "[", which the caller writes and later closes. A length
// above 1 therefore means an earlier part is there and a comma is due. An empty text or image_url
// leaves that member out.
void AppendPart(std::string& parts, std::string_view type, std::string_view text, std::string_view image_url) {
  if (parts.size() > 1) parts.push_back(',');
  ObjectWriter w(parts);
  AppendString(w.Key("type"), type);
  if (!text.empty()) AppendString(w.Key("text"), text);
  if (!image_url.empty()) AppendString(w.Key("image_url"), image_url);
  w.End();
}

// Joins all text blocks into one message and puts the tool calls after it as items of their own,
// whatever the order of the blocks. Text "a", a tool_use, then text "b" gives a message "ab"
// followed by one function_call. Blocks of other types are passed over.
void LowerAssistant(std::vector<InputItem>& items, const Message& m, std::size_t index) {
  std::string text;
  bool any_text = false;
  std::vector<InputItem> calls;
  for (const Block& b : m.content) {
    if (b.type == "text") {
      text += b.text;
      any_text = true;
    } else if (b.type == "tool_use") {
      calls.push_back(InputItem{.type = "function_call",
                                .call_id = b.tool_use_id,
                                .name = b.tool_name,
                                .arguments = b.input.empty() ? std::string("{}") : b.input});
    }
  }
  // any_text records that a text block was present, not that it had characters, so a message with
  // only an empty text block is not dropped here. The logged index counts in the sanitized list,
  // which may differ from the caller's.
  if (!any_text && calls.empty()) {
    internal::LogWarn(msg::kResponsesDroppingEmpty, {{"index", std::to_string(index)}});
    return;
  }
  if (any_text) {
    std::string parts = "[";
    AppendPart(parts, "output_text", text, "");
    parts.push_back(']');
    items.push_back(InputItem{.type = "message", .role = "assistant", .content = std::move(parts)});
  }
  for (auto& c : calls) items.push_back(std::move(c));
}

// Unlike assistant text, each text or image block stays a part of its own, in block order, so text
// and images keep their places relative to each other.
void LowerUser(std::vector<InputItem>& items, const Message& m) {
  std::string parts = "[";
  for (const Block& b : m.content) {
    if (b.type == "text") AppendPart(parts, "input_text", b.text, "");
    if (b.type == "image") AppendPart(parts, "input_image", "", b.image_url);
  }
  // Only the opening bracket is there, so no block was usable and no item is added.
  if (parts.size() == 1) return;
  parts.push_back(']');
  items.push_back(InputItem{.type = "message", .role = "user", .content = std::move(parts)});
}

// Flattens the conversation into input items. user_text counts only when there are no messages;
// otherwise it is ignored. One message may yield several items or none.
std::vector<InputItem> LowerInput(const Request& r) {
  std::vector<InputItem> items;
  if (r.Messages().empty()) {
    if (!r.user_text.empty()) {
      std::string parts = "[";
      AppendPart(parts, "input_text", r.user_text, "");
      parts.push_back(']');
      items.push_back(InputItem{.type = "message", .role = "user", .content = std::move(parts)});
    }
    return items;
  }
  const std::vector<Message> messages = SanitizeOpenAIMessages(r.Messages());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const Message& m = messages[i];
    // Each tool_result becomes a separate item, tied to its function_call by the same call_id.
    // There is no surrounding message, and other blocks in a tool message are skipped.
    if (m.role == "tool") {
      for (const Block& b : m.content) {
        if (b.type == "tool_result") {
          items.push_back(InputItem{.type = "function_call_output", .call_id = b.tool_use_id, .output = b.text});
        }
      }
    } else if (m.role == "assistant") {
      LowerAssistant(items, m, i);
    } else {
      // Any role other than "tool" and "assistant" lands here and is sent with the role "user".
      LowerUser(items, m);
    }
  }
  return items;
}

// system_blocks win over system as soon as the list is non-empty, even if every block in it is
// blank. Blank blocks are skipped before the separator is added, so "A", "", "B" gives "A" and "B"
// with one empty line between them.
std::string Instructions(const Request& r) {
  if (r.system_blocks.empty()) return r.system;
  std::string out;
  for (const auto& b : r.system_blocks) {
    if (b.text.empty()) continue;
    if (!out.empty()) out += "\n\n";
    out += b.text;
  }
  return out;
}

// A value given as JSON text: decoded when it is JSON, else taken as a string.
boost::json::value JSONOrString(std::string_view raw) {
  boost::json::value v;
  if (internal::Parse(raw, v)) return v;
  return boost::json::value(boost::json::string_view(raw.data(), raw.size()));
}

void AppendResponseTools(std::string& out, const Request& r) {
  out.push_back('[');
  for (std::size_t i = 0; i < r.tools.size(); ++i) {
    const ToolSpec& t = r.tools[i];
    if (i > 0) out.push_back(',');
    if (!t.type.empty()) {
      // A native tool is a free object: members in ascending key order.
      boost::json::object o;
      o["type"] = boost::json::string_view(t.type.data(), t.type.size());
      if (!t.name.empty()) o["name"] = boost::json::string_view(t.name.data(), t.name.size());
      // Runs after type and name are set, so a native_config entry with either of those keys
      // replaces the value.
      for (const auto& [k, raw] : t.native_config) o[k] = JSONOrString(raw);
      internal::AppendValue(out, o);
      continue;
    }
    ObjectWriter w(out);
    AppendString(w.Key("type"), "function");
    AppendString(w.Key("name"), t.name);
    AppendString(w.Key("description"), t.description);
    const std::string schema = StripNullSchemaValues(t.input_schema);
    std::string& p = w.Key("parameters");
    // The parameters key is already written, so a value must follow: an empty schema, or one
    // AppendCompact turns down, becomes a plain object schema.
    if (schema.empty() || !internal::AppendCompact(p, schema)) p += R"({"type":"object"})";
    w.End();
  }
  out.push_back(']');
}

// Takes a keyword, a JSON object or a bare function name. The nested form
// {"type":"function","function":{"name":"f"}} is flattened to {"type":"function","name":"f"}; an
// object without such a name goes out as it is. Any other text, such as get_time, is taken as the
// name of the function to call.
void AppendResponseToolChoice(std::string& out, std::string_view choice) {
  if (choice == "auto" || choice == "none" || choice == "required") return AppendString(out, choice);
  boost::json::value v;
  if (internal::Parse(choice, v) && v.is_object()) {
    const auto& o = v.get_object();
    if (const auto* f = o.if_contains("function"); f != nullptr && f->is_object()) {
      if (const auto* n = f->get_object().if_contains("name");
          n != nullptr && n->is_string() && !n->get_string().empty()) {
        ObjectWriter w(out);
        AppendString(w.Key("type"), "function");
        AppendString(w.Key("name"), std::string_view(n->get_string()));
        w.End();
        return;
      }
    }
    return internal::AppendValue(out, v);
  }
  ObjectWriter w(out);
  AppendString(w.Key("type"), "function");
  AppendString(w.Key("name"), choice);
  w.End();
}

}  // namespace

Result<std::string> BuildResponsesPayload(const Request& r) {
  // The recursion ends only because WithKeptMade is expected to return a request whose kept is no
  // longer set; keep that true when changing it.
  if (r.kept) return BuildResponsesPayload(WithKeptMade(r));
  if (r.model.empty()) return Fail(Error(std::string(msg::kResponsesModelRequired)));
  std::string body;
  ObjectWriter w(body);
  AppendString(w.Key("model"), r.model);
  if (const std::string instructions = Instructions(r); !instructions.empty()) {
    AppendString(w.Key("instructions"), instructions);
  }
  w.Key("stream") += "true";
  // Zero stands for no limit given, so the member is left out.
  if (r.max_tokens != 0) internal::AppendInt(w.Key("max_output_tokens"), r.max_tokens);
  if (const auto items = LowerInput(r); !items.empty()) {
    std::string& in = w.Key("input");
    in.push_back('[');
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i > 0) in.push_back(',');
      items[i].Append(in);
    }
    in.push_back(']');
  }
  if (!r.tools.empty()) AppendResponseTools(w.Key("tools"), r);
  if (!r.tool_choice.empty()) AppendResponseToolChoice(w.Key("tool_choice"), r.tool_choice);
  if (!r.reasoning_effort.empty()) {
    // The nested writer appends to the same buffer as w, so it must be ended before w writes its
    // next key.
    ObjectWriter e(w.Key("reasoning"));
    AppendString(e.Key("effort"), r.reasoning_effort);
    e.End();
  }
  if (r.temperature && *r.temperature != 0) internal::AppendFloat(w.Key("temperature"), *r.temperature);
  if (r.top_p && *r.top_p != 0) internal::AppendFloat(w.Key("top_p"), *r.top_p);
  w.End();
  // Without extra members the text is returned exactly as written above. With them it is parsed,
  // changed and encoded again.
  if (!r.extra_body || r.extra_body->empty()) return body;
  boost::json::value generic;
  if (!internal::Parse(body, generic)) return body;
  // Extras come last and replace whole top-level members without merging: a "reasoning" entry
  // discards the effort set above. A raw value 0.5 becomes a number, while fast, not being JSON,
  // becomes the string "fast".
  for (const auto& [k, raw] : *r.extra_body) generic.get_object()[k] = JSONOrString(raw);
  return internal::Encode(generic);
}

ResponsesClient::ResponsesClient(std::string_view base_url, std::string api_key) : api_key_(std::move(api_key)) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  // Trailing slashes are gone by now, so "host/v1//" is stored as "host/v1" and appending
  // "/responses" gives a single slash. The copy is needed because the argument is only a view.
  base_url_ = std::string(base_url);
}

namespace {

// Prepares the HTTP request and the two handlers for its outcome without sending anything, so the
// blocking and asynchronous calls share it. The handlers capture copies, so the result doesn't
// depend on request staying alive.
Result<internal::StreamOpen> ResponsesOpen(const std::string& base_url, const std::string& api_key,
                                           const Request& request) {
  auto body = BuildResponsesPayload(request);
  if (!body) return Fail(body.error());
  internal::StreamOpen open;
  open.http.url = base_url + "/responses";
  open.http.headers = {{"Content-Type", "application/json"},
                       {"Authorization", "Bearer " + api_key},
                       {"User-Agent", request.user_agent.empty() ? DefaultUserAgent() : request.user_agent}};
  // Read before the move on the next line, after which the body's size is no longer dependable.
  // The reject handler logs it.
  const std::size_t payload_size = body->size();
  open.http.body = std::move(*body);
  open.start = [model = request.model](std::shared_ptr<internal::HttpResponse> response) {
    internal::SseStreamOptions options;
    options.max_line = internal::kResponsesMaxLine;
    options.model = model;
    options.client_request_id_header = "X-Client-Request-Id";
    return internal::StartSseStream(std::move(response), std::move(options), internal::NewResponsesDecoder);
  };
  open.reject = [payload_size](int status, const Headers& headers, const std::string& text) {
    internal::LogRejectedCall(msg::kResponsesRequestFailed, status, text, payload_size);
    return UpstreamErrorFromResponse(status, headers, text);
  };
  return open;
}

}  // namespace

// A request that can't be built, such as one without a model, fails here before any connection is
// tried.
Result<StreamPtr> ResponsesClient::Stream(const ContextPtr& ctx, Request request) {
  auto open = ResponsesOpen(base_url_, api_key_, request);
  if (!open) return Fail(open.error());
  return internal::OpenStream(ctx, *http_.Get(), std::move(*open));
}

// Moves the request into shared ownership so that both asynchronous entry points run through the
// same code.
void ResponsesClient::StreamAsync(const ContextPtr& ctx, Request request, OpenFunc done) {
  StreamAsyncShared(ctx, std::make_shared<const Request>(std::move(request)), std::move(done));
}

// The body is built from the shared request, which nothing here keeps.
void ResponsesClient::StreamAsyncShared(const ContextPtr& ctx, std::shared_ptr<const Request> request, OpenFunc done) {
  auto open = ResponsesOpen(base_url_, api_key_, *request);
  // A build error reaches done on the calling thread before this function returns, so callers
  // mustn't hold a lock that done also takes.
  if (!open) return done(Fail(open.error()));
  internal::OpenStreamAsync(ctx, http_.Get(), std::move(*open), std::move(done));
}

// Copies both views into the client, so the caller's strings may go away afterwards.
ClientPtr NewResponsesClient(std::string_view base_url, std::string_view api_key) {
  return std::make_shared<ResponsesClient>(base_url, std::string(api_key));
}

}  // namespace quillnest::llmclient
