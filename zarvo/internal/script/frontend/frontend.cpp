// Loading and linking a root module, the registries of what is loaded, and
// invocation through the host binding.
#include "zarvo/internal/script/frontend/frontend.h"

#include <algorithm>
#include <set>
#include <string>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "zarvo/base/text.h"
#include "zarvo/diagnostics/diagnostic.h"
#include "zarvo/internal/script/frontend/diagnostics.h"
#include "zarvo/internal/script/frontend/module_path.h"
#include "zarvo/internal/script/frontend/parser.h"
#include "zarvo/internal/script/frontend/script_adapter.h"

namespace zarvo::internal::script::frontend {
namespace {

std::vector<ModuleImportResolution> ResolutionsOf(const std::vector<ImportedSymbolMetadata>& symbols,
                                                  const std::vector<ImportedTypeMetadata>& types) {
  std::vector<ModuleImportResolution> out;
  for (const ImportedSymbolMetadata& m : symbols) {
    out.push_back({m.path, m.name, m.local_name, m.kind, m.target_name, m.resolved, m.source_kind, m.re_export,
                   m.target_module_path, m.explanation});
  }
  for (const ImportedTypeMetadata& m : types) {
    out.push_back({m.path, m.name, m.local_name, m.kind, m.type, m.resolved, m.source_kind, m.re_export,
                   m.target_module_path, m.explanation});
  }
  return out;
}

// The local name wins over an equal requested name of an earlier import.
const ModuleImportResolution* FindResolution(const std::vector<ModuleImportResolution>& list, std::string_view name) {
  for (const auto& r : list) {
    if (r.local_name == name) return &r;
  }
  for (const auto& r : list) {
    if (r.requested_name == name) return &r;
  }
  return nullptr;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

std::string ResolutionLine(const ModuleImportResolution& r) {
  std::vector<std::string> parts{r.requested_name + " as " + r.local_name, "kind=" + r.kind,
                                 "target=" + r.target_module_path + "." + r.target_name, "source=" + r.source_kind};
  if (r.re_export) parts.emplace_back("re-export");
  if (!r.explanation.empty()) parts.push_back("-- " + r.explanation);
  return Join(parts, " ");
}

std::string HopLine(const ModuleImportTraceHop& h) {
  std::vector<std::string> parts{h.module_path + " imports " + h.requested_name + " as " + h.local_name,
                                 "kind=" + h.kind, "target=" + h.target_module_path + "." + h.target_name,
                                 "source=" + h.source_kind};
  if (h.re_export) parts.emplace_back("re-export");
  return Join(parts, " ");
}

std::string TraceText(const ModuleImportTrace& t) {
  std::vector<std::string> lines{
      fmt::format("import {} in module {}", base::Quote(t.local_name), base::Quote(t.module_path)),
      fmt::format("resolved: {} kind={} target={}.{} source={}", t.resolved, t.kind, t.target_module_path,
                  t.target_name, t.source_kind)};
  if (!t.explanation.empty()) lines.push_back("explanation: " + t.explanation);
  if (!t.hops.empty()) {
    lines.emplace_back("trace:");
    for (std::size_t i = 0; i < t.hops.size(); ++i) lines.push_back(fmt::format("{}. {}", i + 1, HopLine(t.hops[i])));
  }
  return Join(lines, "\n");
}

std::string_view Trimmed(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(first, last - first + 1);
}

}  // namespace

base::Result<Frontend> Frontend::New(std::shared_ptr<ScriptSurface> surface) {
  if (surface == nullptr) return base::Fail(kScriptBindingRequired);
  Frontend f;
  f.surface_ = std::move(surface);
  f.Refresh();
  return f;
}

void Frontend::Refresh() {
  callables_.clear();
  objects_.clear();
  interfaces_.clear();
  if (surface_ == nullptr) return;
  auto source = surface_->CallableSource();
  if (source == nullptr) return;
  for (schema::CallableDesc& desc : source->List()) {
    const bool exported = std::any_of(exports_.begin(), exports_.end(),
                                      [&](const schema::CallableDesc& e) { return e.name == desc.name; });
    std::string name = desc.name;
    callables_.insert_or_assign(std::move(name), CallableEntry{std::move(desc), exported});
  }
}

base::Result<frontend::CompiledDeclarations> Frontend::Link(std::shared_ptr<const Program> program) {
  if (program != nullptr && !program->imports.empty() && !cache_) cache_.emplace();
  const HostCapabilities* capabilities = surface_ != nullptr ? surface_.get() : capabilities_.get();
  LinkContext ctx{resolver_.get(), capabilities, cache_ ? &*cache_ : nullptr};
  ModuleGraph graph = graph_.value_or(ModuleGraph());
  auto declarations = CompiledDeclarationsForProgram(ctx, std::move(program), graph);
  graph_ = std::move(graph);
  if (!declarations) CaptureModuleDiagnostic(declarations.error());
  return declarations;
}

base::Result<frontend::CompiledDeclarations> Frontend::LinkSource(std::string source) {
  ParseResult parsed = ParseModule(std::move(source));
  diagnostics_.clear();
  if (parsed.error) return base::Fail(*parsed.error);
  auto declarations = Link(std::shared_ptr<const Program>(std::move(parsed.program)));
  if (!declarations) return declarations;
  root_symbols_ = declarations->ImportedSymbols();
  root_types_ = declarations->ImportedTypes();
  root_exported_callables_ = declarations->ExportedCallables().size();
  return declarations;
}

base::Status Frontend::LoadSource(std::string source) {
  if (surface_ == nullptr || surface_->CallableSource() == nullptr || surface_->ExecutorSource() == nullptr) {
    return base::Fail(kScriptBindingRequired);
  }
  ParseResult parsed = ParseModule(std::move(source));
  diagnostics_.clear();
  if (parsed.error) return base::Fail(*parsed.error);
  std::shared_ptr<const Program> program(std::move(parsed.program));
  auto declarations = Link(program);
  if (!declarations) return base::Fail(declarations.error());
  if (hook_ != nullptr) {
    lowered_programs_.push_back(program);
    if (auto lowered = CompileProgramForVM(program.get(), hook_.get(), *declarations); !lowered) return lowered;
  }
  return Register(*declarations);
}

// Later steps run only when earlier ones succeeded, and nothing registered
// with the binding is withdrawn: registrations belong to the binding.
base::Status Frontend::Register(const frontend::CompiledDeclarations& d) {
  auto callable_source = surface_->CallableSource();
  auto executor_source = surface_->ExecutorSource();
  auto evaluator = std::dynamic_pointer_cast<ScriptRuntimeBackend>(hook_);
  for (const CompiledCallableDeclaration& c : d.CallableDeclarations()) {
    if (auto ok = callable_source->Register(c.desc); !ok) return ok;
    auto adapter = NewScriptCallableAdapter(evaluator, c.desc);
    if (!adapter) return base::Fail(adapter.error());
    if (auto ok = executor_source->RegisterAdapter(std::move(*adapter)); !ok) return ok;
  }
  exports_ = d.ExportedCallables();
  const std::vector<schema::ObjectDesc> objects = d.Objects();
  for (const schema::ObjectDesc& o : objects) {
    if (objects_.contains(o.name)) return base::Fail(fmt::format(kObjectAlreadyRegistered, base::Quote(o.name)));
    objects_.emplace(o.name, o);
  }
  interfaces_ = d.InterfaceDeclarations();
  imports_ = d.Imports();
  root_symbols_ = d.ImportedSymbols();
  root_types_ = d.ImportedTypes();
  root_exported_callables_ = exports_.size();
  if (auto linked = d.LinkedModules()) linked_modules_ = std::move(*linked);
  package_name_ = d.PackageName();
  Refresh();
  for (const schema::ObjectDesc& o : objects) objects_.insert_or_assign(o.name, o);
  interfaces_ = d.InterfaceDeclarations();
  enums_ = d.EnumDeclarations();
  return {};
}

std::optional<schema::CallableDesc> Frontend::Callable(std::string_view name) const {
  auto it = callables_.find(name);
  if (it == callables_.end()) return std::nullopt;
  return schema::CloneCallableDesc(it->second.desc);
}

std::map<std::string, schema::CallableDesc, std::less<>> Frontend::Callables() const {
  std::map<std::string, schema::CallableDesc, std::less<>> out;
  for (const auto& [name, entry] : callables_) out.emplace(name, schema::CloneCallableDesc(entry.desc));
  return out;
}

std::vector<schema::CallableDesc> Frontend::ExportedCallables() const {
  std::vector<schema::CallableDesc> out;
  out.reserve(exports_.size());
  for (const auto& e : exports_) out.push_back(schema::CloneCallableDesc(e));
  return out;
}

std::optional<schema::CallableDesc> Frontend::LookupExportedCallable(std::string_view name) const {
  for (const auto& e : exports_) {
    if (e.name == name) return schema::CloneCallableDesc(e);
  }
  return std::nullopt;
}

std::optional<schema::ObjectDesc> Frontend::Object(std::string_view name) const {
  auto it = objects_.find(name);
  if (it == objects_.end()) return std::nullopt;
  return schema::CloneObjectDesc(it->second);
}

std::map<std::string, schema::ObjectDesc, std::less<>> Frontend::Objects() const {
  std::map<std::string, schema::ObjectDesc, std::less<>> out;
  for (const auto& [name, desc] : objects_) out.emplace(name, schema::CloneObjectDesc(desc));
  return out;
}

DeclarationMetadata Frontend::Declarations() const {
  DeclarationMetadata m;
  m.imports = imports_;
  m.imported_symbols = root_symbols_;
  m.imported_types = root_types_;
  for (const auto& [name, entry] : callables_) m.callables.push_back(schema::CloneCallableDesc(entry.desc));
  m.exported_callables = ExportedCallables();
  for (const auto& [name, desc] : objects_) m.objects.push_back(schema::CloneObjectDesc(desc));
  m.interfaces = interfaces_;
  m.enums = enums_;
  return m;
}

frontend::CompiledDeclarations Frontend::CompiledDeclarations() const {
  frontend::CompiledDeclarations d = CompiledDeclarationsFromMetadata(Declarations());
  d.package_name_ = package_name_;
  return d;
}

base::Result<invoke::InvocationOutcome> Frontend::Invoke(std::string_view callable,
                                                         std::vector<schema::Any> args) const {
  return InvokeStageContext({}, {}, callable, invoke::kStageUnary, std::move(args));
}

base::Result<invoke::InvocationOutcome> Frontend::InvokeStage(std::string_view callable, std::string_view stage,
                                                              std::vector<schema::Any> args) const {
  return InvokeStageContext({}, {}, callable, stage, std::move(args));
}

base::Result<invoke::InvocationOutcome> Frontend::InvokeStageContext(const invoke::RunContext& ctx,
                                                                     const invoke::ExecutionBudget& budget,
                                                                     std::string_view callable, std::string_view stage,
                                                                     std::vector<schema::Any> args) const {
  if (surface_ == nullptr) return base::Fail(kScriptBindingRequired);
  invoke::InvocationRequest request;
  request.callable = std::string(callable);
  request.stage = std::string(stage);
  request.args = std::move(args);
  request.context = ctx;
  request.budget = budget;
  return surface_->Invoke(std::move(request));
}

void Frontend::CaptureModuleDiagnostic(const base::Error& err) {
  const ModuleDiagnosticError* carried = nullptr;
  const base::Error* inner = &err;
  for (const base::Error* e = &err; e != nullptr; e = e->Cause()) {
    carried = dynamic_cast<const ModuleDiagnosticError*>(e->Detail().get());
    if (carried != nullptr) {
      inner = e->Cause() != nullptr ? e->Cause() : e;
      break;
    }
  }
  const diagnostics::Descriptor d = diagnostics::FromError(inner);
  if (d.category != kCategoryLoad || d.code.empty()) return;
  ModuleDiagnostic out = carried != nullptr ? carried->diagnostic() : ModuleDiagnostic();
  out.code = d.code;
  out.category = d.category;
  out.path = d.path;
  out.message = d.message;
  out.hint = d.hint;
  out.expected = d.expected;
  out.actual = d.actual;
  if (out.code == kCodeCyclicImport && graph_) out.cycle_path = graph_->CyclePath();
  diagnostics_ = {std::move(out)};
}

std::optional<ModuleExports> Frontend::Exports(std::string_view path) const {
  if (!cache_) return std::nullopt;
  auto it = cache_->find(path);
  if (it == cache_->end()) return std::nullopt;
  return ModuleExportsOf(path, it->second->compiled);
}

std::vector<ModuleExports> Frontend::AllModuleExports() const {
  std::vector<ModuleExports> out;
  if (!cache_) return out;
  for (const auto& [path, module] : *cache_) out.push_back(ModuleExportsOf(path, module->compiled));
  return out;
}

std::optional<ModuleSummary> Frontend::Summary(std::string_view path) const {
  auto exports = Exports(path);
  if (!exports) return std::nullopt;
  ModuleSummary s;
  s.path = path;
  s.imports = *CachedResolutions(path);
  s.export_counts = {static_cast<int>(exports->callables.size()), static_cast<int>(exports->variables.size()),
                     static_cast<int>(exports->objects.size()),   static_cast<int>(exports->interfaces.size()),
                     static_cast<int>(exports->types.size()),     static_cast<int>(exports->enums.size())};
  if (graph_) {
    s.dependencies = graph_->Dependencies(path);
    s.reverse_dependencies = graph_->ReverseDependencies(path);
    s.has_cycle = graph_->HasCycle();
  }
  return s;
}

std::vector<ModuleSummary> Frontend::AllModuleSummaries() const {
  std::vector<ModuleSummary> out;
  if (!cache_) return out;
  for (const auto& [path, module] : *cache_) out.push_back(*Summary(path));  // the cache is sorted by path
  return out;
}

std::optional<std::vector<ModuleImportResolution>> Frontend::CachedResolutions(std::string_view path) const {
  if (!cache_) return std::nullopt;
  auto it = cache_->find(path);
  if (it == cache_->end()) return std::nullopt;
  return ResolutionsOf(it->second->compiled.ImportedSymbols(), it->second->compiled.ImportedTypes());
}

std::optional<ModuleImportResolution> Frontend::ExplainImport(std::string_view path, std::string_view name) const {
  auto list = CachedResolutions(path);
  if (!list) return std::nullopt;
  const ModuleImportResolution* r = FindResolution(*list, name);
  if (r == nullptr) return std::nullopt;
  return *r;
}

std::vector<ModuleImportResolution> Frontend::RootImportResolutions() const {
  return ResolutionsOf(root_symbols_, root_types_);
}

std::optional<ModuleImportResolution> Frontend::ExplainRootImport(std::string_view name) const {
  const auto list = RootImportResolutions();
  const ModuleImportResolution* r = FindResolution(list, name);
  if (r == nullptr) return std::nullopt;
  return *r;
}

std::optional<std::pair<std::string, std::string>> Frontend::NextTraceStep(const ModuleImportResolution& r) const {
  if (!cache_ || r.source_kind == "native" || r.target_module_path.empty()) return std::nullopt;
  std::string name = r.target_name;
  const std::string prefix = "__module_" + SanitizeModulePath(r.target_module_path) + "__";
  if (name.starts_with(prefix)) name.erase(0, prefix.size());
  auto it = cache_->find(r.target_module_path);
  if (it == cache_->end()) return std::nullopt;
  const CompiledModule& d = *it->second;
  const std::string next = TargetModulePathOf(d, name);
  if (next != d.path) return std::make_pair(next, name);
  const auto list = ResolutionsOf(d.compiled.ImportedSymbols(), d.compiled.ImportedTypes());
  const ModuleImportResolution* found = FindResolution(list, name);
  if (found == nullptr || !found->re_export) return std::nullopt;
  return std::make_pair(found->target_module_path, found->requested_name);
}

std::optional<ModuleImportTrace> Frontend::Trace(std::string_view module_path,
                                                 const std::vector<ModuleImportResolution>& resolutions,
                                                 std::string_view name) const {
  const ModuleImportResolution* seed = FindResolution(resolutions, name);
  if (seed == nullptr) return std::nullopt;
  ModuleImportTrace t{
      std::string(module_path), seed->requested_name,     seed->local_name, seed->kind, seed->target_name,
      seed->source_kind,        seed->target_module_path, seed->resolved,   {},         seed->explanation};
  std::set<std::pair<std::string, std::string>> visited;
  ModuleImportResolution r = *seed;
  std::string at(module_path);
  while (r.resolved) {
    t.hops.push_back({at, r.requested_name, r.local_name, r.kind, r.target_name, r.source_kind, r.re_export,
                      r.target_module_path, r.explanation});
    auto step = NextTraceStep(r);
    if (!step || !visited.insert(*step).second) break;
    auto next = CachedResolutions(step->first);
    if (!next) break;
    const ModuleImportResolution* found = FindResolution(*next, step->second);
    if (found == nullptr) break;
    r = *found;
    at = step->first;
  }
  return t;
}

std::optional<ModuleImportTrace> Frontend::ExplainImportTrace(std::string_view path, std::string_view name) const {
  auto list = CachedResolutions(path);
  if (!list) return std::nullopt;
  return Trace(path, *list, name);
}

std::optional<ModuleImportTrace> Frontend::ExplainRootImportTrace(std::string_view name) const {
  return Trace(kRootModulePath, RootImportResolutions(), name);
}

std::optional<std::string> Frontend::ExplainImportText(std::string_view path, std::string_view name) const {
  auto t = ExplainImportTrace(path, name);
  if (!t) return std::nullopt;
  return TraceText(*t);
}

std::optional<std::string> Frontend::ExplainRootImportText(std::string_view name) const {
  auto t = ExplainRootImportTrace(name);
  if (!t) return std::nullopt;
  return TraceText(*t);
}

std::optional<std::string> Frontend::ExplainModuleText(std::string_view path) const {
  std::vector<std::string> lines;
  if (path == kRootModulePath) {
    lines.push_back(fmt::format("module {}", base::Quote(kRootModulePath)));
    const auto imports = RootImportResolutions();
    if (!imports.empty()) lines.emplace_back("imports:");
    for (const auto& r : imports) lines.push_back("- " + ResolutionLine(r));
    if (root_exported_callables_ > 0) lines.push_back(fmt::format("exports: callables={}", root_exported_callables_));
    return Join(lines, "\n");
  }
  auto summary = Summary(path);
  if (!summary) return std::nullopt;
  const ModuleExportCounts& c = summary->export_counts;
  lines.push_back(fmt::format("module {}", base::Quote(path)));
  lines.push_back(fmt::format("exports: callables={} variables={} objects={} interfaces={} types={} enums={}",
                              c.callables, c.variables, c.objects, c.interfaces, c.types, c.enums));
  if (!summary->dependencies.empty()) lines.push_back("dependencies: " + Join(summary->dependencies, ", "));
  if (!summary->imports.empty()) lines.emplace_back("imports:");
  for (const auto& r : summary->imports) lines.push_back("- " + ResolutionLine(r));
  const std::string syntax = Exports(path)->ZarvoSyntax();
  if (!Trimmed(syntax).empty()) {
    lines.emplace_back("exports syntax:");
    lines.emplace_back(Trimmed(syntax));
  }
  return Join(lines, "\n");
}

std::vector<ModuleImporter> Frontend::FindSymbolImporters(std::string_view target_path, std::string_view symbol) const {
  std::vector<ModuleImporter> out;
  if (symbol.empty()) return out;
  const std::string suffix = "__" + std::string(symbol);
  auto consider = [&](std::string_view importer, const std::vector<ImportedSymbolMetadata>& symbols,
                      const std::vector<ImportedTypeMetadata>& types) {
    auto keep = [&](const std::string& requested, const std::string& local, const std::string& kind,
                    const std::string& source_kind, bool re_export, const std::string& target) {
      if (target != target_path) return;
      if (requested != symbol && local != symbol && !local.ends_with(suffix) && !requested.ends_with(suffix)) return;
      out.push_back({std::string(importer), requested, local, kind, source_kind, re_export, target});
    };
    for (const auto& m : symbols) keep(m.name, m.local_name, m.kind, m.source_kind, m.re_export, m.target_module_path);
    for (const auto& m : types) keep(m.name, m.local_name, m.kind, m.source_kind, m.re_export, m.target_module_path);
  };
  consider(kRootModulePath, root_symbols_, root_types_);
  if (cache_) {
    for (const auto& [path, module] : *cache_) {
      consider(path, module->compiled.ImportedSymbols(), module->compiled.ImportedTypes());
    }
  }
  std::sort(out.begin(), out.end(), [](const ModuleImporter& a, const ModuleImporter& b) {
    return std::tie(a.importer_path, a.local_name, a.requested_name) <
           std::tie(b.importer_path, b.local_name, b.requested_name);
  });
  return out;
}

}  // namespace zarvo::internal::script::frontend
