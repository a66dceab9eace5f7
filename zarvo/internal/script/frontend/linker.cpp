// Root linking, compiled-module resolution, native re-exports and the import
// resolution records.
#include "zarvo/internal/script/frontend/linker.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "zarvo/base/text.h"
#include "zarvo/internal/script/frontend/diagnostics.h"
#include "zarvo/internal/script/frontend/errors.h"
#include "zarvo/internal/script/frontend/module_path.h"
#include "zarvo/internal/script/frontend/parser.h"

namespace zarvo::internal::script::frontend {
namespace {

// The two source kinds. Besides labelling records, kSourceNative is what ReExportFrom and
// ImportFromModule test to spot host symbols that pass through a script module, so the records and
// those tests must share one spelling.
constexpr char kSourceModule[] = "module";
constexpr char kSourceNative[] = "native";
// Phases name the step at which a root import failed: the local name was taken, the path did not
// resolve, the module or capability lacks the name, or the path led back into a module still being
// loaded.
constexpr char kPhaseBindLocal[] = "bind_local";
constexpr char kPhaseResolveModule[] = "resolve_module";
constexpr char kPhaseResolveExport[] = "resolve_export";
constexpr char kPhaseResolveCycle[] = "resolve_cycle";

// Gives errors raised by the linker itself one category and one path. Parse and declaration errors
// of a module do not pass through here; Resolve hands them on unchanged.
base::Error LinkFailure(const char* code, std::string message) {
  return SchemaError({.code = code, .message = std::move(message), .category = kCategoryLoad, .path = kLinkImportPath});
}

// The name the importing module sees. For a wildcard without an alias this is "*" itself, which no
// declaration can be called.
std::string LocalNameOf(const ImportStmt& s) { return s.alias.empty() ? s.name : s.alias; }

// Takes the value by copy or by move, as the caller chooses, so a caller that still needs the
// original passes it without std::move.
template <class T>
T Renamed(T value, std::string_view name) {
  value.name = name;
  return value;
}

// `to` and `from` must be different vectors: inserting a vector's own range into itself is
// undefined.
template <class T>
void AppendAll(std::vector<T>& to, const std::vector<T>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

}  // namespace

// ---- Import resolution records ---------------------------------------------

namespace {

// A symbol record with its fixed values and the fields every kind fills.
ImportedSymbolMetadata SymbolRecord(std::string_view kind, std::string_view source_kind, std::string_view path,
                                    std::string_view name, std::string_view local_name,
                                    std::string_view target_module_path, bool re_export, std::string_view target_name,
                                    std::string explanation) {
  ImportedSymbolMetadata m;
  m.explanation = std::move(explanation);
  m.kind = kind;
  m.source_kind = source_kind;
  // The builders run only after a lookup has found the name, so a record is marked resolved from
  // the start. Failed imports become errors and leave no record.
  m.resolved = true;
  m.path = path;
  m.name = name;
  m.local_name = local_name;
  m.target_module_path = target_module_path;
  m.re_export = re_export;
  m.target_name = target_name;
  return m;
}

}  // namespace

// `path` is the module written in the import, while `target_module_path` is the one whose prefix
// the linked name carries. They differ for re-exports: with greet declared in "lib/core" and
// re-exported by "lib/relay", an import from "lib/relay" has that path and the target "lib/core".
ImportedSymbolMetadata CallableImportResolution(std::string_view path, std::string_view name,
                                                std::string_view local_name, std::string_view target_module_path,
                                                bool re_export, std::string_view target_name) {
  return SymbolRecord("callable", kSourceModule, path, name, local_name, target_module_path, re_export, target_name,
                      fmt::format("callable import {} from module {} resolves to {}", base::Quote(name),
                                  base::Quote(path), base::Quote(target_name)));
}

// Like the callable record, but it also carries the variable's type as text, since the importer
// has no declaration of its own to read it from.
ImportedSymbolMetadata VariableImportResolution(std::string_view path, std::string_view name,
                                                std::string_view local_name, std::string_view target_module_path,
                                                bool re_export, std::string_view target_name,
                                                std::string_view type_name) {
  ImportedSymbolMetadata m =
      SymbolRecord("variable", kSourceModule, path, name, local_name, target_module_path, re_export, target_name,
                   fmt::format("variable import {} from module {} resolves to {}", base::Quote(name), base::Quote(path),
                               base::Quote(target_name)));
  m.type = type_name;
  return m;
}

// The capability serves both as the path and as the target module. The target name joins the
// capability and the value's own name, so a value "limit" of a capability "text" becomes
// "text.limit" whatever local name it is bound to.
ImportedSymbolMetadata NativeValueImportResolution(std::string_view capability, std::string_view name,
                                                   std::string_view local_name, bool re_export,
                                                   const CapabilityValueDesc& value) {
  const std::string target = std::string(capability) + "." + value.name;
  ImportedSymbolMetadata m =
      SymbolRecord("native_value", kSourceNative, capability, name, local_name, capability, re_export, target,
                   fmt::format("value import {} from capability {} resolves to {}", base::Quote(name),
                               base::Quote(capability), base::Quote(target)));
  m.type = ExportedTypeName(value.type);
  return m;
}

// `path` and `target_module_path` are separate because a script module may stand in between:
// AppendNativeReExport passes the re-exporting module and the capability, ImportFromCapability
// passes the capability for both. The explanation names the capability, not the module in between.
ImportedSymbolMetadata NativeImportResolutionWithTarget(std::string_view path, std::string_view name,
                                                        std::string_view local_name,
                                                        std::string_view target_module_path, bool re_export,
                                                        std::string_view target_name) {
  return SymbolRecord("native", kSourceNative, path, name, local_name, target_module_path, re_export, target_name,
                      fmt::format("native import {} from capability {} resolves to {}", base::Quote(name),
                                  base::Quote(target_module_path), base::Quote(target_name)));
}

namespace {

// Fills what the type records share and leaves `type_desc` to the callers. The target module is
// simply `path`: unlike callables and variables, types are not followed along a chain of
// re-exports to the module declaring them.
ImportedTypeMetadata TypeRecord(std::string_view kind, std::string_view what, std::string_view path,
                                std::string_view name, std::string_view local_name, std::string_view type,
                                bool re_export, bool native) {
  ImportedTypeMetadata m;
  m.explanation = fmt::format("type import {} from {} {} resolves to exported {} {}", base::Quote(name),
                              native ? "capability" : "module", base::Quote(path), what, base::Quote(type));
  m.kind = kind;
  m.source_kind = native ? kSourceNative : kSourceModule;
  m.resolved = true;
  m.path = path;
  m.name = name;
  m.local_name = local_name;
  m.type = type;
  m.re_export = re_export;
  m.target_module_path = path;
  return m;
}

}  // namespace

// `type` keeps the exporter's struct name while the descriptor takes the local one. Importing
// Point as P gives type "Point" and a descriptor named "P". The object description is shared with
// the caller, not cloned.
ImportedTypeMetadata StructImportResolution(std::string_view path, std::string_view name, std::string_view local_name,
                                            std::string_view struct_name,
                                            std::shared_ptr<const schema::ObjectDesc> object, bool re_export,
                                            bool native) {
  ImportedTypeMetadata m = TypeRecord("struct", "struct", path, name, local_name, struct_name, re_export, native);
  m.object_desc = std::move(object);
  m.type_desc.kind = schema::kKindStruct;
  m.type_desc.name = local_name;
  m.type_desc.class_name = local_name;
  return m;
}

// Unlike a struct, the descriptor keeps the interface's own name even under an alias, and its kind
// is that of a class. The record holds its own clone of the interface, so it does not depend on
// the lifetime of `iface`.
ImportedTypeMetadata InterfaceImportResolution(std::string_view path, std::string_view name,
                                               std::string_view local_name, bool re_export,
                                               const schema::InterfaceDesc& iface, bool native) {
  ImportedTypeMetadata m = TypeRecord("interface", "interface", path, name, local_name, iface.name, re_export, native);
  m.interface_desc = std::make_shared<const schema::InterfaceDesc>(schema::CloneInterfaceDesc(iface));
  m.type_desc.kind = schema::kKindClass;
  m.type_desc.name = iface.name;
  m.type_desc.class_name = iface.name;
  return m;
}

// The descriptor is the aliased type itself, so the local name appears only in `local_name` and
// not in `type_desc`.
ImportedTypeMetadata TypeAliasImportResolution(std::string_view path, std::string_view name,
                                               std::string_view local_name, std::string_view type_text, bool re_export,
                                               const schema::TypeDesc& type, bool native) {
  ImportedTypeMetadata m = TypeRecord("type", "type", path, name, local_name, type_text, re_export, native);
  m.type_desc = type;
  return m;
}

// There is no `native` parameter because the capability paths in this linker handle callables,
// objects, interfaces, type aliases and values, but no enums.
ImportedTypeMetadata EnumImportResolution(std::string_view path, std::string_view name, std::string_view local_name,
                                          bool re_export, const schema::EnumDesc& e) {
  ImportedTypeMetadata m = TypeRecord("enum", "enum", path, name, local_name, e.name, re_export, false);
  m.enum_desc = std::make_shared<const schema::EnumDesc>(e);
  m.type_desc.kind = schema::kKindEnum;
  m.type_desc.name = e.name;
  return m;
}

// ---- Module diagnostics ------------------------------------------------------

ModuleDiagnosticError::ModuleDiagnosticError(ModuleDiagnostic d, const base::Error& inner)
    : diag_(std::move(d)), inner_(diagnostics::FromError(&inner)) {}

// The wrapped error keeps the inner text as its message and gains the import's details beside it.
// LinkStatement looks for this detail to decide whether an error already says which import it
// belongs to.
base::Error ModuleDiagnosticError::Wrap(ModuleDiagnostic d, const base::Error& inner) {
  return base::Error::Wrap(inner.Text(), inner)
      .WithDetail(std::make_shared<ModuleDiagnosticError>(std::move(d), inner));
}

// Gathers the names from the six export lists and sorts them together, so the order in a
// diagnostic depends neither on the kind of an export nor on the order of declarations.
std::vector<std::string> AvailableExports(const CompiledModule& m) {
  std::vector<std::string> out;
  for (const auto& c : m.compiled.ExportedCallables()) out.push_back(c.name);
  for (const auto& v : m.compiled.ExportedVariables()) out.push_back(v.name);
  for (const auto& o : m.compiled.ExportedObjects()) out.push_back(o.name);
  for (const auto& i : m.compiled.ExportedInterfaces()) out.push_back(i.name);
  for (const auto& e : m.compiled.ExportedEnums()) out.push_back(e.name);
  for (const auto& t : m.compiled.ExportedTypes()) out.push_back(t.name);
  std::sort(out.begin(), out.end());
  return out;
}

// Includes declarations that are not exported, because a private name clashes with an import just
// as an exported one does. TargetModulePathOf uses the same set to tell a module's own names from
// those it passes on. A null program gives an empty set.
NameSet TopLevelDeclarationNames(const Program* program) {
  NameSet out;
  if (program == nullptr) return out;
  for (const Statement* s : program->stmts) {
    if (s == nullptr) continue;
    if (const auto* f = s->As<FunStmt>()) out.insert(f->name.value);
    if (const auto* st = s->As<StructStmt>()) out.insert(st->name.value);
    if (const auto* e = s->As<EnumStmt>()) out.insert(e->name.value);
    if (const auto* c = s->As<ClassStmt>()) out.insert(c->name.value);
    if (const auto* a = s->As<TypeAliasStmt>()) out.insert(a->name.value);
    if (const auto* i = s->As<InterfaceStmt>()) out.insert(i->name.value);
    if (const auto* v = s->As<VarStmt>()) out.insert(v->name.value);
  }
  return out;
}

// Every module that `m` links, directly or through the modules it links,
// once each: its own list first, then theirs, level by level. A module's own
// list names only what it re-exports from directly, so a chain of three or
// more modules needs the walk for its far end to reach the program at all.
// `find` gives the compiled module of a path (nullptr when unknown: its own
// links are then not followed).
template <class Find>
std::vector<LinkedModuleMetadata> LinkedClosure(const CompiledModule& m, const Find& find) {
  std::vector<LinkedModuleMetadata> out;
  // Starting with the module's own path keeps it out of its own list when a chain of links leads
  // back to it.
  std::set<std::string, std::less<>> seen{m.path};
  std::vector<const CompiledModule*> level{&m};
  while (!level.empty()) {
    std::vector<const CompiledModule*> next;
    for (const CompiledModule* from : level) {
      const auto linked = from->compiled.LinkedModules().value_or(std::vector<LinkedModuleMetadata>{});
      for (const LinkedModuleMetadata& l : linked) {
        // The first mention wins. If a module links B and C, and both link D, the first level
        // yields B and C, the second takes D from B and skips it at C. This also ends the walk on
        // cycles, since a path already seen adds nothing to the next level.
        if (!seen.insert(l.path).second) continue;
        out.push_back(l);
        // A module that `find` does not know is still listed above; only the walk beyond it ends
        // here.
        if (const CompiledModule* found = find(l.path)) next.push_back(found);
      }
    }
    level = std::move(next);
  }
  return out;
}

// The pointer is borrowed from the cache's shared pointer and is valid only while that entry stays
// in place. A null cache counts as an empty one.
const CompiledModule* FindIn(const ModuleCache* cache, std::string_view path) {
  if (cache == nullptr) return nullptr;
  auto it = cache->find(path);
  return it == cache->end() ? nullptr : it->second.get();
}

// ---- The linker ----------------------------------------------------------------

// One link: the modules under way (`loading_`), those resolved so far
// (`resolved_`) and the graph. Lives for one LinkProgram call.
class ModuleLinker {
 public:
  explicit ModuleLinker(const LinkContext& ctx) : ctx_(ctx) {}

