// The front end's linking half: it parses a root module, links its imports
// against script modules (through its ModuleResolver, keeping every compiled
// module in its module cache for later loads) and host capabilities, keeps
// the module graph of the last link and the module diagnostic of the last
// failed one, and answers what each cached module exports.
//
// Not thread-safe: one caller at a time (a link, its accessors and the
// setters change or read the same state without a lock).
#pragma once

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
  base::Result<CompiledDeclarations> LinkSource(std::string source);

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
  void CaptureModuleDiagnostic(const base::Error& err);
  std::optional<ModuleImportTrace> Trace(std::string_view module_path,
                                         const std::vector<ModuleImportResolution>& resolutions,
                                         std::string_view name) const;
  std::optional<std::pair<std::string, std::string>> NextTraceStep(const ModuleImportResolution& r) const;
  // The resolutions of a cached module; nothing when it is not cached.
  std::optional<std::vector<ModuleImportResolution>> CachedResolutions(std::string_view path) const;

  std::shared_ptr<ModuleResolver> resolver_;
  std::shared_ptr<const HostCapabilities> capabilities_;
  std::optional<ModuleCache> cache_;  // made by the first link with imports
  std::optional<ModuleGraph> graph_;
  std::vector<ModuleDiagnostic> diagnostics_;
  // What the last successful link of a root resolved and exported.
  std::vector<ImportedSymbolMetadata> root_symbols_;
  std::vector<ImportedTypeMetadata> root_types_;
  std::size_t root_exported_callables_ = 0;
};

}  // namespace zarvo::internal::script::frontend
