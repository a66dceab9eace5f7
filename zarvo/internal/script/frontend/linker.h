// Linking a root script module: every import statement is settled against
// another script module (fetched through a ModuleResolver, parsed, described
// and cached) or against a host capability, each imported name gets an
// import resolution record, and the import edges go into a ModuleGraph.
//
// Imported modules' callables are renamed to module-scoped names
// ("__module_" + sanitised path + "__" + name) so many modules can share one
// compiled program; two module paths with the same sanitised form are
// refused in one link, since their members would overwrite each other.
//
// A link runs on the caller's thread and takes no lock; the module cache it
// shares with later links belongs to the caller and must not be used by
// another thread meanwhile.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "zarvo/base/error.h"
#include "zarvo/diagnostics/diagnostic.h"
#include "zarvo/internal/script/frontend/ast.h"
#include "zarvo/internal/script/frontend/declarations.h"
#include "zarvo/internal/script/frontend/describe.h"
#include "zarvo/internal/script/frontend/module_graph.h"
#include "zarvo/schema/descriptors.h"

namespace zarvo::internal::script::frontend {

// Gives the source text of an imported module path. Its error's text
// becomes the message of "module_not_found".
class ModuleResolver {
 public:
  virtual ~ModuleResolver() = default;
  virtual base::Result<std::string> ResolveModule(std::string_view path) = 0;
};

// A value a host capability offers to scripts.
struct CapabilityValueDesc {
  std::string name;
  schema::TypeDesc type;
};

// A named bundle of host members that scripts import by its name.
struct CapabilityDesc {
  std::string name;
  std::string kind;
  std::vector<schema::CallableDesc> callables;
  std::vector<schema::ObjectDesc> objects;
  std::vector<schema::InterfaceDesc> interfaces;
  std::map<std::string, schema::TypeDesc, std::less<>> type_aliases;
  std::vector<CapabilityValueDesc> values;
};

// What the linker asks of the host binding. Implementations answer copies
// and may be asked from the linking thread only.
class HostCapabilities {
 public:
  virtual ~HostCapabilities() = default;
  // Every capability, in registration order.
  virtual std::vector<CapabilityDesc> DescribeCapabilities() const = 0;
  virtual std::optional<schema::ObjectDesc> FindCapabilityObject(std::string_view capability,
                                                                 std::string_view name) const = 0;
  virtual std::optional<schema::InterfaceDesc> FindCapabilityInterface(std::string_view capability,
                                                                       std::string_view name) const = 0;
  virtual std::optional<schema::TypeDesc> FindCapabilityTypeAlias(std::string_view capability,
                                                                  std::string_view name) const = 0;
  virtual std::optional<CapabilityValueDesc> FindCapabilityValue(std::string_view capability,
                                                                 std::string_view name) const = 0;
};

// What a failed import tells beyond its error: which statement, which step.
struct ModuleDiagnostic {
  std::string code;
  std::string category;
  std::string path;
  std::string message;
  std::string hint;
  std::string expected;
  std::string actual;
  std::string import_name;
  std::string local_name;
  std::string source_module_path;
  std::string target_module_path;
  std::string source_kind;  // "module" or "native"
  std::string phase;        // "bind_local", "resolve_module", "resolve_export", "resolve_cycle"
  std::vector<std::string> available_exports;
  std::vector<std::string> cycle_path;
  bool operator==(const ModuleDiagnostic&) const = default;
};

// The payload of a link failure: the error carrying it has the inner
// error's text and wraps it (Cause()); its diagnostic operations answer
// with the inner error's.
class ModuleDiagnosticError : public diagnostics::Diagnostic {
 public:
  ModuleDiagnosticError(ModuleDiagnostic d, const base::Error& inner);

  const ModuleDiagnostic& diagnostic() const { return diag_; }
  static base::Error Wrap(ModuleDiagnostic d, const base::Error& inner);

  diagnostics::Offered<std::string> DiagnosticCode() const override { return inner_.code; }
  diagnostics::Offered<diagnostics::Category> DiagnosticCategory() const override { return inner_.category; }
  diagnostics::Offered<diagnostics::Span> DiagnosticSpan() const override { return inner_.span; }
  diagnostics::Offered<std::string> DiagnosticPath() const override { return inner_.path; }
  diagnostics::Offered<std::string> DiagnosticExpected() const override { return inner_.expected; }
  diagnostics::Offered<std::string> DiagnosticActual() const override { return inner_.actual; }
  diagnostics::Offered<std::string> DiagnosticHint() const override { return inner_.hint; }

