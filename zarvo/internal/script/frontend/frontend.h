// The front end: the object through which the embedding runtime loads one
// root module of script source and makes what it declares callable. It
// parses the root, links its imports against script modules (through its
// ModuleResolver, keeping every compiled module in its module cache for
// later loads) and the host binding's capabilities, lowers the program for
// the virtual machine, registers the root's callables and their adapters
// with the host binding, and keeps registries of what is loaded; the module
// graph of the last link and the module diagnostic of the last failed one;
// and answers what each cached module exports. Invocations go to the host
// binding.
//
// A front end serves one root: a second load registers with the same binding
// and is refused there. The embedding runtime reloads with a new binding and
// a new front end.
//
// Not thread-safe, except Invoke*: a load, Refresh, the setters and the
// accessors change or read the same state without a lock, so the caller
// serialises them. Invocations read only the binding, which has its own
// lock, and may run from any thread.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zarvo/base/error.h"
#include "zarvo/internal/script/frontend/backends.h"
#include "zarvo/internal/script/frontend/declarations.h"
#include "zarvo/internal/script/frontend/linker.h"
#include "zarvo/internal/script/frontend/module_graph.h"
#include "zarvo/invoke/budget.h"
#include "zarvo/invoke/contract.h"
#include "zarvo/schema/descriptors.h"

namespace zarvo::internal::script::frontend {

// The sizes of a module's six export lists.
struct ModuleExportCounts {
  int callables = 0;
  int variables = 0;
  int objects = 0;
  int interfaces = 0;
  int types = 0;
  int enums = 0;
  bool operator==(const ModuleExportCounts&) const = default;
};

// How one import of a module resolved, as listings show it.
struct ModuleImportResolution {
  std::string path;
  std::string requested_name;
  std::string local_name;
  std::string kind;
  std::string target_name;
  bool resolved = false;
  std::string source_kind;
  bool re_export = false;
  std::string target_module_path;
  std::string explanation;
};

// One resolution met while following an import through re-exports.
struct ModuleImportTraceHop {
  std::string module_path;  // where the resolution was found
  std::string requested_name;
  std::string local_name;
  std::string kind;
  std::string target_name;
  std::string source_kind;
  bool re_export = false;
  std::string target_module_path;
  std::string explanation;
};

struct ModuleImportTrace {
  std::string module_path;
  std::string requested_name;
  std::string local_name;
  std::string kind;
  std::string target_name;
  std::string source_kind;
  std::string target_module_path;
  bool resolved = false;
  std::vector<ModuleImportTraceHop> hops;
  std::string explanation;
};

// One import of some symbol by one module ("<root>" for the root).
struct ModuleImporter {
  std::string importer_path;
  std::string requested_name;
  std::string local_name;
  std::string kind;
  std::string source_kind;
  bool re_export = false;
  std::string target_module_path;
};

inline constexpr char kRootModulePath[] = "<root>";

// One cached module as the graph and its exports see it.
struct ModuleSummary {
  std::string path;
  std::vector<std::string> dependencies;          // what it re-exports from, sorted
  std::vector<std::string> reverse_dependencies;  // who imports it ("" is the root), sorted
  bool has_cycle = false;                         // of the whole graph
  ModuleExportCounts export_counts;
  std::vector<ModuleImportResolution> imports;
};

class Frontend {
 public:
  // A front end with no binding can only link (LinkSource).
  Frontend() = default;
  // A front end over a binding ("script binding is required" without one),
  // whose callable table already lists the host's bound callables.
  static base::Result<Frontend> New(std::shared_ptr<ScriptSurface> surface);

  // Rebuilds the callable table from the binding's list (each marked
  // exported when the root exports that name) and empties the object table
  // and the interface list; everything else stays.
  void Refresh();
  // Loads the root module: parse, link, lower (with a lowering hook), then
  // register its callables and adapters with the binding and fill the
  // tables. A failure leaves behind: at parsing, only the last diagnostic
  // cleared; at linking, the captured diagnostic, the cache and the link's
  // graph; at lowering, the cache and graph; at registration, whatever the
  // binding already accepted (it is never withdrawn) and, after an object
  // clash, the new exports and the objects stored before it.
  base::Status LoadSource(std::string source);
  // The lowering hook; when it is also a ScriptRuntimeBackend, it evaluates
  // the callables registered by later loads.
  void SetVMCompileHook(std::shared_ptr<VMLoweringBackend> hook) { hook_ = std::move(hook); }

  // Copies of what the tables hold. Names compare exactly: the root's own
  // names, never the module-qualified names of imported modules' callables.
  std::optional<schema::CallableDesc> Callable(std::string_view name) const;
  std::map<std::string, schema::CallableDesc, std::less<>> Callables() const;
  // The root's own exports, then what it re-exports under its local names.
  std::vector<schema::CallableDesc> ExportedCallables() const;
  std::optional<schema::CallableDesc> LookupExportedCallable(std::string_view name) const;
  std::optional<schema::ObjectDesc> Object(std::string_view name) const;
  std::map<std::string, schema::ObjectDesc, std::less<>> Objects() const;
  std::vector<schema::InterfaceDesc> Interfaces() const { return interfaces_; }
  std::vector<schema::EnumDesc> Enums() const { return enums_; }
  const std::string& PackageName() const { return package_name_; }
  std::vector<LinkedModuleMetadata> LinkedModules() const { return linked_modules_; }

  // What the registries hold now, as declarations: callables and objects in
  // no defined order, no exported variables, objects, interfaces, types or
  // enums, no syntax nodes and no export flags.
  DeclarationMetadata Declarations() const;
  frontend::CompiledDeclarations CompiledDeclarations() const;

