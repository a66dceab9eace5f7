// A look at one member of a top-level JSON object without parsing the rest:
// brackets are counted, not parsed, so any depth costs one pass and no
// memory. For messages the parser refused (too deep) and for telling an
// answer from other messages on a stream. Only this module's sources
// include it.
#pragma once

#include <optional>
#include <string_view>

namespace quillnest::mcp::internal {

// The raw text of member `key` of the object `text` ("5", "\"a\"",
// "{...}"), the first of that name; nullopt when `text` is no object, has
// no such member before its first malformed part, or the key is written
// with escapes.
std::optional<std::string_view> TopLevelMember(std::string_view text, std::string_view key);

}  // namespace quillnest::mcp::internal
