// The general switch of the run loop: every instruction the loop does not
// execute inline, with its checks, errors and faults.
#include <fmt/format.h>

#include <cmath>

#include "zarvo/base/text.h"
#include "zarvo/internal/script/bytecode/operators.h"
#include "zarvo/internal/script/interp/interpreter.h"
#include "zarvo/internal/script/interp/type_ops.h"
#include "zarvo/internal/script/vm/fault.h"

namespace zarvo::internal::script::interp {

namespace bc = bytecode;
using bc::Opcode;
using vm::DecodeInt;
using vm::EncodeBool;
using vm::EncodeInt;

namespace {

// The object a member read or assignment names. A word that is not a handle
// (an int, a closure, a short string...) would decode to the number of some
// unrelated heap object and read or change that object's field, so it is the
// invalid-handle fault instead.
vm::Handle MemberReceiver(Value obj) {
  if (!vm::IsHandle(obj)) vm::Panic(std::string(vm::kInvalidObjectHandle));
  return vm::DecodeHandle(obj);
}

double SubF(double a, double b) { return a - b; }
// Signed overflow is undefined in C++, so SubI and MulI compute in unsigned and convert back,
// which wraps: INT64_MIN - 1 gives INT64_MAX, and INT64_MAX * 2 gives -2.
std::int64_t SubI(std::int64_t a, std::int64_t b) { return std::int64_t(std::uint64_t(a) - std::uint64_t(b)); }
std::uint64_t SubU(std::uint64_t a, std::uint64_t b) { return a - b; }
double MulF(double a, double b) { return a * b; }
std::int64_t MulI(std::int64_t a, std::int64_t b) { return std::int64_t(std::uint64_t(a) * std::uint64_t(b)); }
std::uint64_t MulU(std::uint64_t a, std::uint64_t b) { return a * b; }
double DivF(double a, double b) { return a / b; }
// Zero divisors are refused before the kernels run; the smallest value
// divided by -1 wraps instead of trapping.
std::int64_t DivI(std::int64_t a, std::int64_t b) {
  // The instruction cases test for zero themselves and report a script error; this panic stops a
  // zero that arrives by any other route before it reaches the undefined C++ division.
  if (b == 0) vm::Panic("integer divide by zero");
  // For INT64_MIN the unsigned negation of 2^63 is 2^63 again, which converts back to INT64_MIN.
  // For 7 it gives -7, the same as a plain division.
  return b == -1 ? std::int64_t(0 - std::uint64_t(a)) : a / b;
}
std::uint64_t DivU(std::uint64_t a, std::uint64_t b) {
  if (b == 0) vm::Panic("integer divide by zero");
  return a / b;
}
// fmod takes the sign of the dividend, as the integer % does, so -7 mod 3 is -1 for both kinds of
// operand.
double ModF(double a, double b) { return std::fmod(a, b); }
std::int64_t ModI(std::int64_t a, std::int64_t b) {
  if (b == 0) vm::Panic("integer divide by zero");
  // Any number leaves remainder 0 when divided by -1. Answering directly avoids INT64_MIN % -1,
  // which is undefined because its quotient does not fit.
  return b == -1 ? 0 : a % b;
}
std::uint64_t ModU(std::uint64_t a, std::uint64_t b) {
  if (b == 0) vm::Panic("integer divide by zero");
  return a % b;
}
// Each table lists its kernels as double, signed, unsigned, and that order must be kept.
// bc::ArithBinOp gets the two words and one table, so the instruction cases need not look at the
// operand kinds.
const bc::ArithOps kSubOps{SubF, SubI, SubU};
const bc::ArithOps kMulOps{MulF, MulI, MulU};
const bc::ArithOps kDivOps{DivF, DivI, DivU};
const bc::ArithOps kModOps{ModF, ModI, ModU};

// The six comparisons of a typed family in opcode order: ==, !=, <, <=, >, >=.
// IEEE rules for floats: NaN fails all but !=.
template <class T>
bool Compare(int which, T a, T b) {
  // The selector is an opcode's distance from the == member of its family, so 2 means < and 5
  // falls to the default, >=.
  switch (which) {
    case 0: return a == b;
    case 1: return a != b;
    case 2: return a < b;
    case 3: return a <= b;
    case 4: return a > b;
    default: return a >= b;
  }
}

// The truthiness of conditions: any non-zero payload.
constexpr bool Truthy(Value v) { return (v & vm::kPayloadMask) != 0; }

}  // namespace

// The general switch --------------------------------------------------------------

// Kept out of line: the general switch is large, and its error paths are rare.
bool Interpreter::FailZeroDivisor(bool division, int line) {
  // The error is fetched by operator and line: division is true for / and false for %. FailPlain's
  // result is passed on so that callers can store it straight in ok.
  return FailPlain(zero_divisor_errors_.Get(division, line));
}

// Instructions the loop does not run inline, and the inline ones in their
// unusual cases. Runs on the frame f with its ip; false with error_ set.
bool Interpreter::ExecuteGeneral(Frame& f, bc::Instruction ins, int& ip) {
  // ip already points past ins on entry, so a case that leaves it alone falls through to the next
  // instruction and a jump overwrites it. Two kinds of failure are kept apart: mistakes a script
  // can cause go through Fail and end with ok false, while malformed bytecode, such as a stack
  // underflow, panics.
  const bc::Chunk& chunk = *f.chunk;
  const std::size_t locals_base = f.locals_base;
  // L points at the frame's slot 0 inside locals_, so it dangles once that vector reallocates. A
  // case that does work which could grow locals_ must call reload before using L again.
  Value* L = locals_.data() + locals_base;
  auto reload = [&] { L = locals_.data() + locals_base; };
  // A lambda rather than a value, so the line lookup is paid for by the paths that report an error
  // and not by every instruction.
  auto line_at = [&] { return chunk.LineForIP(ip); };
  // The bound is the end of locals_. With a base of 10 and a size of 14, slots 0 to 3 pass and 4
  // fails. The sign test has to come first: slot -1 converted to size_t and added to 10 wraps to
  // 9, which would pass as a slot of another frame.
  auto local_ok = [&](std::int64_t slot) { return slot >= 0 && std::size_t(slot) + locals_base < locals_.size(); };
  const std::int32_t op = ins.operand;
  bool ok = true;
  // A safe point for the medium strings.
  ReclaimStringsIfDue();
  // Nothing has been popped yet at the reclaim above, so the operands of this instruction are
  // still on the operand stack while it runs. Keep it ahead of the first Pop.
  switch (ins.op) {
    case Opcode::LOAD_CONST_INT: Push(EncodeInt(bc::ConstantToInt32(chunk.ConstantAt(op)))); break;
    case Opcode::LOAD_CONST_FLOAT: Push(vm::EncodeFloat(bc::ConstantToFloat32(chunk.ConstantAt(op)))); break;
    case Opcode::LOAD_CONST_LONG: Push(vm::EncodeLong(bc::ConstantToInt64(chunk.ConstantAt(op)), vm_)); break;
    case Opcode::LOAD_CONST_ULONG: Push(vm::EncodeULong(bc::ConstantToUInt64(chunk.ConstantAt(op)), vm_)); break;
    case Opcode::LOAD_CONST_DOUBLE: Push(vm::EncodeDouble(bc::ConstantToFloat64(chunk.ConstantAt(op)), vm_)); break;
    case Opcode::LOAD_CONST_STRING: Push(ConstStringWord(chunk.StringConstantAt(op))); break;
    case Opcode::LOAD_CONST_VALUE: Push(chunk.ValueConstantAt(op)); break;
    case Opcode::PUSH_TRUE: Push(vm::kTrueWord); break;
    case Opcode::PUSH_FALSE: Push(vm::kFalseWord); break;
    case Opcode::PUSH_NULL: Push(vm::kNullWord); break;
    case Opcode::POP: Pop(); break;
    case Opcode::DUP: {
      // Copies the word and not what it refers to: after DUP on an array handle both stack entries
      // name the same array.
      Value v = Pop();
      Push(v);
      Push(v);
      break;
    }
    case Opcode::LOAD_LOCAL:
      // This catches indexes below the whole vector. With a base of 4, operand -6 gives -2 and
      // panics, while -1 gives 3 and is refused by local_ok as an ordinary error.
      if (std::int64_t(locals_base) + op < 0) vm::Panicf("negative local index: {}", op);
      if (!local_ok(op)) {
        ok = Fail(kCodeLocalIndexOutOfBounds, "vm/local/load",
                  fmt::format("local variable index out of bounds: {}", std::int64_t(locals_base) + op), line_at());
        break;
      }
      Push(L[op]);
      break;
    case Opcode::STORE_LOCAL:
    case Opcode::STORE_LOCAL_POP:
      // The message shows the index within locals_, not the slot: operand 5 in a frame with base
      // 10 reads as 15.
      if (!local_ok(op)) {
        ok = Fail(kCodeLocalStoreOutOfBounds, "vm/local/store",
                  fmt::format("local variable store index out of bounds: {} (locals count: {})",
                              std::int64_t(locals_base) + op, locals_.size()),
                  line_at());
        break;
      }
      if (sp_ == 0) vm::Panic("stack underflow");
      // The value is copied from the top without popping, so plain STORE_LOCAL leaves it there as
      // the result of the assignment. The underflow test above keeps sp_ - 1 from wrapping to a
      // huge index.
      L[op] = stack_[sp_ - 1];
      if (ins.op == Opcode::STORE_LOCAL_POP) --sp_;
      break;
    case Opcode::LOAD_GLOBAL:
      if (op < 0 || op >= int(globals_.size())) {
        ok = Fail(kCodeGlobalIndexOutOfBounds, "vm/global/load",
                  fmt::format("global variable index out of bounds: {} (globals count: {})", op, globals_.size()),
                  line_at());
        break;
      }
      Push(globals_[std::size_t(op)]);
      break;
    case Opcode::STORE_GLOBAL:
    case Opcode::STORE_GLOBAL_POP:
      // A bad index is a panic here, while LOAD_GLOBAL reports the same condition as a script
      // error with a code.
      if (op < 0 || op >= int(globals_.size())) vm::Panicf("global index out of range: {}", op);
      if (sp_ == 0) vm::Panic("stack underflow");
      globals_[std::size_t(op)] = stack_[sp_ - 1];
      if (ins.op == Opcode::STORE_GLOBAL_POP) --sp_;
      break;
    case Opcode::ADD: {
      // The right operand was pushed last and so comes off first. Declarators in one declaration
      // are evaluated left to right, which makes this order certain; two Pop calls as arguments of
      // one function would not have it.
      Value b = Pop(), a = Pop();
      // One string operand is enough to make this a concatenation, so the test must precede the
      // arithmetic, which is meant for two numbers.
      if (vm_.IsStringValue(a) || vm_.IsStringValue(b)) {
        Push(vm_.ConcatStrings(a, b));
      } else {
        Push(bc::ArithBinOp(vm_, a, b, bc::kAddOps));
      }
      break;
    }
    case Opcode::SUB: {
      Value b = Pop(), a = Pop();
      Push(bc::ArithBinOp(vm_, a, b, kSubOps));
      break;
    }
    case Opcode::MUL: {
      Value b = Pop(), a = Pop();
      Push(bc::ArithBinOp(vm_, a, b, kMulOps));
      break;
    }
    case Opcode::DIV:
    case Opcode::MOD: {
      Value b = Pop(), a = Pop();
      bool div = ins.op == Opcode::DIV;
      // The test comes before the kernels so that a script sees a division or modulo error with
      // its line instead of the panic in DivI or ModI. By then both operands are popped, and
      // nothing is pushed in their place.
      if (bc::IsZero(vm_, b)) {
        ok = FailZeroDivisor(div, line_at());
        break;
      }
      Push(bc::ArithBinOp(vm_, a, b, div ? kDivOps : kModOps));
      break;
    }
    case Opcode::NEG: {
      Value a = Pop();
      switch (bc::NumericKindOf(vm_, a)) {
        case bc::NumericKind::kDouble: Push(vm::EncodeDouble(-vm::DecodeDouble(vm_, a), vm_)); break;
        case bc::NumericKind::kLong:
          // Negating in unsigned keeps INT64_MIN defined: it stays INT64_MIN.
          Push(vm::EncodeLong(std::int64_t(0 - std::uint64_t(vm::DecodeLong(vm_, a))), vm_));
          break;
        // The result is a long because a ulong cannot be negative: 5 becomes 2^64 - 5 in unsigned
        // arithmetic, which reads as -5 once converted.
        case bc::NumericKind::kULong: Push(vm::EncodeLong(std::int64_t(0 - vm::DecodeULong(vm_, a)), vm_)); break;
        case bc::NumericKind::kFloat: Push(vm::EncodeFloat(-vm::DecodeFloat(a))); break;
        // Whatever is not one of the kinds above is treated as an int: the low 32 bits are negated
        // with wrapping, so INT32_MIN stays INT32_MIN.
        default: Push(EncodeInt(std::int32_t(0u - std::uint32_t(a)))); break;
      }
      break;
    }
    case Opcode::ADD_INT:
    case Opcode::SUB_INT:
    case Opcode::MUL_INT: {
      // The int payload is the low 32 bits of a word, and the cast drops the rest. Addition,
      // subtraction and multiplication give the same low bits for signed and unsigned numbers, so
      // unsigned arithmetic yields the wrapped result without undefined overflow: INT32_MAX + 1
      // becomes INT32_MIN.
      std::uint32_t b = std::uint32_t(Pop()), a = std::uint32_t(Pop());
      std::uint32_t r = ins.op == Opcode::ADD_INT ? a + b : ins.op == Opcode::SUB_INT ? a - b : a * b;
      Push(EncodeInt(std::int32_t(r)));
      break;
    }
    case Opcode::DIV_INT:
    case Opcode::MOD_INT: {
      std::int32_t b = DecodeInt(Pop()), a = DecodeInt(Pop());
      bool div = ins.op == Opcode::DIV_INT;
      if (b == 0) {
        ok = FailZeroDivisor(div, line_at());
        break;
      }
      // INT32_MIN / -1 does not fit in 32 bits and is undefined for both / and %. Negating in
      // unsigned gives INT32_MIN as the quotient, and the remainder is 0.
      if (b == -1) {
        Push(EncodeInt(div ? std::int32_t(0u - std::uint32_t(a)) : 0));
      } else {
        Push(EncodeInt(div ? a / b : a % b));
      }
      break;
    }
    case Opcode::ADD_DOUBLE:
    case Opcode::SUB_DOUBLE:
    case Opcode::MUL_DOUBLE:
    case Opcode::DIV_DOUBLE: {
      double b = vm::DecodeDouble(vm_, Pop()), a = vm::DecodeDouble(vm_, Pop());
      // -0.0 compares equal to 0 and is refused as well, so this instruction does not produce an
      // infinity from a zero divisor. A NaN divisor is not equal to 0 and goes on to give NaN.
      if (ins.op == Opcode::DIV_DOUBLE && b == 0) {
        ok = FailZeroDivisor(true, line_at());
        break;
      }
      double r = ins.op == Opcode::ADD_DOUBLE   ? a + b
                 : ins.op == Opcode::SUB_DOUBLE ? a - b
                 : ins.op == Opcode::MUL_DOUBLE ? a * b
                                                : a / b;
      Push(vm::EncodeDouble(r, vm_));
      break;
    }
    case Opcode::CONCAT: {
      Value b = Pop(), a = Pop();
      Push(vm_.ConcatStrings(a, b));
      break;
    }
    case Opcode::CONCAT_N: {
      // The lower bound is tested first, so a negative operand never reaches the cast to size_t.
      // With operand 3 and sp_ 5, the words at 2, 3 and 4 are joined in the order they were
      // pushed, and the result ends up at 2.
      if (op < 2 || std::size_t(op) > sp_) vm::Panic("stack underflow");
      // The parts stay on the stack, and so rooted, while the join runs.
      const Value joined =
          vm_.JoinTexts(std::span<const Value>(stack_.data() + (sp_ - std::size_t(op)), std::size_t(op)));
      sp_ -= std::size_t(op);
      Push(joined);
      break;
    }
    case Opcode::EQ:
    case Opcode::NE: {
      Value b = Pop(), a = Pop();
      // NE is the negation of the same equality test, so the two instructions cannot disagree
      // about a pair of values.
      bool eq = bc::ValuesEqual(vm_, a, b);
      Push(EncodeBool(ins.op == Opcode::EQ ? eq : !eq));
      break;
    }
    case Opcode::LT:
    case Opcode::LE:
    case Opcode::GT:
    case Opcode::GE: {
      Value b = Pop(), a = Pop();
      // One three-way result serves all four instructions: negative means a sorts before b, zero
      // means they tie, and positive means a sorts after b.
      int c = bc::CompareValues(vm_, a, b);
      bool r = ins.op == Opcode::LT ? c < 0 : ins.op == Opcode::LE ? c <= 0 : ins.op == Opcode::GT ? c > 0 : c >= 0;
      Push(EncodeBool(r));
      break;
    }
    case Opcode::EQ_INT:
    case Opcode::NE_INT:
    case Opcode::LT_INT:
    case Opcode::LE_INT:
    case Opcode::GT_INT:
    case Opcode::GE_INT: {
      // Ordering needs the sign, so the operands are decoded as signed here, unlike in ADD_INT. As
      // unsigned numbers -1 would come out greater than 1.
      std::int32_t b = DecodeInt(Pop()), a = DecodeInt(Pop());
      bool r = false;
      switch (ins.op) {
        case Opcode::EQ_INT: r = a == b; break;
        case Opcode::NE_INT: r = a != b; break;
        case Opcode::LT_INT: r = a < b; break;
        case Opcode::LE_INT: r = a <= b; break;
        case Opcode::GT_INT: r = a > b; break;
        default: r = a >= b; break;
      }
      Push(EncodeBool(r));
      break;
    }
    case Opcode::EQ_DOUBLE:
    case Opcode::NE_DOUBLE:
    case Opcode::LT_DOUBLE:
    case Opcode::LE_DOUBLE:
    case Opcode::GT_DOUBLE:
    case Opcode::GE_DOUBLE: {
      double b = vm::DecodeDouble(vm_, Pop()), a = vm::DecodeDouble(vm_, Pop());
      bool r = false;
      // With a NaN operand, != is true and the other five are false. LT_DOUBLE and GE_DOUBLE are
      // therefore not opposites, and one must not be replaced by negating the other.
      switch (ins.op) {
        case Opcode::EQ_DOUBLE: r = a == b; break;
        case Opcode::NE_DOUBLE: r = a != b; break;
        case Opcode::LT_DOUBLE: r = a < b; break;
        case Opcode::LE_DOUBLE: r = a <= b; break;
        case Opcode::GT_DOUBLE: r = a > b; break;
        default: r = a >= b; break;
      }
      Push(EncodeBool(r));
      break;
    }
    case Opcode::AND: {
      Value b = Pop(), a = Pop();
      // Both operands were evaluated before this instruction ran, so nothing in the script is
      // short-circuited here; that takes the conditional jumps. The result is a bool word, not one
      // of the operands.
      Push(EncodeBool(Truthy(a) && Truthy(b)));
      break;
    }
    case Opcode::OR: {
      Value b = Pop(), a = Pop();
      Push(EncodeBool(Truthy(a) || Truthy(b)));
      break;
    }
    case Opcode::NOT: Push(EncodeBool(!Truthy(Pop()))); break;
    // The operand is the absolute index of the target instruction, not a distance from the current
    // one.
    case Opcode::JUMP: ip = op; break;
    case Opcode::JUMP_IF_FALSE:
      // The condition is popped whether or not the jump is taken, so both paths continue with the
      // same stack depth.
      if (!Truthy(Pop())) ip = op;
      break;
    case Opcode::JUMP_IF_TRUE:
      if (Truthy(Pop())) ip = op;
      break;
    case Opcode::JUMP_IF_NULL:
      if (sp_ == 0) vm::Panic("stack underflow");
      // The tested value is only looked at and stays on the stack on both paths, unlike the
      // condition of JUMP_IF_FALSE. Code at the target and code after the jump both have to
      // account for it.
      if (vm::IsNull(stack_[sp_ - 1])) ip = op;
      break;
    case Opcode::JUMP_IF_NOT_NULL:
      if (sp_ == 0) vm::Panic("stack underflow");
      if (!vm::IsNull(stack_[sp_ - 1])) ip = op;
      break;
    case Opcode::NOP: break;
    case Opcode::INC_LOCAL_INT:
    case Opcode::DEC_LOCAL_INT:
      if (!local_ok(op)) {
        ok = Fail(kCodeLocalIndexOutOfBounds, ins.op == Opcode::INC_LOCAL_INT ? "vm/local/inc" : "vm/local/dec",
                  fmt::format("local variable index out of bounds: {}", std::int64_t(locals_base) + op), line_at());
        break;
      }
      // Adding ~0u is the same as subtracting 1 modulo 2^32: 5 + 4294967295 leaves 4. Overflow
      // wraps in both directions, so incrementing INT32_MAX gives INT32_MIN.
      L[op] = EncodeInt(std::int32_t(std::uint32_t(L[op]) + (ins.op == Opcode::INC_LOCAL_INT ? 1u : ~0u)));
      break;
    case Opcode::ADD_LOCAL_LOCAL_INT: {
      // The low half of the operand is both the destination and the left addend, and the high half
      // is the right addend. The same slot may be given twice, which doubles it.
      int d = bc::OperandLo(op), s = bc::OperandHi(op);
      if (!local_ok(d) || !local_ok(s)) {
        ok = Fail(kCodeLocalIndexOutOfBounds, "vm/local/add",
                  fmt::format("local add index out of bounds: dst={} src={} (locals count: {})", locals_base + d,
                              locals_base + s, locals_.size()),
                  line_at());
        break;
      }
      L[d] = EncodeInt(std::int32_t(std::uint32_t(L[d]) + std::uint32_t(L[s])));
      break;
    }
    case Opcode::JUMP_IF_LOCAL_LT_LOCAL_INT: {
      bc::LocalLocalTarget t = bc::UnpackLocalLocalTarget(op);
      if (!local_ok(t.left) || !local_ok(t.right)) {
        ok = Fail(kCodeLocalIndexOutOfBounds, "vm/local/branch",
                  fmt::format("local branch index out of bounds: left={} right={} (locals count: {})",
                              locals_base + std::size_t(t.left), locals_base + std::size_t(t.right), locals_.size()),
                  line_at());
        break;
      }
      // The operand stack is not touched. When the left value is not smaller, ip stays as it is
      // and execution goes on with the next instruction.
      if (DecodeInt(L[t.left]) < DecodeInt(L[t.right])) ip = t.target;
      break;
    }
    case Opcode::MAKE_CELL: {
      Value v = Pop();
      // A cell is named by its position: with three cells present, the new one gets index 3.
      // Copies of that word share one variable, so cells_ must not be reordered or compacted while
      // such words exist.
      cells_.push_back(v);
      Push(vm::EncodeCellIndex(std::uint32_t(cells_.size() - 1)));
      break;
    }
    case Opcode::LOAD_CELL_LOCAL:
    case Opcode::STORE_CELL_LOCAL:
    case Opcode::STORE_CELL_LOCAL_POP: {
      if (!local_ok(op)) {
        ok = Fail(kCodeLocalIndexOutOfBounds, "vm/local/cell",
                  fmt::format("cell local index out of bounds: {} (locals count: {})", std::int64_t(locals_base) + op,
                              locals_.size()),
                  line_at());
        break;
      }
      Value cell = L[op];
      if (ins.op == Opcode::STORE_CELL_LOCAL_POP) Pop();  // taken before the cell test
      // The low 32 bits of a cell word are its index. The bound is tested as well as the tag,
      // because the reference taken below would otherwise point outside cells_.
      if (!vm::IsCell(cell) || std::uint32_t(cell) >= cells_.size()) {
        ok = Fail(kCodeInvalidCaptureCell, "vm/local/cell",
                  fmt::format("local slot {} does not hold a capture cell", std::int64_t(locals_base) + op), line_at());
        break;
      }
      // The reference stays good only while cells_ does not grow; none of the three branches below
      // appends to it.
      Value& slot = cells_[std::uint32_t(cell)];
      if (ins.op == Opcode::LOAD_CELL_LOCAL) {
        Push(slot);
      } else if (ins.op == Opcode::STORE_CELL_LOCAL_POP) {
        // The Pop above lowered sp_, so the value now sits just past the top. Nothing has been
        // pushed since, so the word is still intact; a Push placed between the two would overwrite
        // it.
        slot = stack_[sp_];
      } else {
        if (sp_ == 0) vm::Panic("stack underflow");
        slot = stack_[sp_ - 1];
      }
      break;
    }
    case Opcode::MAKE_CLOSURE: {
      // The low half of the operand is the function id, and the high half is the number of
      // captures waiting on the stack.
      int id = bc::OperandLo(op), n = bc::OperandHi(op);
      if (id >= int(chunk.func_chunks.size()) || chunk.func_chunks[std::size_t(id)] == nullptr) {
        ok = Fail(kCodeUndefinedFunction, "vm/call/closure", fmt::format("undefined lambda function id: {}", id),
                  line_at());
        break;
      }
      if (sp_ < std::size_t(n)) vm::Panic("stack underflow");
      Closure c{chunk.func_chunks[std::size_t(id)].get(), {}};
      bool cells_only = true;
      // Captures are collected from the deepest up, which keeps the order in which they were
      // pushed. The loop runs to the end even after a bad operand, and all n words are taken off
      // before the error is reported.
      for (std::size_t i = sp_ - std::size_t(n); i < sp_; ++i) {
        cells_only = cells_only && vm::IsCell(stack_[i]);
        c.captures.push_back(stack_[i]);
      }
      sp_ -= std::size_t(n);
      if (!cells_only) {
        ok =
            Fail(kCodeInvalidCaptureCell, "vm/call/closure", "lambda capture operand is not a capture cell", line_at());
        break;
      }
      // The closure stores a raw pointer to the function's chunk. Sharing ownership here keeps
      // that chunk alive even if the chunk that defined it goes away first.
      keep_alive_.push_back(chunk.func_chunks[std::size_t(id)]);
      closures_.push_back(std::move(c));
      // As with cells, the word is a position in closures_, so entries must keep their places
      // while closure words are in use.
      Push(vm::EncodeClosureIndex(std::uint32_t(closures_.size() - 1)));
      break;
    }
    case Opcode::NEW_ARRAY: {
      if (op < 0 || sp_ < std::size_t(op)) vm::Panic("stack underflow");
      // The array is allocated before the first Pop, so the element values are still on the stack
      // during the allocation.
      vm::Handle arr = vm_.NewArray(0, op);
      // The last element is on top, so the array is filled from the back: for 1, 2, 3 the first
      // Pop yields 3 and goes to index 2.
      for (int i = op - 1; i >= 0; --i) vm_.SetArrayElement(arr, i, Pop());
      Push(vm::EncodeHandle(arr));
      break;
    }
    case Opcode::ARRAY_PUSH: {
      Value v = Pop();
      if (sp_ == 0) vm::Panic("stack underflow");
      // The array's handle stays on the stack, so further pushes can follow without loading it
      // again.
      vm_.ArrayPush(vm::DecodeHandle(stack_[sp_ - 1]), v);
      break;
    }
    case Opcode::ARRAY_LEN: {
      // A value of no known type may be a string or a map: its length is
      // its byte count or its number of entries, never the 0 that an array
      // length of a non-array reads as. Tested only when the array length
      // is 0, so arrays pay nothing.
      Value c = Pop();
      // Only a handle names an array: a medium string's word carries its
      // offset where a handle carries its number.
      std::int64_t n = vm::IsHandle(c) ? vm_.ArrayLength(vm::DecodeHandle(c)) : 0;
      // The length is an optional, and a string that yields none counts as 0.
      if (n == 0 && vm_.IsStringValue(c)) n = std::int64_t(vm_.StringLength(c).value_or(0));
      if (n == 0 && vm::IsHandle(c)) n = vm_.MapSize(vm::DecodeHandle(c));
      Push(EncodeInt(std::int32_t(n)));
      break;
    }
    case Opcode::ARRAY_GET_CONST:
    case Opcode::ARRAY_SET_CONST: {
      Value v = ins.op == Opcode::ARRAY_SET_CONST ? Pop() : 0;
      vm::Handle arr = vm::DecodeHandle(Pop());
      std::int64_t len = vm_.ArrayLength(arr);
      if (op >= len) {
        ok = Fail(kCodeArrayIndexOutOfRange, "vm/array/index",
                  fmt::format("array index out of range: index={} length={}", op, len), line_at());
        break;
      }
      if (ins.op == Opcode::ARRAY_GET_CONST) {
        Push(vm_.GetArrayElement(arr, op));
      } else {
        vm_.SetArrayElement(arr, op, v);
        // The stored value goes back on the stack as the result of the assignment expression.
        // INDEX_SET, SET_FIELD and MAP_SET_CONST_KEY do the same.
        Push(v);
      }
      break;
    }
    case Opcode::INDEX_GET:
    case Opcode::INDEX_SET: {
      bool set = ins.op == Opcode::INDEX_SET;
      Value v = set ? Pop() : 0;
      Value key = Pop();
      Value container = Pop();
      // A string read by position first: the loops over a string's bytes
      // come here for every byte.
      if (!set && vm::IsInt(key) && vm_.IsStringValue(container)) {
        // The lookup does the range test: an index outside the string gives no value and leads to
        // the error below. For "abc" and index 3 that error reads index=3 length=3.
        if (auto b = vm_.StringByteAt(container, DecodeInt(key))) {
          Push(*b);
          break;
        }
        ok = Fail(kCodeArrayIndexOutOfRange, "vm/string/index",
                  fmt::format("string index out of range: index={} length={}", DecodeInt(key),
                              vm_.StringLength(container).value_or(0)),
                  line_at());
        break;
      }
      vm::Handle c = vm::DecodeHandle(container);
      // Maps are recognized before the key is required to be an int, since their keys are strings.
      // The no-handle value is ruled out before IsMap is asked.
      if (c != vm::kNoHandle && vm_.IsMap(c)) {
        if (!vm_.IsStringValue(key)) {
          ok = Fail(kCodeInvalidMapKeyType, "vm/map/key_type",
                    fmt::format("map key must be string, got value tag {}", int(vm::TagOf(key))), line_at());
          break;
        }
        // A write returns before the lookup, so the key need not exist yet. A read of a missing
        // key is an error.
        if (set) {
          vm_.MapSet(c, key, v);
          Push(v);
          break;
        }
        auto found = vm_.MapGet(c, key);
        if (!found) {
          ok = Fail(kCodeMapKeyNotFound, "vm/map/key",
                    fmt::format("map key not found: {}", base::Quote(vm_.DecodeString(key))), line_at());
          break;
        }
        Push(*found);
        break;
      }
      if (!vm::IsInt(key)) {
        ok = Fail(kCodeInvalidArrayIndexType, "vm/array/index_type",
                  fmt::format("array index must be int, got value tag {}", int(vm::TagOf(key))), line_at());
        break;
      }
      std::int32_t i = DecodeInt(key);
      std::int64_t len = vm_.ArrayLength(c);
      // Writing replaces existing elements and does not extend the array: with length 3, indexes 0
      // to 2 are accepted and 3 is refused for reads and writes alike. Growing is left to the push
      // instructions.
      if (i < 0 || i >= len) {
        // (A string is not written to by position.)
        ok = Fail(kCodeArrayIndexOutOfRange, "vm/array/index",
                  fmt::format("array index out of range: index={} length={}", i, len), line_at());
        break;
      }
      if (set) {
        vm_.SetArrayElement(c, i, v);
        Push(v);
      } else {
        Push(vm_.GetArrayElement(c, i));
      }
      break;
    }
    case Opcode::NEW_MAP:
      // The smallest table: a literal's entries grow it as they are set, and
      // most maps stay small.
      Push(vm::EncodeHandle(vm_.NewMap(0, 0, 0)));
      break;
    case Opcode::MAP_GET: {
      Value key = Pop();
      // A missing key reads as the int 0 here and raises no error, unlike INDEX_GET and
      // MAP_GET_CONST_KEY. A script value of 0 and an absent key look the same to this
      // instruction.
      Push(vm_.MapGet(vm::DecodeHandle(Pop()), key).value_or(vm::kIntZero));
      break;
    }
    case Opcode::MAP_SET: {
      Value v = Pop(), key = Pop();
      // Nothing is pushed back, so this store leaves the stack three words shorter, whereas
      // INDEX_SET leaves the value behind.
      vm_.MapSet(vm::DecodeHandle(Pop()), key, v);
      break;
    }
    case Opcode::MAP_DELETE: {
      Value key = Pop();
      vm_.MapDelete(vm::DecodeHandle(Pop()), key);
      break;
    }
    case Opcode::MAP_SIZE: Push(EncodeInt(std::int32_t(vm_.MapSize(vm::DecodeHandle(Pop()))))); break;
    case Opcode::MAP_GET_CONST_KEY:
    case Opcode::MAP_SET_CONST_KEY: {
      const std::string& text = chunk.StringConstantAt(op);
      // The key's word from the cache of the instruction's step when the
      // frame runs on steps, else (and for a long key) from its text.
      Value key = f.steps != nullptr ? ConstKeyWord(f.steps + (ip - 1), chunk) : 0;
      // 0 stands for "no cached word". The key is encoded before any Pop, so the map and the value
      // to store are still on the stack if that allocates.
      if (key == 0) key = vm_.EncodeString(text);
      if (ins.op == Opcode::MAP_SET_CONST_KEY) {
        Value v = Pop();
        vm_.MapSet(vm::DecodeHandle(Pop()), key, v);
        Push(v);
        break;
      }
      auto found = vm_.MapGet(vm::DecodeHandle(Pop()), key);
      if (!found) {
        ok =
            Fail(kCodeMapKeyNotFound, "vm/map/key", fmt::format("map key not found: {}", base::Quote(text)), line_at());
        break;
      }
      Push(*found);
      break;
    }
    case Opcode::NEW_OBJECT: {
      const std::string& name = chunk.StringConstantAt(op);
      // The class is looked up by name when the instruction runs, so it has to be registered by
      // then. The object itself is created from the numeric id.
      auto cls = vm_.ClassReg().GetClassByName(name);
      if (cls == nullptr) {
        ok = Fail(kCodeClassNotFound, "vm/object/class", fmt::format("class not found: {}", name), line_at());
        break;
      }
      Push(vm::EncodeHandle(vm_.CreateObject(cls->ID())));
      break;
    }
    case Opcode::GET_FIELD: {
      const std::string& name = chunk.StringConstantAt(op);
      vm::Handle h = MemberReceiver(Pop());
      // A member read of a map is a key lookup: m.name finds the entry "name" and fails like an
      // indexed read when it is missing. The map test comes first, then structs; any other handle
      // is treated as a class object.
      if (vm_.IsMap(h)) {
        auto found = vm_.MapGet(h, vm_.EncodeString(name));
        if (!found) {
          ok = Fail(kCodeMapKeyNotFound, "vm/map/key", fmt::format("map key not found: {}", base::Quote(name)),
                    line_at());
          break;
        }
        Push(*found);
        break;
      }
      Push(vm_.IsStruct(h) ? vm_.GetStructFieldByName(h, name) : vm_.GetField(h, name));
      break;
    }
    case Opcode::SET_FIELD: {
      const std::string& name = chunk.StringConstantAt(op);
      // The value was pushed after the receiver, so it has to come off first.
      Value v = Pop();
      vm::Handle h = MemberReceiver(Pop());
      if (vm_.IsMap(h)) {
        // The key of that name, as a member read of a map reads it.
        vm_.MapSet(h, vm_.EncodeString(name), v);
        Push(v);
        break;
      }
      if (vm_.IsStruct(h)) {
        vm_.SetStructFieldByName(h, name, v);
      } else {
        vm_.SetField(h, name, v);
      }
      Push(v);
      break;
    }
    case Opcode::LOAD_NATIVE_VALUE: {
      // When a resolver is set, it answers every non-negative index and native_values_ is not
      // consulted, even if the resolver fails. A negative index skips it and ends in the bounds
      // error below.
      if (op >= 0 && native_resolver_ != nullptr) {
        auto v = native_resolver_->ResolveImportedNativeValue(op);
        if (!v) {
          // The resolver's error is passed on as it is, without a code, path or line of this loop
          // added.
          ok = FailPlain(v.error());
          break;
        }
        Push(*v);
        break;
      }
      if (op < 0 || std::size_t(op) >= native_values_.size()) {
        ok = Fail(kCodeNativeValueIndexOutOfBounds, "vm/native-value/load",
                  fmt::format("native value index out of bounds: {}", op), line_at());
        break;
      }
      Push(native_values_[std::size_t(op)]);
      break;
    }
    case Opcode::ADD_LONG:
    case Opcode::SUB_LONG:
    case Opcode::MUL_LONG:
    case Opcode::DIV_LONG:
    case Opcode::MOD_LONG: {
      Value vb = Pop(), va = Pop();
      std::int64_t b = vm::DecodeLong(vm_, vb), a = vm::DecodeLong(vm_, va);
      // Zero matters to two of the five instructions only; adding, subtracting or multiplying by 0
      // goes on as usual. Testing here also keeps the panics in DivI and ModI out of reach.
      if (b == 0 && (ins.op == Opcode::DIV_LONG || ins.op == Opcode::MOD_LONG)) {
        ok = FailZeroDivisor(ins.op == Opcode::DIV_LONG, line_at());
        break;
      }
      std::int64_t r = 0;
      switch (ins.op) {
        case Opcode::ADD_LONG: r = std::int64_t(std::uint64_t(a) + std::uint64_t(b)); break;
        case Opcode::SUB_LONG: r = SubI(a, b); break;
        case Opcode::MUL_LONG: r = MulI(a, b); break;
        case Opcode::DIV_LONG: r = DivI(a, b); break;
        default: r = ModI(a, b); break;
      }
      Push(vm::EncodeLong(r, vm_));
      break;
    }
    case Opcode::ADD_ULONG:
    case Opcode::SUB_ULONG:
    case Opcode::MUL_ULONG:
    case Opcode::DIV_ULONG:
    case Opcode::MOD_ULONG: {
      Value vb = Pop(), va = Pop();
      std::uint64_t b = vm::DecodeULong(vm_, vb), a = vm::DecodeULong(vm_, va);
      if (b == 0 && (ins.op == Opcode::DIV_ULONG || ins.op == Opcode::MOD_ULONG)) {
        ok = FailZeroDivisor(ins.op == Opcode::DIV_ULONG, line_at());
        break;
      }
      std::uint64_t r = 0;
      switch (ins.op) {
        case Opcode::ADD_ULONG: r = a + b; break;
        case Opcode::SUB_ULONG: r = a - b; break;
        case Opcode::MUL_ULONG: r = a * b; break;
        // No special case for -1 is needed as in DivI: the word with all bits set is simply the
        // largest divisor, and an unsigned quotient cannot overflow.
        case Opcode::DIV_ULONG: r = a / b; break;
        default: r = a % b; break;
      }
      Push(vm::EncodeULong(r, vm_));
      break;
    }
    case Opcode::ADD_FLOAT:
    case Opcode::SUB_FLOAT:
    case Opcode::MUL_FLOAT:
    case Opcode::DIV_FLOAT: {
      float b = vm::DecodeFloat(Pop()), a = vm::DecodeFloat(Pop());
      // As with doubles, -0.0f equals 0.0f and is refused too, while NaN passes.
      if (ins.op == Opcode::DIV_FLOAT && b == 0.0f) {
        ok = FailZeroDivisor(true, line_at());
        break;
      }
      float r = ins.op == Opcode::ADD_FLOAT   ? a + b
                : ins.op == Opcode::SUB_FLOAT ? a - b
                : ins.op == Opcode::MUL_FLOAT ? a * b
                                              : a / b;
      Push(vm::EncodeFloat(r));
      break;
    }
    case Opcode::EQ_LONG:
    case Opcode::NE_LONG:
    case Opcode::LT_LONG:
    case Opcode::LE_LONG:
    case Opcode::GT_LONG:
    case Opcode::GE_LONG: {
      Value vb = Pop(), va = Pop();
      std::int64_t b = vm::DecodeLong(vm_, vb), a = vm::DecodeLong(vm_, va);
      // The distance between opcodes selects the comparison: GT_LONG lies 4 after EQ_LONG, and
      // case 4 is a > b. The six opcodes must stay consecutive and in that order, or another
      // comparison would run without any error.
      Push(EncodeBool(Compare(int(ins.op) - int(Opcode::EQ_LONG), a, b)));
      break;
    }
    case Opcode::EQ_ULONG:
    case Opcode::NE_ULONG:
    case Opcode::LT_ULONG:
    case Opcode::LE_ULONG:
    case Opcode::GT_ULONG:
    case Opcode::GE_ULONG: {
      Value vb = Pop(), va = Pop();
      std::uint64_t b = vm::DecodeULong(vm_, vb), a = vm::DecodeULong(vm_, va);
      // The unsigned type of a and b selects an unsigned comparison, so 2^63 is greater than 1
      // here, although the same bits read as a long are negative.
      Push(EncodeBool(Compare(int(ins.op) - int(Opcode::EQ_ULONG), a, b)));
      break;
    }
    case Opcode::EQ_FLOAT:
    case Opcode::NE_FLOAT:
    case Opcode::LT_FLOAT:
    case Opcode::LE_FLOAT:
    case Opcode::GT_FLOAT:
    case Opcode::GE_FLOAT: {
      float b = vm::DecodeFloat(Pop()), a = vm::DecodeFloat(Pop());
      Push(EncodeBool(Compare(int(ins.op) - int(Opcode::EQ_FLOAT), a, b)));
      break;
    }
    case Opcode::CONCAT_LOCAL_CONST:
    case Opcode::ARRAY_PUSH_LOCAL_CONST: {
      // The low half of the operand is the local slot, and the high half is the index of the
      // string constant.
      int slot = bc::OperandLo(op);
      bool concat = ins.op == Opcode::CONCAT_LOCAL_CONST;
      if (!local_ok(slot)) {
        ok = Fail(kCodeLocalIndexOutOfBounds, concat ? "vm/local/concat" : "vm/local/array_push",
                  fmt::format("local variable index out of bounds: {}", locals_base + std::size_t(slot)), line_at());
        break;
      }
      // The constant's string stays on the operand stack, and so reachable,
      // while the concatenation or the array's growth allocates.
      Push(ConstStringWord(chunk.StringConstantAt(bc::OperandHi(op))));
      // L is taken afresh after the constant's word has been made and pushed, before the slot is
      // read or written through it.
      reload();
      if (concat) {
        L[slot] = vm_.ConcatStrings(L[slot], stack_[sp_ - 1]);
      } else {
        vm_.ArrayPush(vm::DecodeHandle(L[slot]), stack_[sp_ - 1]);
      }
      // Dropping the constant restores the stack depth from before the instruction; the result
      // lives in the local or in its array.
      --sp_;
      break;
    }
    case Opcode::IS_TYPE: {
      Value v = Pop();
      Push(EncodeBool(IsType(vm_, v, chunk.StringConstantAt(op))));
      break;
    }
    case Opcode::CAST: {
      if (sp_ == 0) vm::Panic("stack underflow");
      const std::string& target = chunk.StringConstantAt(op);
      // The operand stays on the stack during the conversion, so it remains reachable if the cast
      // allocates. On success it is replaced in place; on failure it is left there.
      auto cast = CastValue(vm_, stack_[sp_ - 1], target);
      if (auto* failure = std::get_if<CastFailure>(&cast)) {
        // The record is filled in by hand because a cast failure also carries the target, expected
        // and actual type names, which the arguments given to Fail have no place for.
        auto rec = std::make_shared<RuntimeError>();
        rec->code = kCodeTypeCastFailed;
        rec->path = "vm/type/cast";
        rec->target = target;
        rec->message = failure->message;
        rec->expected = failure->expected;
        rec->actual = failure->actual;
        ok = FailWith(std::move(rec));
        break;
      }
      stack_[sp_ - 1] = std::get<Value>(cast);
      break;
    }
    case Opcode::NEW_STRUCT: {
      const std::string& name = chunk.StringConstantAt(op);
      auto def = vm_.StructReg().GetStruct(name);
      if (def == nullptr) {
        ok = Fail(kCodeStructNotFound, "vm/object/struct", fmt::format("struct not found: {}", name), line_at());
        break;
      }
      // The number of values comes from the struct's definition, since the operand is already used
      // for the name. With 3 fields and sp_ 5, the span covers the words at 2, 3 and 4; the test
      // below keeps sp_ - n from wrapping.
      std::size_t n = std::size_t(def->FieldCount());
      if (sp_ < n) vm::Panic("stack underflow");
      // The field values stay on the stack, and so reachable, until the
      // instance holds them.
      vm::Handle h = vm_.NewStruct(def->ID(), std::span<const Value>(stack_.data() + sp_ - n, n));
      sp_ -= n;
      Push(vm::EncodeHandle(h));
      break;
    }
    case Opcode::LOAD_ENUM_CONST: {
      // get_if gives null when the constant is of another kind, which turns a wrong operand into
      // an error instead of an exception from std::get.
      const auto* ref = std::get_if<bc::EnumConst>(&chunk.ConstantAt(op));
      if (ref == nullptr) {
        ok = Fail(kCodeInvalidConstant, "vm/enum/const", fmt::format("enum constant operand {} has wrong type", op),
                  line_at());
        break;
      }
      auto def = vm_.EnumReg().GetEnum(ref->enum_name);
      if (def == nullptr) {
        ok = Fail(kCodeEnumNotRegistered, "vm/enum/registry", fmt::format("enum {} is not registered", ref->enum_name),
                  line_at());
        break;
      }
      // The word holds the enum's registered id along with the value, so equal numbers from two
      // enums remain distinguishable.
      Push(vm::EncodeEnumValue(def->ID(), ref->value));
      break;
    }
    case Opcode::ITER_LEN: {
      Value c = Pop();
      if (vm_.IsStringValue(c)) {
        auto n = vm_.StringLength(c);
        if (!n) {
          ok =
              Fail(kCodeInvalidIterableType, "vm/iter/len", "for-in iterable must be array, map, or string", line_at());
          break;
        }
        Push(EncodeInt(std::int32_t(*n)));
        break;
      }
      vm::Handle h = vm::DecodeHandle(c);
      // The count is a snapshot taken once the container is popped. ITER_AT needs the container
      // again and tests its index against the size at that moment, so a container that shrinks
      // during the loop ends in an error and not in a read past its end.
      Push(EncodeInt(std::int32_t(vm_.IsMap(h) ? vm_.MapSize(h) : vm_.ArrayLength(h))));
      break;
    }
    case Opcode::ITER_AT: {
      Value index = Pop(), c = Pop();
      if (!vm::IsInt(index)) {
        ok = Fail(kCodeInvalidArrayIndexType, "vm/array/index_type",
                  fmt::format("array index must be int, got value tag {}", int(vm::TagOf(index))), line_at());
        break;
      }
      std::int32_t i = DecodeInt(index);
      if (vm_.IsStringValue(c)) {
        auto b = vm_.StringByteAt(c, i);
        if (!b) {
          ok = Fail(kCodeArrayIndexOutOfRange, "vm/string/index",
                    fmt::format("string index out of range: index={} length={}", i, vm_.StringLength(c).value_or(0)),
                    line_at());
          break;
        }
        Push(*b);
        break;
      }
      vm::Handle h = vm::DecodeHandle(c);
      if (vm_.IsMap(h)) {
        // Iterating over a map yields the key at position i, not the value stored under it.
        auto key = vm_.MapKeyAt(h, i);
        if (!key) {
          ok = Fail(kCodeArrayIndexOutOfRange, "vm/map/index",
                    fmt::format("map index out of range: index={} size={}", i, vm_.MapSize(h)), line_at());
          break;
        }
        Push(*key);
        break;
      }
      std::int64_t len = vm_.ArrayLength(h);
      // The size is read again for every element, so elements appended since ITER_LEN do not make
      // an index invalid, while removed ones can.
      if (i < 0 || i >= len) {
        ok = Fail(kCodeArrayIndexOutOfRange, "vm/array/index",
                  fmt::format("array index out of range: index={} length={}", i, len), line_at());
        break;
      }
      Push(vm_.GetArrayElement(h, i));
      break;
    }
    default:
      // Two cases are told apart: a byte that is no opcode at all gives a script error, and an
      // opcode that exists but has no case above gives a panic.
      if (bc::LookupOpcode(std::uint8_t(ins.op)) == nullptr) {
        ok = Fail(kCodeUnknownOpcode, "vm/opcode", fmt::format("unknown opcode: {}", int(ins.op)), line_at());
      } else {
        // A control instruction reaching here is malformed use of the loop.
        vm::Panicf("opcode {} outside the run loop", bc::OpcodeName(ins.op));
      }
      break;
  }
  return ok;
}

}  // namespace zarvo::internal::script::interp
