// A chunk's instructions as the run loop dispatches them: one step per
// instruction, at the same index. A step is either the instruction itself or
// a fused step that does the work of the instruction and the next few ones
// in one dispatch, with its constant already read from the table:
//
//   LOAD_LOCAL s; LOAD_CONST_INT k; ADD_INT | SUB_INT          push s + k, s - k
//   LOAD_LOCAL s; LOAD_CONST_INT k; LT_INT | LE_INT | EQ_INT   push the test
//   ... the same test; JUMP_IF_FALSE | JUMP_IF_TRUE t          jump on it
//   LOAD_CONST_INT k (an int32 constant)                       push k
//   LOAD_CONST_DOUBLE k (a double held in its word)            push k's word
//   LOAD_CONST_STRING k (a string packed in its word)          push k's word
//   ADD|SUB|MUL|DIV[_DOUBLE]; STORE_LOCAL_POP s                  s = a op b
//   LOAD_LOCAL s; GET_FIELD f                                  push s.f
//   SET_FIELD f; POP                                            o.f = v, kept off the stack
//   LOAD_CONST_INT k; ADD|SUB|MUL|DIV|MOD_INT                    top op k (no zero or -1 divisor)
//   LOAD_CONST_DOUBLE k; ADD|SUB|MUL|DIV[_DOUBLE]                top op k (k held in its word)
//   LOAD_LOCAL s; LOAD_LOCAL t; ADD|SUB|MUL|DIV_DOUBLE          push s op t
//   LOAD_LOCAL s; LOAD_LOCAL t; ADD|SUB|MUL_INT                  push s op t
//   LOAD_LOCAL s; LOAD_LOCAL t; INDEX_GET                        push s[t]
//   CMP; JUMP_IF_FALSE | JUMP_IF_TRUE t                          jump on a CMP b
//   LOAD_LOCAL s; CMP; JUMP_IF_FALSE | JUMP_IF_TRUE t            jump on top CMP s
//   INC_LOCAL_INT s; LOAD_LOCAL s; LOAD_CONST_INT k; LT_INT; JUMP_IF_TRUE t
//   INC_LOCAL_INT s; JUMP_IF_LOCAL_LT_LOCAL_INT s u              count, and loop
//   LOAD_CONST_DOUBLE | LOAD_CONST_STRING k; LOAD_LOCAL s        push k, s
//   LOAD_LOCAL s; LOAD_LOCAL t                                   push s, t
//   LOAD_LOCAL s; LOAD_LOCAL t; OP1; OP2 (double operations)      top OP2 (s OP1 t)
//   LOAD_LOCAL s; LOAD_LOCAL t; OP; STORE_LOCAL_POP d            d = s OP t
//   LOAD_LOCAL s; ADD_INT | SUB_INT | MUL_INT                     top op s
//   LOAD_LOCAL a; LOAD_LOCAL i; INDEX_GET; LOAD_LOCAL p; CMP; JUMP_IF_FALSE | JUMP_IF_TRUE t
//                                                               jump on a[i] CMP p
//   LOAD_LOCAL s; LOAD_LOCAL t; GET_FIELD f                      push s, t.f
//   LOAD_LOCAL s; GET_FIELD f; LOAD_LOCAL t; OP (double arithmetic) push s.f op t
//   OP (double arithmetic); SET_FIELD f; POP                     o.f = a op b
//
// where CMP is one of the six comparisons of the int32 family or of the
// generic one (which the fused step runs only for two int32 operands). The
// two pushes are fused only where the second load starts no group of its
// own, which saves more.
//
// These are how loop tests, counters, argument arithmetic and field reads
// of `this` read. The steps
// after a fused one keep their own forms, so a jump into the middle of a
// fused group runs the rest as written. A fused step counts every
// instruction it covers against the budget, and the loop runs it only when
// the budget has room for all of them; otherwise it runs the first
// instruction alone.
//
// Every step also carries its first instruction's opcode and operand, and
// the jump target of a jump already checked against the code, so the loop
// reads nothing but the steps: an instruction run as written has its
// operand in `slot`, the two locals of ADD_LOCAL_LOCAL_INT and
// JUMP_IF_LOCAL_LT_LOCAL_INT in `slot` and `value`, and a jump its target in
// `target`, as a distance from the step itself. Every local a step reads
// lies below the chunk's local_count, which every frame holds, so the loop
// tests no slot; a step whose local lies outside is kGeneral, run by the
// general switch. Two steps follow the last instruction: kEnd at index size()
// (where the code ends, and where every jump past it lands) and kBadJump at
// size() + 1 (where every jump to a negative index lands, its first such
// target in `value`).
//
// A table keeps a copy of the code it was made from, so that an owner that
// keeps tables across runs can tell whether a chunk at the same address is
// still the same chunk.
#pragma once

#include <cstdint>
#include <vector>

#include "zarvo/internal/script/bytecode/chunk.h"

