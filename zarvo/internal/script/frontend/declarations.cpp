// Deriving a module's declarations, the export boundary rule and the
// compiled declaration set.
#include "zarvo/internal/script/frontend/declarations.h"

#include <map>
#include <utility>

#include "zarvo/diagnostics/multi_error.h"
#include "zarvo/internal/script/frontend/describe.h"
#include "zarvo/internal/script/frontend/diagnostics.h"
#include "zarvo/internal/script/frontend/errors.h"

namespace zarvo::internal::script::frontend {
namespace {

using schema::TypeDesc;
using ObjectTable = std::map<std::string, schema::ObjectDesc, std::less<>>;

// Turns a parsed module's statements into descriptions of its callables, types and exports, and
// refuses class types at the checked export boundaries. A type environment is built first, then
// one pass describes the objects, interfaces and enums, and a second handles functions and exports
// against the finished object table. Errors gather in the metadata;
// CompiledDeclarationsFromProgramWithImports either reports them as one failure or moves the
// metadata into the compiled set. It then ties each callable to its function statement by
// position, so callables must stay in source order. The lookups at the end search the exported
// lists by name.
template <class T>
std::optional<T> FirstNamed(const std::vector<T>& list, std::string_view name) {
  for (const T& item : list) {
    if (item.name == name) return item;
  }
  return std::nullopt;
}

// Builds the text form of a type by recursion. An array of maps from string to class Foo becomes
// "[]map[string]class:Foo". A container with missing parts falls back to the bare word "array" or
// "map", and depth bounds the recursion on deeply nested types.
std::string TypeName(const TypeDesc& t, int depth) {
  if (depth > kMaxNesting) return t.name;
  if (t.kind == schema::kKindArray) return t.element ? "[]" + TypeName(*t.element, depth + 1) : "array";
  if (t.kind == schema::kKindMap) {
    if (t.key && t.value) return "map[" + TypeName(*t.key, depth + 1) + "]" + TypeName(*t.value, depth + 1);
    return "map";
  }
  if (t.kind == schema::kKindClass && !t.class_name.empty()) return "class:" + t.class_name;
  if (t.kind == schema::kKindStruct && !t.class_name.empty()) return t.class_name;
  return t.name;
}

// The export boundary check of one type: class types are refused anywhere
// inside it, arrays, maps and the module's own structs are searched through.
// `visited` holds the structs already searched, so a struct that reaches
// itself through its fields is searched once.
class BoundaryCheck {
 public:
  // The views and the object table are borrowed, not copied, so a check must not outlive its
  // arguments. The callers here use each one as a temporary within a single expression, which also
  // starts every check with an empty visited set.
  BoundaryCheck(const FunStmt* fn, std::string_view subject, std::string_view name, const ObjectTable& objects)
      : fn_(fn), subject_(subject), name_(name), objects_(objects) {}

  // Returns the first refusal found, or nothing when the search meets no class. The depth grows by
  // one for each container or field entered, while visited_ is shared by the whole search.
  std::optional<base::Error> Check(const TypeDesc& t, int depth = 0) {
    if (depth > kMaxNesting) return std::nullopt;
    if (t.kind == schema::kKindMap) {
      if (t.key) {
        // The key is searched before the value, so a map with a class in both reports the key's
        // class.
        if (auto err = Check(*t.key, depth + 1)) return err;
      }
      if (t.value) return Check(*t.value, depth + 1);
      return std::nullopt;
    }
    if (t.kind == schema::kKindArray) return t.element ? Check(*t.element, depth + 1) : std::nullopt;
    if (t.kind == schema::kKindClass) return Refuse(t.class_name);
    if (t.kind != schema::kKindStruct) return std::nullopt;
    const std::string& name = t.class_name.empty() ? t.name : t.class_name;
    // The insert both tests and marks. For a struct Node with a field of type Node, the first
    // visit adds the name and the field's visit finds it there and stops, which ends the
    // recursion.
    if (name.empty() || !visited_.insert(name).second) return std::nullopt;
    auto it = objects_.find(name);
    if (it == objects_.end()) return std::nullopt;  // imported and host structs are not searched
    // The type reference says struct, but the table holds the module's classes as well, so the
    // declaration's own kind decides.
    if (it->second.kind == schema::kKindClass) return Refuse(it->second.name);
    for (const schema::FieldDesc& f : it->second.fields) {
      if (auto err = Check(f.type, depth + 1)) return err;
    }
    return std::nullopt;
  }

