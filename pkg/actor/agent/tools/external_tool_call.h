// What the calls that leave the engine for another service share: the
// routing's call function, the service references it addresses, and the
// result a routed call hands back to the execute phase.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/actor/agent/tools/tool_batches.h"
#include "pkg/domain/gen/aigen_part1.h"
#include "wendrel/actor/context.h"
#include "wendrel/actor/ref.h"
#include "zarvo/schema/native_type.h"
#include "zarvo/transport/json.h"

namespace quillnest::agent::tools {

using Ctx = wendrel::actor::ContextPtr;

// One call through the routing: the text the model reads, whether it is an
// error, and the reply value when the call returned one.
struct ToolCallReply {
  std::string text;
  bool is_error = false;
  zarvo::schema::Any reply;
};

// Sends `input` to `callable_id` on `target` under the turn's context and
// the call id's own time limit.
using ToolCaller = std::function<ToolCallReply(const Ctx& ctx, const wendrel::actor::RefPtr& target,
                                               std::string_view callable_id, std::string_view input)>;

// Told of each call that ran without an error: the callable and its input.
using ToolExecutedHook = std::function<void(const Ctx& ctx, std::string_view callable_id, std::string_view input)>;

// The turn's service references by service name ("mcp", "appmanager", ...).
using ServiceRefs = std::map<std::string, wendrel::actor::RefPtr, std::less<>>;

// A routed call's outcome; `observation` is an extra message shown to the
// model after the tool results, under `observation_meta`.
struct RoutedToolResult {
  PendingToolCall call;
  std::string out;
  bool is_error = false;
  std::optional<domain::ChatMessage> observation;
  std::string observation_meta;
};

inline constexpr std::string_view kErrNoPlanner = "planner not available";

// An error result that no call produced.
RoutedToolResult FailedResult(const PendingToolCall& call, std::string out);

// The one reading of a value another actor answered or streamed as JSON:
// JSON bytes and raw JSON as they are, any other value but a plain string
// (which is text, not JSON) written as JSON; nullopt when there is none or
// it cannot be written.
std::optional<std::string> ReplyJSONText(const zarvo::schema::Any& reply);

// A reply read as the record T: the record itself, else its JSON text when
// that is an object, decoded; nullopt otherwise.
template <class T>
std::optional<T> DecodeReply(const zarvo::schema::Any& reply) {
  if (const auto* typed = reply.Get<T>()) return *typed;
  const std::optional<std::string> text = ReplyJSONText(reply);
  if (!text) return std::nullopt;
  const std::size_t first = text->find_first_not_of(" \t\r\n");
  if (first == std::string::npos || (*text)[first] != '{') return std::nullopt;
  T out;
  if (!zarvo::transport::UnmarshalJSON(*text, out)) return std::nullopt;
  return out;
}

}  // namespace quillnest::agent::tools
