#include "zarvo/internal/script/interp/step_table.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <span>

namespace zarvo::internal::script::interp {
namespace {

using bytecode::Opcode;

// The step expected at an index: its kind and how many instructions it covers.
struct Want {
  std::size_t index;
  std::uint8_t kind;
  std::uint8_t span;
};

void ExpectSteps(const StepTable& t, std::span<const Want> wants) {
  for (const Want& w : wants) {
    EXPECT_EQ(t[w.index].kind, w.kind) << w.index;
    EXPECT_EQ(t[w.index].span, w.span) << w.index;
  }
}

// The step index a jump step at i lands on.
std::int64_t Destination(const StepTable& t, std::size_t i) { return std::int64_t(i) + t[i].target; }

TEST(StepTableTest, FusesLocalConstantGroupsAndKeepsEveryIndex) {
  bytecode::Chunk chunk;
  chunk.constants = {std::int32_t(5), std::string("s"), std::int64_t(9)};
  chunk.local_count = 3;
  chunk.code = {
      {Opcode::LOAD_LOCAL, 1}, {Opcode::LOAD_CONST_INT, 0},
      {Opcode::SUB_INT, 0},  // 0: s - 5
      {Opcode::LOAD_LOCAL, 0}, {Opcode::LOAD_CONST_INT, 0},
      {Opcode::LT_INT, 0},     {Opcode::JUMP_IF_FALSE, 42},  // 3: jump unless s < 5
      {Opcode::LOAD_LOCAL, 0}, {Opcode::LOAD_CONST_INT, 0},
      {Opcode::EQ_INT, 0},  // 7: push s == 5
      {Opcode::LOAD_LOCAL, 0}, {Opcode::LOAD_CONST_INT, 2},
      {Opcode::ADD_INT, 0},  // 10: int64 constant
      {Opcode::LOAD_LOCAL, 0}, {Opcode::LOAD_CONST_INT, 0},
      {Opcode::MUL_INT, 0},                                  // 13: no fused form
      {Opcode(201), 0},                                      // 16: unassigned
      {Opcode::LOAD_LOCAL, 2}, {Opcode::GET_FIELD, 1},       // 17: s.f
      {Opcode::LOAD_LOCAL, 0}, {Opcode::LOAD_CONST_INT, 0},  // 19: cut by the end
  };
  StepTable t(chunk);
  ASSERT_EQ(t.size(), chunk.code.size());
  const Want wants[] = {
      {0, std::uint8_t(StepKind::kLocalSubConst), 3},
      {1, std::uint8_t(StepKind::kTopSubIntConst), 2},  // a jump to 1 runs the rest as one step
      {2, std::uint8_t(Opcode::SUB_INT), 1},
      {3, std::uint8_t(StepKind::kJumpUnlessLocalLtConst), 4},
      {7, std::uint8_t(StepKind::kLocalEqConst), 3},
      {10, std::uint8_t(Opcode::LOAD_LOCAL), 1},
      {11, std::uint8_t(Opcode::LOAD_CONST_INT), 1},  // not an int32: the loader converts it
      {13, std::uint8_t(Opcode::LOAD_LOCAL), 1},
      {16, std::uint8_t(StepKind::kUnassigned), 1},
      {17, std::uint8_t(StepKind::kLocalGetField), 2},
      {18, std::uint8_t(Opcode::GET_FIELD), 1},
      {19, std::uint8_t(Opcode::LOAD_LOCAL), 1},
      {20, std::uint8_t(StepKind::kConstInt), 1},
  };
  ExpectSteps(t, wants);
  EXPECT_EQ(t[0].slot, 1);
  EXPECT_EQ(t[0].value, 5);
  EXPECT_EQ(Destination(t, 3), 21);  // past the end: the end step
  EXPECT_EQ(t[1].value, 5);
  EXPECT_EQ(t[17].slot, 2);
}

// Two locals and a typed double or int operation or an element read: one
// step with both slots and the operation; other operations beside two
// loads stay as written.
TEST(StepTableTest, FusesOperationsOnTwoLocals) {
  bytecode::Chunk chunk;
  chunk.local_count = 5;
  chunk.code = {{Opcode::LOAD_LOCAL, 1}, {Opcode::LOAD_LOCAL, 2}, {Opcode::DIV_DOUBLE, 0}, {Opcode::LOAD_LOCAL, 3},
                {Opcode::LOAD_LOCAL, 4}, {Opcode::SUB_DOUBLE, 0}, {Opcode::LOAD_LOCAL, 0}, {Opcode::LOAD_LOCAL, 1},
                {Opcode::MUL_INT, 0},    {Opcode::LOAD_LOCAL, 0}, {Opcode::LOAD_LOCAL, 1}, {Opcode::INDEX_GET, 0},
                {Opcode::LOAD_LOCAL, 0}, {Opcode::LOAD_LOCAL, 1}, {Opcode::DIV_INT, 0}};
  StepTable t(chunk);
  EXPECT_EQ(t[0].kind, std::uint8_t(StepKind::kLocalLocalOp));
  EXPECT_EQ(t[0].span, 3);
  EXPECT_EQ(t[0].slot, 1);
  EXPECT_EQ(t[0].value, 2);
  EXPECT_EQ(t[0].target, std::int32_t(LocalLocalOp::kDivDouble));
  EXPECT_EQ(t[1].kind, std::uint8_t(Opcode::LOAD_LOCAL));  // a jump to 1 runs the rest as written
  EXPECT_EQ(t[3].kind, std::uint8_t(StepKind::kLocalLocalOp));
  EXPECT_EQ(t[3].target, std::int32_t(LocalLocalOp::kSubDouble));
  EXPECT_EQ(t[6].target, std::int32_t(LocalLocalOp::kMulInt));
  EXPECT_EQ(t[9].target, std::int32_t(LocalLocalOp::kIndexGet));
  EXPECT_EQ(t[12].kind, std::uint8_t(StepKind::kLocalLocal));  // two pushes
  EXPECT_TRUE(t.Matches(chunk));
}

// A comparison of the int32 or the generic family before a conditional
// jump is one step, with the jump's target and a mask that says for which
// outcomes it jumps; a load of a local before them joins the step.
TEST(StepTableTest, FusesComparisonsWithTheJumpAfterThem) {
  bytecode::Chunk chunk;
  chunk.local_count = 4;
  chunk.code = {{Opcode::LT, 0},         {Opcode::JUMP_IF_TRUE, 7},                              // 0
                {Opcode::LOAD_LOCAL, 3}, {Opcode::GE_INT, 0},       {Opcode::JUMP_IF_FALSE, 9},  // 2
                {Opcode::EQ_DOUBLE, 0},  {Opcode::JUMP_IF_TRUE, 1},                              // 5: no such family
                {Opcode::NE, 0},         {Opcode::POP, 0},                                       // 7: no jump
                {Opcode::LOAD_LOCAL, 1}, {Opcode::EQ_INT, 0},       {Opcode::JUMP_IF_TRUE, 0}};  // 9
  StepTable t(chunk);
  EXPECT_EQ(t[0].kind, std::uint8_t(StepKind::kCompareJump));
  EXPECT_EQ(t[0].span, 2);
  EXPECT_EQ(Destination(t, 0), 7);
  EXPECT_EQ(t[0].value, CompareJumpMask(2, true) | kCompareGeneric);
  EXPECT_EQ(t[2].kind, std::uint8_t(StepKind::kLocalCompareJump));
  EXPECT_EQ(t[2].span, 3);
  EXPECT_EQ(t[2].slot, 3);
  EXPECT_EQ(Destination(t, 2), 9);
  EXPECT_EQ(t[2].value, CompareJumpMask(5, false));
  EXPECT_EQ(t[3].kind, std::uint8_t(StepKind::kCompareJump));  // a jump to 3 skips only the load
  EXPECT_EQ(t[5].kind, std::uint8_t(Opcode::EQ_DOUBLE));
  EXPECT_EQ(t[7].kind, std::uint8_t(Opcode::NE));
  EXPECT_EQ(t[9].kind, std::uint8_t(StepKind::kLocalCompareJump));
  EXPECT_EQ(Destination(t, 9), 0);
  EXPECT_TRUE(t.Matches(chunk));
}

// A double constant held in its own word is one step carrying the word;
// one that needs a box, and constants of other kinds, stay as written.
// Double arithmetic, typed or generic, before a store-and-pop of a local is
// one step naming the local and the operation.
TEST(StepTableTest, FusesDoubleConstantsAndArithmeticIntoALocal) {
  bytecode::Chunk chunk;
  const double negative_huge = -std::ldexp(1.0, 1020);  // its bits read as a tagged word
  chunk.constants = {1.5, negative_huge, 2.5f, std::nan(""), -0.0};
  chunk.local_count = 4;
  chunk.code = {{Opcode::LOAD_CONST_DOUBLE, 0},
                {Opcode::LOAD_CONST_DOUBLE, 1},
                {Opcode::LOAD_CONST_DOUBLE, 2},
                {Opcode::LOAD_CONST_DOUBLE, 3},
                {Opcode::LOAD_CONST_DOUBLE, 4},  // 0-4
                {Opcode::ADD, 0},
                {Opcode::STORE_LOCAL_POP, 3},  // 5
                {Opcode::DIV_DOUBLE, 0},
                {Opcode::STORE_LOCAL_POP, 0},  // 7
                {Opcode::MOD, 0},
                {Opcode::STORE_LOCAL_POP, 1},  // 9: no double form
                {Opcode::MUL_DOUBLE, 0},
                {Opcode::STORE_LOCAL, 1},  // 11: value kept
                {Opcode::SUB_DOUBLE, 0}};  // 13: cut by the end
  StepTable t(chunk);
  const Want wants[] = {
      {0, std::uint8_t(StepKind::kConstWord), 1},
      {1, std::uint8_t(Opcode::LOAD_CONST_DOUBLE), 1},
      {2, std::uint8_t(Opcode::LOAD_CONST_DOUBLE), 1},
      {3, std::uint8_t(StepKind::kConstWord), 1},
      {4, std::uint8_t(StepKind::kTopAddDoubleConst), 2},
      {5, std::uint8_t(StepKind::kArithStoreLocal), 2},
      {6, std::uint8_t(Opcode::STORE_LOCAL_POP), 1},
      {7, std::uint8_t(StepKind::kArithStoreLocal), 2},
      {9, std::uint8_t(Opcode::MOD), 1},
      {11, std::uint8_t(Opcode::MUL_DOUBLE), 1},
      {13, std::uint8_t(Opcode::SUB_DOUBLE), 1},
  };
  ExpectSteps(t, wants);
  EXPECT_EQ(ConstWord(t[0]), std::bit_cast<vm::Value>(1.5));
  EXPECT_EQ(ConstWord(t[3]), vm::kCanonicalNaN);
  EXPECT_EQ(ConstWord(t[4]), std::bit_cast<vm::Value>(-0.0));
  EXPECT_EQ(t[5].slot, 3);
  EXPECT_EQ(t[5].target, std::int32_t(LocalLocalOp::kAddDouble));
  EXPECT_EQ(t[7].slot, 0);
  EXPECT_EQ(t[7].target, std::int32_t(LocalLocalOp::kDivDouble));
  EXPECT_TRUE(t.Matches(chunk));
  bytecode::Chunk other = chunk;
  other.constants[4] = 0.0;  // the same value, another word
  EXPECT_FALSE(t.Matches(other));
}

// Every step carries its opcode and operand; jumps land inside the table
// (past the end on the end step, before the start on the bad-jump step);
// the two-local instructions carry both locals decoded; and an instruction
// whose local lies outside the chunk's local_count is left to the general
// switch, with no fused step over it.
TEST(StepTableTest, CarriesOperandsAndKeepsJumpsAndLocalsInside) {
  bytecode::Chunk chunk;
  chunk.local_count = 2;
  chunk.code = {{Opcode::LOAD_GLOBAL, 7},
                {Opcode::JUMP, 3},
                {Opcode::JUMP_IF_FALSE, 99},
                {Opcode::JUMP_IF_TRUE, -4},
                {Opcode::ADD_LOCAL_LOCAL_INT, bytecode::PackLoHi(1, 0)},
                {Opcode::JUMP_IF_LOCAL_LT_LOCAL_INT, bytecode::PackLocalLocalTarget(0, 1, 2)},
                {Opcode::LOAD_LOCAL, 2},
                {Opcode::STORE_LOCAL_POP, -1},
                {Opcode::LOAD_LOCAL, 1},
                {Opcode::LOAD_LOCAL, 5},
                {Opcode::ADD_INT, 0},
                {Opcode::ADD_LOCAL_LOCAL_INT, bytecode::PackLoHi(0, 2)}};
  StepTable t(chunk);
  const std::size_t n = chunk.code.size();
  ASSERT_EQ(t.size(), n);
  EXPECT_EQ(t[0].op, std::uint8_t(Opcode::LOAD_GLOBAL));
  EXPECT_EQ(t[0].slot, 7);
  EXPECT_EQ(Destination(t, 1), 3);
  EXPECT_EQ(Destination(t, 2), std::int64_t(n));
  EXPECT_EQ(Destination(t, 3), std::int64_t(n) + 1);
  EXPECT_EQ(t[n].kind, std::uint8_t(StepKind::kEnd));
  EXPECT_EQ(t[n + 1].kind, std::uint8_t(StepKind::kBadJump));
  EXPECT_EQ(t[n + 1].value, -4);
  EXPECT_EQ(t[4].slot, 1);
  EXPECT_EQ(t[4].value, 0);
  EXPECT_EQ(t[5].kind, std::uint8_t(Opcode::JUMP_IF_LOCAL_LT_LOCAL_INT));
  EXPECT_EQ(t[5].slot, 0);
  EXPECT_EQ(t[5].value, 1);
  EXPECT_EQ(Destination(t, 5), 2);
  for (std::size_t i : {6, 7, 9, 11}) {
    EXPECT_EQ(t[i].kind, std::uint8_t(StepKind::kGeneral)) << i;
    EXPECT_EQ(t[i].op, std::uint8_t(chunk.code[i].op)) << i;
  }
  EXPECT_EQ(t[8].kind, std::uint8_t(Opcode::LOAD_LOCAL));  // not fused with the load of local 5
  EXPECT_EQ(t[8].span, 1);
  EXPECT_TRUE(t.Matches(chunk));
}

// A local's field read before double arithmetic, typed or generic, is one
// step on the top; before anything else it stays a field read.
TEST(StepTableTest, FusesALocalsFieldWithTheArithmeticAfterIt) {
  bytecode::Chunk chunk;
  chunk.local_count = 2;
  chunk.constants = {std::string("x")};
  chunk.code = {{Opcode::LOAD_LOCAL, 1}, {Opcode::GET_FIELD, 0},  {Opcode::SUB, 0},        {Opcode::LOAD_LOCAL, 0},
                {Opcode::GET_FIELD, 0},  {Opcode::DIV_DOUBLE, 0}, {Opcode::LOAD_LOCAL, 0}, {Opcode::GET_FIELD, 0},
                {Opcode::MOD, 0},        {Opcode::LOAD_LOCAL, 1}, {Opcode::GET_FIELD, 0}};
  StepTable t(chunk);
  EXPECT_EQ(t[0].kind, std::uint8_t(StepKind::kTopLocalFieldArith));
  EXPECT_EQ(t[0].span, 3);
  EXPECT_EQ(t[0].slot, 1);
  EXPECT_EQ(t[0].target, std::int32_t(LocalLocalOp::kSubDouble));
  EXPECT_EQ(t[1].kind, std::uint8_t(Opcode::GET_FIELD));  // a jump to 1 runs the read alone
  EXPECT_EQ(t[3].kind, std::uint8_t(StepKind::kTopLocalFieldArith));
  EXPECT_EQ(t[3].target, std::int32_t(LocalLocalOp::kDivDouble));
  EXPECT_EQ(t[6].kind, std::uint8_t(StepKind::kLocalGetField));  // no remainder
  EXPECT_EQ(t[9].kind, std::uint8_t(StepKind::kLocalGetField));  // nothing after it
  EXPECT_TRUE(t.Matches(chunk));
}

// The statements of an in-place object update (o.x = o.x + o.v * t):
// the object and its field read, the field in arithmetic with a local, and
// the arithmetic stored into a field, each one step. Other operations stay
// as written.
TEST(StepTableTest, FusesTheStepsOfAFieldUpdate) {
  bytecode::Chunk chunk;
  chunk.local_count = 3;
  chunk.constants = {std::string("x"), std::string("v")};
  chunk.code = {
      {Opcode::LOAD_LOCAL, 0}, {Opcode::LOAD_LOCAL, 0}, {Opcode::GET_FIELD, 0},                     // 0: o, o.x
      {Opcode::LOAD_LOCAL, 0}, {Opcode::GET_FIELD, 1},  {Opcode::LOAD_LOCAL, 1}, {Opcode::MUL, 0},  // 3: o.v * t
      {Opcode::ADD, 0},        {Opcode::SET_FIELD, 0},  {Opcode::POP, 0},                           // 7: o.x = a + b
      {Opcode::LOAD_LOCAL, 0}, {Opcode::GET_FIELD, 1},  {Opcode::LOAD_LOCAL, 1}, {Opcode::MOD, 0},  // 10: no remainder
      {Opcode::MOD, 0},        {Opcode::SET_FIELD, 0},  {Opcode::POP, 0},                           // 14: no remainder
  };
  StepTable t(chunk);
  const Want wants[] = {
      {0, std::uint8_t(StepKind::kLocalLocalGetField), 3},
      {1, std::uint8_t(StepKind::kLocalGetField), 2},  // a jump to 1 runs the read alone
      {3, std::uint8_t(StepKind::kLocalFieldLocalArith), 4},
      {4, std::uint8_t(Opcode::GET_FIELD), 1},
      {7, std::uint8_t(StepKind::kArithSetFieldPop), 3},
      {8, std::uint8_t(StepKind::kSetFieldPop), 2},
      {10, std::uint8_t(StepKind::kLocalGetField), 2},
      {14, std::uint8_t(Opcode::MOD), 1},
  };
  ExpectSteps(t, wants);
  EXPECT_EQ(t[0].slot, 0);
  EXPECT_EQ(t[0].value, 0);
  EXPECT_EQ(t[3].value, 1);
  EXPECT_EQ(t[3].target, std::int32_t(LocalLocalOp::kMulDouble));
  EXPECT_EQ(t[7].target, std::int32_t(LocalLocalOp::kAddDouble));
  EXPECT_TRUE(t.Matches(chunk));
}

// A field step's cache holds a whole header word and offsets up to 255;
// a field further in is not cached in the step.
TEST(StepTableTest, AFieldStepsCacheHoldsItsHeaderAndOffset) {
  Step s;
  SetFieldCache(s, 0xFEDCBA9876543210ULL, 255);
  EXPECT_EQ(s.field_offset, 255);
  EXPECT_EQ(FieldHeader(s), 0xFEDCBA9876543210ULL);
  Step far;
  SetFieldCache(far, 0x0000000700000100ULL, 256);
  EXPECT_EQ(far.field_offset, 0);
}

// A field store followed by a pop is one step; one whose value is used
// stays as written.
TEST(StepTableTest, FusesAFieldStoreAndThePopAfterIt) {
  bytecode::Chunk chunk;
  chunk.constants = {std::string("f")};
  chunk.code = {{Opcode::SET_FIELD, 0}, {Opcode::POP, 0}, {Opcode::SET_FIELD, 0}, {Opcode::RETURN, 0}};
  StepTable t(chunk);
  EXPECT_EQ(t[0].kind, std::uint8_t(StepKind::kSetFieldPop));
  EXPECT_EQ(t[0].span, 2);
  EXPECT_EQ(t[0].op, std::uint8_t(Opcode::SET_FIELD));
  EXPECT_EQ(t[0].slot, 0);
  EXPECT_EQ(t[1].kind, std::uint8_t(Opcode::POP));  // a jump to 1 runs the pop alone
  EXPECT_EQ(t[2].kind, std::uint8_t(Opcode::SET_FIELD));
  EXPECT_TRUE(t.Matches(chunk));
}

// A constant and the arithmetic after it is one step on the top: int32
// constants before the typed int32 operations (no divisor of 0 or -1),
// double constants held in their word before the double ones.
TEST(StepTableTest, FusesAConstantWithTheArithmeticAfterIt) {
  bytecode::Chunk chunk;
  chunk.constants = {std::int32_t(7), std::int32_t(0), std::int32_t(-1), 0.5, 0.0};
  chunk.code = {{Opcode::LOAD_CONST_INT, 0},    {Opcode::ADD_INT, 0},     // 0
                {Opcode::LOAD_CONST_INT, 0},    {Opcode::MOD_INT, 0},     // 2
                {Opcode::LOAD_CONST_INT, 1},    {Opcode::DIV_INT, 0},     // 4: a zero divisor
                {Opcode::LOAD_CONST_INT, 2},    {Opcode::MOD_INT, 0},     // 6: a -1 divisor
                {Opcode::LOAD_CONST_INT, 0},    {Opcode::ADD, 0},         // 8: not typed
                {Opcode::LOAD_CONST_DOUBLE, 3}, {Opcode::MUL, 0},         // 10
                {Opcode::LOAD_CONST_DOUBLE, 3}, {Opcode::SUB_DOUBLE, 0},  // 12
                {Opcode::LOAD_CONST_DOUBLE, 4}, {Opcode::DIV, 0},         // 14: a zero divisor
                {Opcode::LOAD_CONST_DOUBLE, 3}, {Opcode::MOD, 0}};        // 16: no double form
  StepTable t(chunk);
  struct KindAt {
    std::size_t index;
    StepKind kind;
  };
  const KindAt wants[] = {
      {0, StepKind::kTopAddIntConst},     {2, StepKind::kTopModIntConst}, {4, StepKind::kConstInt},
      {6, StepKind::kConstInt},           {8, StepKind::kConstInt},       {10, StepKind::kTopMulDoubleConst},
      {12, StepKind::kTopSubDoubleConst}, {14, StepKind::kConstWord},     {16, StepKind::kConstWord}};
  for (const KindAt& w : wants) {
    EXPECT_EQ(t[w.index].kind, std::uint8_t(w.kind)) << w.index;
    const bool fused = w.kind != StepKind::kConstInt && w.kind != StepKind::kConstWord;
    EXPECT_EQ(t[w.index].span, fused ? 2 : 1) << w.index;
  }
  EXPECT_EQ(t[0].value, 7);
  EXPECT_EQ(ConstWord(t[10]), std::bit_cast<vm::Value>(0.5));
  EXPECT_EQ(t[1].kind, std::uint8_t(Opcode::ADD_INT));  // a jump to 1 runs the rest as written
  EXPECT_TRUE(t.Matches(chunk));
  bytecode::Chunk other = chunk;
  other.constants[0] = std::int32_t(8);
  EXPECT_FALSE(t.Matches(other));
  other = chunk;
  other.constants[3] = 0.25;
  EXPECT_FALSE(t.Matches(other));
}

// A counter's step before the loop test on the same counter, two pushes in
// a row, two double operations on the top and two locals, an operation on
// two locals stored into a local, and the top with a local in the typed
// int32 arithmetic are one step each.
TEST(StepTableTest, FusesCountersPushesAndOperationsOnLocals) {
  bytecode::Chunk chunk;
  chunk.constants = {std::int32_t(12), 0.5};
  chunk.local_count = 4;
  chunk.code = {
      {Opcode::INC_LOCAL_INT, 2},
      {Opcode::LOAD_LOCAL, 2},
      {Opcode::LOAD_CONST_INT, 0},  // 0: i += 1; i < 12
      {Opcode::LT_INT, 0},
      {Opcode::JUMP_IF_TRUE, 0},
      {Opcode::INC_LOCAL_INT, 1},
      {Opcode::JUMP_IF_LOCAL_LT_LOCAL_INT, bytecode::PackLocalLocalTarget(1, 3, 0)},
      {Opcode::INC_LOCAL_INT, 0},
      {Opcode::JUMP_IF_LOCAL_LT_LOCAL_INT, bytecode::PackLocalLocalTarget(1, 3, 0)},
      {Opcode::LOAD_CONST_DOUBLE, 1},
      {Opcode::LOAD_LOCAL, 1},  // 9: push 0.5, l1
      {Opcode::LOAD_LOCAL, 0},
      {Opcode::LOAD_LOCAL, 1},
      {Opcode::DIV_DOUBLE, 0},  // 11: top + l0 / l1
      {Opcode::ADD, 0},
      {Opcode::LOAD_LOCAL, 2},
      {Opcode::LOAD_LOCAL, 3},
      {Opcode::SUB_INT, 0},  // 15: l0 = l2 - l3
      {Opcode::STORE_LOCAL_POP, 0},
      {Opcode::LOAD_LOCAL, 0},
      {Opcode::LOAD_LOCAL, 1},
      {Opcode::INDEX_GET, 0},  // 19: top * l0[l1]: no
      {Opcode::MUL, 0},
      {Opcode::LOAD_LOCAL, 3},
      {Opcode::MUL_INT, 0},  // 23: top * l3
      {Opcode::LOAD_LOCAL, 0},
      {Opcode::LOAD_LOCAL, 1},
      {Opcode::LOAD_LOCAL, 2},  // 25: three pushes
      {Opcode::LOAD_LOCAL, 3},
      {Opcode::LOAD_LOCAL, 1},
      {Opcode::ADD_DOUBLE, 0},  // 28
      {Opcode::LOAD_LOCAL, 0},
      {Opcode::LOAD_LOCAL, 1},
      {Opcode::DIV_INT, 0},  // 31: no int form
  };
  StepTable t(chunk);
  const Want wants[] = {
      {0, std::uint8_t(StepKind::kIncJumpIfLocalLtConst), 5},
      {1, std::uint8_t(StepKind::kJumpIfLocalLtConst), 4},  // the loop's entry runs the test alone
      {5, std::uint8_t(StepKind::kIncJumpIfLocalLtLocal), 2},
      {7, std::uint8_t(Opcode::INC_LOCAL_INT), 1},  // another counter
      {9, std::uint8_t(StepKind::kConstWordLocal), 2},
      {10, std::uint8_t(Opcode::LOAD_LOCAL), 1},  // the next load starts a group
      {11, std::uint8_t(StepKind::kTopLocalLocalArith), 4},
      {15, std::uint8_t(StepKind::kLocalLocalOpStore), 4},
      {19, std::uint8_t(StepKind::kLocalLocalOp), 3},
      {23, std::uint8_t(StepKind::kTopLocalIntArith), 2},
      {25, std::uint8_t(StepKind::kLocalLocal), 2},
      {26, std::uint8_t(StepKind::kLocalLocal), 2},
      {27, std::uint8_t(Opcode::LOAD_LOCAL), 1},
      {28, std::uint8_t(StepKind::kLocalLocalOp), 3},
      {31, std::uint8_t(StepKind::kLocalLocal), 2},
  };
  ExpectSteps(t, wants);
  EXPECT_EQ(t[0].slot, 2);
  EXPECT_EQ(t[0].value, 12);
  EXPECT_EQ(Destination(t, 0), 0);
  EXPECT_EQ(t[5].slot, 1);
  EXPECT_EQ(t[5].value, 3);
  EXPECT_EQ(Destination(t, 5), 0);
  EXPECT_EQ(ConstWord(t[9]), std::bit_cast<vm::Value>(0.5));
  EXPECT_EQ(t[9].slot, 1);
  EXPECT_EQ(t[11].target, std::int32_t(LocalLocalOp::kDivDouble) | (std::int32_t(LocalLocalOp::kAddDouble) << 4));
  EXPECT_EQ(t[15].target, std::int32_t(LocalLocalOp::kSubInt) | (0 << 4));
  EXPECT_EQ(t[23].target, std::int32_t(LocalLocalOp::kMulInt));
  EXPECT_EQ(t[25].slot, 0);
  EXPECT_EQ(t[25].value, 1);
  EXPECT_TRUE(t.Matches(chunk));
  bytecode::Chunk other = chunk;
  other.constants[0] = std::int32_t(13);
  EXPECT_FALSE(t.Matches(other));
  other = chunk;
  other.constants[1] = 0.25;
  EXPECT_FALSE(t.Matches(other));
}

// An element of an array local compared with a local before a jump is one
// step holding the three locals, the jump's distance and its mask.
TEST(StepTableTest, FusesAnElementComparisonWithTheJumpAfterIt) {
  bytecode::Chunk chunk;
  chunk.local_count = 3;
  chunk.code = {{Opcode::LOAD_LOCAL, 0}, {Opcode::LOAD_LOCAL, 1}, {Opcode::INDEX_GET, 0},
                {Opcode::LOAD_LOCAL, 2}, {Opcode::LT, 0},         {Opcode::JUMP_IF_TRUE, 0},  // 0
                {Opcode::LOAD_LOCAL, 0}, {Opcode::LOAD_LOCAL, 2}, {Opcode::INDEX_GET, 0},
                {Opcode::LOAD_LOCAL, 1}, {Opcode::GT_INT, 0},     {Opcode::JUMP_IF_FALSE, 20},  // 6
                {Opcode::LOAD_LOCAL, 0}, {Opcode::LOAD_LOCAL, 1}, {Opcode::INDEX_GET, 0},
                {Opcode::LOAD_LOCAL, 3}, {Opcode::LT, 0},         {Opcode::JUMP_IF_TRUE, 0}};  // 12: local 3 outside
  StepTable t(chunk);
  EXPECT_EQ(t[0].kind, std::uint8_t(StepKind::kElementCompareJump));
  EXPECT_EQ(t[0].span, 6);
  EXPECT_EQ(t[0].slot, 0);
  EXPECT_EQ(t[0].value, 1 | (2 << 16));
  EXPECT_EQ(t[0].target >> 4, 0);
  EXPECT_EQ(t[0].target & 15, CompareJumpMask(2, true) | kCompareGeneric);
  EXPECT_EQ(t[1].kind, std::uint8_t(Opcode::LOAD_LOCAL));  // a jump to 1 runs the rest as written
  EXPECT_EQ(t[6].kind, std::uint8_t(StepKind::kElementCompareJump));
  EXPECT_EQ(t[6].value, 2 | (1 << 16));
  EXPECT_EQ(6 + (t[6].target >> 4), 18);  // past the end: the end step
  EXPECT_EQ(t[6].target & 15, CompareJumpMask(4, false));
  EXPECT_EQ(t[12].kind, std::uint8_t(StepKind::kLocalLocalOp));
  EXPECT_TRUE(t.Matches(chunk));
}

// A counter's step before an element test indexed by that counter is one
// step too; the test keeps its own step for the jump that enters the loop.
TEST(StepTableTest, FusesACounterWithTheElementTestAfterIt) {
  bytecode::Chunk chunk;
  chunk.local_count = 4;
  chunk.code = {
      {Opcode::INC_LOCAL_INT, 1}, {Opcode::LOAD_LOCAL, 0}, {Opcode::LOAD_LOCAL, 1},  // 0
      {Opcode::INDEX_GET, 0},     {Opcode::LOAD_LOCAL, 2}, {Opcode::LT, 0},         {Opcode::JUMP_IF_TRUE, 0},
      {Opcode::DEC_LOCAL_INT, 3}, {Opcode::LOAD_LOCAL, 0}, {Opcode::LOAD_LOCAL, 3},  // 7
      {Opcode::INDEX_GET, 0},     {Opcode::LOAD_LOCAL, 2}, {Opcode::GT, 0},         {Opcode::JUMP_IF_TRUE, 7},
      {Opcode::INC_LOCAL_INT, 2}, {Opcode::LOAD_LOCAL, 0}, {Opcode::LOAD_LOCAL, 1},  // 14: another counter
      {Opcode::INDEX_GET, 0},     {Opcode::LOAD_LOCAL, 2}, {Opcode::LT, 0},         {Opcode::JUMP_IF_FALSE, 0}};
  StepTable t(chunk);
  EXPECT_EQ(t[0].kind, std::uint8_t(StepKind::kIncElementCompareJump));
  EXPECT_EQ(t[0].span, 7);
  EXPECT_EQ(t[0].slot, 1);
  EXPECT_EQ(t[0].value, 0 | (2 << 16));
  EXPECT_EQ(t[0].target >> 4, 0);
  EXPECT_EQ(t[0].target & 15, CompareJumpMask(2, true) | kCompareGeneric);
  EXPECT_EQ(t[1].kind, std::uint8_t(StepKind::kElementCompareJump));
  EXPECT_EQ(t[7].kind, std::uint8_t(StepKind::kDecElementCompareJump));
  EXPECT_EQ(t[7].slot, 3);
  EXPECT_EQ(t[7].value, 0 | (2 << 16));
  EXPECT_EQ(7 + (t[7].target >> 4), 7);
  EXPECT_EQ(t[7].target & 15, CompareJumpMask(4, true) | kCompareGeneric);
  EXPECT_EQ(t[14].kind, std::uint8_t(Opcode::INC_LOCAL_INT));
  EXPECT_EQ(t[15].kind, std::uint8_t(StepKind::kElementCompareJump));
  EXPECT_TRUE(t.Matches(chunk));
}

// A cast to double is a step of its own; casts to other types, and one
// whose constant changes, are not.
TEST(StepTableTest, MarksCastsToDouble) {
  bytecode::Chunk chunk;
  chunk.constants = {std::string("double"), std::string("int"), std::int32_t(1)};
  chunk.code = {{Opcode::CAST, 0}, {Opcode::CAST, 1}, {Opcode::CAST, 2}, {Opcode::CAST, 7}};
  StepTable t(chunk);
  EXPECT_EQ(t[0].kind, std::uint8_t(StepKind::kCastDouble));
  EXPECT_EQ(t[1].kind, std::uint8_t(Opcode::CAST));
  EXPECT_EQ(t[2].kind, std::uint8_t(Opcode::CAST));
  EXPECT_EQ(t[3].kind, std::uint8_t(Opcode::CAST));
  EXPECT_TRUE(t.Matches(chunk));
  bytecode::Chunk other = chunk;
  other.constants[0] = std::string("float");
  EXPECT_FALSE(t.Matches(other));
}

// A string constant short enough to be packed in a word is pushed as that
// word, as a double held in its word is; longer ones stay as written.
TEST(StepTableTest, PushesShortStringConstantsAsTheirWords) {
  bytecode::Chunk chunk;
  chunk.constants = {std::string("7"), std::string("seven!!"), std::int32_t(7), std::string("")};
  chunk.local_count = 1;
  chunk.code = {{Opcode::LOAD_CONST_STRING, 0}, {Opcode::ADD, 0},                // 0: no arithmetic form
                {Opcode::LOAD_CONST_STRING, 1}, {Opcode::LOAD_CONST_STRING, 2},  // 2: too long; not a string
                {Opcode::LOAD_CONST_STRING, 3}, {Opcode::LOAD_LOCAL, 0}};        // 4: push "", l0
  StepTable t(chunk);
  EXPECT_EQ(t[0].kind, std::uint8_t(StepKind::kConstWord));
  EXPECT_EQ(t[0].span, 1);
  EXPECT_EQ(ConstWord(t[0]), vm::EncodeShortString("7"));
  EXPECT_EQ(t[2].kind, std::uint8_t(Opcode::LOAD_CONST_STRING));
  EXPECT_EQ(t[3].kind, std::uint8_t(Opcode::LOAD_CONST_STRING));
  EXPECT_EQ(t[4].kind, std::uint8_t(StepKind::kConstWordLocal));
  EXPECT_EQ(ConstWord(t[4]), vm::EncodeShortString(""));
  EXPECT_TRUE(t.Matches(chunk));
  bytecode::Chunk other = chunk;
  other.constants[0] = std::string("8");
  EXPECT_FALSE(t.Matches(other));
}

// A value is dropped unread by a POP, or by a store into a local that no
// instruction reads in any of the ways locals are read.
TEST(StepTableTest, TellsWhereAValueIsDroppedUnread) {
  struct Case {
    const char* what;
    bytecode::Instruction reader;
    bool dropped;
  };
  const Case cases[] = {
      {"nothing reads it", {Opcode::STORE_LOCAL_POP, 2}, true},
      {"a load", {Opcode::LOAD_LOCAL, 2}, false},
      {"a counter", {Opcode::INC_LOCAL_INT, 2}, false},
      {"a cell load", {Opcode::LOAD_CELL_LOCAL, 2}, false},
      {"a cell store", {Opcode::STORE_CELL_LOCAL_POP, 2}, false},
      {"an append", {Opcode::CONCAT_LOCAL_CONST, bytecode::PackLoHi(2, 0)}, false},
      {"an append's constant half", {Opcode::ARRAY_PUSH_LOCAL_CONST, bytecode::PackLoHi(0, 2)}, true},
      {"a two-locals sum", {Opcode::ADD_LOCAL_LOCAL_INT, bytecode::PackLoHi(0, 2)}, false},
      {"a two-locals test", {Opcode::JUMP_IF_LOCAL_LT_LOCAL_INT, bytecode::PackLocalLocalTarget(0, 2, 0)}, false},
  };
  for (const Case& c : cases) {
    bytecode::Chunk chunk;
    chunk.local_count = 3;
    chunk.code = {{Opcode::STORE_LOCAL_POP, 2}, {Opcode::POP, 0}, c.reader};
    StepTable t(chunk);
    EXPECT_EQ(t.DropsValueAt(0), c.dropped) << c.what;
    EXPECT_TRUE(t.DropsValueAt(1)) << c.what;
    if (c.reader.op != Opcode::STORE_LOCAL_POP) {
      EXPECT_FALSE(t.DropsValueAt(2)) << c.what;
    }
    EXPECT_FALSE(t.DropsValueAt(3)) << c.what;
    EXPECT_FALSE(t.DropsValueAt(-1)) << c.what;
  }
}

// A stored value read only as the object of field reads by name: the names,
// each once; any other read of its local, or a read of a field not named by
// a constant right after the load, leaves nothing to narrow.
TEST(StepTableTest, TellsWhichFieldsAStoredValueIsReadBy) {
  using I = bytecode::Instruction;
  struct Case {
    const char* what;
    std::vector<I> readers;
    std::optional<std::vector<std::int32_t>> names;
  };
  const Case cases[] = {
      {"never read", {}, std::vector<std::int32_t>{}},
      {"two fields, one twice",
       {{Opcode::LOAD_LOCAL, 2},
        {Opcode::GET_FIELD, 1},
        {Opcode::LOAD_LOCAL, 2},
        {Opcode::GET_FIELD, 0},
        {Opcode::LOAD_LOCAL, 2},
        {Opcode::GET_FIELD, 1}},
       std::vector<std::int32_t>{1, 0}},
      {"another local's fields", {{Opcode::LOAD_LOCAL, 1}, {Opcode::GET_FIELD, 0}}, std::vector<std::int32_t>{}},
      {"a field read and a plain load",
       {{Opcode::LOAD_LOCAL, 2}, {Opcode::GET_FIELD, 1}, {Opcode::LOAD_LOCAL, 2}, {Opcode::POP, 0}},
       std::nullopt},
      {"a load then a field store",
       {{Opcode::LOAD_LOCAL, 2}, {Opcode::LOAD_CONST_INT, 0}, {Opcode::SET_FIELD, 1}},
       std::nullopt},
      {"a load at the end", {{Opcode::LOAD_LOCAL, 2}}, std::nullopt},
      {"a cell load", {{Opcode::LOAD_CELL_LOCAL, 2}}, std::nullopt},
      {"a two-locals sum", {{Opcode::ADD_LOCAL_LOCAL_INT, bytecode::PackLoHi(0, 2)}}, std::nullopt},
  };
  for (const Case& c : cases) {
    bytecode::Chunk chunk;
    chunk.local_count = 3;
    chunk.constants = {std::string("code"), std::string("message")};
    chunk.code = {{Opcode::STORE_LOCAL_POP, 2}, {Opcode::POP, 0}};
    chunk.code.insert(chunk.code.end(), c.readers.begin(), c.readers.end());
    StepTable t(chunk);
    const std::vector<std::int32_t>* names = t.FieldsReadAt(0);
    ASSERT_EQ(names != nullptr, c.names.has_value()) << c.what;
    if (names != nullptr) {
      EXPECT_EQ(*names, *c.names) << c.what;
    }
    EXPECT_EQ(t.FieldsReadAt(1), nullptr) << c.what;
    EXPECT_EQ(t.FieldsReadAt(-1), nullptr) << c.what;
    EXPECT_EQ(t.FieldsReadAt(std::int64_t(chunk.code.size())), nullptr) << c.what;
  }
}

TEST(StepTableTest, CompareJumpMasksAgreeWithTheComparisons) {
  const std::int32_t pairs[][2] = {{1, 2}, {2, 2}, {3, 2}, {-5, 4}, {INT32_MIN, INT32_MAX}, {INT32_MAX, INT32_MIN}};
  for (int which = 0; which < 6; ++which) {
    for (const auto& p : pairs) {
      const std::int32_t a = p[0], b = p[1];
      const bool r = which == 0   ? a == b
                     : which == 1 ? a != b
                     : which == 2 ? a < b
                     : which == 3 ? a <= b
                     : which == 4 ? a > b
                                  : a >= b;
      EXPECT_EQ(CompareJumpTaken(CompareJumpMask(which, true), a, b), r) << which << " " << a << " " << b;
      EXPECT_EQ(CompareJumpTaken(CompareJumpMask(which, false), a, b), !r) << which << " " << a << " " << b;
    }
  }
}

TEST(StepTableTest, MatchesOnlyTheCodeAndConstantsItWasMadeFrom) {
  bytecode::Chunk chunk;
  chunk.constants = {std::int32_t(5), std::string("unread")};
  chunk.code = {{Opcode::LOAD_LOCAL, 0}, {Opcode::LOAD_CONST_INT, 0}, {Opcode::ADD_INT, 0},
                {Opcode::LOAD_LOCAL, 0}, {Opcode::GET_FIELD, 1},      {Opcode::HALT, 0}};
  StepTable t(chunk);
  EXPECT_TRUE(t.Matches(chunk));
  bytecode::Chunk other = chunk;
  std::get<std::string>(other.constants[1]) = "changed";  // a constant no step read
  EXPECT_TRUE(t.Matches(other));
  other.constants[0] = std::int32_t(6);
  EXPECT_FALSE(t.Matches(other));
  other = chunk;
  other.code[2].op = Opcode::SUB_INT;
  EXPECT_FALSE(t.Matches(other));
}

}  // namespace
}  // namespace zarvo::internal::script::interp
