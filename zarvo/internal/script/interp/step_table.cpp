/*
 * Translates a chunk's bytecode into a table of steps for the run loop, recognising instruction
 * sequences that can run in one dispatch. The constructor does all the work: a main pass picks a
 * kind for each instruction by looking ahead, then later passes refine those kinds, so the order
 * of the passes matters. While building, it also records which local slots are read, and how.
 * DropsValueAt and FieldsReadAt answer from those records, and Matches compares the kept code and
 * the constants copied into steps against a chunk, so a table can be reused across runs.
 */
#include "zarvo/internal/script/interp/step_table.h"

#include <algorithm>
#include <bit>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>

namespace zarvo::internal::script::interp {

namespace bc = bytecode;
using bc::Opcode;

namespace {

// Whether the constant at index is the type name "double".
bool IsDoubleName(const bc::Chunk& chunk, std::int32_t index) {
  // The sign test must come first: a negative index converted to size_t would turn into a huge
  // number.
  if (index < 0 || std::size_t(index) >= chunk.constants.size()) return false;
  const auto* name = std::get_if<std::string>(&chunk.constants[std::size_t(index)]);
  return name != nullptr && *name == "double";
}

// The int32 constant an operand names, when it names one.
const std::int32_t* IntConstant(const bc::Chunk& chunk, std::int32_t index) {
  if (index < 0 || std::size_t(index) >= chunk.constants.size()) return nullptr;
  return std::get_if<std::int32_t>(&chunk.constants[std::size_t(index)]);
}

// The word of the double constant an operand names, when it names one that
// needs no box (LOAD_CONST_DOUBLE pushes the others through the heap).
std::optional<vm::Value> InlineDoubleConstant(const bc::Chunk& chunk, std::int32_t index) {
  if (index < 0 || std::size_t(index) >= chunk.constants.size()) return std::nullopt;
  const double* d = std::get_if<double>(&chunk.constants[std::size_t(index)]);
  if (d == nullptr || !vm::IsInlineDouble(*d)) return std::nullopt;
  return vm::DoubleBits(*d);
}

// The word of the string constant an operand names, when the string packs
// into one (LOAD_CONST_STRING stores the others in the VM's string areas).
std::optional<vm::Value> ShortStringConstant(const bc::Chunk& chunk, std::int32_t index) {
  if (index < 0 || std::size_t(index) >= chunk.constants.size()) return std::nullopt;
  const std::string* text = std::get_if<std::string>(&chunk.constants[std::size_t(index)]);
  if (text == nullptr || text->size() > std::size_t(vm::kShortMax)) return std::nullopt;
  return vm::EncodeShortString(*text);
}

// The word a LOAD_CONST_DOUBLE or LOAD_CONST_STRING instruction pushes,
// when it is a constant held in its word.
std::optional<vm::Value> ConstantWord(const bc::Chunk& chunk, const bc::Instruction& ins) {
  if (ins.op == Opcode::LOAD_CONST_DOUBLE) return InlineDoubleConstant(chunk, ins.operand);
  if (ins.op == Opcode::LOAD_CONST_STRING) return ShortStringConstant(chunk, ins.operand);
  return std::nullopt;
}

// The double operation an arithmetic opcode runs on two plain doubles:
// the typed double ones, and the generic ones (whose rule uses the double
// kernel for two doubles). The remainder is not among them.
std::optional<LocalLocalOp> DoubleArithmetic(Opcode op) {
  // The typed and the generic opcode share one result, so callers cannot tell from it whether the
  // operands may be something other than doubles. ADD may also meet strings or int32s, for
  // example.
  switch (op) {
    case Opcode::ADD:
    case Opcode::ADD_DOUBLE: return LocalLocalOp::kAddDouble;
    case Opcode::SUB:
    case Opcode::SUB_DOUBLE: return LocalLocalOp::kSubDouble;
    case Opcode::MUL:
    case Opcode::MUL_DOUBLE: return LocalLocalOp::kMulDouble;
    case Opcode::DIV:
    case Opcode::DIV_DOUBLE: return LocalLocalOp::kDivDouble;
    default: return std::nullopt;
  }
}

// The comparison an opcode is (0 ==, 1 !=, 2 <, 3 <=, 4 >, 5 >=) in the
// int32 or the generic family, with kCompareGeneric for the generic one;
// -1 for any other opcode.
std::int32_t Comparison(Opcode op) {
  // The subtraction relies on each family's six opcodes being numbered consecutively in the order
  // ==, !=, <, <=, >, >=. GE_INT gives 5, and GE gives 5 | 8 = 13; callers strip the flag with &
  // 7.
  if (op >= Opcode::EQ_INT && op <= Opcode::GE_INT) return std::int32_t(op) - std::int32_t(Opcode::EQ_INT);
  if (op >= Opcode::EQ && op <= Opcode::GE) return (std::int32_t(op) - std::int32_t(Opcode::EQ)) | kCompareGeneric;
  return -1;
}

// The value of a compare-and-jump step for the comparison at code[i] and
// the jump after it, or -1 when they are no such pair.
std::int32_t CompareJumpValue(std::span<const bc::Instruction> code, std::size_t i) {
  if (i + 1 >= code.size()) return -1;
  const std::int32_t which = Comparison(code[i].op);
  const Opcode jump = code[i + 1].op;
  if (which < 0 || (jump != Opcode::JUMP_IF_FALSE && jump != Opcode::JUMP_IF_TRUE)) return -1;
  // For LT_INT before JUMP_IF_FALSE, which is 2 and the mask is ~0b001 & 0b111 = 6: jump when
  // equal or above. The generic LT gives 6 | 8 = 14. A result therefore fits in four bits, which
  // kElementCompareJump's packing depends on.
  return CompareJumpMask(which & 7, jump == Opcode::JUMP_IF_TRUE) | (which & kCompareGeneric);
}

// The step of an int32 constant k at code[i] and the typed int32 operation
// after it, when they are one.
std::optional<StepKind> TopIntConstKind(std::span<const bc::Instruction> code, std::size_t i, std::int32_t k) {
  if (i + 1 >= code.size()) return std::nullopt;
  switch (code[i + 1].op) {
    case Opcode::ADD_INT: return StepKind::kTopAddIntConst;
    case Opcode::SUB_INT: return StepKind::kTopSubIntConst;
    case Opcode::MUL_INT: return StepKind::kTopMulIntConst;
    // A zero divisor has no quotient, and the smallest int32 divided by -1 overflows. Leaving both
    // out here means the fused step needs no divisor test as it runs; the pair then runs as a
    // constant push and a plain DIV_INT.
    case Opcode::DIV_INT: return k == 0 || k == -1 ? std::nullopt : std::optional(StepKind::kTopDivIntConst);
    case Opcode::MOD_INT: return k == 0 || k == -1 ? std::nullopt : std::optional(StepKind::kTopModIntConst);
    default: return std::nullopt;
  }
}

// The same for a double constant's word w and the double operation after it
// (DoubleArithmetic's).
std::optional<StepKind> TopDoubleConstKind(std::span<const bc::Instruction> code, std::size_t i, vm::Value w) {
  if (i + 1 >= code.size()) return std::nullopt;
  const std::optional<LocalLocalOp> op = DoubleArithmetic(code[i + 1].op);
  if (!op) return std::nullopt;
  // The comparison with 0 holds for -0.0 too, so both zeros stay out of the fused division.
  if (*op == LocalLocalOp::kDivDouble && std::bit_cast<double>(w) == 0) return std::nullopt;
  // The sum works because the four kTop...DoubleConst kinds stand in the same order as the first
  // four LocalLocalOp values. kMulDouble is 2, which lands on kTopMulDoubleConst. Reordering
  // either enum breaks this.
  return StepKind(int(StepKind::kTopAddDoubleConst) + int(*op));
}

// Picks among three runs of three kinds, each ordered Lt, Le, Eq. LE_INT with a jump on true gives
// kJumpIfLocalLtConst + 1, which is kJumpIfLocalLeConst. Any opcode other than LT_INT and LE_INT
// is taken as EQ_INT, so callers must pass just these three.
StepKind CompareKind(Opcode op, bool jump, bool jump_when) {
  int which = op == Opcode::LT_INT ? 0 : op == Opcode::LE_INT ? 1 : 2;
  if (!jump) return StepKind(int(StepKind::kLocalLtConst) + which);
  return StepKind(int(jump_when ? StepKind::kJumpIfLocalLtConst : StepKind::kJumpUnlessLocalLtConst) + which);
}

}  // namespace

StepTable::StepTable(const bc::Chunk& chunk) : code_(chunk.code.begin(), chunk.code.end()) {
  std::span<const bc::Instruction> code = chunk.code;
  const std::size_t n = code.size();
  // The full size is set once, so the references into steps_ taken below stay valid. An empty
  // chunk still gets its two closing steps, at index 0 and 1.
  steps_.resize(n + 2);
  steps_[n].kind = std::uint8_t(StepKind::kEnd);
  Step& bad = steps_[n + 1];
  bad.kind = std::uint8_t(StepKind::kBadJump);
  bad.value = -1;
  // Whether a local slot lies inside every frame of the chunk.
  auto local = [&](std::int64_t slot) { return slot >= 0 && slot < chunk.local_count; };
  for (std::size_t i = 0; i < n; ++i) {
    // The jump target t of step i, relative to it: past the end is the
    // end step, before the start the bad-jump step.
    auto target_of = [&](std::int64_t t) {
      // With n = 10 and i = 4, a target of 25 is cut to 10 and gives distance 6, the end step; a
      // target of -3 gives 10 + 1 - 4 = 7, the bad-jump step at index 11. Every distance thus
      // lands inside the table.
      if (t < 0) {
        if (bad.value == -1) bad.value = std::int32_t(t);
        return std::int32_t(std::int64_t(n) + 1 - std::int64_t(i));
      }
      return std::int32_t(std::min<std::int64_t>(t, std::int64_t(n)) - std::int64_t(i));
    };
    Step& s = steps_[i];
    s.op = std::uint8_t(code[i].op);
    s.kind = s.op;
    // The raw number stays in op, while kind is changed so that an unassigned opcode can't be
    // mistaken for a fused kind.
    if (s.kind >= bc::kOpcodeCount) s.kind = std::uint8_t(StepKind::kUnassigned);
    const std::int32_t operand = code[i].operand;
    s.slot = operand;
    switch (code[i].op) {
      case Opcode::JUMP:
      case Opcode::JUMP_IF_FALSE:
      case Opcode::JUMP_IF_TRUE: s.target = target_of(operand); break;
      // Overwrites the packed operand in slot with the two separate locals, so a step of this kind
      // no longer holds its operand in one piece.
      case Opcode::ADD_LOCAL_LOCAL_INT:
        s.slot = bc::OperandLo(operand);
        s.value = bc::OperandHi(operand);
        break;
      case Opcode::JUMP_IF_LOCAL_LT_LOCAL_INT: {
        const bc::LocalLocalTarget t = bc::UnpackLocalLocalTarget(operand);
        s.slot = t.left;
        s.value = t.right;
        s.target = target_of(t.target);
        break;
      }
      default: break;
    }
    // The fused kinds below get no slot check in the later range pass, so both the counter and the
    // limit must be tested here before fusing.
    if (code[i].op == Opcode::INC_LOCAL_INT && local(operand) && i + 1 < n) {
      // A counter's step before the loop's test on the same counter.
      const bc::Instruction& next = code[i + 1];
      if (next.op == Opcode::JUMP_IF_LOCAL_LT_LOCAL_INT) {
        const bc::LocalLocalTarget t = bc::UnpackLocalLocalTarget(next.operand);
        if (t.left == operand && local(t.right)) {
          s.kind = std::uint8_t(StepKind::kIncJumpIfLocalLtLocal);
          s.value = t.right;
          // target_of measures from i, the first instruction of the group, and not from the jump
          // itself. With the counter at index 8 and a jump back to 0, the distance is -8. The same
          // holds for each fused jump below.
          s.target = target_of(t.target);
          s.span = 2;
        }
      } else if (i + 4 < n && next.op == Opcode::LOAD_LOCAL && next.operand == operand &&
                 code[i + 2].op == Opcode::LOAD_CONST_INT && code[i + 3].op == Opcode::LT_INT &&
                 code[i + 4].op == Opcode::JUMP_IF_TRUE) {
        if (const std::int32_t* k = IntConstant(chunk, code[i + 2].operand)) {
          s.kind = std::uint8_t(StepKind::kIncJumpIfLocalLtConst);
          s.value = *k;
          s.target = target_of(code[i + 4].operand);
          s.span = 5;
        }
      }
      // Leaves an unfused INC_LOCAL_INT with its own kind, which the element-test pass and the
      // range pass below look for.
      continue;
    }
    if (code[i].op == Opcode::LOAD_CONST_INT) {
      // A constant that is missing or not an int32 leaves the load as written, with its index
      // still in slot.
      if (const std::int32_t* k = IntConstant(chunk, operand)) {
        s.kind = std::uint8_t(StepKind::kConstInt);
        s.value = *k;
        if (const std::optional<StepKind> top = TopIntConstKind(code, i, *k)) {
          s.kind = std::uint8_t(*top);
          s.span = 2;
        }
      }
      continue;
    }
    if (code[i].op == Opcode::LOAD_CONST_DOUBLE || code[i].op == Opcode::LOAD_CONST_STRING) {
      if (const std::optional<vm::Value> w = ConstantWord(chunk, code[i])) {
        s.kind = std::uint8_t(StepKind::kConstWord);
        // The word 0x3FF0000000000000 splits into value 0 and target 0x3FF00000; ConstWord joins
        // the halves. The casts through uint32 keep the bits as they are.
        s.value = std::int32_t(std::uint32_t(*w));
        s.target = std::int32_t(std::uint32_t(*w >> 32));
        // A string's word must stop here. The generic ADD counts as double arithmetic, so a string
        // constant before an ADD would otherwise be read as a double and fused.
        if (code[i].op != Opcode::LOAD_CONST_DOUBLE) continue;
        if (const std::optional<StepKind> top = TopDoubleConstKind(code, i, *w)) {
          s.kind = std::uint8_t(*top);
          s.span = 2;
        }
      }
      continue;
    }
    if (const std::optional<LocalLocalOp> op = DoubleArithmetic(code[i].op);
        op && i + 1 < n && code[i + 1].op == Opcode::STORE_LOCAL_POP && local(code[i + 1].operand)) {
      s.kind = std::uint8_t(StepKind::kArithStoreLocal);
      // The slot is the destination local. The operands come from the stack, so the arithmetic
      // instruction needs no slot of its own.
      s.slot = code[i + 1].operand;
      s.target = std::int32_t(*op);
      s.span = 2;
      continue;
    }
    if (const std::optional<LocalLocalOp> op = DoubleArithmetic(code[i].op);
        op && i + 2 < n && code[i + 1].op == Opcode::SET_FIELD && code[i + 2].op == Opcode::POP) {
      s.kind = std::uint8_t(StepKind::kArithSetFieldPop);
      // The operation takes up target, which a field cache would need, so this step can't hold
      // one. The field's operand remains in slot of the SET_FIELD step at i + 1.
      s.target = std::int32_t(*op);
      s.span = 3;
      continue;
    }
    if (code[i].op == Opcode::SET_FIELD && i + 1 < n && code[i + 1].op == Opcode::POP) {
      s.kind = std::uint8_t(StepKind::kSetFieldPop);
      s.span = 2;
      continue;
    }
    // Zero or more means a pair was found, since the mask and the generic flag are both
    // non-negative.
    if (const std::int32_t value = CompareJumpValue(code, i); value >= 0) {
      s.kind = std::uint8_t(StepKind::kCompareJump);
      s.value = value;
      s.target = target_of(code[i + 1].operand);
      s.span = 2;
      continue;
    }
    // Everything below handles a LOAD_LOCAL whose slot is in range and which has an instruction
    // after it, so code[i + 1] can be read freely.
    if (code[i].op != Opcode::LOAD_LOCAL || !local(operand) || i + 1 >= n) continue;
    if (const std::int32_t value = CompareJumpValue(code, i + 1); value >= 0) {
      s.kind = std::uint8_t(StepKind::kLocalCompareJump);
      s.slot = operand;
      s.value = value;
      s.target = target_of(code[i + 2].operand);
      s.span = 3;
      continue;
    }
    // The GET_FIELD groups are tried from longest to shortest: four instructions, then three, then
    // two. The shorter patterns are prefixes of this one, so testing them first would hide it.
    if (code[i + 1].op == Opcode::GET_FIELD && i + 3 < n && code[i + 2].op == Opcode::LOAD_LOCAL &&
        local(code[i + 2].operand)) {
      if (const std::optional<LocalLocalOp> op = DoubleArithmetic(code[i + 3].op)) {
        s.kind = std::uint8_t(StepKind::kLocalFieldLocalArith);
        s.slot = operand;
        s.value = code[i + 2].operand;
        s.target = std::int32_t(*op);
        s.span = 4;
        continue;
      }
    }
    if (code[i + 1].op == Opcode::GET_FIELD && i + 2 < n) {
      if (const std::optional<LocalLocalOp> op = DoubleArithmetic(code[i + 2].op)) {
        s.kind = std::uint8_t(StepKind::kTopLocalFieldArith);
        s.slot = operand;
        s.target = std::int32_t(*op);
        s.span = 3;
        continue;
      }
    }
    if (code[i + 1].op == Opcode::GET_FIELD) {
      s.kind = std::uint8_t(StepKind::kLocalGetField);
      s.slot = operand;
      s.span = 2;
      continue;
    }
    // Division and remainder are absent because the divisor is a local, whose value is unknown
    // while the table is built.
    if (const Opcode second = code[i + 1].op;
        second == Opcode::ADD_INT || second == Opcode::SUB_INT || second == Opcode::MUL_INT) {
      s.kind = std::uint8_t(StepKind::kTopLocalIntArith);
      s.target = std::int32_t(second == Opcode::ADD_INT   ? LocalLocalOp::kAddInt
                              : second == Opcode::SUB_INT ? LocalLocalOp::kSubInt
                                                          : LocalLocalOp::kMulInt);
      s.span = 2;
      continue;
    }
    if (i + 2 >= n) continue;
    // Must come before the two-local groups below, where the first three of these six instructions
    // would already match as kIndexGet. The two slots under 0x10000 share one 32-bit value, so
    // larger ones are not fused.
    if (i + 5 < n && code[i + 1].op == Opcode::LOAD_LOCAL && code[i + 2].op == Opcode::INDEX_GET &&
        code[i + 3].op == Opcode::LOAD_LOCAL && local(code[i + 1].operand) && local(code[i + 3].operand) &&
        code[i + 1].operand < 0x10000 && code[i + 3].operand < 0x10000) {
      if (const std::int32_t value = CompareJumpValue(code, i + 4); value >= 0) {
        s.kind = std::uint8_t(StepKind::kElementCompareJump);
        s.slot = operand;
        // With the index in local 3 and the other side in local 5, value is 3 | 5 << 16 = 0x50003.
        s.value = code[i + 1].operand | (code[i + 3].operand << 16);
        // A distance of -20 with mask 1 gives -320 | 1 = -319. An arithmetic shift right by 4
        // returns -20, and & 15 returns 1.
        s.target = std::int32_t(std::uint32_t(target_of(code[i + 5].operand)) << 4) | value;
        s.span = 6;
        continue;
      }
    }
    if (code[i + 1].op == Opcode::LOAD_LOCAL && local(code[i + 1].operand)) {
      // Just the typed arithmetic opcodes are listed, so a generic ADD on two locals forms no
      // group here.
      static constexpr std::pair<Opcode, LocalLocalOp> kOps[] = {
          {Opcode::ADD_DOUBLE, LocalLocalOp::kAddDouble}, {Opcode::SUB_DOUBLE, LocalLocalOp::kSubDouble},
          {Opcode::MUL_DOUBLE, LocalLocalOp::kMulDouble}, {Opcode::DIV_DOUBLE, LocalLocalOp::kDivDouble},
          {Opcode::ADD_INT, LocalLocalOp::kAddInt},       {Opcode::SUB_INT, LocalLocalOp::kSubInt},
          {Opcode::MUL_INT, LocalLocalOp::kMulInt},       {Opcode::INDEX_GET, LocalLocalOp::kIndexGet},
      };
      for (const auto& [third, which] : kOps) {
        if (code[i + 2].op != third) continue;
        s.kind = std::uint8_t(StepKind::kLocalLocalOp);
        s.slot = operand;
        s.value = code[i + 1].operand;
        s.target = std::int32_t(which);
        s.span = 3;
        if (i + 3 >= n) break;
        const bc::Instruction& fourth = code[i + 3];
        const std::optional<LocalLocalOp> outer = DoubleArithmetic(fourth.op);
        // The test relies on the four double operations being the lowest LocalLocalOp values.
        // MUL_DOUBLE followed by SUB packs as 2 | 1 << 4 = 18.
        if (outer && which <= LocalLocalOp::kDivDouble) {
          s.kind = std::uint8_t(StepKind::kTopLocalLocalArith);
          s.target = std::int32_t(which) | (std::int32_t(*outer) << 4);
          s.span = 4;
        } else if (fourth.op == Opcode::STORE_LOCAL_POP && local(fourth.operand)) {
          s.kind = std::uint8_t(StepKind::kLocalLocalOpStore);
          // The operation takes the low four bits, and the largest, kIndexGet, is 7. An element
          // stored into local 3 gives 7 | 3 << 4 = 55.
          s.target = std::int32_t(which) | (fourth.operand << 4);
          s.span = 4;
        }
        break;
      }
      // Two loads with no matching third instruction remain a plain LOAD_LOCAL, which the last two
      // passes may still join.
      continue;
    }
    if (code[i + 1].op != Opcode::LOAD_CONST_INT) continue;
    const std::int32_t* k = IntConstant(chunk, code[i + 1].operand);
    if (k == nullptr) continue;
    const Opcode third = code[i + 2].op;
    s.slot = operand;
    s.value = *k;
    if (third == Opcode::ADD_INT || third == Opcode::SUB_INT) {
      s.kind = std::uint8_t(third == Opcode::ADD_INT ? StepKind::kLocalAddConst : StepKind::kLocalSubConst);
      s.span = 3;
    } else if (third == Opcode::LT_INT || third == Opcode::LE_INT || third == Opcode::EQ_INT) {
      // NOP covers a comparison that ends the code: it is no jump, so the group pushes its result
      // and spans three instructions.
      const Opcode fourth = i + 3 < n ? code[i + 3].op : Opcode::NOP;
      const bool jump = fourth == Opcode::JUMP_IF_FALSE || fourth == Opcode::JUMP_IF_TRUE;
      s.kind = std::uint8_t(CompareKind(third, jump, fourth == Opcode::JUMP_IF_TRUE));
      s.span = jump ? 4 : 3;
      if (jump) s.target = target_of(code[i + 3].operand);
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (steps_[i].kind == std::uint8_t(Opcode::CAST) && IsDoubleName(chunk, code[i].operand)) {
      steps_[i].kind = std::uint8_t(StepKind::kCastDouble);
    }
  }
  // A counter's step before an element test indexed by the same counter:
  // one step (the test's own step stays, for jumps that land on it).
  for (std::size_t i = 0; i + 1 < n; ++i) {
    // This needs a pass of its own, because the main loop settles step i before step i + 1 has its
    // kind. A counter already fused with a loop test has another kind by now and is skipped.
    Step& s = steps_[i];
    const Step& next = steps_[i + 1];
    const bool inc = s.kind == std::uint8_t(Opcode::INC_LOCAL_INT);
    if (!inc && s.kind != std::uint8_t(Opcode::DEC_LOCAL_INT)) continue;
    // The low half of the test's value is its index local, which must be the counter. The array's
    // slot must fit in 16 bits, since it moves into that half next.
    if (next.kind != std::uint8_t(StepKind::kElementCompareJump) || !local(s.slot) || (next.value & 0xFFFF) != s.slot ||
        next.slot < 0 || next.slot >= 0x10000) {
      continue;
    }
    s.kind = std::uint8_t(inc ? StepKind::kIncElementCompareJump : StepKind::kDecElementCompareJump);
    // The counter stays in slot, so the array can replace the index: 0x50003 with the array in
    // local 7 becomes 0x50007.
    s.value = next.slot | (next.value & ~0xFFFF);
    // This step lies one before the test, so its distance is one greater: -20 becomes -19. The low
    // four bits, the mask, carry over unchanged.
    s.target = std::int32_t(std::uint32_t((next.target >> 4) + 1) << 4) | (next.target & 15);
    s.span = 7;
  }
  // An instruction run as written whose locals lie outside the frame's: the
  // general switch checks and reports it.
  for (std::size_t i = 0; i < n; ++i) {
    Step& s = steps_[i];
    bool inside = true;
    // Fused kinds match no case here, as their locals were tested when the groups were formed. The
    // two passes at the end join loads without testing slots, so they must run after this one.
    switch (Opcode(s.kind)) {
      case Opcode::LOAD_LOCAL:
      case Opcode::STORE_LOCAL:
      case Opcode::STORE_LOCAL_POP:
      case Opcode::LOAD_CELL_LOCAL:
      case Opcode::INC_LOCAL_INT:
      case Opcode::DEC_LOCAL_INT: inside = local(s.slot); break;
      case Opcode::ADD_LOCAL_LOCAL_INT:
      case Opcode::JUMP_IF_LOCAL_LT_LOCAL_INT: inside = local(s.slot) && local(s.value); break;
      default: break;
    }
    if (!inside) s.kind = std::uint8_t(StepKind::kGeneral);
  }
  // Every local an instruction reads: as a value, through the cell it holds,
  // or as one of the locals a two-local operand names.
  auto reads = [&](std::int64_t slot) {
    // The vectors grow as slots turn up and are not tied to local_count. A slot past their end is
    // therefore one that was not marked, and the lookups treat it so.
    if (slot < 0) return;
    if (std::size_t(slot) >= read_slots_.size()) read_slots_.resize(std::size_t(slot) + 1);
    read_slots_[std::size_t(slot)] = true;
    if (std::size_t(slot) >= plain_read_slots_.size()) plain_read_slots_.resize(std::size_t(slot) + 1);
    plain_read_slots_[std::size_t(slot)] = true;
  };
  // A load whose value only a field read by name takes: the name is kept,
  // the slot is not read plainly.
  auto reads_field = [&](std::int64_t slot, std::int32_t name) {
    // The caller has already ruled out a negative slot. The name is the constant index that
    // GET_FIELD carries, kept once however often it is read.
    if (std::size_t(slot) >= read_slots_.size()) read_slots_.resize(std::size_t(slot) + 1);
    read_slots_[std::size_t(slot)] = true;
    if (std::size_t(slot) >= field_reads_.size()) field_reads_.resize(std::size_t(slot) + 1);
    std::vector<std::int32_t>& names = field_reads_[std::size_t(slot)];
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  };
  // Walks the original instructions and not the steps, so fusing can't hide a read. Plain stores
  // are not marked: a local that is written but not loaded counts as unread.
  for (std::size_t i = 0; i < code.size(); ++i) {
    const bc::Instruction& ins = code[i];
    switch (ins.op) {
      case Opcode::LOAD_LOCAL:
        if (ins.operand >= 0 && i + 1 < code.size() && code[i + 1].op == Opcode::GET_FIELD &&
            code[i + 1].operand >= 0) {
          reads_field(ins.operand, code[i + 1].operand);
        } else {
          reads(ins.operand);
        }
        break;
      case Opcode::INC_LOCAL_INT:
      case Opcode::DEC_LOCAL_INT:
      case Opcode::LOAD_CELL_LOCAL:
      // Storing through a cell reads the slot, because the slot holds the cell and not the value.
      case Opcode::STORE_CELL_LOCAL:
      case Opcode::STORE_CELL_LOCAL_POP: reads(ins.operand); break;
      case Opcode::CONCAT_LOCAL_CONST:
      case Opcode::ARRAY_PUSH_LOCAL_CONST: reads(bc::OperandLo(ins.operand)); break;
      case Opcode::ADD_LOCAL_LOCAL_INT:
        reads(bc::OperandLo(ins.operand));
        reads(bc::OperandHi(ins.operand));
        break;
      case Opcode::JUMP_IF_LOCAL_LT_LOCAL_INT: {
        const bc::LocalLocalTarget t = bc::UnpackLocalLocalTarget(ins.operand);
        reads(t.left);
        reads(t.right);
        break;
      }
      default: break;
    }
  }
  // A load before a local's field read (the object of a field store, then
  // the field it updates): one step. Both locals were checked above.
  for (std::size_t i = 0; i + 1 < n; ++i) {
    Step& s = steps_[i];
    const Step& next = steps_[i + 1];
    // The second step must be exactly kLocalGetField. If its field read belongs to a longer
    // arithmetic group, that group is left to run by itself.
    if (s.kind != std::uint8_t(Opcode::LOAD_LOCAL) || next.kind != std::uint8_t(StepKind::kLocalGetField)) continue;
    s.kind = std::uint8_t(StepKind::kLocalLocalGetField);
    s.value = next.slot;
    s.span = 3;
  }
  // Two pushes in a row, where the second load starts no group of its own:
  // one step. (A load that starts a group keeps it: the group saves more.)
  for (std::size_t i = 0; i + 1 < n; ++i) {
    Step& s = steps_[i];
    const Step& next = steps_[i + 1];
    // Ascending order matters: step i + 1 has not been rewritten when step i looks at it. Of three
    // loads A, B, C, both A and B become pairs, so a jump landing on B still pushes B and C in one
    // step.
    if (next.kind != std::uint8_t(Opcode::LOAD_LOCAL)) continue;
    if (s.kind == std::uint8_t(StepKind::kConstWord)) {
      s.kind = std::uint8_t(StepKind::kConstWordLocal);
      // Replaces the constant's index. That is harmless to Matches, which takes the index from
      // code_ and the word from value and target.
      s.slot = next.slot;
    } else if (s.kind == std::uint8_t(Opcode::LOAD_LOCAL)) {
      s.kind = std::uint8_t(StepKind::kLocalLocal);
      s.value = next.slot;
    } else {
      continue;
    }
    s.span = 2;
  }
}

bool StepTable::DropsValueAt(std::int64_t ip) const {
  if (ip < 0 || std::size_t(ip) >= code_.size()) return false;
  const bc::Instruction& ins = code_[std::size_t(ip)];
  if (ins.op == Opcode::POP) return true;
  if (ins.op != Opcode::STORE_LOCAL_POP || ins.operand < 0) return false;
  // Being past the end of the vector also means unread, as the vector reaches just to the highest
  // slot read.
  return std::size_t(ins.operand) >= read_slots_.size() || !read_slots_[std::size_t(ins.operand)];
}

const std::vector<std::int32_t>* StepTable::FieldsReadAt(std::int64_t ip) const {
  // An empty list and nullptr mean different things: empty says the local is not read at all,
  // nullptr that nothing can be said about its fields. The shared static gives the empty case an
  // address to return.
  static const std::vector<std::int32_t> kNone;
  if (ip < 0 || std::size_t(ip) >= code_.size()) return nullptr;
  const bc::Instruction& ins = code_[std::size_t(ip)];
  if (ins.op != Opcode::STORE_LOCAL_POP || ins.operand < 0) return nullptr;
  const auto slot = std::size_t(ins.operand);
  // One plain read anywhere in the chunk is enough to give up, even if the other reads are of
  // fields.
  if (slot < plain_read_slots_.size() && plain_read_slots_[slot]) return nullptr;
  // The pointer leads into this table, so it must not outlive it.
  return slot < field_reads_.size() ? &field_reads_[slot] : &kNone;
}

bool StepTable::Matches(const bc::Chunk& chunk) const {
  auto same = [](const bc::Instruction& a, const bc::Instruction& b) { return a.op == b.op && a.operand == b.operand; };
  // Code of a different length fails here as well. Once the code is equal the constant indices are
  // too, so what remains is to check the constants' values.
  if (!std::equal(chunk.code.begin(), chunk.code.end(), code_.begin(), code_.end(), same)) return false;
  for (std::size_t i = 0; i < code_.size(); ++i) {
    const Step& s = steps_[i];
    if (s.kind == std::uint8_t(StepKind::kConstWord) || s.kind == std::uint8_t(StepKind::kConstWordLocal) ||
        (s.kind >= std::uint8_t(StepKind::kTopAddDoubleConst) &&
         s.kind <= std::uint8_t(StepKind::kTopDivDoubleConst))) {
      // In all of these kinds the constant load is the group's first instruction, so code_[i]
      // names it. A constant that changed type or no longer fits in its word yields no value and
      // fails.
      const std::optional<vm::Value> w = ConstantWord(chunk, code_[i]);
      if (!w || *w != ConstWord(s)) return false;
      continue;
    }
    if (s.kind == std::uint8_t(StepKind::kCastDouble)) {
      if (!IsDoubleName(chunk, code_[i].operand)) return false;
      continue;
    }
    if (s.kind == std::uint8_t(StepKind::kIncJumpIfLocalLtConst)) {
      // The constant is the group's third instruction, after the counter's step and the load of
      // the counter.
      const std::int32_t* k = IntConstant(chunk, code_[i + 2].operand);
      if (k == nullptr || *k != s.value) return false;
      continue;
    }
    const bool top_int =
        s.kind >= std::uint8_t(StepKind::kTopAddIntConst) && s.kind <= std::uint8_t(StepKind::kTopModIntConst);
    // Relies on the kinds from kConstInt to kJumpUnlessLocalEqConst being consecutive and all
    // holding an int32 constant in value. A kind added inside that range would be checked as one
    // of them.
    if (!top_int &&
        (s.kind < std::uint8_t(StepKind::kConstInt) || s.kind > std::uint8_t(StepKind::kJumpUnlessLocalEqConst))) {
      continue;  // no constant read
    }
    // A local's fused step's constant is its second instruction's.
    const std::int32_t index =
        s.kind == std::uint8_t(StepKind::kConstInt) || top_int ? code_[i].operand : code_[i + 1].operand;
    const std::int32_t* k = IntConstant(chunk, index);
    if (k == nullptr || *k != s.value) return false;
  }
  return true;
}

}  // namespace zarvo::internal::script::interp
