// A linked load from the front end's declarations, and compiling it:
// imports first, then modules in link order, then the root.
#include "zarvo/internal/script/compiler/linked_program.h"

#include "zarvo/internal/script/frontend/linker.h"

namespace zarvo::internal::script::compiler {

// Translates the front end's link records into the compiler's own record, then feeds that record
// to a Compiler. The kind strings become enum values here, and CompileLinkedProgram turns each
// value into the matching registration calls, so a new kind needs a change in both. Module and
// root programs are passed on as plain pointers, and their owners must outlive the record.
LinkedProgram LinkedProgramFromDeclarations(const frontend::CompiledDeclarations& d, const frontend::Program& root) {
  LinkedProgram out;
  for (const frontend::LinkedModuleMetadata& m : frontend::LinkedModulesDependenciesFirst(d)) {
    out.modules.push_back({m.path, m.program.get()});
  }
  out.root = &root;
  for (const frontend::ImportedSymbolMetadata& s : d.ImportedSymbols()) {
    // The name starts out as a callable, so the chain below has no branch that sets that kind.
    ImportedName name{ImportedName::Kind::kCallable, s.local_name, s.target_name, s.type};
    if (s.kind == "variable") {
      name.kind = ImportedName::Kind::kVariable;
    } else if (s.kind == "native_value") {
      name.kind = ImportedName::Kind::kNativeValue;
    } else if (s.kind == "native") {
      name.kind = ImportedName::Kind::kNative;
    } else if (s.kind != "callable") {
      // An unknown kind is dropped; without this it would be entered as a callable, the starting
      // value.
      continue;
    }
    out.imports.push_back(std::move(name));
  }
  for (const frontend::ImportedTypeMetadata& t : d.ImportedTypes()) {
    // The descriptor's name is preferred and the record's own name is used when there is no
    // descriptor. Imported types of other kinds are not carried over.
    if (t.kind == "enum") out.imported_enums[t.local_name] = t.enum_desc ? t.enum_desc->name : t.name;
  }
  return out;
}

base::Result<ChunkPtr> CompileLinkedProgram(Compiler& compiler, const LinkedProgram& linked) {
  for (const auto& name : linked.imports) {
    switch (name.kind) {
      case ImportedName::Kind::kCallable:
        compiler.RegisterImportedCallableAlias(name.local_name, name.target_name);
        break;
      case ImportedName::Kind::kVariable:
        compiler.RegisterImportedGlobalAlias(name.local_name, name.target_name);
        // A variable needs both entries: the alias ties the local name to its target, and the type
        // is recorded under the local name.
        compiler.RegisterImportedGlobalType(name.local_name, name.type);
        break;
      case ImportedName::Kind::kNativeValue:
        compiler.RegisterImportedNativeValue(name.local_name);
        compiler.RegisterImportedGlobalType(name.local_name, name.type);
        break;
      case ImportedName::Kind::kNative: compiler.RegisterImportedNativeAlias(name.local_name, name.target_name); break;
    }
  }
  for (const auto& [local, enum_name] : linked.imported_enums) {
    if (!enum_name.empty()) compiler.RegisterImportedEnumAlias(local, enum_name);
  }
  for (const auto& module : linked.modules) {
    if (module.program == nullptr) continue;
    // A module's chunk is used only to see whether it compiled; on success the caller gets the
    // root's result.
    if (auto chunk = compiler.CompileModule(module.path, *module.program); !chunk) return chunk;
  }
  // A null module is skipped but a null root is an error, found only after the modules have been
  // compiled.
  if (linked.root == nullptr) return base::Fail("compile: no root program");
  return compiler.Compile(*linked.root);
}

}  // namespace zarvo::internal::script::compiler