  LinkOutcome LinkRoot(std::shared_ptr<const Program> program);
  // Appends what a link produced to the root's derived declarations.
  static void Complete(CompiledDeclarations& d, const LinkResult& r, const ModuleCache* cache);

 private:
  using ModulePtr = std::shared_ptr<const CompiledModule>;

  base::Result<ModulePtr> Resolve(const std::string& path);
  base::Result<ModulePtr> TypeSkeleton(const std::string& path);
  std::optional<base::Error> CheckNameClash(const std::string& path);
  std::vector<ImportedTypeMetadata> BuildImportedTypes(const Program& program) const;
  bool AppendNativeReExport(const std::string& module_path, const ImportStmt& s, CompiledDeclarations& d) const;
  std::optional<base::Error> ReExportFrom(const CompiledModule& dep, const ImportStmt& s, CompiledDeclarations& d);
  const CapabilityDesc* FindCapability(const std::vector<CapabilityDesc>& caps, std::string_view name) const;

  std::optional<base::Error> LinkStatement(const ImportStmt& s, const NameSet& top_level, LinkResult& r);
  std::optional<base::Error> ImportFromModule(const ImportStmt& s, const ModulePtr& m, LinkResult& r);
  std::string FinalTargetPath(const CompiledModule& m, std::string_view name) const;
  std::optional<base::Error> ImportFromCapability(const ImportStmt& s, const base::Error& resolve_error, LinkResult& r);