 private:
  base::Error Refuse(const std::string& class_name) const {
    // A parameter p of class Foo is labelled "p (Foo)"; with no name to show, the label is just
    // "Foo".
    const std::string label = name_.empty() ? class_name : std::string(name_) + " (" + class_name + ")";
    return NewExportBoundaryError(fn_, subject_, label);
  }

  const FunStmt* fn_;
  std::string_view subject_;
  std::string_view name_;
  const ObjectTable& objects_;
  NameSet visited_;
};

// Checks the parameters first, then what the callable gives back, and stops at the first refusal.
// A function with several offending types therefore adds one error.
std::optional<base::Error> ValidateExportCallableTypes(const FunStmt& fn, const ObjectTable& objects,
                                                       const schema::CallableDesc& c) {
  for (const schema::ParameterDesc& p : c.parameters) {
    if (auto err = BoundaryCheck(&fn, "parameter", p.name, objects).Check(p.type)) return err;
  }
  // A streaming callable is judged by its next and final types, either of which may be absent. Its
  // returns list is not looked at, which is why this branch returns early.
  if (c.mode == schema::kModeStreaming && c.streaming) {
    if (c.streaming->next) {
      if (auto err = BoundaryCheck(&fn, "stream next", "", objects).Check(*c.streaming->next)) return err;
    }
    if (c.streaming->final) {
      if (auto err = BoundaryCheck(&fn, "stream final", "", objects).Check(*c.streaming->final)) return err;
    }
    return std::nullopt;
  }
  for (const TypeDesc& r : c.returns) {
    if (auto err = BoundaryCheck(&fn, "return", "", objects).Check(r)) return err;
  }
  return std::nullopt;
}

// There is no function to point at, so the check gets a null statement and reports under the
// subject "export".
std::optional<base::Error> ValidateExportObjectTypes(const ObjectTable& objects, const schema::ObjectDesc& o) {
  for (const schema::FieldDesc& f : o.fields) {
    if (auto err = BoundaryCheck(nullptr, "export", "", objects).Check(f.type)) return err;
  }
  return std::nullopt;
}

// The names and imported types a module's declarations are described with.
TypeEnv EnvironmentFor(const Program& program, const std::vector<ImportedTypeMetadata>& imported_types) {
  TypeEnv env;
  for (const ImportedTypeMetadata& t : imported_types) {
    // Imports are entered under their local name, the one this module's type references use. An
    // entry that lacks the description its kind needs is skipped.
    if (t.kind == "struct" && t.object_desc) {
      env.struct_names.insert(t.local_name);
      TypeDesc d;
      d.kind = schema::kKindStruct;
      d.name = t.local_name;
      d.class_name = t.local_name;
      env.imported_types[t.local_name] = std::move(d);
    } else if (t.kind == "enum" && !t.type.empty()) {
      env.enum_names.insert(t.local_name);
      TypeDesc d;
      d.kind = schema::kKindEnum;
      // Unlike a struct, an imported enum keeps the name given in its type; the local name serves
      // only as the key.
      d.name = t.type;
      env.imported_types[t.local_name] = std::move(d);
    } else if (t.kind == "type" && !t.type_desc.kind.empty()) {
      env.imported_types[t.local_name] = t.type_desc;
    }
  }
  // A plain import of a capitalised name is taken for a struct, whatever it
  // turns out to be: type references to it must resolve before linking
  // knows more.
  for (const ImportStmt* i : program.imports) {
    if (i != nullptr && !i->re_export && !i->name.empty() && i->name.front() >= 'A' && i->name.front() <= 'Z') {
      env.struct_names.insert(i->name);
    }
  }
  // The whole module is scanned before anything is described, so a declaration may refer to a type
  // that appears further down.
  for (const Statement* s : program.stmts) {
    if (s == nullptr) continue;
    if (const auto* a = s->As<TypeAliasStmt>(); a != nullptr && a->alias != nullptr) {
      env.aliases[a->name.value] = a->alias;
    } else if (const auto* st = s->As<StructStmt>()) {
      env.struct_names.insert(st->name.value);
    } else if (const auto* c = s->As<ClassStmt>()) {
      env.class_names.insert(c->name.value);
    } else if (const auto* e = s->As<EnumStmt>()) {
      env.enum_names.insert(e->name.value);
    }
  }
  return env;
}

}  // namespace

std::string ExportedTypeName(const TypeDesc& t) { return TypeName(t, 0); }

// Numbers the members from zero, counting on from the last explicit value: A, B = 5, C gives 0, 5,
// 6. A member without a name is passed over entirely, so neither its value nor its position
// affects the count.
schema::EnumDesc EnumDescFromStmt(const EnumStmt& e) {
  schema::EnumDesc d;
  d.name = e.name.value;
  std::int64_t counter = 0;
  for (const EnumMember& m : e.members) {
    if (m.name.value.empty()) continue;
    if (m.has_value) counter = m.value;
    d.members.push_back({m.name.value, counter});
    // Wraps like the host's integers instead of overflowing.
    counter = static_cast<std::int64_t>(static_cast<std::uint64_t>(counter) + 1);
  }
  return d;
}

std::vector<ImportMetadata> ImportsFromProgram(const Program* program) {
  std::vector<ImportMetadata> out;
  if (program == nullptr) return out;
  for (const ImportStmt* i : program->imports) {
    if (i == nullptr) continue;
    ImportMetadata m;
    m.name = i->name;
    m.alias = i->alias;
    m.path = i->path;
    // The alias wins when there is one: Foo imported as Bar is known here as Bar.
    m.local_name = i->alias.empty() ? i->name : i->alias;
    // The name "*" counts as a wildcard only on a re-export; any plain import is a "symbol".
    m.kind = i->re_export ? (i->name == "*" ? "wildcard_reexport" : "reexport") : "symbol";
    m.re_export = i->re_export;
    out.push_back(std::move(m));
  }
  return out;
}

// Never fails as a whole: problems are collected in the errors list, and the caller must look
// there before using the rest.
DeclarationMetadata DeclarationsFromProgramWithImports(const Program& program,
                                                       const std::vector<ImportedTypeMetadata>& imported_types) {
  DeclarationMetadata m;
  m.imports = ImportsFromProgram(&program);
  const TypeEnv env = EnvironmentFor(program, imported_types);

  for (const Statement* s : program.stmts) {
    if (s == nullptr) continue;
    if (s->kind == StmtKind::kStruct || s->kind == StmtKind::kClass) {
      m.objects.push_back(ExtractClassDesc(*s, env));
    } else if (const auto* i = s->As<InterfaceStmt>()) {
      m.interfaces.push_back(ExtractInterfaceDesc(*i, env));
    } else if (const auto* e = s->As<EnumStmt>()) {
      m.enums.push_back(EnumDescFromStmt(*e));
    }
  }
  // Filled only after the first pass, so that a function can be checked against structs declared
  // below it. If two objects share a name, the later one replaces the earlier.
  ObjectTable objects;
  for (const schema::ObjectDesc& o : m.objects) objects[o.name] = o;

  for (const Statement* s : program.stmts) {
    if (s == nullptr) continue;
    if (const auto* fn = s->As<FunStmt>()) {
      auto desc = ExtractCallableDesc(*fn, env);
      if (!desc) {
        // A function that cannot be described adds an error and no callable, so the callables
        // match the function statements one for one only while the list of errors is empty.
        m.errors.push_back(desc.error());
        continue;
      }
      if (fn->exported) {
        if (auto err = ValidateExportCallableTypes(*fn, objects, *desc)) m.errors.push_back(*err);
        // Must come before the move into callables below, which empties the description. The entry
        // is added even when the boundary check has just recorded an error.
        m.exported_callables.push_back(*desc);
      }
      m.callables.push_back(std::move(*desc));
    } else if (const auto* st = s->As<StructStmt>(); st != nullptr && st->exported) {
      const schema::ObjectDesc& o = objects[st->name.value];
      if (auto err = ValidateExportObjectTypes(objects, o)) {
        m.errors.push_back(*err);
      } else {
        m.exported_objects.push_back(o);
      }
    } else if (const auto* i = s->As<InterfaceStmt>(); i != nullptr && i->exported) {
      m.exported_interfaces.push_back(ExtractInterfaceDesc(*i, env));
    } else if (const auto* e = s->As<EnumStmt>(); e != nullptr && e->exported) {
      m.exported_enums.push_back(EnumDescFromStmt(*e));
    } else if (const auto* v = s->As<VarStmt>(); v != nullptr && v->exported) {
      m.exported_variables.push_back({v->name.value, ExportedTypeName(TypeAnnotationToTypeDesc(v->type, env))});
    } else if (const auto* a = s->As<TypeAliasStmt>(); a != nullptr && a->exported) {
      TypeDesc d = TypeAnnotationToTypeDesc(a->alias, env);
      if (auto err = BoundaryCheck(nullptr, "export", "", objects).Check(d)) {
        m.errors.push_back(*err);
      } else {
        // The elements of a braced list are evaluated left to right, so the type's text is made
        // before the description is moved away. Changing the order would name an emptied type.
        m.exported_types.push_back({a->name.value, ExportedTypeName(d), std::move(d)});
      }
    }
  }
  return m;
}

// Reduces a description to names and type texts. Only the first return type is kept, and a
// callable that returns nothing gets an empty string.
ExportedCallableMetadata ExportedCallableMetadataFromDesc(const schema::CallableDesc& c) {
  ExportedCallableMetadata m;
  m.name = c.name;
  for (const schema::ParameterDesc& p : c.parameters) m.parameters.push_back({p.name, ExportedTypeName(p.type)});
  m.return_type = c.returns.empty() ? std::string() : ExportedTypeName(c.returns.front());
  return m;
}

// Copies the metadata for callers that still need theirs, then shares the moving overload's work.
CompiledDeclarations CompiledDeclarationsFromMetadata(const DeclarationMetadata& m) {
  return CompiledDeclarationsFromMetadata(DeclarationMetadata(m));
}

// A program's metadata holds a description per function; moved over, a large
// program's are not copied once more, member by member.
CompiledDeclarations CompiledDeclarationsFromMetadata(DeclarationMetadata&& m) {
  CompiledDeclarations d;
  d.imports_ = std::move(m.imports);
  d.imported_symbols_ = std::move(m.imported_symbols);
  d.imported_types_ = std::move(m.imported_types);
  d.callables_.reserve(m.callables.size());
  // Each callable starts out unexported and without a source statement, since the metadata carries
  // neither for this list. CompiledDeclarationsFromProgramWithImports fills in both afterwards.
  for (schema::CallableDesc& c : m.callables)
    d.callables_.push_back({schema::CloneCallableDesc(std::move(c)), false, {}});
  d.exported_callables_.reserve(m.exported_callables.size());
  d.exported_meta_.reserve(m.exported_callables.size());
  for (schema::CallableDesc& c : m.exported_callables) {
    // The summary reads the description, so it has to be made before the next line moves from it.
    // Both lists grow together and keep the same order.
    d.exported_meta_.push_back(ExportedCallableMetadataFromDesc(c));
    d.exported_callables_.push_back(schema::CloneCallableDesc(std::move(c)));
  }
  d.exported_variables_ = std::move(m.exported_variables);
  d.exported_types_ = std::move(m.exported_types);
  d.exported_objects_ = std::move(m.exported_objects);
  d.exported_interfaces_ = std::move(m.exported_interfaces);
  d.exported_enums_ = std::move(m.exported_enums);
  d.objects_ = std::move(m.objects);
  d.interfaces_ = std::move(m.interfaces);
  d.enums_ = std::move(m.enums);
  return d;
}

base::Result<CompiledDeclarations> CompiledDeclarationsFromProgramWithImports(
    std::shared_ptr<const Program> program, const std::vector<ImportedTypeMetadata>& imported_types) {
  // A null program counts as an empty module and succeeds with nothing declared.
  if (program == nullptr) return CompiledDeclarations();
  DeclarationMetadata m = DeclarationsFromProgramWithImports(*program, imported_types);
  // All collected errors are reported together, and no partly built set is returned. Passing this
  // point also guarantees one callable per function statement, which the loop below depends on.
  if (!m.errors.empty()) {
    std::vector<std::optional<base::Error>> errors(m.errors.begin(), m.errors.end());
    diagnostics::Descriptor fallback;
    fallback.category = kCategorySchema;
    fallback.path = kPathDiagnostics;
    return base::Fail(*diagnostics::NewMultiErrorWithFallback(std::move(errors), fallback));
  }
  CompiledDeclarations d = CompiledDeclarationsFromMetadata(std::move(m));
  d.package_name_ = program->PackageName();
  // Counts function statements only. For a struct followed by functions a and b, a gets index 0
  // and b index 1, matching the order in which the callables were added.
  std::size_t i = 0;
  for (const Statement* s : program->stmts) {
    const auto* fn = s == nullptr ? nullptr : s->As<FunStmt>();
    if (fn == nullptr) continue;
    if (i < d.callables_.size()) {
      // Shares ownership of the whole program while pointing at the one statement, so the
      // statement stays valid for as long as a declaration refers to it.
      d.callables_[i].source = std::shared_ptr<const FunStmt>(program, fn);
      d.callables_[i].exported = fn->exported;
    }
    ++i;
  }
  return d;
}

ModuleExports ModuleExportsOf(std::string_view path, const CompiledDeclarations& d) {
  // The values are matched to the fields of ModuleExports by position, so a change to the field
  // order there must be repeated here.
  return {std::string(path),      d.ExportedCallables(), d.ExportedVariables(), d.ExportedObjects(),
          d.ExportedInterfaces(), d.ExportedTypes(),     d.ExportedEnums()};
}

std::optional<std::vector<LinkedModuleMetadata>> CompiledDeclarations::LinkedModules() const {
  // Having no linked modules is reported as an absent list, so a caller that receives a list can
  // rely on it having entries.
  if (linked_modules_.empty()) return std::nullopt;
  return linked_modules_;
}

// Returns fresh copies of the descriptions alone; the source statement and exported flag are left
// out.
std::vector<schema::CallableDesc> CompiledDeclarations::Callables() const {
  std::vector<schema::CallableDesc> out;
  out.reserve(callables_.size());
  for (const CompiledCallableDeclaration& c : callables_) out.push_back(schema::CloneCallableDesc(c.desc));
  return out;
}

// This and the lookups below scan their list from the front and return a copy, so the caller's
// result does not depend on this object's lifetime. With duplicate names the first entry is
// returned, and an unknown name gives an empty result.
std::optional<schema::CallableDesc> CompiledDeclarations::LookupExportedCallable(std::string_view name) const {
  return FirstNamed(exported_callables_, name);
}
std::optional<ExportedVariableMetadata> CompiledDeclarations::LookupExportedVariable(std::string_view name) const {
  return FirstNamed(exported_variables_, name);
}
std::optional<schema::ObjectDesc> CompiledDeclarations::LookupExportedObject(std::string_view name) const {
  return FirstNamed(exported_objects_, name);
}
std::optional<schema::InterfaceDesc> CompiledDeclarations::LookupExportedInterface(std::string_view name) const {
  return FirstNamed(exported_interfaces_, name);
}
std::optional<schema::EnumDesc> CompiledDeclarations::LookupExportedEnum(std::string_view name) const {
  return FirstNamed(exported_enums_, name);
}
std::optional<ExportedTypeMetadata> CompiledDeclarations::LookupExportedType(std::string_view name) const {
  return FirstNamed(exported_types_, name);
}
// Searches the text summaries built alongside the exported callables, so a name found by
// LookupExportedCallable is found here too.
std::optional<ExportedCallableMetadata> CompiledDeclarations::LookupExportedMetadata(std::string_view name) const {
  return FirstNamed(exported_meta_, name);
}

}  // namespace zarvo::internal::script::frontend
