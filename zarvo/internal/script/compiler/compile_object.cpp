// Values that build objects: this, struct literals with their checks and
// the zero values of omitted fields, new with its constructor call, and
// calls through super.
#include <fmt/format.h>

#include "zarvo/internal/script/compiler/compiler.h"
#include "zarvo/internal/script/compiler/type_names.h"

namespace zarvo::internal::script::compiler {

using bytecode::Opcode;
namespace fe = frontend;

void Compiler::CompileThis() {
  int slot = ResolveLocal("this");
  if (slot < 0) {
    Emit(Opcode::PUSH_NULL);
    return;
  }
  Emit(locals_[std::size_t(slot)].is_cell ? Opcode::LOAD_CELL_LOCAL : Opcode::LOAD_LOCAL, slot);
}

void Compiler::EmitZeroValue(std::string_view type) {
  std::string t = ResolveType(type);
  if (t == "int" || t == "uint" || t == "byte" || t == "short" || t == "ushort") {
    Emit(Opcode::LOAD_CONST_INT, AddConstant(std::int32_t{0}));
  } else if (t == "long") {
    Emit(Opcode::LOAD_CONST_LONG, AddConstant(std::int64_t{0}));
  } else if (t == "ulong") {
    Emit(Opcode::LOAD_CONST_ULONG, AddConstant(std::uint64_t{0}));
  } else if (t == "float") {
    Emit(Opcode::LOAD_CONST_FLOAT, AddConstant(0.0f));
  } else if (t == "double") {
    Emit(Opcode::LOAD_CONST_DOUBLE, AddConstant(0.0));
  } else if (t == "string" || t == "bytes") {
    Emit(Opcode::LOAD_CONST_STRING, AddConstant(std::string()));
  } else if (t == "bool") {
    Emit(Opcode::PUSH_FALSE);
  } else if (t.starts_with("array<")) {
    Emit(Opcode::NEW_ARRAY, 0);
  } else if (t.starts_with("map<")) {
    Emit(Opcode::NEW_MAP);
  } else {
    Emit(Opcode::PUSH_NULL);
  }
}

// At most one diagnostic per literal: the first fault ends it.
void Compiler::CompileStructLiteral(const fe::StructLiteral& lit) {
  auto it = structs_.find(lit.type_name);
  if (it == structs_.end()) {
    AddCompileError(kCodeUnknownStructType, kPathStructLiteral, fmt::format("unknown struct type: {}", lit.type_name));
    return;
  }
  const StructInfo& info = it->second;
  std::map<std::string_view, const fe::Expression*> given;
  for (const auto& f : lit.fields) {
    if (given.contains(f.name)) {
      AddCompileError(kCodeDuplicateStructField, kPathStructLiteral,
                      fmt::format("duplicate field {} for struct {}", QuoteName(f.name), QuoteName(info.name)));
      return;
    }
    bool known = false;
    for (const auto& decl : info.fields) known = known || decl.name == f.name;
    if (!known) {
      AddCompileError(kCodeUnknownStructField, kPathStructLiteral,
                      fmt::format("unknown field {} for struct {}", QuoteName(f.name), QuoteName(info.name)));
      return;
    }
    given.emplace(f.name, f.value);
  }
  for (const auto& decl : info.fields) {
    auto g = given.find(decl.name);
    if (g != given.end()) {
      std::string_view kind = LiteralKindName(g->second);
      if (!kind.empty() && !LiteralFitsType(decl.type_name, kind)) {
        AddCompileErrorWithTypes(kCodeStructFieldTypeMismatch, kPathStructLiteral,
                                 fmt::format("field {} for struct {} expects {}", QuoteName(decl.name),
                                             QuoteName(info.name), QuoteName(decl.type_name)),
                                 decl.type_name, std::string(kind));
        return;
      }
      CompileValueAs(g->second, ResolveType(decl.type_name));
    } else if (lit.has_zero_fill) {
      EmitZeroValue(decl.type_name);
    } else {
      AddCompileError(
          kCodeMissingStructField, kPathStructLiteral,
          fmt::format("missing required field {} for struct {}", QuoteName(decl.name), QuoteName(info.name)));
      return;
    }
  }
  SetLine(&lit);
  Emit(Opcode::NEW_STRUCT, AddConstant(lit.type_name));
}

void Compiler::CompileNew(const fe::NewExpr& expr) {
  Emit(Opcode::NEW_OBJECT, AddConstant(expr.class_name));
  auto it = classes_.find(expr.class_name);
  bool has_constructor = false;
  if (it != classes_.end()) {
    for (const auto* m : it->second.methods) has_constructor = has_constructor || m->name.value == expr.class_name;
  }
  if (!has_constructor) return;
  Emit(Opcode::DUP);
  CompileArgumentsAs(expr.arguments, MethodParamTypes(expr.class_name, expr.class_name));
  SetLine(&expr);
  EmitPacked(Opcode::CALL_METHOD, AddConstant(expr.class_name), int(expr.arguments.size()));
  Emit(Opcode::POP);
}

// A super call is resolved from the class that declares the calling method,
// not from the receiver's class: the constant names the parent of the
// declaring class and the method ("Parent.method"), and the interpreter
// looks the method up from that parent upwards. Resolving from the
// receiver would make a super call in an inherited method call itself.
//
// Every super is checked here, where it is compiled, so one in a lambda, a
// case guard or top-level code is caught as well as one in a method body.
void Compiler::CompileSuper(const fe::SuperExpr& expr) {
  auto cls = classes_.find(current_class_);
  if (cls == classes_.end() || cls->second.parent.empty()) {
    std::string where = current_class_.empty() ? chunk_->source_name : current_class_;
    AddCompileError(kCodeSuperWithoutParent, kPathSuper,
                    fmt::format("super can only be used in class {} when a parent class exists", QuoteName(where)));
    Emit(Opcode::PUSH_NULL);  // keeps the stack as the call would leave it
    return;
  }
  const std::string& parent = cls->second.parent;
  CompileThis();
  for (const auto* a : expr.arguments) CompileExpression(a);
  SetLine(&expr);
  std::string method = expr.method ? expr.method->value : parent;
  EmitPacked(Opcode::CALL_SUPER, AddConstant(parent + "." + method), int(expr.arguments.size()));
}

}  // namespace zarvo::internal::script::compiler
