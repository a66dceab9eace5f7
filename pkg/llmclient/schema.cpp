// Tool-schema null stripping and stop-reason normalisation.
#include "pkg/llmclient/schema.h"

#include <boost/json/value.hpp>

#include "pkg/llmclient/internal/json_out.h"

namespace quillnest::llmclient {
namespace {

// Rebuilds a parsed JSON tree without its null object members, and separately folds several
// services' stop words into one small set. StripNullSchemaValues parses the text, passes the tree
// through the recursive StripNullNode and encodes the result. NormalizeStopReason is a plain
// lookup, and nothing here keeps state between calls.
boost::json::value StripNullNode(const boost::json::value& v) {
  if (v.is_object()) {
    boost::json::object out;
    for (const auto& kv : v.get_object()) {
      // "default" and "const" may legitimately be null in a schema.
      if (kv.value().is_null() && kv.key() != "default" && kv.key() != "const") continue;
      // The null test above sees the member before recursion, so an object emptied by stripping
      // stays: {"a":{"b":null}} becomes {"a":{}}.
      out[kv.key()] = StripNullNode(kv.value());
    }
    return out;
  }
  if (v.is_array()) {
    boost::json::array out;
    for (const auto& e : v.get_array()) out.push_back(StripNullNode(e));
    return out;
  }
  return v;
}

}  // namespace

std::string StripNullSchemaValues(std::string_view schema) {
  if (schema.empty()) return std::string(schema);
  boost::json::value v;
  if (!internal::Parse(schema, v)) return std::string(schema);
  return internal::Encode(StripNullNode(v));
}

std::string NormalizeStopReason(std::string_view reason) {
  if (reason == "end_turn" || reason == "stop" || reason == "stop_sequence") return "stop";
  if (reason == "max_tokens" || reason == "length") return "length";
  if (reason == "tool_use" || reason == "tool_calls") return "toolUse";
  if (reason == "content_filter") return "aborted";
  // An absent reason stays empty, which keeps it distinct from an unknown word such as "refusal",
  // which becomes "error".
  if (reason.empty()) return "";
  return "error";
}

}  // namespace quillnest::llmclient