 private:
  ModuleDiagnostic diag_;
  diagnostics::Descriptor inner_;
};

// A module as a link or the module cache holds it. A type skeleton module
// (met again while it is still loading) has no program and declares only the
// names of its exported types.
struct CompiledModule {
  std::string path;
  std::shared_ptr<const Program> program;
  CompiledDeclarations compiled;
};
using ModuleCache = std::map<std::string, std::shared_ptr<const CompiledModule>, std::less<>>;

// What linking a root produced, also on failure (then up to the failing
// statement, its graph edge included).
struct LinkResult {
  std::shared_ptr<const Program> program;
  std::vector<ImportedSymbolMetadata> imported_symbols;
  std::vector<ImportedTypeMetadata> imported_types;
  std::vector<std::shared_ptr<const CompiledModule>> modules;  // in link order
  // Every module the link resolved, by path (the cached ones included).
  std::map<std::string, std::shared_ptr<const CompiledModule>, std::less<>> resolved;
  std::vector<schema::CallableDesc> exported_callables;  // what the root re-exports
  std::vector<ExportedVariableMetadata> exported_variables;
  std::vector<schema::ObjectDesc> exported_objects;
  std::vector<schema::InterfaceDesc> exported_interfaces;
  std::vector<ExportedTypeMetadata> exported_types;
  std::vector<schema::EnumDesc> exported_enums;
  ModuleGraph graph;
};

// What one link may use. Absent members are refused where needed
// ("missing_module_resolver"; imports are not served by host capabilities).
struct LinkContext {
  ModuleResolver* resolver = nullptr;
  const HostCapabilities* capabilities = nullptr;
  ModuleCache* cache = nullptr;  // shared by every link of one front end
};

// Links a root program. The error, if any, is a ModuleDiagnosticError.
struct LinkOutcome {
  LinkResult result;
  std::optional<base::Error> error;
};
LinkOutcome LinkProgram(const LinkContext& ctx, std::shared_ptr<const Program> program);

// The root's declarations: derived alone (with a new empty graph) when it
// imports nothing, else linked and completed with the link's imports,
// re-exports and linked modules. `graph` receives the link's graph, the
// partial one after a failed link, and is left alone when only the
// derivation fails.
base::Result<CompiledDeclarations> CompiledDeclarationsForProgram(const LinkContext& ctx,
                                                                  std::shared_ptr<const Program> program,
                                                                  ModuleGraph& graph);

// The modules linked into a root, each after every module it re-exports
// from and otherwise in link order: the order in which a compiler that wants
// a module's dependencies compiled before it takes them. (The linked list
// itself puts an imported module before what it re-exports.) A cycle is
// broken where it is met.
std::vector<LinkedModuleMetadata> LinkedModulesDependenciesFirst(const CompiledDeclarations& d);

// The module that finally declares `name` when it is imported from `m`: the
// module it re-exports that name from, else `m` itself when it declares the
// name, else the last module it re-exports whole, else `m`. Root linking and
// the import trace both follow this rule.
std::string TargetModulePathOf(const CompiledModule& m, std::string_view name);

// The sorted export names of a module, for diagnostics.
std::vector<std::string> AvailableExports(const CompiledModule& m);

// Every top-level declaration name of a program.
NameSet TopLevelDeclarationNames(const Program* program);

// Import resolution records, one maker per kind of imported name.
ImportedSymbolMetadata CallableImportResolution(std::string_view path, std::string_view name,
                                                std::string_view local_name, std::string_view target_module_path,
                                                bool re_export, std::string_view target_name);
ImportedSymbolMetadata VariableImportResolution(std::string_view path, std::string_view name,
                                                std::string_view local_name, std::string_view target_module_path,
                                                bool re_export, std::string_view target_name,
                                                std::string_view type_name);
ImportedSymbolMetadata NativeValueImportResolution(std::string_view capability, std::string_view name,
                                                   std::string_view local_name, bool re_export,
                                                   const CapabilityValueDesc& value);
ImportedSymbolMetadata NativeImportResolutionWithTarget(std::string_view path, std::string_view name,
                                                        std::string_view local_name,
                                                        std::string_view target_module_path, bool re_export,
                                                        std::string_view target_name);
ImportedTypeMetadata StructImportResolution(std::string_view path, std::string_view name, std::string_view local_name,
                                            std::string_view struct_name,
                                            std::shared_ptr<const schema::ObjectDesc> object, bool re_export,
                                            bool native = false);
ImportedTypeMetadata InterfaceImportResolution(std::string_view path, std::string_view name,
                                               std::string_view local_name, bool re_export,
                                               const schema::InterfaceDesc& iface, bool native = false);
ImportedTypeMetadata TypeAliasImportResolution(std::string_view path, std::string_view name,
                                               std::string_view local_name, std::string_view type_text, bool re_export,
                                               const schema::TypeDesc& type, bool native = false);
ImportedTypeMetadata EnumImportResolution(std::string_view path, std::string_view name, std::string_view local_name,
                                          bool re_export, const schema::EnumDesc& e);

}  // namespace zarvo::internal::script::frontend
