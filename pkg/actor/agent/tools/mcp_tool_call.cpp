// Calls of MCP server tools and the image observations of their replies.
#include "pkg/actor/agent/tools/mcp_tool_call.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include <fmt/format.h>

#include "pkg/actor/agent/tools/outside_content.h"
#include "zarvo/base/text.h"
#include "zarvo/transport/json.h"

namespace quillnest::agent::tools {
namespace {

namespace zs = zarvo::schema;
namespace zt = zarvo::transport;

}  // namespace

// Turns a call of an MCP tool into one request to the "mcp" service, and the reply into result
// text and at most one image message. The callable id is split first; RunMCPToolCall takes that
// target, sends the arguments and decodes the reply. The image is chosen before the text is
// written, because its index decides which image the text calls attached. For example
// "mcp.files.read.all" gives server "files" and tool "read.all", while "mcp.list_servers" has no
// second dot and gives nullopt.
std::optional<McpCallable> ParseMCPToolCallable(std::string_view callable_id) {
  constexpr std::string_view kPrefix = "mcp.";
  if (!callable_id.starts_with(kPrefix)) return std::nullopt;
  const std::string_view rest = callable_id.substr(kPrefix.size());
  const std::size_t dot = rest.find('.');
  // Three parts at least; the tool keeps every dot after the server id.
  if (dot == std::string_view::npos) return std::nullopt;
  return McpCallable{std::string(rest.substr(0, dot)), std::string(rest.substr(dot + 1))};
}

// A null shared pointer ends in nullopt at once; the general decoding is tried only when the reply
// holds neither the record nor a pointer to it.
std::optional<domain::McpCallToolResp> DecodeMcpCallToolResp(const zs::Any& reply) {
  if (const auto* typed = reply.Get<domain::McpCallToolResp>()) return *typed;
  if (const auto* shared = reply.Get<std::shared_ptr<domain::McpCallToolResp>>()) {
    if (!*shared) return std::nullopt;
    return **shared;
  }
  return DecodeReply<domain::McpCallToolResp>(reply);
}

// An item with text contributes that text whatever its type, so an image that also has text gets
// no image line. An item with neither text nor image data adds nothing, not even a blank line.
std::string McpRespTextAttached(const std::vector<domain::McpToolContent>& content, int observed) {
  std::string out;
  auto add = [&out](std::string_view piece) {
    if (!out.empty()) out += '\n';
    out += piece;
  };
  for (std::size_t i = 0; i < content.size(); ++i) {
    const domain::McpToolContent& item = content[i];
    if (!item.Text.empty()) {
      add(item.Text);
    } else if (item.Type == "image" && !item.Data.empty()) {
      const std::string_view mime = item.MimeType.empty() ? std::string_view("unknown") : item.MimeType;
      const bool attached = static_cast<int>(i) == observed;
      // The size given is that of the base64 text, not of the image: 3 image bytes count as 4
      // characters here.
      add(fmt::format(fmt::runtime(attached ? kFmtMcpImageAttached : kFmtMcpImage), mime, item.Data.size()));
    }
  }
  return out;
}

// The variable is read on each call. Unset, empty or any other word leaves observations on: " OFF
// " switches them off, "no" does not.
bool McpImageObservationDisabled() {
  const char* raw = std::getenv(std::string(kMcpImageObservationEnv).c_str());
  if (raw == nullptr) return false;
  const std::string v = zarvo::base::ToLowerAscii(zarvo::base::TrimSpace(raw));
  return v == "0" || v == "off" || v == "false";
}

McpObservation McpImageObservation(const domain::McpCallToolResp& resp) {
  if (McpImageObservationDisabled()) return {};
  for (std::size_t i = 0; i < resp.Content.size(); ++i) {
    const domain::McpToolContent& item = resp.Content[i];
    if (item.Type != "image" || item.Data.empty()) continue;
    // Only the first image is considered; one that cannot be shown is
    // described in the text and no later image takes its place.
    const std::optional<std::string> decoded = zarvo::base::Base64Decode(item.Data);
    // The limit applies to the decoded bytes and is inclusive, so an image of exactly 4194304
    // bytes is still shown.
    if (!decoded || decoded->empty() || decoded->size() > kMcpMaxObservationImageBytes) return {};
    const std::string mime = item.MimeType.empty() ? std::string("image/png") : item.MimeType;
    domain::ChatMessage m;
    m.Role = "user";
    domain::ContentBlock text;
    text.Type = "text";
    text.Text = fmt::format(fmt::runtime(kFmtMcpImageObservation), mime, decoded->size());
    domain::ContentBlock image;
    image.Type = "image";
    // The URL reuses the base64 text as it was received; the decoded copy serves only for the
    // checks and the byte count.
    image.ImageURL = "data:" + mime + ";base64," + item.Data;
    image.MimeType = mime;
    m.Content = {std::move(text), std::move(image)};
    return McpObservation{static_cast<int>(i), std::move(m)};
  }
  return {};
}

RoutedToolResult RunMCPToolCall(const Ctx& ctx, const ServiceRefs& services, const ToolCaller& call_tool,
                                const ToolExecutedHook& on_executed, const McpCallable& target,
                                const PendingToolCall& call) {
  const auto mcp = services.find(kMcpService);
  if (mcp == services.end() || !mcp->second) {
    return FailedResult(call, fmt::format(fmt::runtime(kFmtMcpServiceMissing), zarvo::base::Quote(call.LLMName)));
  }
  domain::McpCallToolReq req;
  req.ID = target.server;
  req.Tool = target.tool;
  if (const std::string_view input = zarvo::base::TrimSpace(call.Input); !input.empty()) {
    std::optional<std::map<std::string, zs::Any>> args;
    if (zarvo::base::Status st = zt::UnmarshalJSON(input, args); !st) {
      return FailedResult(
          call, fmt::format(fmt::runtime(kFmtMcpBadArguments), zarvo::base::Quote(call.LLMName), st.error().Text()));
    }
    // Without a parsed map the request goes out with its default arguments, just as for blank
    // input.
    if (args) req.Arguments = std::move(*args);
  }
  zarvo::base::Result<std::string> encoded = zt::MarshalJSON(req);
  if (!encoded) {
    return FailedResult(
        call, fmt::format(fmt::runtime(kFmtMcpMarshal), zarvo::base::Quote(call.LLMName), encoded.error().Text()));
  }
  ToolCallReply reply = call_tool(ctx, mcp->second, kMcpCallTool, *encoded);

  RoutedToolResult r;
  r.call = call;
  // This text stands when the call failed, the reply cannot be decoded or its content yields no
  // text.
  r.out = std::move(reply.text);
  r.is_error = reply.is_error;
  r.observation_meta = std::string(kMcpImageMeta);
  if (!reply.is_error) {
    if (std::optional<domain::McpCallToolResp> resp = DecodeMcpCallToolResp(reply.reply)) {
      McpObservation obs;
      // An error reply shows no image: the index stays -1, so the text describes its images
      // without calling one attached.
      if (!resp->IsError) obs = McpImageObservation(*resp);
      // The image travels in a user message: its caption says that it is
      // the server's, not the user's.
      if (obs.message && !obs.message->Content.empty()) {
        obs.message->Content.front().Text = MarkOutsideContent(call.LLMName, obs.message->Content.front().Text);
      }
      std::string text = McpRespTextAttached(resp->Content, obs.index);
      // The tool can report a failure inside a reply that arrived well, so the record's flag
      // replaces the one from the call.
      r.is_error = resp->IsError;
      if (!text.empty()) r.out = std::move(text);
      r.observation = std::move(obs.message);
    }
  }
  // The hook runs only after both flags are known, may be empty, and gets the input untrimmed.
  if (!r.is_error && on_executed) on_executed(ctx, call.CallableID, call.Input);
  return r;
}

}  // namespace quillnest::agent::tools
