// The content conversions on parsed JSON, for the session, which holds the
// server's answer parsed already. Only this module's sources include it.
#pragma once

#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <vector>

#include "pkg/domain/gen/mcp.h"

namespace quillnest::mcp::internal {

std::vector<domain::McpToolContent> ContentToDomain(const boost::json::value& blocks);
std::string SummarizeContent(const boost::json::value& blocks);
std::optional<std::string> SchemaToJSON(const boost::json::value& schema);
// Compact JSON with object keys sorted at every level.
std::string SortedJSON(const boost::json::value& v);

}  // namespace quillnest::mcp::internal
