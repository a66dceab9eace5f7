// The shape every compiled chunk must have, checked over whole programs and
// over every variant with one line left out: jump targets inside the chunk,
// constant, function and local operands that exist, and an operand stack
// that never underflows, has one depth wherever paths meet, and is empty at
// every statement boundary a chunk ends on (HALT, RETURN_VOID, END_DEFER)
// or holds just the returned value (RETURN). The interpreter relies on all
// of it without checking.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <sstream>
#include <vector>

#include "zarvo/internal/script/compiler/compiler.h"
#include "zarvo/internal/script/frontend/parser.h"

namespace zarvo::internal::script::compiler {
namespace {

using bytecode::Opcode;

// How one instruction moves the operand stack. CheckChunk requires `pops` values to be present,
// then continues at depth - pops + pushes on each outgoing edge.
struct Effect {
  int pops = 0;
  int pushes = 0;
  bool ends = false;     // no fall-through to the next instruction
  bool jumps = false;    // operand (or its high half) is a target
  int target_extra = 0;  // depth change on the jump edge beyond the pops
};

// The stack effect of one instruction; `structs` gives NEW_STRUCT its
// field count.
std::optional<Effect> EffectOf(const bytecode::Instruction& ins, const bytecode::Chunk& chunk,
                               const std::map<std::string, StructInfo, std::less<>>& structs) {
  // The high half holds the argument count of the CALL family and the value count of MAKE_CLOSURE;
  // instructions with a whole operand read ins.operand instead.
  const int n = bytecode::OperandHi(ins.operand);
  const auto op = std::uint8_t(ins.op);
  // Opcodes 0 to 9 each push one value. The test goes by number, so it depends on the fixed
  // numbering.
  if (op <= 9) return Effect{0, 1};
  switch (ins.op) {
    case Opcode::POP: return Effect{1, 0};
    // Written as one popped and two pushed, not as a net gain of one, so that a DUP on an empty
    // stack is reported as underflow.
    case Opcode::DUP: return Effect{1, 2};
    case Opcode::LOAD_LOCAL:
    case Opcode::LOAD_GLOBAL:
    case Opcode::LOAD_NATIVE_VALUE:
    case Opcode::NEW_OBJECT:
    case Opcode::NEW_MAP:
    case Opcode::LOAD_CELL_LOCAL:
    case Opcode::LOAD_ENUM_CONST: return Effect{0, 1};
    // Plain stores leave the stored value on the stack, as an assignment is also an expression;
    // the _POP forms below drop it.
    case Opcode::STORE_LOCAL:
    case Opcode::STORE_GLOBAL:
    case Opcode::STORE_CELL_LOCAL:
    case Opcode::NEG:
    case Opcode::NOT:
    case Opcode::GET_FIELD:
    case Opcode::IS_TYPE:
    case Opcode::CAST:
    case Opcode::ARRAY_LEN:
    case Opcode::ARRAY_GET_CONST:
    case Opcode::MAP_SIZE:
    case Opcode::MAP_GET_CONST_KEY:
    case Opcode::ITER_LEN:
    case Opcode::MAKE_CELL: return Effect{1, 1};
    case Opcode::STORE_LOCAL_POP:
    case Opcode::STORE_GLOBAL_POP:
    case Opcode::STORE_CELL_LOCAL_POP: return Effect{1, 0};
    case Opcode::CONCAT_LOCAL_CONST:
    case Opcode::ARRAY_PUSH_LOCAL_CONST:
    case Opcode::INC_LOCAL_INT:
    case Opcode::DEC_LOCAL_INT:
    case Opcode::ADD_LOCAL_LOCAL_INT:
    case Opcode::POP_HANDLER:
    case Opcode::NOP: return Effect{0, 0};
    case Opcode::JUMP: return Effect{0, 0, true, true};
    case Opcode::JUMP_IF_FALSE:
    case Opcode::JUMP_IF_TRUE: return Effect{1, 0, false, true};
    // The tested value stays on the stack on both edges, so the null and the non-null path
    // continue at the same depth.
    case Opcode::JUMP_IF_NULL:
    case Opcode::JUMP_IF_NOT_NULL: return Effect{1, 1, false, true};
    case Opcode::JUMP_IF_LOCAL_LT_LOCAL_INT: return Effect{0, 0, false, true};
    // The handler restores the depth and pushes the error.
    case Opcode::PUSH_HANDLER: return Effect{0, 0, false, true, 1};
    case Opcode::PUSH_DEFER: return Effect{0, 0, false, true};
    case Opcode::CALL:
    case Opcode::CALL_DIRECT: return Effect{n, 1};
    // One more than the operand, for the function value that is called along with its arguments.
    case Opcode::CALL_VALUE: return Effect{ins.operand + 1, 1};
    // One more than the arguments, for the receiver.
    case Opcode::CALL_METHOD:
    case Opcode::CALL_SUPER: return Effect{n + 1, 1};
    case Opcode::MAKE_CLOSURE: return Effect{n, 1};
    case Opcode::NEW_ARRAY:
    case Opcode::CONCAT_N: return Effect{ins.operand, 1};
    case Opcode::SET_FIELD:
    case Opcode::INDEX_GET:
    case Opcode::ARRAY_PUSH:
    case Opcode::ARRAY_SET_CONST:
    case Opcode::MAP_GET:
    case Opcode::MAP_SET_CONST_KEY:
    case Opcode::ITER_AT: return Effect{2, 1};
    case Opcode::INDEX_SET: return Effect{3, 1};
    case Opcode::MAP_SET: return Effect{3, 0};
    case Opcode::MAP_DELETE: return Effect{2, 0};
    case Opcode::YIELD: return Effect{1, 0};
    // Pops one value per declared field, not per field written. P{x: 1, y: 2.5, ..} names two of
    // three fields, yet three values must be on the stack. A struct name that is not in the map
    // gives no effect, which CheckChunk reports.
    case Opcode::NEW_STRUCT: {
      auto it = structs.find(chunk.StringConstantAt(ins.operand));
      if (it == structs.end()) return std::nullopt;
      return Effect{int(it->second.fields.size()), 1};
    }
    // Pops nothing here because CheckChunk compares the depth at these instructions exactly, so
    // what is left over on the stack is caught too.
    case Opcode::RETURN:
    case Opcode::RETURN_VOID:
    case Opcode::HALT:
    case Opcode::END_DEFER: return Effect{0, 0, true};
    default:
      // Applies after the named cases. CONCAT_LOCAL_CONST is 47 and lies within this range, but
      // its own case above has already answered.
      if (op >= 17 && op <= 85) return Effect{2, 1};  // binary operators and comparisons
      return std::nullopt;
  }
}

// True when the whole operand is a constant index. Instructions that pack a constant into the low
// half, such as CALL, are bounded separately in CheckChunk. The default adds opcodes 0 to 5 by
// number.
bool NamesConstant(Opcode op) {
  switch (op) {
    case Opcode::IS_TYPE:
    case Opcode::CAST:
    case Opcode::GET_FIELD:
    case Opcode::SET_FIELD:
    case Opcode::NEW_OBJECT:
    case Opcode::NEW_STRUCT:
    case Opcode::MAP_GET_CONST_KEY:
    case Opcode::MAP_SET_CONST_KEY:
    case Opcode::LOAD_ENUM_CONST: return true;
    default: return std::uint8_t(op) <= 5;
  }
}

// True when the whole operand is a slot number. Instructions that pack a slot together with
// something else answer false, since their operand cannot be compared with local_count directly.
bool UsesLocal(Opcode op) {
  switch (op) {
    case Opcode::LOAD_LOCAL:
    case Opcode::STORE_LOCAL:
    case Opcode::STORE_LOCAL_POP:
    case Opcode::LOAD_CELL_LOCAL:
    case Opcode::STORE_CELL_LOCAL:
    case Opcode::STORE_CELL_LOCAL_POP:
    case Opcode::INC_LOCAL_INT:
    case Opcode::DEC_LOCAL_INT: return true;
    default: return false;
  }
}

// "" when the chunk has the shape, else what is wrong with it.
std::string CheckChunk(const bytecode::Chunk& c, bool is_main,
                       const std::map<std::string, StructInfo, std::less<>>& structs) {
  const int size = c.Size();
  if (c.lines.size() != c.code.size()) return "line table length differs";
  // Must come before back() and depth[0], which need at least one instruction.
  if (size == 0) return "empty chunk";
  const Opcode last = c.code.back().op;
  // A main chunk has to end in HALT; a function chunk ends in either return.
  if (is_main ? last != Opcode::HALT : (last != Opcode::RETURN && last != Opcode::RETURN_VOID)) {
    return "chunk does not end with its return";
  }
  const int constants = int(c.constants.size());
  // This pass goes through the code in order and so covers instructions no path reaches; the walk
  // further down sees just the reachable ones.
  for (int i = 0; i < size; ++i) {
    const auto& ins = c.code[std::size_t(i)];
    // The low half unpacks as 0 to 65535, so the checks on it need an upper bound alone, while
    // whole operands are also tested for being negative.
    const int lo = bytecode::OperandLo(ins.operand);
    if (NamesConstant(ins.op) && (ins.operand < 0 || ins.operand >= constants))
      return fmt::format("bad constant at {}", i);
    if ((ins.op == Opcode::CALL || ins.op == Opcode::CALL_METHOD || ins.op == Opcode::CALL_SUPER ||
         ins.op == Opcode::CONCAT_LOCAL_CONST || ins.op == Opcode::ARRAY_PUSH_LOCAL_CONST) &&
        lo >= constants) {
      return fmt::format("bad name constant at {}", i);
    }
    if ((ins.op == Opcode::CALL_DIRECT || ins.op == Opcode::MAKE_CLOSURE) && lo >= int(c.func_chunks.size())) {
      return fmt::format("bad function id at {}", i);
    }
    if (UsesLocal(ins.op) && (ins.operand < 0 || ins.operand >= c.local_count)) return fmt::format("bad slot at {}", i);
  }

  // Depth at each instruction, by walking every path from the entry.
  std::vector<int> depth(std::size_t(size), -1);
  // Holds instructions whose depth is known but whose successors have not been visited. A depth of
  // -1 marks an instruction not reached yet.
  std::vector<std::pair<int, int>> work{{0, 0}};
  // The first arrival records the depth and queues the instruction; later ones have to agree with
  // it. An instruction is thus queued once, and the walk ends even when the chunk loops. Returns
  // an empty string on success.
  auto reach = [&](int at, int d) -> std::string {
    if (at < 0 || at >= size) return fmt::format("jump outside the chunk to {}", at);
    if (depth[std::size_t(at)] == -1) {
      depth[std::size_t(at)] = d;
      work.push_back({at, d});
    } else if (depth[std::size_t(at)] != d) {
      return fmt::format("paths meet at {} with depths {} and {}", at, depth[std::size_t(at)], d);
    }
    return {};
  };
  // The entry is queued by hand, so its depth is set by hand too; otherwise a jump back to 0 would
  // pass as a first arrival, whatever its depth.
  depth[0] = 0;
  while (!work.empty()) {
    // Copies the pair, because pop_back destroys the element.
    auto [at, d] = work.back();
    work.pop_back();
    const auto& ins = c.code[std::size_t(at)];
    std::optional<Effect> e = EffectOf(ins, c, structs);
    if (!e) return fmt::format("unexpected {} at {}", bytecode::OpcodeName(ins.op), at);
    // Exactly one value, the result. More would mean an expression left something behind earlier
    // in the function.
    if (ins.op == Opcode::RETURN && d != 1) return fmt::format("RETURN at {} with depth {}", at, d);
    if ((ins.op == Opcode::RETURN_VOID || ins.op == Opcode::HALT || ins.op == Opcode::END_DEFER) && d != 0) {
      return fmt::format("{} at {} with depth {}", bytecode::OpcodeName(ins.op), at, d);
    }
    if (d < e->pops) return fmt::format("stack underflow at {}", at);
    const int after = d - e->pops + e->pushes;
    if (e->jumps) {
      // The fused compare-and-branch keeps two slots in its low half, so its target has to be
      // unpacked; the other jumps use the operand as it is.
      int target = ins.op == Opcode::JUMP_IF_LOCAL_LT_LOCAL_INT ? bytecode::UnpackLocalLocalTarget(ins.operand).target
                                                                : ins.operand;
      // For PUSH_HANDLER at depth 0 the next instruction is entered at 0 and the handler at 1,
      // with the error on the stack.
      if (auto err = reach(target, after + e->target_extra); !err.empty()) return err;
    }
    if (!e->ends) {
      // Falling through after the last instruction asks for `size` and is reported by the same
      // bounds test as a bad jump.
      if (auto err = reach(at + 1, after); !err.empty()) return err;
    }
  }
  return {};
}

// Programs that together use every construct the compiler knows.
const char* const kPrograms[] = {
    "var total: int = 0\nvar names: array<string> = [\"a\", \"b\"]\nvar m: map<string,int> = {\"k\": 1}\n"
    "fun add(a: int, b: int): int { return a + b }\n"
    "fun loop(n: int) {\n  for (var i: int = 0; i < n; i = i + 1) {\n    total = add(total, i)\n  }\n"
    "  var j: int = 0\n  while j < n { j = j + 1\n if j == 3 { continue }\n if j > 5 { break } }\n}\n"
    "fun items(xs: any) {\n  for (x in xs) { push(names, \"x\")\n delete(m, \"k\")\n m[\"q\"] = len(m) }\n}\n",
    "fun risky(v: any): any {\n  try { var x: any = v.a?.b ?? 1\n return x } catch (e) { return e.message }\n"
    "  defer { var d: int = 1 }\n  return null\n}\n"
    "stream fun gen(n: int) { var i: int = 0\n while i < n { yield i\n i = i + 1 } }\n",
    "fun counter(): any {\n  var c: int = 0\n  var inc: any = () => c = c + 1\n"
    "  var get: any = fun() { return c }\n  return [inc, get]\n}\n"
    "fun apply(f: fun(int): int, v: int): int = f(v)\nvar r: int = apply((x: int): int => x * 2, 4)\n",
    "enum Color { Red, Green = 3, Blue }\nstruct P { x: int, y: double, tags: array<string> }\n"
    "type Pt = P\nvar p: Pt = P{x: 1, y: 2.5, ..}\nvar c: Color = Color.Green\n"
    "fun pick(v: any): int { when (v) { case 1, 2 { return 1 }\n case s: string when len(s) > 1 { return 2 }\n"
    " else { return 0 } }\n return -1 }\n",
    "interface Shape { fun area(): double\n fun name(): string { return \"shape\" } }\n"
    "open class Base : Shape { private id: int\n constructor(id: int) { this.id = id }\n"
    " open fun area(): double = 0.0\n fun ident(): int = this.id }\n"
    "class Square : Base { side: double\n constructor(s: double) { super(1)\n this.side = s }\n"
    " override fun area(): double = this.side * this.side\n"
    " fun both(): any = () => super.area() + this.area() }\n"
    "var sq: any = new Square(2.0)\nvar a: any = sq.area()\n",
};

// Leaving out a line yields odd but often still valid programs, such as an empty loop body or a
// function without its return, and so reaches code shapes the full sources do not have.
TEST(ChunkShapeTest, EveryCompiledChunkHasTheShapeTheInterpreterReliesOn) {
  int compiled = 0;
  for (const char* source : kPrograms) {
    // The whole program, then each variant with one line left out.
    std::vector<std::string> lines;
    std::istringstream in(source);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // -1 matches no line, so the first round is the whole program; each later round drops one
    // line.
    for (int skip = -1; skip < int(lines.size()); ++skip) {
      std::string text;
      for (int i = 0; i < int(lines.size()); ++i) {
        if (i != skip) text += lines[std::size_t(i)] + "\n";
      }
      frontend::ParseResult r = frontend::ParseModule(text);
      if (r.error.has_value() || !r.program) {
        // A variant may fail to parse, or to compile further down, and is then skipped. The whole
        // program may not, or its constructs would go unchecked.
        EXPECT_NE(skip, -1) << "does not parse:\n" << text << (r.error ? r.error->Text() : "");
        continue;
      }
      // A new compiler each round, so that structs and functions from one variant cannot stand in
      // for those missing from the next.
      Compiler compiler;
      auto chunk = compiler.Compile(*r.program);
      if (!chunk) {
        EXPECT_NE(skip, -1) << "does not compile:\n" << text << chunk.error().Text();
        continue;
      }
      ++compiled;
      EXPECT_EQ(CheckChunk(**chunk, true, compiler.Structs()), "") << "main chunk of\n" << text;
      for (const auto& [name, fn] : compiler.GetFunctions()) {
        // Function chunks are checked against the structs of the same compilation, which give
        // NEW_STRUCT its field counts.
        EXPECT_EQ(CheckChunk(*fn, false, compiler.Structs()), "") << name << " of\n" << text;
      }
    }
  }
  // Since failing variants are skipped quietly, this makes sure that a fair number of chunks were
  // in fact checked.
  EXPECT_GT(compiled, 20);
}

}  // namespace
}  // namespace zarvo::internal::script::compiler
