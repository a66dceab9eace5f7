// Typed descriptors from syntax: type annotations, functions (unary and
// streaming), structs, classes, methods and interfaces become the schema
// descriptors the rest of the system validates and lists with. A streaming
// function's chunk type is inferred from what it yields.
//
// Every operation is a pure function of its inputs. Recursion follows the
// syntax tree and stops at kMaxNesting levels: deeper input is described as
// unknown (annotations) or refused (inference), never allowed to exhaust the
// stack, whoever built the tree.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>

#include "zarvo/base/error.h"
#include "zarvo/internal/script/frontend/ast.h"
#include "zarvo/schema/descriptors.h"

namespace zarvo::internal::script::frontend {

using NameSet = std::set<std::string, std::less<>>;
using LocalTypes = std::map<std::string, schema::TypeDesc, std::less<>>;

// The names a derivation knows, filled by the caller before describing any
// declaration of a module. Alias targets point into the module's program.
struct TypeEnv {
  NameSet struct_names;
  NameSet class_names;
  NameSet enum_names;
  std::map<std::string, const TypeAnnotation*, std::less<>> aliases;
  // Imported types by local name, used exactly as given.
  std::map<std::string, schema::TypeDesc, std::less<>> imported_types;
};

// Never fails: what cannot be described becomes the empty descriptor, an
// undeclared capitalised name a class, any other undeclared name a scalar.
schema::TypeDesc TypeAnnotationToTypeDesc(const TypeAnnotation* t, const TypeEnv& env);

// The descriptor of a top-level function: "unary", or "streaming" with the
// chunk type inferred from its yields and the declared type as final type.
base::Result<schema::CallableDesc> ExtractCallableDesc(const FunStmt& fn, const TypeEnv& env);

// Whether a yield stands where the yield rules look: blocks, if, while, for
// and when bodies; never inside try, catch, defer, lambdas or expressions.
bool HasYieldStmt(const FunStmt* fn);
bool StatementHasYield(const Statement* s);

struct StreamTypes {
  schema::TypeDesc next;
  schema::TypeDesc final;
};
// The chunk (inferred) and final (declared) types of a stream function.
base::Result<StreamTypes> ExtractStreamingReturnTypes(const FunStmt* fn, const TypeEnv& env);

// The one type every valued yield of `body` has. Variables declared in the
// body (anywhere before the yield, one flat table per function) are known by
// name; `locals` may be passed to seed and observe that table.
base::Result<schema::TypeDesc> InferYieldType(const BlockStmt* body, const TypeEnv& env, LocalTypes* locals = nullptr);
// The type of a literal or a known local; other expressions are refused.
base::Result<schema::TypeDesc> InferExpressionType(const Expression* e, const TypeEnv& env, const LocalTypes* locals);

// Kind, name and class name equal, and element, key and value alike present
// and the same; type and class ids are ignored.
bool SameTypeDesc(const schema::TypeDesc& a, const schema::TypeDesc& b);

// A struct's or class's descriptor; the empty descriptor for any other
// statement.
schema::ObjectDesc ExtractClassDesc(const Statement& s, const TypeEnv& env);
schema::ObjectDesc ClassDescFromStruct(const StructStmt& s, const TypeEnv& env);
schema::ObjectDesc ClassDescFromClass(const ClassStmt& c, const TypeEnv& env);
schema::MethodDesc ExtractMethodDesc(const FunStmt& m, const TypeEnv& env);
schema::InterfaceDesc ExtractInterfaceDesc(const InterfaceStmt& i, const TypeEnv& env);

}  // namespace zarvo::internal::script::frontend
