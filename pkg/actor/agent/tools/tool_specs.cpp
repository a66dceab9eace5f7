// Building tool specifications and their alias keys.
#include "pkg/actor/agent/tools/tool_specs.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "pkg/actor/agent/tools/outside_content.h"
#include "pkg/actor/agent/tools/tool_batches.h"
#include "pkg/protocol/app_protocol.h"
#include "pkg/protocol/request_layout.h"
#include "zarvo/base/text.h"
#include "zarvo/transport/json.h"

namespace quillnest::agent::tools {

namespace zs = zarvo::schema;
namespace zb = zarvo::base;

namespace {

using Object = std::map<std::string, zs::Any>;

// The last resort of the schema builders below: an object without declared properties, so that a
// tool whose schema cannot be built still carries valid JSON.
constexpr std::string_view kEmptyObjectSchema = R"({"type":"object","properties":{}})";

std::string Replace(std::string s, char from, char to) {
  std::replace(s.begin(), s.end(), from, to);
  return s;
}

// Any type name not listed, such as that of a record, falls through to "object". The array suffix
// is tested on the whole name, so "int[]" is an array and not an integer.
std::string_view JSONType(std::string_view type) {
  if (type == "string") return "string";
  if (type == "int" || type == "long") return "integer";
  if (type == "double") return "number";
  if (type == "bool") return "boolean";
  if (type.ends_with("[]")) return "array";
  return "object";
}

// Each level strips one "[]" and recurses for the items: "int[][]" gives an array of arrays of
// integers. The recursion ends at the first name without the suffix.
Object TypeObject(std::string_view type) {
  Object out;
  out["type"] = std::string(JSONType(type));
  if (type.ends_with("[]")) out["items"] = TypeObject(type.substr(0, type.size() - 2));
  return out;
}

// Cuts after the last dot: "workspace.git_status" gives "git_status". An id without a dot is
// returned whole.
std::string SpecBareName(std::string_view callable_id) {
  const std::size_t dot = callable_id.rfind('.');
  return std::string(dot == std::string_view::npos ? callable_id : callable_id.substr(dot + 1));
}

}  // namespace

// Builds the schema from the flat parameter list. Record types appear as a bare "object" without
// their members, which is why HostToolInputSchema tries the request layout first.
std::string CallableToJSONSchema(const domain::CallableInterface& callable) {
  Object properties;
  std::vector<zs::Any> required;
  for (const domain::CallableParam& param : callable.Params) {
    Object property = TypeObject(param.Type);
    if (!param.Description.empty()) property["description"] = param.Description;
    properties[param.Name] = std::move(property);
    if (param.Required) required.emplace_back(param.Name);
  }
  Object schema;
  schema["type"] = std::string("object");
  schema["properties"] = std::move(properties);
  // The member is left out when no parameter is required, rather than written as an empty list.
  if (!required.empty()) schema["required"] = std::move(required);
  zb::Result<std::string> text = zarvo::transport::MarshalJSON(schema);
  if (text) return *text;
  // If marshalling fails, the schema is replaced by an empty object that carries the error text;
  // if that fails too, the constant is used. The caller therefore gets a schema string in each
  // case and no error to handle.
  Object fallback;
  fallback["type"] = std::string("object");
  fallback["properties"] = Object{};
  fallback["error"] = "schema marshal: " + text.error().Text();
  return zarvo::transport::MarshalJSON(fallback).value_or(std::string(kEmptyObjectSchema));
}

// The layout's schema is used only when it resolves, is not empty and is at most
// kMaxLayoutSchemaBytes long; exactly that size still passes. Otherwise the parameter list
// supplies the schema.
std::string HostToolInputSchema(const domain::CallableInterface& callable) {
  auto layout = protocol::ResolveRequestLayout(callable);
  if (layout) {
    std::string schema = (*layout)->JSONSchema();
    if (!schema.empty() && schema.size() <= kMaxLayoutSchemaBytes) return schema;
  }
  return CallableToJSONSchema(callable);
}

// A web search spends the provider's credit, which the gateway gates as a
// change (a viewer may not spend it), but it changes nothing the user
// keeps: for the agent's own choices (what the read-only kinds are offered,
// what the permission step asks) it is a read, as it always was.
namespace {
// The whole id must match, so any other callable keeps the effect it declares.
bool SpendsCreditOnly(std::string_view id) { return id == "websearch.search"; }
}  // namespace

// The order of `ids` sets the order of the specs. An id missing from `callables` is skipped
// without an error, so the result can be shorter than `ids` and must not be matched to it by
// position.
std::vector<domain::ToolSpec> ToolSpecsFromCallables(const std::map<std::string, domain::CallableInterface>& callables,
                                                     std::span<const std::string> ids) {
  std::vector<domain::ToolSpec> specs;
  for (const std::string& id : ids) {
    auto it = callables.find(id);
    if (it == callables.end()) continue;
    const domain::CallableInterface& c = it->second;
    domain::ToolSpec spec;
    // Without a name of its own, "project.read" is offered as "project-read"; CallableID below
    // keeps the dotted form.
    spec.Name = !c.ToolName.empty() ? c.ToolName : Replace(id, '.', '-');
    spec.Description = !c.Description.empty() ? c.Description : id;
    spec.InputSchema = HostToolInputSchema(c);
    spec.EffectKind = SpendsCreditOnly(id) ? std::string(kEffectNone) : EffectOrMutating(c.EffectKind);
    spec.CallableID = id;
    spec.ServiceName = c.ServiceName;
    spec.Stream = c.Stream;
    specs.push_back(std::move(spec));
  }
  return specs;
}

// Each character that is not an ASCII letter, digit, '-' or '_' becomes one '_'. Different texts
// can give the same segment, "a.b" and "a b" both "a_b", so callers keep track of the names
// already given.
std::string SanitizeMCPSegment(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    // Where char is signed, bytes above 0x7F would be negative: the lead-byte comparisons below
    // would fail and std::isalnum would be called outside its valid range.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    std::size_t len = 1;
    // The UTF-8 lead byte tells how many bytes the character takes, so a multi-byte character
    // yields a single '_': "é", two bytes, is skipped as a whole.
    if (c >= 0xF0) {
      len = 4;
    } else if (c >= 0xE0) {
      len = 3;
    } else if (c >= 0xC0) {
      len = 2;
    }
    const bool keep = len == 1 && (std::isalnum(c) || c == '-' || c == '_');
    out.push_back(keep ? static_cast<char>(c) : '_');
    // A sequence cut off at the end of the text advances only by the bytes that are left.
    i += std::min(len, text.size() - i);
  }
  return out.empty() ? "server" : out;
}

