// The compiler's view of a linked load: the linked modules in link order,
// the root program, and the names the root imports.
//
// The module front end's linker is to fill this record; until it does, a
// caller builds it from modules it parsed itself. The compiler reads only
// what is here, so the linker's own records stay out of its way.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "zarvo/base/error.h"
#include "zarvo/internal/script/compiler/compiler.h"
#include "zarvo/internal/script/frontend/ast.h"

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

// Enters the root's imports, compiles every module under its path, then the
// root, into the compiler's one main chunk. Stops at the first program that
// fails, with its diagnostics.
base::Result<ChunkPtr> CompileLinkedProgram(Compiler& compiler, const LinkedProgram& linked);

}  // namespace zarvo::internal::script::compiler
