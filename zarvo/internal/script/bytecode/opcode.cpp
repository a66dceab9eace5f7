// The opcode table, built from the one list in opcode.h.
#include "zarvo/internal/script/bytecode/opcode.h"

#include <array>

namespace zarvo::internal::script::bytecode {
namespace {

constexpr std::array<OpcodeInfo, kOpcodeCount> BuildTable() {
  std::array<OpcodeInfo, kOpcodeCount> table{};
#define QN_OPCODE_ROW(name, number, form) table[number] = OpcodeInfo{#name, OperandForm::form};
  QN_SCRIPT_OPCODES(QN_OPCODE_ROW)
#undef QN_OPCODE_ROW
  return table;
}

constexpr std::array<OpcodeInfo, kOpcodeCount> kTable = BuildTable();

// Every number from 0 to 141 has its row: a gap or a duplicate in the list
// would leave an empty name.
constexpr bool TableIsDense() {
  for (const auto& row : kTable) {
    if (row.name.empty()) return false;
  }
  return true;
}
static_assert(TableIsDense(), "every opcode number below kOpcodeCount needs a row");

}  // namespace

const OpcodeInfo* LookupOpcode(std::uint8_t op) { return op < kOpcodeCount ? &kTable[op] : nullptr; }

std::string_view OpcodeName(std::uint8_t op) {
  const OpcodeInfo* info = LookupOpcode(op);
  return info == nullptr ? std::string_view() : info->name;
}

}  // namespace zarvo::internal::script::bytecode
