// Tool specifications the model is offered, built from registered
// callables, the tool catalogues of connected MCP servers and the callables
// of running apps; the alias keys by which a tool name the model wrote is
// matched back to a specification, and the effect class under each key.
//
// A tool whose source declares no effect is treated as changing things
// ("mutating"): it runs in a batch of its own and is put to the user in
// "permission" mode. An MCP server's tool does whatever the server makes of
// it, on this machine or elsewhere, and nothing the server says can be
// taken for what it does: every MCP tool is "irreversible", and its
// description and the texts of its input schema are fenced as outside
// content (outside_content.h).
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/domain/gen/aigen_part1.h"
#include "pkg/domain/gen/app.h"
#include "pkg/domain/gen/mcp.h"
#include "pkg/domain/gen/observation.h"

namespace quillnest::agent::tools {

// Largest request-layout schema offered as it is; a larger one falls back.
inline constexpr std::size_t kMaxLayoutSchemaBytes = 16384;

// Specifications of the callables `ids`, in that order; an id without a
// description is skipped.
std::vector<domain::ToolSpec> ToolSpecsFromCallables(const std::map<std::string, domain::CallableInterface>& callables,
                                                     std::span<const std::string> ids);
// The callable's request layout as JSON Schema, or its parameter schema.
std::string HostToolInputSchema(const domain::CallableInterface& callable);
// A compact JSON Schema from the parameter list, members sorted.
std::string CallableToJSONSchema(const domain::CallableInterface& callable);

std::vector<domain::ToolSpec> McpToolSpecsFromCatalog(std::span<const domain::McpServerTools> servers);
// `enabled`: app id -> callable id -> offered.
std::vector<domain::ToolSpec> AppToolSpecsFromCatalog(
    std::span<const domain::AppStatus> apps, const std::map<std::string, std::map<std::string, bool>>& enabled);
std::string AppCallableInputSchema(const domain::AppStatus& app, const domain::AppCallableDescriptor& callable);
// ASCII letters, digits, "-" and "_" stay; every other character becomes
// "_"; an empty result is "server".
std::string SanitizeMCPSegment(std::string_view text);

// Lower-cased bare name (the callable id after its last ".") -> count.
std::map<std::string, int> BareNameCounts(std::span<const domain::ToolSpec> specs);
// The keys every specification has: its name, its callable id and the id
// with "_" for "."; all lower-cased.
std::vector<std::string> ToolOwnKeys(const domain::ToolSpec& spec);
// The bare name lower-cased: the callable id after its last ".".
std::string ToolBareKey(const domain::ToolSpec& spec);
// The own keys, and the bare name when no other specification shares it.
std::vector<std::string> ToolAliasKeys(const std::map<std::string, int>& bare_counts, const domain::ToolSpec& spec);

}  // namespace quillnest::agent::tools
