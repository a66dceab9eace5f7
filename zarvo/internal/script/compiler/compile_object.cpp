// Values that build objects: this and the zero values of types.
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

}  // namespace zarvo::internal::script::compiler
