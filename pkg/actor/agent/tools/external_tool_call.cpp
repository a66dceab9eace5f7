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

std::string ReplyJSON(const zarvo::schema::Any& reply) {
  if (const auto* bytes = reply.Get<zarvo::schema::Bytes>()) return bytes->str();
  zarvo::base::Result<std::string> encoded = zarvo::transport::MarshalJSON(reply);
  if (!encoded) return {};
  return std::move(*encoded);
}

}  // namespace quillnest::agent::tools
