/*
 * Pins the opcode table and the operand packing, so a renumbered or renamed instruction fails
 * here. One test checks chosen opcodes against literal numbers, names and operand forms, and a
 * second sweeps the whole byte range for gaps and duplicate names. The last packs operands,
 * compares them with plain arithmetic and unpacks them again.
 */
#include "zarvo/internal/script/bytecode/opcode.h"

#include <set>

#include <gtest/gtest.h>

namespace zarvo::internal::script::bytecode {
namespace {

TEST(OpcodeTest, NumbersNamesAndFormsAreFixed) {
  const struct {
    Opcode op;
    int number;
    const char* name;
    OperandForm form;
  } cases[] = {
      {Opcode::LOAD_CONST_INT, 0, "LOAD_CONST_INT", OperandForm::kWhole},
      {Opcode::LOAD_CONST_VALUE, 6, "LOAD_CONST_VALUE", OperandForm::kWhole},
      {Opcode::ADD, 17, "ADD", OperandForm::kNone},
      {Opcode::CONCAT_LOCAL_CONST, 47, "CONCAT_LOCAL_CONST", OperandForm::kLoHi},
      {Opcode::GE_FLOAT, 83, "GE_FLOAT", OperandForm::kNone},
      {Opcode::JUMP_IF_NOT_NULL, 91, "JUMP_IF_NOT_NULL", OperandForm::kWhole},
      {Opcode::CALL, 92, "CALL", OperandForm::kLoHi},
      {Opcode::CALL_VALUE, 94, "CALL_VALUE", OperandForm::kWhole},
      {Opcode::NEW_STRUCT, 121, "NEW_STRUCT", OperandForm::kWhole},
      {Opcode::NOP, 122, "NOP", OperandForm::kNone},
      {Opcode::HALT, 123, "HALT", OperandForm::kNone},
      {Opcode::JUMP_IF_LOCAL_LT_LOCAL_INT, 129, "JUMP_IF_LOCAL_LT_LOCAL_INT", OperandForm::kLocalLocalTarget},
      {Opcode::MAKE_CLOSURE, 136, "MAKE_CLOSURE", OperandForm::kLoHi},
      {Opcode::END_DEFER, 140, "END_DEFER", OperandForm::kNone},
      {Opcode::LOAD_ENUM_CONST, 141, "LOAD_ENUM_CONST", OperandForm::kWhole},
      {Opcode::CONCAT_N, 142, "CONCAT_N", OperandForm::kWhole},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(int(c.op), c.number) << c.name;
    // A fatal check, because the form comparison below dereferences the result of the same lookup.
    ASSERT_NE(LookupOpcode(std::uint8_t(c.number)), nullptr) << c.name;
    EXPECT_EQ(OpcodeName(c.op), c.name);
    EXPECT_EQ(LookupOpcode(std::uint8_t(c.number))->form, c.form) << c.name;
  }
}

TEST(OpcodeTest, OnlyZeroTo142AreAssignedAndNamesAreDistinct) {
  std::set<std::string_view> names;
  // The counter is an int: a std::uint8_t would wrap from 255 to 0 and the loop would not end.
  for (int op = 0; op < 256; ++op) {
    bool assigned = op < kOpcodeCount;
    EXPECT_EQ(LookupOpcode(std::uint8_t(op)) != nullptr, assigned) << op;
    if (assigned) {
      // insert reports false for a name that is already in the set, which exposes two opcodes
      // sharing one.
      EXPECT_TRUE(names.insert(OpcodeName(std::uint8_t(op))).second) << op;
    }
  }
  EXPECT_EQ(names.size(), 143u);
  EXPECT_EQ(OpcodeName(std::uint8_t{143}), "");
  EXPECT_EQ(OpcodeName(std::uint8_t{255}), "");
}

TEST(OpcodeTest, OperandHalvesAndTheLoopBranchPacking) {
  // 513 is 2 * 256 + 1, so both bytes of the low half are in use; the packed value is 524801.
  std::int32_t packed = PackLoHi(513, 8);
  EXPECT_EQ(packed, 8 * 65536 + 513);
  EXPECT_EQ(OperandLo(packed), 513);
  EXPECT_EQ(OperandHi(packed), 8);
  // 32767 is the largest high half that leaves the int32 non-negative.
  EXPECT_EQ(OperandHi(PackLoHi(65535, 32767)), 32767);
  EXPECT_EQ(OperandLo(PackLoHi(65535, 32767)), 65535);

  // A target of 40000 sets bit 31 of the packed operand, so the sum is compared unsigned and the
  // target must unpack as 40000, not as a negative number.
  const LocalLocalTarget cases[] = {{0, 0, 0}, {3, 7, 42}, {255, 255, 65535}, {1, 200, 40000}};
  for (const auto& c : cases) {
    std::int32_t op = PackLocalLocalTarget(c.left, c.right, c.target);
    EXPECT_EQ(std::uint32_t(op),
              std::uint32_t(c.left) + std::uint32_t(c.right) * 256u + std::uint32_t(c.target) * 65536u);
    EXPECT_EQ(UnpackLocalLocalTarget(op), c);
  }
}

}  // namespace
}  // namespace zarvo::internal::script::bytecode
