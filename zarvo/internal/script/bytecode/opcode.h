// The instruction set of the script bytecode: every opcode with its number
// and operand form, defined once in the table below. The numbers are part of
// the compiled form and never change; 143 to 255 are unassigned.
//
// An instruction is one opcode byte and one signed 32-bit operand, whatever
// the operand's form, so the run loop indexes the code list directly and a
// jump is a plain assignment of the instruction index:
//
//   none     the operand is ignored (the compiler writes 0)
//   whole    the full 32 bits: constant index, local slot, global index,
//            element index or count, or an absolute jump target
//   lo/hi    lo = bits 0-15, hi = the operand shifted right by 16; written
//            as hi x 65536 + lo
//   8/8/16   only JUMP_IF_LOCAL_LT_LOCAL_INT: left slot in bits 0-7, right
//            slot in bits 8-15, jump target in bits 16-31
#pragma once

#include <cstdint>
#include <string_view>

namespace zarvo::internal::script::bytecode {

// Says how an instruction's operand is to be taken apart: kLoHi by OperandLo and OperandHi,
// kLocalLocalTarget by UnpackLocalLocalTarget, kWhole as it stands. kNone comes first and so has
// the value 0, which makes it the form of a table row that has not been filled in.
enum class OperandForm : std::uint8_t { kNone, kWhole, kLoHi, kLocalLocalTarget };

// X(name, number, operand form)
#define QN_SCRIPT_OPCODES(X)                            \
  X(LOAD_CONST_INT, 0, kWhole)                          \
  X(LOAD_CONST_FLOAT, 1, kWhole)                        \
  X(LOAD_CONST_LONG, 2, kWhole)                         \
  X(LOAD_CONST_ULONG, 3, kWhole)                        \
  X(LOAD_CONST_DOUBLE, 4, kWhole)                       \
  X(LOAD_CONST_STRING, 5, kWhole)                       \
  X(LOAD_CONST_VALUE, 6, kWhole)                        \
  X(PUSH_TRUE, 7, kNone)                                \
  X(PUSH_FALSE, 8, kNone)                               \
  X(PUSH_NULL, 9, kNone)                                \
  X(POP, 10, kNone)                                     \
  X(DUP, 11, kNone)                                     \
  X(LOAD_LOCAL, 12, kWhole)                             \
  X(STORE_LOCAL, 13, kWhole)                            \
  X(LOAD_GLOBAL, 14, kWhole)                            \
  X(STORE_GLOBAL, 15, kWhole)                           \
  X(LOAD_NATIVE_VALUE, 16, kWhole)                      \
  X(ADD, 17, kNone)                                     \
  X(SUB, 18, kNone)                                     \
  X(MUL, 19, kNone)                                     \
  X(DIV, 20, kNone)                                     \
  X(MOD, 21, kNone)                                     \
  X(NEG, 22, kNone)                                     \
  X(ADD_INT, 23, kNone)                                 \
  X(SUB_INT, 24, kNone)                                 \
  X(MUL_INT, 25, kNone)                                 \
  X(DIV_INT, 26, kNone)                                 \
  X(MOD_INT, 27, kNone)                                 \
  X(ADD_DOUBLE, 28, kNone)                              \
  X(SUB_DOUBLE, 29, kNone)                              \
  X(MUL_DOUBLE, 30, kNone)                              \
  X(DIV_DOUBLE, 31, kNone)                              \
  X(ADD_LONG, 32, kNone)                                \
  X(SUB_LONG, 33, kNone)                                \
  X(MUL_LONG, 34, kNone)                                \
  X(DIV_LONG, 35, kNone)                                \
  X(MOD_LONG, 36, kNone)                                \
  X(ADD_ULONG, 37, kNone)                               \
  X(SUB_ULONG, 38, kNone)                               \
  X(MUL_ULONG, 39, kNone)                               \
  X(DIV_ULONG, 40, kNone)                               \
  X(MOD_ULONG, 41, kNone)                               \
  X(ADD_FLOAT, 42, kNone)                               \
  X(SUB_FLOAT, 43, kNone)                               \
  X(MUL_FLOAT, 44, kNone)                               \
  X(DIV_FLOAT, 45, kNone)                               \
  X(CONCAT, 46, kNone)                                  \
  X(CONCAT_LOCAL_CONST, 47, kLoHi)                      \
  X(EQ, 48, kNone)                                      \
  X(NE, 49, kNone)                                      \
  X(LT, 50, kNone)                                      \
  X(LE, 51, kNone)                                      \
  X(GT, 52, kNone)                                      \
  X(GE, 53, kNone)                                      \
  X(EQ_INT, 54, kNone)                                  \
  X(NE_INT, 55, kNone)                                  \
  X(LT_INT, 56, kNone)                                  \
  X(LE_INT, 57, kNone)                                  \
  X(GT_INT, 58, kNone)                                  \
  X(GE_INT, 59, kNone)                                  \
  X(EQ_DOUBLE, 60, kNone)                               \
  X(NE_DOUBLE, 61, kNone)                               \
  X(LT_DOUBLE, 62, kNone)                               \
  X(LE_DOUBLE, 63, kNone)                               \
  X(GT_DOUBLE, 64, kNone)                               \
  X(GE_DOUBLE, 65, kNone)                               \
  X(EQ_LONG, 66, kNone)                                 \
  X(NE_LONG, 67, kNone)                                 \
  X(LT_LONG, 68, kNone)                                 \
  X(LE_LONG, 69, kNone)                                 \
  X(GT_LONG, 70, kNone)                                 \
  X(GE_LONG, 71, kNone)                                 \
  X(EQ_ULONG, 72, kNone)                                \
  X(NE_ULONG, 73, kNone)                                \
  X(LT_ULONG, 74, kNone)                                \
  X(LE_ULONG, 75, kNone)                                \
  X(GT_ULONG, 76, kNone)                                \
  X(GE_ULONG, 77, kNone)                                \
  X(EQ_FLOAT, 78, kNone)                                \
  X(NE_FLOAT, 79, kNone)                                \
  X(LT_FLOAT, 80, kNone)                                \
  X(LE_FLOAT, 81, kNone)                                \
  X(GT_FLOAT, 82, kNone)                                \
  X(GE_FLOAT, 83, kNone)                                \
  X(AND, 84, kNone)                                     \
  X(OR, 85, kNone)                                      \
  X(NOT, 86, kNone)                                     \
  X(JUMP, 87, kWhole)                                   \
  X(JUMP_IF_FALSE, 88, kWhole)                          \
  X(JUMP_IF_TRUE, 89, kWhole)                           \
  X(JUMP_IF_NULL, 90, kWhole)                           \
  X(JUMP_IF_NOT_NULL, 91, kWhole)                       \
  X(CALL, 92, kLoHi)                                    \
  X(CALL_DIRECT, 93, kLoHi)                             \
  X(CALL_VALUE, 94, kWhole)                             \
  X(RETURN, 95, kNone)                                  \
  X(RETURN_VOID, 96, kNone)                             \
  X(YIELD, 97, kNone)                                   \
  X(YIELD_VOID, 98, kNone)                              \
  X(NEW_OBJECT, 99, kWhole)                             \
  X(GET_FIELD, 100, kWhole)                             \
  X(SET_FIELD, 101, kWhole)                             \
  X(CALL_METHOD, 102, kLoHi)                            \
  X(CALL_SUPER, 103, kLoHi)                             \
  X(IS_TYPE, 104, kWhole)                               \
  X(CAST, 105, kWhole)                                  \
  X(NEW_ARRAY, 106, kWhole)                             \
  X(INDEX_GET, 107, kNone)                              \
  X(INDEX_SET, 108, kNone)                              \
  X(ARRAY_PUSH, 109, kNone)                             \
  X(ARRAY_LEN, 110, kNone)                              \
  X(ARRAY_GET_CONST, 111, kWhole)                       \
  X(ARRAY_SET_CONST, 112, kWhole)                       \
  X(ARRAY_PUSH_LOCAL_CONST, 113, kLoHi)                 \
  X(NEW_MAP, 114, kNone)                                \
  X(MAP_GET, 115, kNone)                                \
  X(MAP_SET, 116, kNone)                                \
  X(MAP_DELETE, 117, kNone)                             \
  X(MAP_SIZE, 118, kNone)                               \
  X(MAP_GET_CONST_KEY, 119, kWhole)                     \
  X(MAP_SET_CONST_KEY, 120, kWhole)                     \
  X(NEW_STRUCT, 121, kWhole)                            \
  X(NOP, 122, kNone)                                    \
  X(HALT, 123, kNone)                                   \
  X(STORE_LOCAL_POP, 124, kWhole)                       \
  X(STORE_GLOBAL_POP, 125, kWhole)                      \
  X(INC_LOCAL_INT, 126, kWhole)                         \
  X(DEC_LOCAL_INT, 127, kWhole)                         \
  X(ADD_LOCAL_LOCAL_INT, 128, kLoHi)                    \
  X(JUMP_IF_LOCAL_LT_LOCAL_INT, 129, kLocalLocalTarget) \
  X(ITER_LEN, 130, kNone)                               \
  X(ITER_AT, 131, kNone)                                \
  X(MAKE_CELL, 132, kNone)                              \
  X(LOAD_CELL_LOCAL, 133, kWhole)                       \
  X(STORE_CELL_LOCAL, 134, kWhole)                      \
  X(STORE_CELL_LOCAL_POP, 135, kWhole)                  \
  X(MAKE_CLOSURE, 136, kLoHi)                           \
  X(PUSH_HANDLER, 137, kWhole)                          \
  X(POP_HANDLER, 138, kNone)                            \
  X(PUSH_DEFER, 139, kWhole)                            \
  X(END_DEFER, 140, kNone)                              \
  X(LOAD_ENUM_CONST, 141, kWhole)                       \
  X(CONCAT_N, 142, kWhole)

// Opcode names are the fixed names of the instruction set.
enum class Opcode : std::uint8_t {
// Turns a list row into an enumerator and drops the form: X(JUMP, 87, kWhole) becomes JUMP = 87.
// Since the number is written out, moving a row within the list does not renumber anything.
#define QN_OPCODE_ENUM(name, number, form) name = number,
  // The same list fills the lookup table in opcode.cpp, so a new row reaches both. kOpcodeCount
  // has to grow with it: a row numbered at or above the count would index past the table while it
  // is built at compile time, and a count raised without a row leaves an empty name, so either
  // slip stops the build.
  QN_SCRIPT_OPCODES(QN_OPCODE_ENUM)
#undef QN_OPCODE_ENUM
};

// Opcodes 0..kOpcodeCount-1 are assigned.
inline constexpr int kOpcodeCount = 143;

// One row of the lookup table. The opcode's number is not stored, because it is the row's index.
struct OpcodeInfo {
  // Views the string literal made from the list entry, so it stays valid for the whole run. An
  // empty name marks a number without a row, which the compile-time check in opcode.cpp refuses.
  std::string_view name;
  // Describes the layout of the operand and not its meaning: kWhole covers a constant index as
  // well as a jump target.
  OperandForm form;
};

// The table row of an opcode, or nullptr for an unassigned number.
const OpcodeInfo* LookupOpcode(std::uint8_t op);
// The opcode's name, or "" for an unassigned number.
std::string_view OpcodeName(std::uint8_t op);
// The cast selects the overload for raw bytes; passing op unchanged would call this function again
// without end. An Opcode made from an unassigned byte gives an empty name here too.
inline std::string_view OpcodeName(Opcode op) { return OpcodeName(std::uint8_t(op)); }

// An aggregate, so code lists can be written as {Opcode::POP, 0}; that form depends on the opcode
// staying the first member. Where int32 is aligned to four bytes, padding follows the opcode, so
// instructions should be compared by member and not as raw memory.
struct Instruction {
  // The default has to be named because NOP is 122. Zeroed memory would read as opcode 0,
  // LOAD_CONST_INT, whereas a default-constructed instruction does nothing.
  Opcode op = Opcode::NOP;
  // Signed, so any operand with bit 31 set is negative. The helpers below differ in how they treat
  // that bit: OperandHi keeps the sign, UnpackLocalLocalTarget reads the bits as unsigned.
  std::int32_t operand = 0;
};

// Two-half operands (lo/hi).
constexpr std::int32_t OperandLo(std::int32_t operand) { return operand & 0xFFFF; }
// The shift keeps the sign, so the high half runs from -32768 to 32767 while the low half runs
// from 0 to 65535. For the operand -65531 the halves are lo 5 and hi -1, which PackLoHi puts
// together again as -65536 + 5.
constexpr std::int32_t OperandHi(std::int32_t operand) { return operand >> 16; }
// Packs lo 3 and hi 2 as 131075. The halves are added without masking, so lo must lie in 0 to
// 65535: lo 65536 with hi 2 would read back as lo 0 and hi 3. hi must fit a signed 16-bit value,
// or the product overflows int32; the largest legal pair, 65535 and 32767, gives exactly
// 2147483647.
constexpr std::int32_t PackLoHi(std::int32_t lo, std::int32_t hi) { return hi * 65536 + lo; }

// The operand of JUMP_IF_LOCAL_LT_LOCAL_INT, read as unsigned.
struct LocalLocalTarget {
  // Has 8 bits in the operand, so it can name slots 0 to 255. A compare on a higher slot cannot
  // use this instruction.
  int left;
  // Limited to slots 0 to 255 in the same way; the instruction's name puts it on the greater side
  // of the less-than.
  int right;
  // An absolute instruction index from 0 to 65535. JUMP and its conditional relatives carry the
  // target in the whole operand and reach further, so code beyond that index needs them.
  int target;
  // Compares all three parts, and can be used in constant expressions because the members can.
  bool operator==(const LocalLocalTarget&) const = default;
};
// Inverse of PackLocalLocalTarget for parts within their ranges. OperandLo and OperandHi do not
// fit this form: the first would return both slots as one number, the second would give a negative
// target from 32768 upwards.
constexpr LocalLocalTarget UnpackLocalLocalTarget(std::int32_t operand) {
  // Made unsigned before shifting so that bit 31 counts as part of the target. Target 40000 with
  // both slots 0 is stored as -1673527296; shifted as a signed value it would give -25536, shifted
  // as unsigned it gives 40000.
  auto u = std::uint32_t(operand);
  // The operand 655873 is 0xA0201: the lowest byte gives left 1, the next gives right 2, and the
  // upper half gives target 10.
  return LocalLocalTarget{int(u & 0xFF), int((u >> 8) & 0xFF), int(u >> 16)};
}
// Callers must keep left and right within 0 to 255 and target within 0 to 65535, as nothing is
// checked or masked here. An excess carries into the next part: left 256 with right 2 reads back
// as left 0 and right 3.
constexpr std::int32_t PackLocalLocalTarget(int left, int right, int target) {
  // Left 1, right 2 and target 10 give 1 + 512 + 655360 = 655873. The sum is formed in unsigned
  // arithmetic because a target of 32768 or more passes the int32 maximum; the final cast keeps
  // the 32 bits and turns such an operand negative.
  return std::int32_t(std::uint32_t(left) + std::uint32_t(right) * 256u + std::uint32_t(target) * 65536u);
}

}  // namespace zarvo::internal::script::bytecode
