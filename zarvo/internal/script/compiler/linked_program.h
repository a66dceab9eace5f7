// The compiler's view of a linked load: the linked modules in link order,
// the root program, and the names the root imports.
//
// LinkedProgramFromDeclarations fills it from what the module front end's
// linker produced; a caller may also build it from modules it parsed
// itself. The compiler reads only what is here, so the linker's own records
// stay out of its way.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "zarvo/base/error.h"
#include "zarvo/internal/script/compiler/compiler.h"
#include "zarvo/internal/script/frontend/ast.h"
#include "zarvo/internal/script/frontend/declarations.h"

namespace zarvo::internal::script::compiler {

struct ImportedName {
  enum class Kind { kCallable, kVariable, kNativeValue, kNative };
  Kind kind = Kind::kCallable;
  std::string local_name;
  std::string target_name;  // the module-qualified or host name it stands for
  std::string type;         // the declared type of a variable or host value
};

struct LinkedProgram {
  struct Module {
    std::string path;
    const frontend::Program* program = nullptr;
  };
  std::vector<Module> modules;  // in link order: a module after those it imports
  const frontend::Program* root = nullptr;
  std::vector<ImportedName> imports;
  std::map<std::string, std::string> imported_enums;  // local name -> enum name
};

// The load the front end linked for `root`: its linked modules, each after
// the modules it re-exports from, and the root's resolved imports (its
// callables, variables, host values and host callables, and the enums it
// imports). The module programs are those `d` holds: keep `d` (or its
// linked modules) alive while the record is used.
LinkedProgram LinkedProgramFromDeclarations(const frontend::CompiledDeclarations& d, const frontend::Program& root);

// Enters the root's imports, compiles every module under its path, then the
// root, into the compiler's one main chunk. Stops at the first program that
// fails, with its diagnostics.
base::Result<ChunkPtr> CompileLinkedProgram(Compiler& compiler, const LinkedProgram& linked);

}  // namespace zarvo::internal::script::compiler
