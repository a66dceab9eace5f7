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
// "{...}"), the last of that name, as the JSON reader takes it; nullopt when
// `text` is no object, its members are malformed (however deep a value
// nests, only its brackets and strings are checked), it has no such
// member, or the key is written with escapes.
std::optional<std::string_view> TopLevelMember(std::string_view text, std::string_view key);

}  // namespace quillnest::mcp::internal