namespace zarvo::internal::script::interp {

// Step kinds: the opcode numbers for instructions run as written, and the
// fused kinds above every assigned opcode.
enum class StepKind : std::uint8_t {
  // An unassigned opcode number: the general switch reports it.
  kUnassigned = 199,
  kConstInt = 200,
  kLocalAddConst,
  kLocalSubConst,
  kLocalLtConst,
  kLocalLeConst,
  kLocalEqConst,
  kJumpIfLocalLtConst,
  kJumpIfLocalLeConst,
  kJumpIfLocalEqConst,
  kJumpUnlessLocalLtConst,
  kJumpUnlessLocalLeConst,
  kJumpUnlessLocalEqConst,
  kLocalGetField,
  // Two locals and an operation: `value` is the second local, `target` the
  // operation (LocalLocalOp).
  kLocalLocalOp,
  // A comparison and a conditional jump on it, of the two operands on the
  // stack (kCompareJump) or of the top and a local (kLocalCompareJump, the
  // local in `slot`): `value` is a CompareJump mask, `target` the jump's.
  kCompareJump,
  kLocalCompareJump,
  // A constant held in its word: a double whose bits are its word (no box)
  // or a string short enough to be packed in one. The word is split over
  // `value` (low half) and `target` (high half), read by ConstWord.
  kConstWord,
  // Double arithmetic, typed or generic, whose result goes straight into
  // the local `slot`: `target` is the operation (a LocalLocalOp of the
  // double family).
  kArithStoreLocal,
  // A field store whose value is not used after it (SET_FIELD; POP).
  kSetFieldPop,
  // The top of the stack and a field of the local `slot` (LOAD_LOCAL;
  // GET_FIELD; double arithmetic, typed or generic): `target` is the
  // operation (a LocalLocalOp of the double family).
  kTopLocalFieldArith,
  // The top of the stack and an int32 constant (`value`), in the typed
  // int32 arithmetic; a divisor is neither 0 nor -1.
  kTopAddIntConst,
  kTopSubIntConst,
  kTopMulIntConst,
  kTopDivIntConst,
  kTopModIntConst,
  // The top of the stack, a plain double or (for the generic operations)
  // an int32, and a double constant held in its word (`value` and
  // `target`, as kConstWord's); a divisor is not 0.
  kTopAddDoubleConst,
  kTopSubDoubleConst,
  kTopMulDoubleConst,
  kTopDivDoubleConst,
  // A counter's step and the loop test on it after it (INC_LOCAL_INT s;
  // LOAD_LOCAL s; LOAD_CONST_INT k; LT_INT; JUMP_IF_TRUE t, with k in
  // `value`, or INC_LOCAL_INT s; JUMP_IF_LOCAL_LT_LOCAL_INT s u, with u in
  // `value`).
  kIncJumpIfLocalLtConst,
  kIncJumpIfLocalLtLocal,
  // Two pushes in one step: a constant held in its word (as kConstWord's)
  // and the local `slot`, or the locals `slot` and `value`.
  kConstWordLocal,
  kLocalLocal,
  // The top, and a double operation on two locals (`slot`, `value`): the
  // top op2 (slot op1 value), `target` holding op1 | op2 << 4 (each a
  // LocalLocalOp of the double family).
  kTopLocalLocalArith,
  // A kLocalLocalOp whose result goes straight into a local: `target` holds
  // the operation | the local << 4.
  kLocalLocalOpStore,
  // The top and the local `slot` in the typed int32 arithmetic (`target`
  // the LocalLocalOp, kAddInt, kSubInt or kMulInt).
  kTopLocalIntArith,
  // An element of an array local compared with a local, and a conditional
  // jump on it (LOAD_LOCAL a; LOAD_LOCAL i; INDEX_GET; LOAD_LOCAL p; CMP;
  // JUMP_IF_FALSE | JUMP_IF_TRUE t): a in `slot`, i | p << 16 in `value`,
  // the jump's distance << 4 | its CompareJump mask in `target`.
  kElementCompareJump,
  // Double arithmetic on fields, for loops that update objects in place:
  // a local, then a field of the local `value` (LOAD_LOCAL s; LOAD_LOCAL t;
  // GET_FIELD f), pushed both; a field of the local `slot` and the local
  // `value` in an operation (LOAD_LOCAL s; GET_FIELD f; LOAD_LOCAL t; OP),
  // `target` the LocalLocalOp of the double family; and an operation whose
  // result is stored straight into a field (OP; SET_FIELD f; POP, for o a b
  // on the stack), `target` the LocalLocalOp. The generic +, - and * of
  // these also take two int32s, as the generic instructions do.
  kLocalLocalGetField,
  kLocalFieldLocalArith,
  kArithSetFieldPop,
  // A counter's step, then a kElementCompareJump indexing by that counter
  // (INC_LOCAL_INT i | DEC_LOCAL_INT i; LOAD_LOCAL a; LOAD_LOCAL i;
  // INDEX_GET; LOAD_LOCAL p; CMP; JUMP_IF_FALSE | JUMP_IF_TRUE t), the scan
  // of a partition loop: i in `slot`, a | p << 16 in `value`, `target` as
  // kElementCompareJump's (the distance from this step).
  kIncElementCompareJump,
  kDecElementCompareJump,
  // A cast to double (CAST with the constant "double"): a plain double
  // passes as it is, when no enum bears that name.
  kCastDouble,
  // The two steps after the code (see above).
  kEnd,
  kBadJump,
  // An instruction the general switch runs (its locals lie outside the
  // chunk's local_count).
  kGeneral,
};

// The `value` of a compare-and-jump step. Bits 0-2 say whether to jump when
// the left operand is below, equal to or above the right one (so the
// comparison and the jump's sense are one mask), and kCompareGeneric marks
// a generic comparison, which needs two int32 operands.
inline constexpr std::int32_t kCompareGeneric = 8;
// The jump mask of comparison `which` (0 ==, 1 !=, 2 <, 3 <=, 4 >, 5 >=)
// for a jump taken when the result is `jump_when`.
constexpr std::int32_t CompareJumpMask(int which, bool jump_when) {
  constexpr std::int32_t kTrueWhen[] = {0b010, 0b101, 0b001, 0b011, 0b100, 0b110};
  return jump_when ? kTrueWhen[which] : (~kTrueWhen[which] & 0b111);
}
// Whether a compare-and-jump step with this value jumps for a and b.
constexpr bool CompareJumpTaken(std::int32_t value, std::int32_t a, std::int32_t b) {
  const int outcome = (a > b) * 2 + (a == b);
  return ((value >> outcome) & 1) != 0;
}

static_assert(int(StepKind::kUnassigned) >= bytecode::kOpcodeCount, "step kinds must not be opcode numbers");

// The operations of a kLocalLocalOp step.
enum class LocalLocalOp : std::int32_t {
  kAddDouble,
  kSubDouble,
  kMulDouble,
  kDivDouble,
  kAddInt,
  kSubInt,
  kMulInt,
  kIndexGet,
};

struct Step {
  std::uint8_t kind = 0;  // a StepKind or an opcode number
  std::uint8_t span = 1;  // instructions the step covers
  std::uint8_t op = 0;    // the first instruction's opcode number
  // The field cache of a GET_FIELD or SET_FIELD step (kSetFieldPop too),
  // which its owner fills as it runs: the field's word offset, 0 while
  // empty, with the header word of the objects it holds for in `value`
  // (low half) and `target` (high half), which such a step does not use.
  std::uint8_t field_offset = 0;
  std::int32_t slot = 0;    // the local of a fused step, or the operand
  std::int32_t value = 0;   // the int32 constant, or the second local
  std::int32_t target = 0;  // the jump target's distance, within the table
};
static_assert(sizeof(Step) == 16, "a step is four words of 32 bits");

// The header word a field step's cache holds for (see Step).
inline std::uint64_t FieldHeader(const Step& s) {
  return std::uint64_t(std::uint32_t(s.value)) | (std::uint64_t(std::uint32_t(s.target)) << 32);
}
// Fills a field step's cache; an offset past 255 is not cached there.
inline void SetFieldCache(Step& s, std::uint64_t header, std::int64_t offset) {
  if (offset < 1 || offset > 255) return;
  s.field_offset = std::uint8_t(offset);
  s.value = std::int32_t(std::uint32_t(header));
  s.target = std::int32_t(std::uint32_t(header >> 32));
}

// The word a kConstWord step pushes.
constexpr std::uint64_t ConstWord(const Step& s) {
  return std::uint64_t(std::uint32_t(s.value)) | (std::uint64_t(std::uint32_t(s.target)) << 32);
}

class StepTable {
 public:
  explicit StepTable(const bytecode::Chunk& chunk);
  // Whether the table still describes the chunk: the same instructions and
  // the same values for every constant a step has read.
  bool Matches(const bytecode::Chunk& chunk) const;
  const Step* data() const { return steps_.data(); }
  // The instructions' steps, without the two after them.
  std::size_t size() const { return code_.size(); }
  const Step& operator[](std::size_t i) const { return steps_[i]; }
  // Whether the instruction at ip drops the value on the top unread: a POP,
  // or a store-and-pop into a local that no instruction of the chunk reads
  // (a catch block that names its error and never uses it).
  bool DropsValueAt(std::int64_t ip) const;
  // Where the instruction at ip stores the value on the top into a local
  // (a catch block naming its error) that every instruction of the chunk
  // reads only as the object of a field read by name: the string constants
  // of those names (none when the local is never read). nullptr when the
  // local is read otherwise, or the instruction is no such store.
  const std::vector<std::int32_t>* FieldsReadAt(std::int64_t ip) const;

 private:
  std::vector<Step> steps_;
  std::vector<bytecode::Instruction> code_;
  // The local slots some instruction reads (or reads a cell through).
  std::vector<bool> read_slots_;
  // The local slots some instruction reads other than as the object of the
  // GET_FIELD right after its LOAD_LOCAL, and for each slot the names
  // (string constants) such field reads take, each once.
  std::vector<bool> plain_read_slots_;
  std::vector<std::vector<std::int32_t>> field_reads_;
};

}  // namespace zarvo::internal::script::interp
