// Tool results and tool schemas as the records that cross actor
// boundaries. A tool server answers a call with content blocks (text,
// image, audio, resource link, embedded resource); agents, scripts and the
// page see them only as McpToolContent. Image bytes are carried whole and
// so is an embedded resource's text (Type "resource", after a line naming
// its URI and type); audio and binary resources are summarised in one line
// of text, and a resource link (Type "resource_link") keeps its name, URI
// and type.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/domain/gen/mcp.h"

namespace quillnest::mcp {

// The blocks of a result's "content" array (JSON text), in order; blocks
// that are not objects, or text, image and audio blocks without a body, are
// skipped. Text that is not a JSON array gives no blocks.
std::vector<domain::McpToolContent> ContentToDomain(std::string_view blocks_json);

// The non-empty texts of the text blocks, one newline apart: what a result
// flagged as an error reports as its error.
std::string SummarizeContent(std::string_view blocks_json);

// A tool's input schema as compact JSON with every object's keys sorted;
// nullopt when the schema is not a JSON object.
std::optional<std::string> SchemaToJSON(std::string_view schema_json);

}  // namespace quillnest::mcp