  // Held by reference, so the context must outlive the linker; LinkProgram keeps the linker within
  // one expression for that.
  const LinkContext& ctx_;
  // Paths whose Resolve call is still on the stack. A repeated path therefore means a cycle, and
  // the size of the set is the current depth of nested re-exports.
  std::set<std::string, std::less<>> loading_;
  // Usually complete modules, but a path met again while it is loading gets a type skeleton here,
  // recognised by its null program. The finished module overwrites it at the end of the outer
  // Resolve.
  std::map<std::string, ModulePtr, std::less<>> resolved_;
  // Every module path this link met, by its sanitised form.
  std::map<std::string, std::string, std::less<>> sanitised_;
  // Edges run from the importing path to the imported one, with the empty path standing for the
  // root program.
  ModuleGraph graph_;
};

namespace {

// Source and target are both the path as written: a failure is reported before a target further
// along a re-export chain has been worked out.
ModuleDiagnostic StatementDiagnostic(const ImportStmt& s, const char* phase, const char* source_kind,
                                     std::vector<std::string> available = {}) {
  ModuleDiagnostic d;
  d.import_name = s.name;
  d.local_name = LocalNameOf(s);
  d.source_module_path = s.path;
  d.target_module_path = s.path;
  d.source_kind = source_kind;
  d.phase = phase;
  d.available_exports = std::move(available);
  return d;
}

// Builds the coded error first and wraps it, so the code and message belong to the inner error and
// the import's details ride along with it.
base::Error StatementFailure(const ImportStmt& s, const char* phase, const char* source_kind, const char* code,
                             std::string message, std::vector<std::string> available = {}) {
  return ModuleDiagnosticError::Wrap(StatementDiagnostic(s, phase, source_kind, std::move(available)),
                                     LinkFailure(code, std::move(message)));
}

// Several imports often name the same module; it is kept once, at the place of its first use.
// Comparing paths suffices because a link resolves each path to one module.
void AddModule(LinkResult& r, const std::shared_ptr<const CompiledModule>& m) {
  for (const auto& have : r.modules) {
    if (have->path == m->path) return;
  }
  r.modules.push_back(m);
}

}  // namespace

// Linked members are told apart by a prefix built from the sanitised path, so two paths with the
// same sanitised form would give equal names to different bodies. The first path claims the form,
// meeting it again is fine, and a different path with the same form is an error.
std::optional<base::Error> ModuleLinker::CheckNameClash(const std::string& path) {
  const std::string sanitised = SanitizeModulePath(path);
  auto [it, inserted] = sanitised_.emplace(sanitised, path);
  if (inserted || it->second == path) return std::nullopt;
  return LinkFailure(kCodeModuleNameCollision,
                     fmt::format("module path {} collides with {}: both give their members the linked prefix {}",
                                 base::Quote(path), base::Quote(it->second), base::Quote("__module_" + sanitised)));
}

// Tries the sources in a fixed order: modules this link already has, modules being loaded, the
// cache shared between links, and last the resolver. In the last case it parses the text, then
// resolves what the module re-exports by calling itself, so a module is finished only after the
// modules it passes names on from.
base::Result<ModuleLinker::ModulePtr> ModuleLinker::Resolve(const std::string& path) {
  if (auto err = ValidateModulePath(path)) return base::Fail(*err);
  if (auto it = resolved_.find(path); it != resolved_.end()) return it->second;
  // The path leads back to a module further up the call stack. Loading it again would not end, so
  // only its exported type names are read. That lets modules in a cycle share types, while callers
  // recognise the null program and refuse what needs a body.
  if (loading_.contains(path)) {
    auto skeleton = TypeSkeleton(path);
    if (skeleton) resolved_[path] = *skeleton;
    return skeleton;
  }
  if (auto err = CheckNameClash(path)) return base::Fail(*err);
  if (ctx_.cache != nullptr) {
    if (auto it = ctx_.cache->find(path); it != ctx_.cache->end()) {
      // The modules it links join this link's program too.
      const auto find = [this](std::string_view p) { return FindIn(ctx_.cache, p); };
      // These modules were loaded by an earlier link and do not pass through Resolve now, yet they
      // end up in the same linked program. Without this loop a clash between one of them and a
      // module of this link would go unnoticed.
      for (const LinkedModuleMetadata& l : LinkedClosure(*it->second, find)) {
        if (auto err = CheckNameClash(l.path)) return base::Fail(*err);
      }
      resolved_[path] = it->second;
      return it->second;
    }
  }
  if (ctx_.resolver == nullptr) {
    return base::Fail(LinkFailure(kCodeMissingModuleResolver,
                                  fmt::format("no module resolver configured for {}", base::Quote(path))));
  }
  // Each module under way is one level of recursion, so this bounds the native stack. Up to
  // kMaxNesting modules may be loading at once, and a further one is refused before its source is
  // fetched.
  if (loading_.size() >= static_cast<std::size_t>(kMaxNesting)) {
    return base::Fail(LinkFailure(
        kCodeModuleChainTooDeep,
        fmt::format("module {} is re-exported through more than {} modules", base::Quote(path), kMaxNesting)));
  }
  auto source = ctx_.resolver->ResolveModule(path);
  // Whatever the resolver reports becomes a module-not-found failure; its own text is kept as the
  // message.
  if (!source) return base::Fail(LinkFailure(kCodeModuleNotFound, source.error().Text()));

  loading_.insert(path);
  // The returns below are many, and a path left in the set would make a later import of it look
  // like a cycle. The destructor clears it on each of them. It holds `path` by reference, so the
  // caller's string must live through the call.
  struct Unmark {
    std::set<std::string, std::less<>>& loading;
    const std::string& path;
    ~Unmark() { loading.erase(path); }
  } unmark{loading_, path};

  ParseResult parsed = ParseModule(std::move(*source));
  if (parsed.error) return base::Fail(*parsed.error);
  std::shared_ptr<const Program> program(std::move(parsed.program));
  // The module's declarations may mention types from its own imports. Those are supplied only for
  // modules already known, so this step loads nothing.
  auto compiled = CompiledDeclarationsFromProgramWithImports(program, BuildImportedTypes(*program));
  if (!compiled) return base::Fail(compiled.error());
  CompiledDeclarations& d = *compiled;

  for (const ImportStmt* s : program->imports) {
    // Only re-exports are followed. A module's plain imports are neither resolved nor entered in
    // the graph here.
    if (s == nullptr || !s->re_export) continue;
    // Recorded before the target is resolved, so the graph also shows the edge at which a link
    // failed.
    graph_.AddEdge(path, s->path);
    // For a re-export a host capability takes precedence over a script module of the same path. A
    // root import goes the other way round: LinkStatement tries the module first and the
    // capability after it fails.
    if (AppendNativeReExport(path, *s, d)) continue;
    auto dep = Resolve(s->path);
    if (!dep) return base::Fail(dep.error());
    // One module may be named by several statements, as "lib/relay" does for greet and twice of
    // "lib/core". It is listed once, while each statement still passes on its own name below.
    const bool listed = std::any_of(d.linked_modules_.begin(), d.linked_modules_.end(),
                                    [&](const LinkedModuleMetadata& l) { return l.path == s->path; });
    if (!listed) d.linked_modules_.push_back({s->path, (*dep)->program});
    if (auto err = ReExportFrom(**dep, *s, d)) return base::Fail(*err);
  }
  // Only the module's own callables get linked names; the export list keeps the plain ones,
  // because importers look names up there. ModuleCallableName is applied again by an importer to
  // reach the same linked name.
  for (CompiledCallableDeclaration& c : d.callables_) c.desc.name = ModuleCallableName(path, c.desc.name);

  auto module = std::make_shared<const CompiledModule>(CompiledModule{path, program, std::move(d)});
  // Replaces a skeleton stored while this module was loading, so later lookups see the full
  // module.
  resolved_[path] = module;
  // Only complete modules reach the cache. Skeletons stay in `resolved_`, so a later link does not
  // mistake one for a finished module.
  if (ctx_.cache != nullptr) (*ctx_.cache)[path] = module;
  return module;
}

// Passes one statement's names from `dep` into the exports of the module being built. For a single
// name the lists are tried in a fixed order and the first match decides, so a callable wins over a
// type of the same name.
std::optional<base::Error> ModuleLinker::ReExportFrom(const CompiledModule& dep, const ImportStmt& s,
                                                      CompiledDeclarations& d) {
  const CompiledDeclarations& from = dep.compiled;
  if (s.name == "*") {
    // A skeleton knows only exported types. Copying its lists would quietly drop the module's
    // callables and variables, so a wildcard over a module still loading is refused as a cycle.
    if (dep.program == nullptr) {
      return LinkFailure(kCodeCyclicImport, fmt::format("cyclic import detected involving {}", base::Quote(s.path)));
    }
    AppendAll(d.exported_callables_, from.exported_callables_);
    AppendAll(d.exported_variables_, from.exported_variables_);
    AppendAll(d.exported_objects_, from.exported_objects_);
    AppendAll(d.exported_interfaces_, from.exported_interfaces_);
    AppendAll(d.exported_enums_, from.exported_enums_);
    AppendAll(d.exported_types_, from.exported_types_);
    return std::nullopt;
  }
  const std::string& name = s.name;
  if (auto c = from.LookupExportedCallable(name)) {
    d.exported_callables_.push_back(Renamed(std::move(*c), name));
    // A chain of script re-exports of a host callable keeps the host target.
    for (const ImportedSymbolMetadata& sym : from.imported_symbols_) {
      // The copy keeps the target of the original record and changes just the names. An importer
      // two or more modules away therefore still calls the host function directly, instead of
      // looking for a script body that does not exist.
      if (sym.source_kind == kSourceNative && (sym.local_name == name || sym.name == name)) {
        ImportedSymbolMetadata copy = sym;
        copy.name = name;
        copy.local_name = name;
        copy.re_export = true;
        d.imported_symbols_.push_back(std::move(copy));
        break;
      }
    }
  } else if (auto v = from.LookupExportedVariable(name)) {
    d.exported_variables_.push_back({name, v->type});
  } else if (auto o = from.LookupExportedObject(name)) {
    auto own = std::make_shared<const schema::ObjectDesc>(*o);
    d.exported_objects_.push_back(Renamed(*o, name));
    d.imported_types_.push_back(StructImportResolution(s.path, name, name, o->name, std::move(own), true));
  } else if (auto i = from.LookupExportedInterface(name)) {
    d.exported_interfaces_.push_back(Renamed(*i, name));
    d.imported_types_.push_back(InterfaceImportResolution(s.path, name, name, true, *i));
  } else if (auto e = from.LookupExportedEnum(name)) {
    d.exported_enums_.push_back(Renamed(std::move(*e), name));
  } else if (auto t = from.LookupExportedType(name)) {
    d.exported_types_.push_back({name, t->type, t->type_desc});
  } else if (dep.program == nullptr) {
    return LinkFailure(kCodeCyclicImport, fmt::format("cyclic import detected involving {}", base::Quote(s.path)));
  } else {
    return LinkFailure(kCodeMissingModuleExport,
                       fmt::format("module {} does not export {}", base::Quote(s.path), base::Quote(name)));
  }
  return std::nullopt;
}

// Reads the module again but resolves none of its imports, which is what stops the recursion of a
// cycle. It collects exported aliases, structs, interfaces and enums, mostly as bare names, enough
// for another module to refer to them.
base::Result<ModuleLinker::ModulePtr> ModuleLinker::TypeSkeleton(const std::string& path) {
  if (auto err = ValidateModulePath(path)) return base::Fail(*err);
  if (ctx_.resolver == nullptr) {
    return base::Fail(LinkFailure(kCodeMissingModuleResolver,
                                  fmt::format("no module resolver configured for {}", base::Quote(path))));
  }
  auto source = ctx_.resolver->ResolveModule(path);
  if (!source) return base::Fail(LinkFailure(kCodeModuleNotFound, source.error().Text()));
  ParseResult parsed = ParseModule(std::move(*source));
  if (parsed.error) return base::Fail(*parsed.error);
  CompiledDeclarations d;
  for (const Statement* s : parsed.program->stmts) {
    if (s == nullptr) continue;
    if (const auto* a = s->As<TypeAliasStmt>(); a != nullptr && a->exported) {
      // Just the alias name is known: its type could depend on imports not resolved here, so text
      // and descriptor stay empty.
      d.exported_types_.push_back({a->name.value, "", {}});
    } else if (const auto* st = s->As<StructStmt>(); st != nullptr && st->exported) {
      schema::ObjectDesc o;
      o.kind = schema::kKindStruct;
      o.name = st->name.value;
      d.exported_objects_.push_back(std::move(o));
    } else if (const auto* i = s->As<InterfaceStmt>(); i != nullptr && i->exported) {
      d.exported_interfaces_.push_back(schema::InterfaceDesc{i->name.value, {}});
    } else if (const auto* e = s->As<EnumStmt>(); e != nullptr && e->exported) {
      // The one kind described from its whole statement rather than by name alone.
      d.exported_enums_.push_back(EnumDescFromStmt(*e));
    }
  }
  // The null program marks this as a skeleton; the parsed program itself is released on return.
  return std::make_shared<const CompiledModule>(CompiledModule{path, nullptr, std::move(d)});
}

// Describes the struct and alias types that a module's plain imports bring in, as far as their
// modules are already known. It triggers no loading, so a result may be partial, and it depends on
// what this link or an earlier one has resolved before.
std::vector<ImportedTypeMetadata> ModuleLinker::BuildImportedTypes(const Program& program) const {
  std::vector<ImportedTypeMetadata> out;
  for (const ImportStmt* s : program.imports) {
    if (s == nullptr || s->re_export) continue;
    const CompiledModule* known = nullptr;
    // This link's own results come first; the cache is asked only for paths the link has not met.
    if (auto it = resolved_.find(s->path); it != resolved_.end()) {
      known = it->second.get();
    } else if (ctx_.cache != nullptr) {
      if (auto c = ctx_.cache->find(s->path); c != ctx_.cache->end()) known = c->second.get();
    }
    if (known == nullptr) continue;  // not loaded for this purpose
    if (auto o = known->compiled.LookupExportedObject(s->name)) {
      // Copied out first because the object is moved in another argument of the next call, and
      // arguments are evaluated in no fixed order.
      const std::string struct_name = o->name;
      out.push_back(StructImportResolution(s->path, s->name, s->name, struct_name,
                                           std::make_shared<const schema::ObjectDesc>(std::move(*o)), false));
    } else if (auto t = known->compiled.LookupExportedType(s->name)) {
      out.push_back(TypeAliasImportResolution(s->path, s->name, s->name, t->type, false, t->type_desc));
    }
  }
  return out;
}

// Returns a pointer into `caps`, so the caller must keep that vector alive for as long as it uses
// the result.
const CapabilityDesc* ModuleLinker::FindCapability(const std::vector<CapabilityDesc>& caps,
                                                   std::string_view name) const {
  for (const CapabilityDesc& c : caps) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// Handles a module's re-export when its path names a host capability. False means that there are
// no capabilities, none of that name, or none exporting the requested name; Resolve then treats
// the path as a script module. Once a capability is found a wildcard succeeds, even if it brings
// in nothing.
bool ModuleLinker::AppendNativeReExport(const std::string& module_path, const ImportStmt& s,
                                        CompiledDeclarations& d) const {
  if (ctx_.capabilities == nullptr) return false;
  // Kept in a local for the whole call because `cap` and `cap_name` refer into it.
  const std::vector<CapabilityDesc> caps = ctx_.capabilities->DescribeCapabilities();
  const CapabilityDesc* cap = FindCapability(caps, s.path);
  if (cap == nullptr) return false;
  const HostCapabilities& host = *ctx_.capabilities;
  const std::string& cap_name = cap->name;
  if (s.name == "*") {
    for (const schema::CallableDesc& c : cap->callables) {
      d.exported_callables_.push_back(c);
      // The record is what later links the name to the host. For a module re-exporting shout from
      // "text" it has the module as its path, "text" as its target module and "text.shout" as its
      // target name.
      d.imported_symbols_.push_back(
          NativeImportResolutionWithTarget(module_path, c.name, c.name, cap_name, true, cap_name + "." + c.name));
    }
    for (const schema::ObjectDesc& o : cap->objects) {
      d.exported_objects_.push_back(o);
      d.imported_types_.push_back(StructImportResolution(
          cap_name, o.name, o.name, o.name, std::make_shared<const schema::ObjectDesc>(o), true, /*native=*/true));
    }
    for (const schema::InterfaceDesc& i : cap->interfaces) {
      d.exported_interfaces_.push_back(i);
      d.imported_types_.push_back(InterfaceImportResolution(cap_name, i.name, i.name, true, i, /*native=*/true));
      // A host may give an interface and a value the same name. Then the name stands for a type
      // and for something usable at run time, and needs a record of each sort.
      if (auto v = host.FindCapabilityValue(cap_name, i.name)) {
        d.imported_symbols_.push_back(NativeValueImportResolution(cap_name, i.name, i.name, true, *v));
      }
    }
    for (const auto& [alias, type] : cap->type_aliases) {
      const std::string text = ExportedTypeName(type);
      d.exported_types_.push_back({alias, text, type});
      d.imported_types_.push_back(TypeAliasImportResolution(cap_name, alias, alias, text, true, type, true));
    }
    for (const CapabilityValueDesc& v : cap->values) {
      d.exported_variables_.push_back({v.name, ExportedTypeName(v.type)});
      d.imported_symbols_.push_back(NativeValueImportResolution(cap_name, v.name, v.name, true, v));
    }
    return true;
  }
  const std::string& name = s.name;
  // A single name is tried as callable, object, interface, alias and value in turn, and the first
  // match ends the search. ImportFromCapability keeps the same order, so a name means the same
  // thing whether a module passes it on or the root imports it.
  for (const schema::CallableDesc& c : cap->callables) {
    if (c.name != name) continue;
    d.exported_callables_.push_back(Renamed(c, name));
    d.imported_symbols_.push_back(
        NativeImportResolutionWithTarget(module_path, name, name, cap_name, true, cap_name + "." + c.name));
    return true;
  }
  if (auto o = host.FindCapabilityObject(cap_name, name)) {
    d.exported_objects_.push_back(Renamed(*o, name));
    const std::string struct_name = o->name;
    d.imported_types_.push_back(StructImportResolution(
        cap_name, name, name, struct_name, std::make_shared<const schema::ObjectDesc>(std::move(*o)), true, true));
    return true;
  }
  if (auto i = host.FindCapabilityInterface(cap_name, name)) {
    d.exported_interfaces_.push_back(Renamed(*i, name));
    d.imported_types_.push_back(InterfaceImportResolution(cap_name, name, name, true, *i, true));
    if (auto v = host.FindCapabilityValue(cap_name, name)) {
      d.imported_symbols_.push_back(NativeValueImportResolution(cap_name, name, name, true, *v));
    }
    return true;
  }
  if (auto t = host.FindCapabilityTypeAlias(cap_name, name)) {
    const std::string text = ExportedTypeName(*t);
    d.exported_types_.push_back({name, text, *t});
    d.imported_types_.push_back(TypeAliasImportResolution(cap_name, name, name, text, true, *t, true));
    return true;
  }
  if (auto v = host.FindCapabilityValue(cap_name, name)) {
    d.exported_variables_.push_back({name, ExportedTypeName(v->type)});
    d.imported_symbols_.push_back(NativeValueImportResolution(cap_name, name, name, true, *v));
    return true;
  }
  // The capability exists but does not offer this name, so the caller goes on to look for a script
  // module at the path.
  return false;
}

// Takes one step towards the module that declares `name`. A re-export naming it decides at once; a
// wildcard counts only if the module does not declare the name itself. With "lib/far" re-exporting
// everything from "lib/relay" and declaring far, the name twice leads to "lib/relay" and far stays
// in "lib/far". A skeleton has no statements to search and answers with its own path.
std::string TargetModulePathOf(const CompiledModule& m, std::string_view name) {
  if (m.program == nullptr) return m.path;
  std::string wildcard;
  for (const ImportStmt* s : m.program->imports) {
    if (s == nullptr || !s->re_export) continue;
    if (s->name == name) return s->path;
    if (s->name == "*") wildcard = s->path;
  }
  // A name the module declares itself is its own, even when it also
  // re-exports a whole module: the linked program holds its body under this
  // module's prefix.
  if (wildcard.empty() || TopLevelDeclarationNames(m.program.get()).contains(name)) return m.path;
  return wildcard;
}

// Follows the target rule through every module on the way, so a name
// re-exported along a chain of modules is attributed to the module that
// declares its body, not to the first one re-exporting it.
std::string ModuleLinker::FinalTargetPath(const CompiledModule& m, std::string_view name) const {
  const CompiledModule* at = &m;
  std::set<std::string, std::less<>> seen{m.path};
  std::string target = TargetModulePathOf(m, name);
  // The walk ends where a module answers with its own path, or on a path already visited, which
  // covers cycles. For twice imported from "lib/far" the target goes from "lib/relay" to
  // "lib/core", and "lib/core" then names itself.
  while (target != at->path && seen.insert(target).second) {
    const CompiledModule* next = nullptr;
    if (auto it = resolved_.find(target); it != resolved_.end()) {
      next = it->second.get();
    } else if (ctx_.cache != nullptr) {
      if (auto c = ctx_.cache->find(target); c != ctx_.cache->end()) next = c->second.get();
    }
    // Nothing more is known about this path, so it stands as the target. That is the case when it
    // is neither resolved in this link nor cached.
    if (next == nullptr) break;
    at = next;
    target = TargetModulePathOf(*at, name);
  }
  return target;
}

// Binds one root import to a resolved module: it adds a symbol or type record under the local
// name, notes the module as needed by the program, and for a re-export also adds the name to the
// root's exports. Callables and variables are tried before types.
std::optional<base::Error> ModuleLinker::ImportFromModule(const ImportStmt& s, const ModulePtr& m, LinkResult& r) {
  const CompiledDeclarations& d = m->compiled;
  const std::string local = LocalNameOf(s);
  // A wildcard fills only the export lists. It records no symbol or type under a local name, so
  // the root's own code gets no binding from it.
  if (s.re_export && s.name == "*") {
    if (m->program == nullptr) {
      return StatementFailure(s, kPhaseResolveCycle, kSourceModule, kCodeCyclicImport,
                              fmt::format("cyclic import detected for {}", base::Quote(s.path)), AvailableExports(*m));
    }
    AddModule(r, m);
    AppendAll(r.exported_callables, d.exported_callables_);
    AppendAll(r.exported_variables, d.exported_variables_);
    AppendAll(r.exported_objects, d.exported_objects_);
    AppendAll(r.exported_interfaces, d.exported_interfaces_);
    AppendAll(r.exported_enums, d.exported_enums_);
    AppendAll(r.exported_types, d.exported_types_);
    return std::nullopt;
  }
  auto callable = d.LookupExportedCallable(s.name);
  auto variable = callable ? std::nullopt : d.LookupExportedVariable(s.name);
  if (callable || variable) {
    if (m->program == nullptr) {
      return StatementFailure(s, kPhaseResolveCycle, kSourceModule, kCodeCyclicImport,
                              fmt::format("cyclic runtime import detected for {}", base::Quote(s.path)),
                              AvailableExports(*m));
    }
    bool native = false;
    // Looks for a host symbol that the module merely passes on. Its record is copied with the host
    // target intact: if a module re-exports shout from "text" and the root imports it as cry, the
    // local name is cry and the target remains "text.shout".
    for (const ImportedSymbolMetadata& sym : d.imported_symbols_) {
      if (sym.source_kind == kSourceNative && (sym.local_name == s.name || sym.name == s.name)) {
        ImportedSymbolMetadata copy = sym;
        copy.name = s.name;
        copy.local_name = local;
        copy.re_export = s.re_export;
        r.imported_symbols.push_back(std::move(copy));
        native = true;
        break;
      }
    }
    if (!native) {
      // The linked name must carry the prefix of the module that holds the body, not of the one
      // named in the import. For twice from "lib/far" that is "lib/core", two re-exports further
      // on.
      const std::string target_path = FinalTargetPath(*m, s.name);
      if (callable) {
        r.imported_symbols.push_back(CallableImportResolution(s.path, s.name, local, target_path, s.re_export,
                                                              ModuleCallableName(target_path, callable->name)));
      } else {
        r.imported_symbols.push_back(VariableImportResolution(s.path, s.name, local, target_path, s.re_export,
                                                              ModuleGlobalName(target_path, variable->name),
                                                              variable->type));
      }
    }
    AddModule(r, m);
    if (s.re_export) {
      if (callable) {
        // Comes after the record was built, since this moves the descriptor whose name was read
        // there. The root exports the name under its local alias.
        r.exported_callables.push_back(Renamed(std::move(*callable), local));
      } else {
        r.exported_variables.push_back({local, variable->type});
      }
    }
    return std::nullopt;
  }
  if (auto o = d.LookupExportedObject(s.name)) {
    const std::string struct_name = o->name;
    // Copied rather than moved, because the re-export below still needs the object.
    r.imported_types.push_back(StructImportResolution(s.path, s.name, local, struct_name,
                                                      std::make_shared<const schema::ObjectDesc>(*o), s.re_export));
    AddModule(r, m);
    if (s.re_export) r.exported_objects.push_back(Renamed(std::move(*o), local));
  } else if (auto i = d.LookupExportedInterface(s.name)) {
    r.imported_types.push_back(InterfaceImportResolution(s.path, s.name, local, s.re_export, *i));
    AddModule(r, m);
    if (s.re_export) r.exported_interfaces.push_back(Renamed(std::move(*i), local));
  } else if (auto e = d.LookupExportedEnum(s.name)) {
    r.imported_types.push_back(EnumImportResolution(s.path, s.name, local, s.re_export, *e));
    AddModule(r, m);
    if (s.re_export) r.exported_enums.push_back(Renamed(std::move(*e), local));
  } else if (auto t = d.LookupExportedType(s.name)) {
    r.imported_types.push_back(TypeAliasImportResolution(s.path, s.name, local, t->type, s.re_export, t->type_desc));
    AddModule(r, m);
    if (s.re_export) r.exported_types.push_back({local, t->type, t->type_desc});
  } else {
    // Lists the names the module does export, so the diagnostic can show what could have been
    // meant.
    return StatementFailure(s, kPhaseResolveExport, kSourceModule, kCodeMissingModuleExport,
                            fmt::format("module {} does not export {}", base::Quote(s.path), base::Quote(s.name)),
                            AvailableExports(*m));
  }
  return std::nullopt;
}

// The fallback for a root import whose path did not resolve as a module. If no capability has that
// name either, the original module error is returned, as it says more than a failed host lookup
// would. Nothing is added to `r.modules`, because host names bring no script body into the
// program.
std::optional<base::Error> ModuleLinker::ImportFromCapability(const ImportStmt& s, const base::Error& resolve_error,
                                                              LinkResult& r) {
  if (ctx_.capabilities == nullptr) return resolve_error;
  const std::vector<CapabilityDesc> caps = ctx_.capabilities->DescribeCapabilities();
  const CapabilityDesc* cap = FindCapability(caps, s.path);
  if (cap == nullptr) return resolve_error;
  const HostCapabilities& host = *ctx_.capabilities;
  const std::string local = LocalNameOf(s);
  for (const schema::CallableDesc& c : cap->callables) {
    if (c.name != s.name) continue;
    r.imported_symbols.push_back(
        NativeImportResolutionWithTarget(s.path, s.name, local, s.path, s.re_export, s.path + "." + c.name));
    if (s.re_export) r.exported_callables.push_back(Renamed(c, local));
    return std::nullopt;
  }
  if (auto o = host.FindCapabilityObject(s.path, s.name)) {
    const std::string struct_name = o->name;
    r.imported_types.push_back(StructImportResolution(
        s.path, s.name, local, struct_name, std::make_shared<const schema::ObjectDesc>(*o), s.re_export, true));
    if (s.re_export) r.exported_objects.push_back(Renamed(std::move(*o), local));
    return std::nullopt;
  }
  if (auto i = host.FindCapabilityInterface(s.path, s.name)) {
    r.imported_types.push_back(InterfaceImportResolution(s.path, s.name, local, s.re_export, *i, true));
    // As in AppendNativeReExport, a value sharing the interface's name is recorded beside the
    // type, here under the local name.
    if (auto v = host.FindCapabilityValue(s.path, s.name)) {
      r.imported_symbols.push_back(NativeValueImportResolution(s.path, s.name, local, s.re_export, *v));
    }
    if (s.re_export) r.exported_interfaces.push_back(Renamed(std::move(*i), local));
    return std::nullopt;
  }
  if (auto t = host.FindCapabilityTypeAlias(s.path, s.name)) {
    const std::string text = ExportedTypeName(*t);
    r.imported_types.push_back(TypeAliasImportResolution(s.path, s.name, local, text, s.re_export, *t, true));
    if (s.re_export) r.exported_types.push_back({local, text, *t});
    return std::nullopt;
  }
  if (auto v = host.FindCapabilityValue(s.path, s.name)) {
    r.imported_symbols.push_back(NativeValueImportResolution(s.path, s.name, local, s.re_export, *v));
    if (s.re_export) r.exported_variables.push_back({local, ExportedTypeName(v->type)});
    return std::nullopt;
  }
  // The capability itself was found, so the failure concerns the missing name and replaces the
  // module error.
  return StatementFailure(s, kPhaseResolveExport, kSourceNative, kCodeMissingModuleExport,
                          fmt::format("module {} does not export {}", base::Quote(s.path), base::Quote(s.name)));
}

// Links one import of the root. The local name is checked before the path is resolved, so a clash
// is reported without loading a module. After that the script module is tried, then the host
// capability.
std::optional<base::Error> ModuleLinker::LinkStatement(const ImportStmt& s, const NameSet& top_level, LinkResult& r) {
  graph_.AddEdge("", s.path);
  const std::string local = LocalNameOf(s);
  // The test uses the local name, so an alias avoids a clash: a program that declares greet can
  // still import another greet under a different name.
  if (top_level.contains(local)) {
    return StatementFailure(s, kPhaseBindLocal, kSourceModule, kCodeDuplicateImportBinding,
                            fmt::format("import {} collides with local declaration", base::Quote(local)));
  }
  // Both lists are searched because symbols and types share one set of local names. Wildcards over
  // modules leave no entry in either, so several of them can follow each other.
  const bool bound = std::any_of(r.imported_symbols.begin(), r.imported_symbols.end(),
                                 [&](const ImportedSymbolMetadata& m) { return m.local_name == local; }) ||
                     std::any_of(r.imported_types.begin(), r.imported_types.end(),
                                 [&](const ImportedTypeMetadata& m) { return m.local_name == local; });
  if (bound) {
    return StatementFailure(s, kPhaseBindLocal, kSourceModule, kCodeDuplicateImportBinding,
                            fmt::format("duplicate import binding {}", base::Quote(local)));
  }
  auto module = Resolve(s.path);
  if (!module) {
    base::Error err = module.error();
    // Errors from deeper in the link may already carry import details. Those are kept; wrapping
    // again would replace the more precise statement with this one.
    if (err.As<ModuleDiagnosticError>() == nullptr) {
      err = ModuleDiagnosticError::Wrap(StatementDiagnostic(s, kPhaseResolveModule, kSourceModule), err);
    }
    // This applies to every failure of Resolve, not just to an unknown path. An import from
    // "text", with no script module of that name, is answered by the capability "text" in this
    // way.
    return ImportFromCapability(s, err, r);
  }
  return ImportFromModule(s, *module, r);
}

// Links the imports in source order and stops at the first error. The result is filled in either
// case, so a caller can still use the graph and the modules reached before the failure. A null
// program gives an empty result.
LinkOutcome ModuleLinker::LinkRoot(std::shared_ptr<const Program> program) {
  LinkOutcome out;
  out.result.program = program;
  if (program != nullptr) {
    const NameSet top_level = TopLevelDeclarationNames(program.get());
    for (const ImportStmt* s : program->imports) {
      if (s == nullptr) continue;
      if (auto err = LinkStatement(*s, top_level, out.result)) {
        out.error = std::move(err);
        break;
      }
    }
  }
  // The graph is moved out, which leaves the linker fit for one call only.
  out.result.graph = std::move(graph_);
  out.result.resolved = resolved_;
  return out;
}

// Adds the imports and re-exports to the declarations derived from the root's own source, then
// lists the modules the program needs. It runs after those declarations are compiled, because the
// link result is kept apart from them until then.
void ModuleLinker::Complete(CompiledDeclarations& d, const LinkResult& r, const ModuleCache* cache) {
  AppendAll(d.imported_symbols_, r.imported_symbols);
  AppendAll(d.imported_types_, r.imported_types);
  AppendAll(d.exported_callables_, r.exported_callables);
  AppendAll(d.exported_variables_, r.exported_variables);
  AppendAll(d.exported_objects_, r.exported_objects);
  AppendAll(d.exported_interfaces_, r.exported_interfaces);
  AppendAll(d.exported_types_, r.exported_types);
  AppendAll(d.exported_enums_, r.exported_enums);
  // Paths reached through several modules are listed once, with the program of their first
  // mention.
  auto add = [&d](const std::string& path, const std::shared_ptr<const Program>& program) {
    for (const LinkedModuleMetadata& l : d.linked_modules_) {
      if (l.path == path) return;
    }
    d.linked_modules_.push_back({path, program});
  };
  // The cache is needed besides this link's results: a module taken from the cache brings links of
  // its own that were not entered in `resolved`.
  const auto find = [&r, cache](std::string_view path) -> const CompiledModule* {
    if (auto it = r.resolved.find(path); it != r.resolved.end()) return it->second.get();
    return FindIn(cache, path);
  };
  for (const auto& m : r.modules) {
    add(m->path, m->program);
    // For a root importing only from "lib/far" the direct list holds just that module. The closure
    // adds "lib/relay" and, through it, "lib/core", where the imported bodies are.
    for (const LinkedModuleMetadata& l : LinkedClosure(*m, find)) add(l.path, l.program);
  }
}

LinkOutcome LinkProgram(const LinkContext& ctx, std::shared_ptr<const Program> program) {
  return ModuleLinker(ctx).LinkRoot(std::move(program));
}

// The whole path from a parsed root to its declarations: link the imports, compile with the types
// they brought in, then add what the link produced. A null program or one without imports skips
// linking and gets an empty graph.
base::Result<CompiledDeclarations> CompiledDeclarationsForProgram(const LinkContext& ctx,
                                                                  std::shared_ptr<const Program> program,
                                                                  ModuleGraph& graph) {
  if (program == nullptr || program->imports.empty()) {
    graph = ModuleGraph();
    return CompiledDeclarationsFromProgramWithImports(std::move(program), {});
  }
  LinkOutcome link = LinkProgram(ctx, program);
  if (link.error) {
    // The graph is handed over on a link failure too, with the edges up to the failing import.
    graph = std::move(link.result.graph);
    return base::Fail(*link.error);
  }
  // Imported types go in now because the root's own signatures may mention them. Symbols and
  // exports are appended afterwards by Complete.
  auto d = CompiledDeclarationsFromProgramWithImports(link.result.program, link.result.imported_types);
  if (!d) return d;
  ModuleLinker::Complete(*d, link.result, ctx.cache);
  graph = std::move(link.result.graph);
  return d;
}

// Orders the linked modules so that each comes after those it re-exports from, which matters when
// a module uses a type declared further down the chain. The order far, relay, core, each
// re-exporting from the next, comes out as core, relay, far.
std::vector<LinkedModuleMetadata> LinkedModulesDependenciesFirst(const CompiledDeclarations& d) {
  const std::vector<LinkedModuleMetadata> linked = d.LinkedModules().value_or(std::vector<LinkedModuleMetadata>{});
  // The keys are views into the paths of `linked`, which is const and outlives the map.
  std::map<std::string_view, std::size_t, std::less<>> index;
  for (std::size_t i = 0; i < linked.size(); ++i) index.emplace(linked[i].path, i);
  // What each module re-exports from, among the linked modules.
  std::vector<std::vector<std::size_t>> deps(linked.size());
  for (std::size_t i = 0; i < linked.size(); ++i) {
    // A module without a program has no statements to read and is treated as having no
    // dependencies.
    if (linked[i].program == nullptr) continue;
    for (const ImportStmt* s : linked[i].program->imports) {
      if (s == nullptr || !s->re_export) continue;
      // Paths outside the list, such as host capabilities, have no module to wait for and are left
      // out.
      if (auto it = index.find(s->path); it != index.end()) deps[i].push_back(it->second);
    }
  }
  // Depth first with an explicit stack, so a long chain cannot exhaust the
  // native one; a module is emitted once all its dependencies are.
  std::vector<LinkedModuleMetadata> out;
  out.reserve(linked.size());
  std::vector<bool> seen(linked.size(), false);
  for (std::size_t start = 0; start < linked.size(); ++start) {
    if (seen[start]) continue;
    // Each entry pairs a module with the position of its next dependency to visit, which is the
    // state a recursive version would keep in its frame.
    std::vector<std::pair<std::size_t, std::size_t>> stack{{start, 0}};
    seen[start] = true;
    while (!stack.empty()) {
      // These are references into the top entry, and the emplace_back below may move the stack's
      // storage. The position is therefore advanced before the push, and the loop starts over
      // without touching them again.
      auto& [m, next] = stack.back();
      if (next < deps[m].size()) {
        const std::size_t dep = deps[m][next++];
        if (!seen[dep]) {
          // Marked when pushed, not when emitted, so a cycle does not push a module twice. Within
          // a cycle no order can satisfy every module, and the one reached first is emitted last.
          seen[dep] = true;
          stack.emplace_back(dep, 0);
        }
        continue;
      }
      out.push_back(linked[m]);
      stack.pop_back();
    }
  }
  return out;
}

}  // namespace zarvo::internal::script::frontend
