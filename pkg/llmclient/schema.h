// Two small shared rules of the protocol clients: cleaning a tool's JSON
// Schema of null members before it is sent, and turning a service's stop or
// finish reason into the normalised one ("stop", "length", "toolUse",
// "aborted", "error").
#pragma once

#include <string>
#include <string_view>

namespace quillnest::llmclient {

// Drops null object members (except "default" and "const") at every depth;
// null array elements stay. Empty or unparsable text comes back unchanged.
// The result is compact JSON with object members in ascending key order.
std::string StripNullSchemaValues(std::string_view schema);

std::string NormalizeStopReason(std::string_view reason);

}  // namespace quillnest::llmclient