  // One invocation through the binding, which reports unknown callables,
  // stages a callable does not take, bad arguments and budget limits.
  // Invoke uses stage "unary"; both short forms run with a context that
  // never ends and no limits.
  base::Result<invoke::InvocationOutcome> Invoke(std::string_view callable, std::vector<schema::Any> args) const;
  base::Result<invoke::InvocationOutcome> InvokeStage(std::string_view callable, std::string_view stage,
                                                      std::vector<schema::Any> args) const;
  base::Result<invoke::InvocationOutcome> InvokeStageContext(const invoke::RunContext& ctx,
                                                             const invoke::ExecutionBudget& budget,
                                                             std::string_view callable, std::string_view stage,
                                                             std::vector<schema::Any> args) const;

  void SetModuleResolver(std::shared_ptr<ModuleResolver> resolver) { resolver_ = std::move(resolver); }
  void SetHostCapabilities(std::shared_ptr<const HostCapabilities> capabilities) {
    capabilities_ = std::move(capabilities);
  }
  // The next link fetches and compiles every imported module again.
  void ClearModuleCache() { cache_.reset(); }

  // Parses `source` as a root module and links it. A parse error comes back
  // unchanged; a link failure is also kept as the last module diagnostic
  // when its category is "load". The module graph becomes this link's (the
  // partial one after a failed link; unchanged when only the root's own
  // declarations fail).
  base::Result<frontend::CompiledDeclarations> LinkSource(std::string source);

  // The graph of the last load, or nothing before the first.
  const std::optional<ModuleGraph>& Graph() const { return graph_; }
  // Empty, or the one diagnostic of the last failed link.
  std::vector<ModuleDiagnostic> LastModuleDiagnostics() const { return diagnostics_; }

  // Per-module views of the module cache; nothing for "<root>" or a module
  // not cached.
  std::optional<ModuleExports> Exports(std::string_view path) const;
  std::vector<ModuleExports> AllModuleExports() const;
  std::optional<ModuleSummary> Summary(std::string_view path) const;
  // Every cached module's summary, sorted by path.
  std::vector<ModuleSummary> AllModuleSummaries() const;

  // How imports resolved: a cached module's, or the last linked root's. A
  // name matches an import's local name first, else its requested name.
  std::optional<ModuleImportResolution> ExplainImport(std::string_view path, std::string_view name) const;
  std::vector<ModuleImportResolution> RootImportResolutions() const;
  std::optional<ModuleImportResolution> ExplainRootImport(std::string_view name) const;
  // Follows an import through the modules that re-export it, one hop per
  // resolution met; stops at a host capability or a step already taken.
  std::optional<ModuleImportTrace> ExplainImportTrace(std::string_view path, std::string_view name) const;
  std::optional<ModuleImportTrace> ExplainRootImportTrace(std::string_view name) const;
  std::optional<std::string> ExplainImportText(std::string_view path, std::string_view name) const;
  std::optional<std::string> ExplainRootImportText(std::string_view name) const;
  // A module's exports, dependencies and imports as text; "<root>" for the
  // last linked root.
  std::optional<std::string> ExplainModuleText(std::string_view path) const;
  // The imports, by the root and every cached module, of `symbol` from
  // `target_path` (also under a module-qualified name ending "__" + symbol),
  // sorted by importer path, local name and requested name.
  std::vector<ModuleImporter> FindSymbolImporters(std::string_view target_path, std::string_view symbol) const;

 private:
  struct CallableEntry {
    schema::CallableDesc desc;
    bool exported = false;
  };

  // Links a parsed root: makes the cache when it has imports, sets the graph
  // and captures the diagnostic of a failure.
  base::Result<frontend::CompiledDeclarations> Link(std::shared_ptr<const Program> program);
  base::Status Register(const frontend::CompiledDeclarations& d);
  void CaptureModuleDiagnostic(const base::Error& err);
  std::optional<ModuleImportTrace> Trace(std::string_view module_path,
                                         const std::vector<ModuleImportResolution>& resolutions,
                                         std::string_view name) const;
  std::optional<std::pair<std::string, std::string>> NextTraceStep(const ModuleImportResolution& r) const;
  // The resolutions of a cached module; nothing when it is not cached.
  std::optional<std::vector<ModuleImportResolution>> CachedResolutions(std::string_view path) const;

  std::shared_ptr<ScriptSurface> surface_;
  std::shared_ptr<VMLoweringBackend> hook_;
  std::shared_ptr<ModuleResolver> resolver_;
  // Capabilities of a link-only front end; one with a binding uses it.
  std::shared_ptr<const HostCapabilities> capabilities_;
  std::map<std::string, CallableEntry, std::less<>> callables_;
  std::map<std::string, schema::ObjectDesc, std::less<>> objects_;
  std::vector<schema::InterfaceDesc> interfaces_;
  std::vector<schema::EnumDesc> enums_;
  std::vector<schema::CallableDesc> exports_;
  std::vector<ImportMetadata> imports_;
  std::vector<LinkedModuleMetadata> linked_modules_;
  std::string package_name_;
  // Every root program handed to the lowering hook, which may point into it.
  std::vector<std::shared_ptr<const Program>> lowered_programs_;
  std::optional<ModuleCache> cache_;  // made by the first link with imports
  std::optional<ModuleGraph> graph_;
  std::vector<ModuleDiagnostic> diagnostics_;
  // What the last successful link (or load) of a root resolved and exported.
  std::vector<ImportedSymbolMetadata> root_symbols_;
  std::vector<ImportedTypeMetadata> root_types_;
  std::size_t root_exported_callables_ = 0;
};

}  // namespace zarvo::internal::script::frontend
