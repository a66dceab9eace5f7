// Object descriptors from declaration text.
#include "zarvo/internal/script/frontend/object_schema.h"

#include <utility>

#include "zarvo/internal/script/frontend/describe.h"
#include "zarvo/internal/script/frontend/parser.h"

namespace zarvo::internal::script::frontend {

// Parses declaration text and builds descriptors in two passes over the top-level statements. The
// first pass gathers type names into a TypeEnv and the second extracts structs and classes with
// it, so a field can name a type declared further down.
base::Result<std::vector<schema::ObjectDesc>> ParseAllObjectDescs(std::string source) {
  ParseResult parsed = ParseModule(std::move(source));
  if (parsed.error) return base::Fail(base::Error::Prefix("parse objects", *parsed.error));
  TypeEnv env;
  for (const Statement* s : parsed.program->stmts) {
    if (s == nullptr) continue;
    if (const auto* st = s->As<StructStmt>()) env.struct_names.insert(st->name.value);
    if (const auto* c = s->As<ClassStmt>()) env.class_names.insert(c->name.value);
    if (const auto* e = s->As<EnumStmt>()) env.enum_names.insert(e->name.value);
  }
  std::vector<schema::ObjectDesc> out;
  for (const Statement* s : parsed.program->stmts) {
    // Enums only contribute names to the environment and get no descriptor.
    if (s != nullptr && (s->kind == StmtKind::kStruct || s->kind == StmtKind::kClass)) {
      out.push_back(ExtractClassDesc(*s, env));
    }
  }
  return out;
}

}  // namespace zarvo::internal::script::frontend