std::vector<domain::ToolSpec> McpToolSpecsFromCatalog(std::span<const domain::McpServerTools> servers) {
  std::vector<domain::ToolSpec> specs;
  // Shared across all servers, because two servers can have names that sanitize alike.
  std::set<std::string> given;
  for (const domain::McpServerTools& server : servers) {
    for (const domain::McpToolView& tool : server.Tools) {
      std::string name = "mcp-" + SanitizeMCPSegment(server.Name) + "-" + SanitizeMCPSegment(tool.Name);
      // If servers "a.b" and "a b" both offer "run", the first gets "mcp-a_b-run" and the second
      // uses its server ID in place of "a_b".
      if (given.contains(name)) name = "mcp-" + server.ID + "-" + SanitizeMCPSegment(tool.Name);
      // Copies the name, so it has to happen before the move into the spec.
      given.insert(name);
      domain::ToolSpec spec;
      spec.Name = std::move(name);
      // The server wrote the description and the schema's texts: the model
      // reads them as outside content, never as the user's or the
      // program's instructions.
      const std::string source = fmt::format("MCP server {}", server.Name);
      if (!tool.Description.empty()) spec.Description = MarkOutsideContent(source, tool.Description);
      spec.InputSchema = MarkOutsideSchema(source, tool.InputSchema);
      // Set for every MCP tool, whatever the server says about it.
      spec.EffectKind = std::string(kEffectIrreversible);
      // Built from the raw ID and tool name, not the sanitized ones, so the call target does not
      // depend on how the model-facing name was formed.
      spec.CallableID = "mcp." + server.ID + "." + tool.Name;
      spec.ServiceName = "mcp";
      specs.push_back(std::move(spec));
    }
  }
  return specs;
}

// RequestSchema holds either an inline JSON schema or a type expression resolved against the app's
// own object descriptors. Each failure on the way gives the empty object schema, so the callable
// is still offered.
std::string AppCallableInputSchema(const domain::AppStatus& app, const domain::AppCallableDescriptor& callable) {
  std::string_view schema = callable.RequestSchema;
  while (!schema.empty() && std::isspace(static_cast<unsigned char>(schema.front()))) schema.remove_prefix(1);
  while (!schema.empty() && std::isspace(static_cast<unsigned char>(schema.back()))) schema.remove_suffix(1);
  if (schema.empty()) return std::string(kEmptyObjectSchema);
  // A leading '{' marks an inline schema, which is returned as written apart from the trimmed
  // blanks.
  if (schema.front() == '{') return std::string(schema);
  auto objects = protocol::AppObjectDescriptors(app.SchemaDescriptors);
  if (!objects) return std::string(kEmptyObjectSchema);
  auto layout = protocol::LayoutFromObjectTable(schema, *objects);
  if (!layout) return std::string(kEmptyObjectSchema);
  std::string text = (*layout)->JSONSchema();
  if (text.empty() || text.size() > kMaxLayoutSchemaBytes) return std::string(kEmptyObjectSchema);
  return text;
}

