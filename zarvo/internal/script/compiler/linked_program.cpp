// Compiling a linked load: imports first, then modules in link order, then
// the root.
#include "zarvo/internal/script/compiler/linked_program.h"

namespace zarvo::internal::script::compiler {

base::Result<ChunkPtr> CompileLinkedProgram(Compiler& compiler, const LinkedProgram& linked) {
  for (const auto& name : linked.imports) {
    switch (name.kind) {
      case ImportedName::Kind::kCallable:
        compiler.RegisterImportedCallableAlias(name.local_name, name.target_name);
        break;
      case ImportedName::Kind::kVariable:
        compiler.RegisterImportedGlobalAlias(name.local_name, name.target_name);
        compiler.RegisterImportedGlobalType(name.local_name, name.type);
        break;
      case ImportedName::Kind::kNativeValue:
        compiler.RegisterImportedNativeValue(name.local_name);
        compiler.RegisterImportedGlobalType(name.local_name, name.type);
        break;
      case ImportedName::Kind::kNative:
        compiler.RegisterImportedNativeAlias(name.local_name, name.target_name);
        break;
    }
  }
  for (const auto& [local, enum_name] : linked.imported_enums) {
    if (!enum_name.empty()) compiler.RegisterImportedEnumAlias(local, enum_name);
  }
  for (const auto& module : linked.modules) {
    if (module.program == nullptr) continue;
    if (auto chunk = compiler.CompileModule(module.path, *module.program); !chunk) return chunk;
  }
  if (linked.root == nullptr) return base::Fail("compile: no root program");
  return compiler.Compile(*linked.root);
}

}  // namespace zarvo::internal::script::compiler
