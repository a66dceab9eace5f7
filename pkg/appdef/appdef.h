// The app definition language: the record a `.appdef` text is read into,
// its reader and its checks.
//
// A definition is read in two steps. ParseFile checks the form: a fault in
// the shape of the app block or in the struct syntax stops it with an
// error, every other fault becomes a line-numbered diagnostic and reading
// goes on, so one run reports as many faults as it can. Validate then
// checks the meaning of a record and reports every finding at once.
//
// Everything here is a pure function of its arguments; the fixed tables it
// reads are built once and never change, so any number of calls may run at
// once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarvo/base/error.h"
#include "zarvo/schema/descriptors.h"

namespace quillnest::appdef {

// Every `Line` below is the 1-based number, in the text handed to
// ParseFile, of the line holding the declaration's keyword.

struct AppMeta {
  std::string ID;
  std::string Name;  // the app block's label until a `name` line
  std::string Version;
  std::string Namespace;
  std::vector<std::string> Permissions;
};

struct CallableDecl {
  std::string ID;
  std::string Request;   // a type reference, or empty
  std::string Response;  // a type reference, or empty
  std::string Effect;
  std::string ToolName;
  std::string Service;
  bool Streaming = false;      // chunks are of the response type
  std::int64_t TimeoutMs = 0;  // 0: not set
  std::string Description;     // from the doc comment above it
  std::string Expose;
  std::vector<std::string> Watch;  // event ids
  std::int64_t Line = 0;
};

struct EntrypointDecl {
  std::string Kind;
  std::string ID;
  std::string Title;
  std::string Route;
  std::int64_t Line = 0;
};

struct EventDecl {
  std::string ID;
  std::string Payload;  // a type reference, or empty
  std::string Permission;
  std::int64_t Line = 0;
};

struct ListenDecl {
  std::string Kind;
  std::int64_t Line = 0;
};

struct BundleDecl {
  std::string Title;
  std::string Description;
  std::string Icon;
  std::string Color;
  std::vector<std::string> Tools;  // callable ids
  std::int64_t Line = 0;
};

struct DependencyDecl {
  std::string ID;
  std::string Version;
  std::int64_t Line = 0;
};

struct FreeAgentDecl {
  bool AllowCreate = false;
  bool AllowSwitch = false;
  bool AllowMessage = false;
  std::vector<std::string> AgentKinds;
  std::int64_t Line = 0;
};

struct PluginAgentDecl {
  std::string Name;  // the slot
  std::string DisplayName;
  std::string SystemPrompt;
  std::vector<std::string> Bundles;
  std::string Model;  // "Provider|Model"
  std::int64_t Line = 0;
};

struct TypeAliasDecl {
  std::string Name;
  std::string Target;
  std::int64_t Line = 0;
};

struct AppDef {
  AppMeta Meta;
  std::vector<zarvo::schema::ObjectDesc> Structs;  // as the script front end describes them
  std::vector<TypeAliasDecl> TypeAliases;
  std::vector<CallableDecl> Callables;
  std::vector<EntrypointDecl> Entrypoints;
  std::vector<EventDecl> Events;
  std::vector<ListenDecl> Listens;
  std::vector<BundleDecl> Bundles;
  std::vector<DependencyDecl> Dependencies;
  std::optional<FreeAgentDecl> FreeAgent;                      // the first free_agent block
  std::vector<std::shared_ptr<PluginAgentDecl>> PluginAgents;  // duplicates left out
  std::string SchemaSource;                                    // the exact text handed to the script front end
};

struct Diagnostic {
  std::int64_t Line = 0;  // 0 when no line applies
  std::string Message;

  // "line %d: %s", or the message alone without a line.
  std::string Error() const;

  friend bool operator==(const Diagnostic&, const Diagnostic&) = default;
};

struct ParseResult {
  std::optional<AppDef> Def;            // absent when Error is set
  std::vector<Diagnostic> Diagnostics;  // in the order found
  std::optional<zarvo::base::Error> Error;
};

// Reads an app definition text. A fault in the app block's shape gives no
// record, the error and one diagnostic with the same message; a failure of
// the struct syntax gives no record, the error "struct parsing failed: ..."
// and no diagnostics; otherwise the record (holding what could be read) and
// its diagnostics.
ParseResult ParseFile(std::string_view text);

// The meaning checks, every rule on every record, findings in rule order.
std::vector<Diagnostic> Validate(const AppDef& def);

// The capitalised type names a type reference uses, each once, in order:
// map<string, array<Item>> gives Item.
std::vector<std::string> ExtractTypeReferences(std::string_view ref);

// The built-in scalar names a type reference may use (string, bool, int,
// int32, int64, long, float, double, any, bytes, void).
bool IsBuiltinScalar(std::string_view name);

}  // namespace quillnest::appdef