std::vector<domain::ToolSpec> AppToolSpecsFromCatalog(
    std::span<const domain::AppStatus> apps, const std::map<std::string, std::map<std::string, bool>>& enabled) {
  std::vector<domain::ToolSpec> specs;
  std::set<std::string> given;
  for (const domain::AppStatus& app : apps) {
    if (app.State != "running") continue;
    const bool service = app.Runtime == "service";
    for (const domain::AppCallableDescriptor& c : app.Callables) {
      if (c.Expose == "frontend") continue;
      // This id is also the key looked up in `enabled`. For app "notes" and callable "add" it is
      // "notes.add" for a service and "app.notes.add" otherwise.
      const std::string callable_id = (service ? "" : "app.") + app.ID + "." + c.ID;
      auto app_it = enabled.find(app.ID);
      // Callables are opt-in: an unknown app, an unlisted callable and an entry set to false all
      // leave the tool out.
      if (app_it == enabled.end()) continue;
      auto on = app_it->second.find(callable_id);
      if (on == app_it->second.end() || !on->second) continue;
      domain::ToolSpec spec;
      spec.InputSchema = AppCallableInputSchema(app, c);
      std::string name;
      if (service) {
        // A taken service name gets underscores appended until it is free; the app branch below
        // instead swaps in the raw app ID.
        name = "service-" + SanitizeMCPSegment(app.ID) + "-" + SanitizeMCPSegment(c.ID);
        while (given.contains(name)) name += "_";
      } else {
        name = "app-" + SanitizeMCPSegment(app.ID) + "-" + SanitizeMCPSegment(c.ID);
        if (given.contains(name)) name = "app-" + app.ID + "-" + SanitizeMCPSegment(c.ID);
      }
      given.insert(name);
      spec.Name = !c.ToolName.empty() ? c.ToolName : name;
      spec.Description = service ? fmt::format("Invoke service callable {} on {}", c.ID, app.ID)
                                 : fmt::format("Invoke callable {} on app {}", c.ID, app.ID);
      spec.EffectKind = EffectOrMutating(c.Effect);
      spec.CallableID = callable_id;
      // Callables of ordinary apps all go through "appmanager"; a service is addressed by its
      // declared service name, or by the app ID when none is declared.
      spec.ServiceName = service ? (!c.Service.empty() ? c.Service : app.ID) : "appmanager";
      spec.Stream = c.Streaming;
      specs.push_back(std::move(spec));
    }
  }
  return specs;
}

// For "project.read" offered as "project-read" the keys are "project-read", "project.read" and
// "project_read". They are lowercased, so a lookup has to lowercase its name as well. An id
// without dots gives the same key twice.
std::vector<std::string> ToolOwnKeys(const domain::ToolSpec& spec) {
  return {zb::ToLowerAscii(spec.Name), zb::ToLowerAscii(spec.CallableID),
          zb::ToLowerAscii(Replace(spec.CallableID, '.', '_'))};
}

std::string ToolBareKey(const domain::ToolSpec& spec) { return zb::ToLowerAscii(SpecBareName(spec.CallableID)); }

// Count over the full set of tools offered together; a count over a part would make a shared bare
// name look unique to ToolAliasKeys.
std::map<std::string, int> BareNameCounts(std::span<const domain::ToolSpec> specs) {
  std::map<std::string, int> counts;
  for (const domain::ToolSpec& spec : specs) ++counts[ToolBareKey(spec)];
  return counts;
}

// The bare name is added only when exactly one tool has it. With "project.read" and
// "workspace.read" the count of "read" is 2, so neither gets it and the short name cannot pick one
// of them by chance. A bare name absent from the counts is not added either.
std::vector<std::string> ToolAliasKeys(const std::map<std::string, int>& bare_counts, const domain::ToolSpec& spec) {
  std::vector<std::string> keys = ToolOwnKeys(spec);
  const std::string bare = ToolBareKey(spec);
  auto it = bare_counts.find(bare);
  if (it != bare_counts.end() && it->second == 1) keys.push_back(bare);
  return keys;
}

}  // namespace quillnest::agent::tools
