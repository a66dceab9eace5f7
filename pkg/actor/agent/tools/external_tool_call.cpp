// Reply values of routed calls written as JSON.
#include "pkg/actor/agent/tools/external_tool_call.h"

#include <cctype>

#include "zarvo/transport/json.h"

namespace quillnest::agent::tools {

RoutedToolResult FailedResult(const PendingToolCall& call, std::string out) {
  RoutedToolResult r;
  r.call = call;
  r.out = std::move(out);
  r.is_error = true;
  return r;
}

std::optional<std::string> ReplyJSONText(const zarvo::schema::Any& reply) {
  if (reply.IsNil()) return std::nullopt;
  // Tested before the general encoding below, which would write bytes as a base64 string and not
  // as the JSON they hold. The text is passed on without being parsed, so a caller must still
  // expect malformed JSON, as DecodeReply does.
  if (const auto* bytes = reply.Get<zarvo::schema::Bytes>()) return bytes->str();
  if (const auto* raw = reply.Get<zarvo::schema::RawJSON>()) return raw->text();
  if (reply.Get<std::string>() != nullptr) return std::nullopt;
  zarvo::base::Result<std::string> encoded = zarvo::transport::MarshalJSON(reply.Type(), reply.Data());
  if (!encoded) return std::nullopt;
  return std::move(*encoded);
}

}  // namespace quillnest::agent::tools
