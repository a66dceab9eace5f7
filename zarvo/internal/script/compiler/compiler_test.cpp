// The compiler's instruction contract, tested by disassembly: source text in,
// instruction listing (or diagnostics) out.
#include "zarvo/internal/script/compiler/compiler.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <variant>

#include "zarvo/diagnostics/code_table.h"
#include "zarvo/internal/script/frontend/parser.h"

namespace zarvo::internal::script::compiler {
namespace {

using bytecode::Opcode;

// Turns source text into a program and never hands back a null pointer, so the tests can
// dereference the result unchecked. A parse error is recorded with EXPECT and the test goes on,
// because the ASSERT macros return without a value and so cannot be used in a function that
// returns one.
std::unique_ptr<frontend::Program> Parse(const std::string& source) {
  // Empty text goes round the parser: it becomes a program with no statements, for which the
  // compiler is expected to emit a lone HALT.
  if (source.empty()) return std::make_unique<frontend::Program>(source);
  frontend::ParseResult r = frontend::ParseModule(source);
  EXPECT_FALSE(r.error.has_value()) << (r.error ? r.error->Text() : "") << "\n" << source;
  // When the parser yields no program, an empty one takes its place. The failure is already
  // recorded by then, so what follows is a listing mismatch in the caller and not a crash.
  if (!r.program) r.program = std::make_unique<frontend::Program>(source);
  // The move must be written out: r.program is a member of a local, not a local itself, so a plain
  // return would try to copy the unique_ptr and fail to compile.
  return std::move(r.program);
}

// Strings are quoted but not escaped, and numbers are printed without their type. An int 5 and a
// long 5 therefore look alike here; the opcode name in front, LOAD_CONST_INT or LOAD_CONST_LONG,
// is what tells them apart in a listing.
std::string ConstantText(const bytecode::Constant& c) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        // The decay above is needed because decltype(v) is a const reference, which would match
        // neither test. The chain must stay if constexpr, since each branch has to compile only
        // for the alternatives it handles; quoting a number with + would not compile.
        if constexpr (std::is_same_v<T, std::string>) {
          return "\"" + v + "\"";
        } else if constexpr (std::is_arithmetic_v<T>) {
          return fmt::format("{}", v);
        } else {
          // Alternatives that are neither text nor number end up here. An EnumConst is one of
          // them, which is why Listing prints it in a branch of its own.
          return "?";
        }
      },
      c);
}

// One line per instruction: the name, then the operand. Constant loads show
// the constant itself, the fused loop branch its three parts.
std::string Listing(const bytecode::Chunk& chunk) {
  // Jump operands are printed as they are: indexes of instructions, counted from 0 in this chunk.
  // To check one, count the entries between semicolons. In "PUSH_TRUE; JUMP_IF_FALSE 4;
  // PUSH_FALSE; JUMP 5; PUSH_FALSE; STORE_GLOBAL_POP 0", 4 is the second PUSH_FALSE and 5 the
  // store. Adding or dropping one instruction in front of a target shifts the expected number.
  std::string out;
  for (const auto& ins : chunk.code) {
    if (!out.empty()) out += "; ";
    out += OpcodeName(ins.op);
    // The operand's form is needed just by the last two branches. The branches before them go by
    // opcode and must come first, since they turn a constant index into readable text that the
    // generic ones would print as a bare number.
    const auto* info = bytecode::LookupOpcode(std::uint8_t(ins.op));
    // This range test relies on the LOAD_CONST opcodes from INT to STRING standing together in the
    // enum. An opcode inserted between them would be printed as a constant load as well.
    if (ins.op >= Opcode::LOAD_CONST_INT && ins.op <= Opcode::LOAD_CONST_STRING) {
      out += " " + ConstantText(chunk.ConstantAt(ins.operand));
    } else if (ins.op == Opcode::CALL || ins.op == Opcode::CALL_METHOD || ins.op == Opcode::CALL_SUPER) {
      // For these three calls the low half of the operand is the index of the callee's name among
      // the constants and the high half the number of arguments, so nope(1) reads CALL "nope" 1.
      // CALL_DIRECT is not among them: its low half indexes the chunk's func_chunks, and it is
      // printed as two numbers further down.
      out += fmt::format(" {} {}", ConstantText(chunk.ConstantAt(bytecode::OperandLo(ins.operand))),
                         bytecode::OperandHi(ins.operand));
    } else if (ins.op == Opcode::GET_FIELD || ins.op == Opcode::SET_FIELD || ins.op == Opcode::NEW_OBJECT ||
               ins.op == Opcode::NEW_STRUCT || ins.op == Opcode::MAP_GET_CONST_KEY ||
               ins.op == Opcode::MAP_SET_CONST_KEY) {
      // Here the whole operand is the index of a name or key among the constants. ARRAY_GET_CONST
      // and ARRAY_SET_CONST are left to the generic branch because their operand is the array
      // index itself: a[3] gives ARRAY_GET_CONST 3.
      out += " " + ConstantText(chunk.ConstantAt(ins.operand));
    } else if (ins.op == Opcode::LOAD_ENUM_CONST) {
      // std::get throws if the constant is not an EnumConst, which fails the test instead of
      // printing something misleading. The member appears by its value, not its name: Color.Green
      // with Green = 4 is listed as Color.4.
      const auto& e = std::get<bytecode::EnumConst>(chunk.ConstantAt(ins.operand));
      out += fmt::format(" {}.{}", e.enum_name, e.value);
    } else if (ins.op == Opcode::JUMP_IF_LOCAL_LT_LOCAL_INT) {
      // One operand holds two local slots and a jump target. "1 0 3" reads: while local 1 is less
      // than local 0, go back to instruction 3.
      auto p = bytecode::UnpackLocalLocalTarget(ins.operand);
      out += fmt::format(" {} {} {}", p.left, p.right, p.target);
    } else if (info->form == bytecode::OperandForm::kLoHi) {
      // Both halves stay bare numbers, even where one is an index. CONCAT_LOCAL_CONST 0 1 means
      // local slot 0 and constant 1, and MAKE_CLOSURE 0 2 means function 0 of this chunk with two
      // captured cells.
      out += fmt::format(" {} {}", bytecode::OperandLo(ins.operand), bytecode::OperandHi(ins.operand));
    } else if (info->form != bytecode::OperandForm::kNone) {
      // Slots, counts, jump targets and type operands all take this path. An opcode whose form is
      // kNone adds nothing after its name.
      out += fmt::format(" {}", ins.operand);
    }
  }
  return out;
}

// Both listings are taken from one compilation of the source. The main listing is compared for
// every row; an empty function listing means that f is not looked up at all, which suits rows that
// declare no function.
struct Case {
  std::string source;
  std::string main;      // listing of the main chunk
  std::string function;  // listing of function "f", when given
};

// Reading the rows: globals get slots in order of declaration, parameters take the first local
// slots, the main chunk ends in HALT, and the functions here end in RETURN_VOID even after a
// return. A + gets a typed instruction when both sides are known to have the same numeric type, so
// 1 + 2 gives ADD_INT. With a long a, a * 2 mixes long and int and falls back to MUL, and % on two
// floats gives MOD. A literal takes its type from the declared slot: 1.5 loads as float or double.
TEST(CompilerTest, EmitsInstructions) {
  // The for-in row keeps two hidden locals. With xs in slot 0, slot 1 holds the sequence, slot 2
  // the index, slot 3 x and slot 4 y. JUMP 17 enters at the test, which compares the index with
  // ITER_LEN and goes back to 5 while it is less; 13 to 16 add one to the index. Testing at the
  // bottom costs one jump on entry and then a single branch per pass. A when likewise stores its
  // subject in a hidden slot first, so the subject is evaluated once however many cases are tried.
  const Case cases[] = {
      {"", "HALT", ""},
      {"var a: long = 5\nvar b: int = a * 2",
       "LOAD_CONST_LONG 5; STORE_GLOBAL_POP 0; LOAD_GLOBAL 0; LOAD_CONST_INT 2; MUL; STORE_GLOBAL_POP 1; HALT", ""},
      {"var a: int = 1 + 2", "LOAD_CONST_INT 1; LOAD_CONST_INT 2; ADD_INT; STORE_GLOBAL_POP 0; HALT", ""},
      {"var a: float = 1.5 + 2.5", "LOAD_CONST_FLOAT 1.5; LOAD_CONST_FLOAT 2.5; ADD_FLOAT; STORE_GLOBAL_POP 0; HALT",
       ""},
      {"var a: double = 1.5 + 2.5",
       "LOAD_CONST_DOUBLE 1.5; LOAD_CONST_DOUBLE 2.5; ADD_DOUBLE; STORE_GLOBAL_POP 0; HALT", ""},
      {"var a: float = 1.5 % 2.5", "LOAD_CONST_FLOAT 1.5; LOAD_CONST_FLOAT 2.5; MOD; STORE_GLOBAL_POP 0; HALT", ""},
      {"var s: string = \"a\" + \"b\"\nvar t: any = \"a\" + 1\nvar u: bool = \"a\" == \"b\"",
       "LOAD_CONST_STRING \"a\"; LOAD_CONST_STRING \"b\"; CONCAT; STORE_GLOBAL_POP 0; "
       "LOAD_CONST_STRING \"a\"; LOAD_CONST_INT 1; ADD; STORE_GLOBAL_POP 1; "
       "LOAD_CONST_STRING \"a\"; LOAD_CONST_STRING \"b\"; EQ; STORE_GLOBAL_POP 2; HALT",
       ""},
      {"var b: bool = (1 < 2) == (2 < 3)",
       "LOAD_CONST_INT 1; LOAD_CONST_INT 2; LT_INT; LOAD_CONST_INT 2; LOAD_CONST_INT 3; LT_INT; EQ; "
       "STORE_GLOBAL_POP 0; HALT",
       ""},
      // Only the low 32 bits of a wide literal load without a hint.
      {"var a: int = 4294967297", "LOAD_CONST_INT 1; STORE_GLOBAL_POP 0; HALT", ""},
      {"var a: bool = true && false\nvar b: any = !a || null",
       "PUSH_TRUE; JUMP_IF_FALSE 4; PUSH_FALSE; JUMP 5; PUSH_FALSE; STORE_GLOBAL_POP 0; "
       "LOAD_GLOBAL 0; NOT; JUMP_IF_TRUE 11; PUSH_NULL; JUMP 12; PUSH_TRUE; STORE_GLOBAL_POP 1; HALT",
       ""},
      {"var a: int = 1\na = 2", "LOAD_CONST_INT 1; STORE_GLOBAL_POP 0; LOAD_CONST_INT 2; STORE_GLOBAL_POP 0; HALT", ""},
      // A function's body goes to its own chunk; locals are slots.
      {"fun f(a: long, b: long): long { return -a + b }", "HALT",
       "LOAD_LOCAL 0; NEG; LOAD_LOCAL 1; ADD_LONG; RETURN; RETURN_VOID"},
      {"fun f() = 1", "HALT", "LOAD_CONST_INT 1; RETURN; RETURN_VOID"},
      // Block locals free their slots for later declarations.
      {"fun f() { { var a: int = 1 } var b: int = 2 }", "HALT",
       "LOAD_CONST_INT 1; STORE_LOCAL_POP 0; LOAD_CONST_INT 2; STORE_LOCAL_POP 0; RETURN_VOID"},
      // An untyped local hides a global's type: no typed instruction.
      {"var x: int = 1\nfun f(xs: any) { for (x in xs) { var y: int = x + x } }",
       "LOAD_CONST_INT 1; STORE_GLOBAL_POP 0; HALT",
       "LOAD_LOCAL 0; STORE_LOCAL_POP 1; LOAD_CONST_INT 0; STORE_LOCAL_POP 2; JUMP 17; "
       "LOAD_LOCAL 1; LOAD_LOCAL 2; ITER_AT; STORE_LOCAL_POP 3; LOAD_LOCAL 3; LOAD_LOCAL 3; ADD; STORE_LOCAL_POP 4; "
       "LOAD_LOCAL 2; LOAD_CONST_INT 1; ADD; STORE_LOCAL_POP 2; "
       "LOAD_LOCAL 2; LOAD_LOCAL 1; ITER_LEN; LT; JUMP_IF_TRUE 5; RETURN_VOID"},
      // Fused forms in statement position only.
      {"fun f() { var i: int = 0\ni = i + 1\ni = i - 1\ni = i + i }", "HALT",
       "LOAD_CONST_INT 0; STORE_LOCAL_POP 0; INC_LOCAL_INT 0; DEC_LOCAL_INT 0; ADD_LOCAL_LOCAL_INT 0 0; "
       "RETURN_VOID"},
      {"fun f() { var i: int = 0\nvar j: int = i = i + 1 }", "HALT",
       "LOAD_CONST_INT 0; STORE_LOCAL_POP 0; LOAD_LOCAL 0; LOAD_CONST_INT 1; ADD_INT; STORE_LOCAL 0; "
       "STORE_LOCAL_POP 1; RETURN_VOID"},
      {"fun f() { var x: any = 0\nx = x + 1 }", "HALT",
       "LOAD_CONST_INT 0; STORE_LOCAL_POP 0; LOAD_LOCAL 0; LOAD_CONST_INT 1; ADD; STORE_LOCAL_POP 0; RETURN_VOID"},
      {"fun f() { var s: string = \"a\"\ns = s + \"b\"\ns = \"c\" + s }", "HALT",
       "LOAD_CONST_STRING \"a\"; STORE_LOCAL_POP 0; CONCAT_LOCAL_CONST 0 1; LOAD_CONST_STRING \"c\"; "
       "LOAD_LOCAL 0; CONCAT; STORE_LOCAL_POP 0; RETURN_VOID"},
      // A chain of + whose first link joins two strings is one join of all
      // its operands; one that starts with numbers, or spans lines, is not.
      {"fun f(n: int) { var s: string = \"a\" + \"b\" + n + \"c\"\nvar t: any = 1 + 2 + \"x\"\n"
       "var u: string = \"a\" +\n\"b\" + \"c\" }",
       "HALT",
       "LOAD_CONST_STRING \"a\"; LOAD_CONST_STRING \"b\"; LOAD_LOCAL 0; LOAD_CONST_STRING \"c\"; CONCAT_N 4; "
       "STORE_LOCAL_POP 1; LOAD_CONST_INT 1; LOAD_CONST_INT 2; ADD_INT; LOAD_CONST_STRING \"x\"; ADD; STORE_LOCAL_POP "
       "2; "
       "LOAD_CONST_STRING \"a\"; LOAD_CONST_STRING \"b\"; CONCAT; LOAD_CONST_STRING \"c\"; CONCAT; STORE_LOCAL_POP 3; "
       "RETURN_VOID"},
      {"var a: any = [1, \"x\"]\nvar m: any = {\"k\": 2}\nvar t: bool = a is array\nvar c: any = a as array<int>",
       "LOAD_CONST_INT 1; LOAD_CONST_STRING \"x\"; NEW_ARRAY 2; STORE_GLOBAL_POP 0; "
       "NEW_MAP; DUP; LOAD_CONST_STRING \"k\"; LOAD_CONST_INT 2; MAP_SET; STORE_GLOBAL_POP 1; "
       "LOAD_GLOBAL 0; IS_TYPE 4; STORE_GLOBAL_POP 2; LOAD_GLOBAL 0; CAST 5; STORE_GLOBAL_POP 3; HALT",
       ""},
      // A type case binds its name to the subject for the guard and body.
      {"class P { n: int }\nfun f(x: any) { when (x) { case p: P when p.n > 0 { return p }\ncase i: int { return i } } "
       "}",
       "HALT",
       "LOAD_LOCAL 0; STORE_LOCAL_POP 1; LOAD_LOCAL 1; IS_TYPE 0; JUMP_IF_FALSE 15; LOAD_LOCAL 1; STORE_LOCAL_POP 2; "
       "LOAD_LOCAL 2; GET_FIELD \"n\"; LOAD_CONST_INT 0; GT; JUMP_IF_FALSE 15; LOAD_LOCAL 2; RETURN; JUMP 23; "
       "LOAD_LOCAL 1; IS_TYPE 3; JUMP_IF_FALSE 23; LOAD_LOCAL 1; STORE_LOCAL_POP 2; LOAD_LOCAL 2; RETURN; JUMP 23; "
       "RETURN_VOID"},
      {"fun f(x: int) { when (x) { case 1, 2 { return 1 } else { return 0 } } }", "HALT",
       "LOAD_LOCAL 0; STORE_LOCAL_POP 1; LOAD_LOCAL 1; LOAD_CONST_INT 1; EQ; JUMP_IF_FALSE 9; LOAD_CONST_INT 1; "
       "RETURN; JUMP 18; LOAD_LOCAL 1; LOAD_CONST_INT 2; EQ; JUMP_IF_FALSE 16; LOAD_CONST_INT 1; RETURN; JUMP 18; "
       "LOAD_CONST_INT 0; RETURN; RETURN_VOID"},
      {"fun f() { try { var a: int = 1 } catch (e) { var b: any = e } }", "HALT",
       "PUSH_HANDLER 5; LOAD_CONST_INT 1; STORE_LOCAL_POP 0; POP_HANDLER; JUMP 8; STORE_LOCAL_POP 0; LOAD_LOCAL 0; "
       "STORE_LOCAL_POP 1; RETURN_VOID"},
      {"fun f() { defer { var a: int = 1 } }", "HALT",
       "PUSH_DEFER 2; JUMP 5; LOAD_CONST_INT 1; STORE_LOCAL_POP 0; END_DEFER; RETURN_VOID"},
      {"stream fun f() { yield 1 }", "HALT", "LOAD_CONST_INT 1; YIELD; RETURN_VOID"},
      // The loop test at the bottom: fused for int locals, else generic.
      {"fun f(n: int) { for (var i: int = 0; i < n; i = i + 1) { } }", "HALT",
       "LOAD_CONST_INT 0; STORE_LOCAL_POP 1; JUMP 4; INC_LOCAL_INT 1; JUMP_IF_LOCAL_LT_LOCAL_INT 1 0 3; "
       "RETURN_VOID"},
      {"fun f(n: int) { var i: int = 0\nwhile i <= n { i = i + 1 } }", "HALT",
       "LOAD_CONST_INT 0; STORE_LOCAL_POP 1; JUMP 4; INC_LOCAL_INT 1; LOAD_LOCAL 1; LOAD_LOCAL 0; LE_INT; "
       "JUMP_IF_TRUE 3; RETURN_VOID"},
      {"fun f(n: long) { var i: long = 0\nwhile i < n { break } }", "HALT",
       "LOAD_CONST_LONG 0; STORE_LOCAL_POP 1; JUMP 4; JUMP 8; LOAD_LOCAL 1; LOAD_LOCAL 0; LT_LONG; "
       "JUMP_IF_TRUE 3; RETURN_VOID"},
      {"fun f(a: bool) { if a { return 1 } else if !a { return 2 } else { return } }", "HALT",
       "LOAD_LOCAL 0; JUMP_IF_FALSE 5; LOAD_CONST_INT 1; RETURN; JUMP 12; LOAD_LOCAL 0; NOT; JUMP_IF_FALSE 11; "
       "LOAD_CONST_INT 2; RETURN; JUMP 12; RETURN_VOID; RETURN_VOID"},
  };
  for (const Case& c : cases) {
    auto program = Parse(c.source);
    // A fresh compiler for each row makes slots, function indexes and diagnostics start anew, so
    // rows can be added or reordered without changing the numbers that the others expect.
    Compiler compiler;
    auto chunk = compiler.Compile(*program);
    // Dereferencing a failed result is not allowed, hence ASSERT here, which ends the whole test
    // at the first row that does not compile. The listing comparisons use EXPECT, so one mismatch
    // does not hide those in later rows.
    ASSERT_TRUE(chunk.has_value()) << c.source << ": " << chunk.error().Text();
    // The first star opens the result and the second follows the pointer it holds to the chunk.
    EXPECT_EQ(Listing(**chunk), c.main) << c.source;
    if (!c.function.empty()) {
      // Compile returns the main chunk alone; the chunks of functions are kept by the compiler and
      // looked up by name. For that reason the compiler has to be alive until the last comparison.
      auto it = compiler.GetFunctions().find("f");
      ASSERT_NE(it, compiler.GetFunctions().end()) << c.source;
      EXPECT_EQ(Listing(*it->second), c.function) << c.source;
    }
  }
}

// A source compiled by a compiler that knows the host namespace "fs" with
// its member "read"; the listing of one function, or of the main chunk.
struct UnitCase {
  std::string source;
  // Units go by the compiler's own names: a method is "B.m", the constructor of A is "A.A", a
  // default method taken over from an interface is "C.name", and lambdas are "lambda$0",
  // "lambda$1" and so on.
  std::string unit;  // function name, or "" for the main chunk
  std::string listing;
};

// The ASSERTs below leave this helper, not the test that called it. After a row that fails to
// compile the remaining rows are skipped, yet any statements after the call in the test still run.
void ExpectListings(const std::vector<UnitCase>& cases) {
  for (const UnitCase& c : cases) {
    auto program = Parse(c.source);
    Compiler compiler;
    // The namespace must be known before Compile for the name to resolve. With it, fs.read("p")
    // becomes a call by the joined name "fs.read" with one argument, while the unlisted
    // fs.write(1) loads the string "fs" as receiver and calls the method "write" on it.
    compiler.RegisterNativeCapability("fs", {"read"});
    auto chunk = compiler.Compile(*program);
    ASSERT_TRUE(chunk.has_value()) << c.source << ": " << chunk.error().Text();
    // The main chunk is not in the function table, so an empty unit name is settled here and must
    // not reach the lookup below.
    if (c.unit.empty()) {
      EXPECT_EQ(Listing(**chunk), c.listing) << c.source;
      continue;
    }
    auto it = compiler.GetFunctions().find(c.unit);
    ASSERT_NE(it, compiler.GetFunctions().end()) << c.source << ": no unit " << c.unit;
    EXPECT_EQ(Listing(*it->second), c.listing) << c.source;
  }
}

// Operand order on the stack differs by kind of call: CALL_VALUE finds the arguments first and the
// callee on top, CALL_METHOD the receiver first and then the arguments, which alone are counted. A
// call used as a statement drops its result with POP. MAP_DELETE leaves nothing behind, so as a
// statement it has no POP, and where its value is wanted a PUSH_NULL supplies one.
TEST(CompilerTest, CompilesCalls) {
  ExpectListings({
      // A compiled function is called directly; its id is reused.
      {"fun g(a: int) = a\nfun f() { g(1)\ng(2) }", "f",
       "LOAD_CONST_INT 1; CALL_DIRECT 0 1; POP; LOAD_CONST_INT 2; CALL_DIRECT 0 1; POP; RETURN_VOID"},
      // Declared further down, or unknown: called by name when it runs.
      {"fun f() { h()\nnope(1) }\nfun h() {}", "f",
       "CALL \"h\" 0; POP; LOAD_CONST_INT 1; CALL \"nope\" 1; POP; RETURN_VOID"},
      {"fun f(cb: any) { cb(1) }", "f", "LOAD_CONST_INT 1; LOAD_LOCAL 0; CALL_VALUE 1; POP; RETURN_VOID"},
      {"var cb: any = null\nfun f() { cb() }", "f", "LOAD_GLOBAL 0; CALL_VALUE 0; POP; RETURN_VOID"},
      // A name that is a global and a function calls the function.
      {"fun g() {}\nvar g: any = null\nfun f() { g() }", "f", "CALL_DIRECT 0 0; POP; RETURN_VOID"},
      {"fun f(m: map<string,int>, a: array<int>, x: any) { len(m)\nlen(a)\nlen(x) }", "f",
       "LOAD_LOCAL 0; MAP_SIZE; POP; LOAD_LOCAL 1; ARRAY_LEN; POP; LOAD_LOCAL 2; ARRAY_LEN; POP; RETURN_VOID"},
      // A local named len does not hide the built-in.
      {"fun f(len: any, m: map) { len(m) }", "f", "LOAD_LOCAL 1; MAP_SIZE; POP; RETURN_VOID"},
      // The fused append serves statements; as a value push yields the array.
      {"fun f(a: array<string>, s: string) { push(a, \"x\")\npush(a, s)\nvar b: any = push(a, \"y\") }", "f",
       "ARRAY_PUSH_LOCAL_CONST 0 0; LOAD_LOCAL 0; LOAD_LOCAL 1; ARRAY_PUSH; POP; LOAD_LOCAL 0; "
       "LOAD_CONST_STRING \"y\"; ARRAY_PUSH; STORE_LOCAL_POP 2; RETURN_VOID"},
      {"fun f(m: map) { delete(m, \"k\")\nvar r: any = delete(m, \"k\") }", "f",
       "LOAD_LOCAL 0; LOAD_CONST_STRING \"k\"; MAP_DELETE; LOAD_LOCAL 0; LOAD_CONST_STRING \"k\"; MAP_DELETE; "
       "PUSH_NULL; STORE_LOCAL_POP 1; RETURN_VOID"},
      {"fun f(o: any) { o.m(1) }", "f", "LOAD_LOCAL 0; LOAD_CONST_INT 1; CALL_METHOD \"m\" 1; POP; RETURN_VOID"},
      // Host namespaces: listed members by name, others as methods.
      {"fun f() { fs.read(\"p\")\nfs.write(1) }", "f",
       "LOAD_CONST_STRING \"p\"; CALL \"fs.read\" 1; POP; LOAD_CONST_STRING \"fs\"; LOAD_CONST_INT 1; "
       "CALL_METHOD \"write\" 1; POP; RETURN_VOID"},
  });
}

TEST(CompilerTest, CompilesMembersChainsAndIndexes) {
  ExpectListings({
      {"fun f(a: any) { var x: any = a?.b.c }", "f",
       "LOAD_LOCAL 0; JUMP_IF_NULL 4; GET_FIELD \"b\"; GET_FIELD \"c\"; STORE_LOCAL_POP 1; RETURN_VOID"},
      // A null receiver skips the arguments too.
      {"fun f(a: any) { a?.m(g()) }", "f",
       "LOAD_LOCAL 0; JUMP_IF_NULL 4; CALL \"g\" 0; CALL_METHOD \"m\" 1; POP; RETURN_VOID"},
      {"fun f(a: any) { var x: any = a ?? 1 }", "f",
       "LOAD_LOCAL 0; JUMP_IF_NOT_NULL 4; POP; LOAD_CONST_INT 1; STORE_LOCAL_POP 1; RETURN_VOID"},
      {"enum Color { Red, Green = 4 }\nvar c: any = Color.Green", "",
       "LOAD_ENUM_CONST Color.4; STORE_GLOBAL_POP 0; HALT"},
      // A variable named like an enum hides it.
      {"enum E { A }\nfun f(E: any) { var x: any = E.A }", "f",
       "LOAD_LOCAL 0; GET_FIELD \"A\"; STORE_LOCAL_POP 1; RETURN_VOID"},
      {"fun f(a: array<int>, m: map<string,int>, x: any) { var p: any = a[3]\nvar q: any = m[\"k\"]\n"
       "var r: any = a[65536]\nvar s: any = x[0] }",
       "f",
       "LOAD_LOCAL 0; ARRAY_GET_CONST 3; STORE_LOCAL_POP 3; LOAD_LOCAL 1; MAP_GET_CONST_KEY \"k\"; "
       "STORE_LOCAL_POP 4; LOAD_LOCAL 0; LOAD_CONST_INT 65536; INDEX_GET; STORE_LOCAL_POP 5; LOAD_LOCAL 2; "
       "LOAD_CONST_INT 0; INDEX_GET; STORE_LOCAL_POP 6; RETURN_VOID"},
      {"fun f(a: array<int>, m: map<string,int>, o: any) { a[1] = 5\nm[\"k\"] = 6\na[-1] = 7\no.x = 8 }", "f",
       "LOAD_LOCAL 0; LOAD_CONST_INT 5; ARRAY_SET_CONST 1; POP; LOAD_LOCAL 1; LOAD_CONST_INT 6; "
       "MAP_SET_CONST_KEY \"k\"; POP; LOAD_LOCAL 0; LOAD_CONST_INT 1; NEG; LOAD_CONST_INT 7; INDEX_SET; POP; "
       "LOAD_LOCAL 2; LOAD_CONST_INT 8; SET_FIELD \"x\"; POP; RETURN_VOID"},
      // An optional chain may be null: no typed instruction for it.
      {"fun f(o: any, i: int) { var x: any = o?.n + i }", "f",
       "LOAD_LOCAL 0; JUMP_IF_NULL 3; GET_FIELD \"n\"; LOAD_LOCAL 1; ADD; STORE_LOCAL_POP 2; RETURN_VOID"},
  });
}

TEST(CompilerTest, CompilesLambdasAndCaptures) {
  // The body uses b before a, yet the closure takes a and then b, in name order. Inside the lambda
  // its own parameter x has slot 0 and the cells follow, a in slot 1 and b in slot 2, so the first
  // cell read is LOAD_CELL_LOCAL 2. The order in which f pushes the cells and the slots the lambda
  // reads must change together.
  const std::string shared = "fun f() { var a: int = 1\nvar b: int = 2\nvar g: any = (x) => x + b + a }";
  // A captured parameter arrives as a plain value, so f first wraps it in a cell and puts that
  // back into slot 0. The later p = 2 is then written through the cell with STORE_CELL_LOCAL_POP,
  // and the lambda sees the new value; a plain store would replace the cell in the slot and cut
  // the two apart.
  const std::string boxed = "fun f(p: int) { var g: any = () => p\np = 2 }";
  // The outer lambda gets number 0 and the inner one number 1. Both are created with MAKE_CLOSURE
  // 0 0 all the same, because the first number is an index within the chunk that creates the
  // closure, not the number in the lambda's name.
  const std::string nested = "var g: any = () => () => 1";
  // The lambda's own parameter x is not taken from outside.
  const std::string shadow = "fun f(x: int) { var g: any = (x) => () => x }";
  ExpectListings({
      // Captured variables are cells from their declaration on; the closure
      // takes the cells themselves, in name order.
      {shared, "f",
       "LOAD_CONST_INT 1; MAKE_CELL; STORE_LOCAL_POP 0; LOAD_CONST_INT 2; MAKE_CELL; STORE_LOCAL_POP 1; "
       "LOAD_LOCAL 0; LOAD_LOCAL 1; MAKE_CLOSURE 0 2; STORE_LOCAL_POP 2; RETURN_VOID"},
      {shared, "lambda$0", "LOAD_LOCAL 0; LOAD_CELL_LOCAL 2; ADD; LOAD_CELL_LOCAL 1; ADD; RETURN"},
      {boxed, "f",
       "LOAD_LOCAL 0; MAKE_CELL; STORE_LOCAL_POP 0; LOAD_LOCAL 0; MAKE_CLOSURE 0 1; STORE_LOCAL_POP 1; "
       "LOAD_CONST_INT 2; STORE_CELL_LOCAL_POP 0; RETURN_VOID"},
      {boxed, "lambda$0", "LOAD_CELL_LOCAL 0; RETURN"},
      {nested, "", "MAKE_CLOSURE 0 0; STORE_GLOBAL_POP 0; HALT"},
      {nested, "lambda$0", "MAKE_CLOSURE 0 0; RETURN"},
      {nested, "lambda$1", "LOAD_CONST_INT 1; RETURN"},
      {shadow, "lambda$0", "LOAD_LOCAL 0; MAKE_CELL; STORE_LOCAL_POP 0; LOAD_LOCAL 0; MAKE_CLOSURE 0 1; RETURN"},
      {shadow, "lambda$1", "LOAD_CELL_LOCAL 0; RETURN"},
      // A loop variable used by a lambda gets a fresh cell on every pass.
      {"fun f(xs: any) { for (x in xs) { var g: any = () => x } }", "f",
       "LOAD_LOCAL 0; STORE_LOCAL_POP 1; LOAD_CONST_INT 0; STORE_LOCAL_POP 2; JUMP 17; LOAD_LOCAL 1; LOAD_LOCAL 2; "
       "ITER_AT; MAKE_CELL; STORE_LOCAL_POP 3; LOAD_LOCAL 3; MAKE_CLOSURE 0 1; STORE_LOCAL_POP 4; LOAD_LOCAL 2; "
       "LOAD_CONST_INT 1; ADD; STORE_LOCAL_POP 2; LOAD_LOCAL 2; LOAD_LOCAL 1; ITER_LEN; LT; JUMP_IF_TRUE 5; "
       "RETURN_VOID"},
      // A captured local declared without a value starts as its zero value.
      {"fun f() { var s: string\nvar g: any = () => s }", "f",
       "LOAD_CONST_STRING \"\"; MAKE_CELL; STORE_LOCAL_POP 0; LOAD_LOCAL 0; MAKE_CLOSURE 0 1; STORE_LOCAL_POP 1; "
       "RETURN_VOID"},
      // A block body ends with an explicit return.
      {"var g: any = fun(a: int) { return a }", "lambda$0", "LOAD_LOCAL 0; RETURN; RETURN_VOID"},
      // Calls through a local closure and a captured cell of it.
      {"fun f() { var g: any = () => 1\ng()\nvar h: any = () => g() }", "lambda$1",
       "LOAD_CELL_LOCAL 0; CALL_VALUE 0; RETURN"},
  });
}

TEST(CompilerTest, CompilesStructsClassesAndSuper) {
  // The literal for P names its fields as s, y, x to show that the order of loading comes from the
  // declaration and not from the literal. In Q{..} each field left out gets a zero value by its
  // type: 0, the empty string and an empty array, but null for the nested struct P, not a P with
  // zero fields.
  const std::string structs =
      "struct P { x: int, y: double, s: string }\nstruct Q { n: int, s: string, a: array<int>, p: P }\n"
      "var p: any = P{s: \"a\", y: 2.5, x: 1}\nvar q: any = Q{..}";
  // B inherits from A without a constructor of its own, so new B(2) is just NEW_OBJECT: A's
  // constructor is not called and the 2 is not even loaded. In methods slot 0 is the receiver and
  // the parameters start at slot 1. C.k captures this by making a cell on the spot, without
  // storing it back into slot 0 as a captured parameter would be. Methods with an expression body
  // stop at RETURN, while a plain function such as fun f() = 1 has a RETURN_VOID after it.
  const std::string classes =
      "open class A { x: int\nconstructor(a: int) { this.x = a }\nopen fun m(a: int): int = a }\n"
      "open class B : A { override fun m(a: int): int = super.m(a) + 1 }\n"
      "class C : B { fun k(): any = () => this.x }\n"
      "var c: any = new A(1)\nvar d: any = new B(2)";
  ExpectListings({
      // Fields in declaration order, each with its declared type's hint.
      {structs, "",
       "LOAD_CONST_INT 1; LOAD_CONST_DOUBLE 2.5; LOAD_CONST_STRING \"a\"; NEW_STRUCT \"P\"; STORE_GLOBAL_POP 0; "
       "LOAD_CONST_INT 0; LOAD_CONST_STRING \"\"; NEW_ARRAY 0; PUSH_NULL; NEW_STRUCT \"Q\"; STORE_GLOBAL_POP 1; "
       "HALT"},
      // new calls the constructor on a copy of the instance; a class
      // without one gets no call.
      {classes, "",
       "NEW_OBJECT \"A\"; DUP; LOAD_CONST_INT 1; CALL_METHOD \"A\" 1; POP; STORE_GLOBAL_POP 0; NEW_OBJECT \"B\"; "
       "STORE_GLOBAL_POP 1; HALT"},
      {classes, "A.A", "LOAD_LOCAL 0; LOAD_LOCAL 1; SET_FIELD \"x\"; POP; RETURN_VOID"},
      // super resolves from the declaring class's parent, whatever the receiver.
      {classes, "B.m", "LOAD_LOCAL 0; LOAD_LOCAL 1; CALL_SUPER \"A.m\" 1; LOAD_CONST_INT 1; ADD; RETURN"},
      {classes, "C.k", "LOAD_LOCAL 0; MAKE_CELL; MAKE_CLOSURE 0 1; RETURN"},
      {classes, "lambda$0", "LOAD_CELL_LOCAL 0; GET_FIELD \"x\"; RETURN"},
      // A default method of an interface becomes the class's own.
      {"interface Named { fun name(): string { return \"n\" } }\nclass C : Named { }", "C.name",
       "LOAD_CONST_STRING \"n\"; RETURN; RETURN_VOID"},
      {"type Id = int\nfun f(a: Id) { var b: int = a + a }", "f",
       "LOAD_LOCAL 0; LOAD_LOCAL 0; ADD_INT; STORE_LOCAL_POP 1; RETURN_VOID"},
  });
  // The compilers used by ExpectListings are gone by now, so the classes are compiled once more to
  // look at the recorded facts about functions and classes.
  auto program = Parse(classes);
  Compiler compiler;
  ASSERT_TRUE(compiler.Compile(*program).has_value());
  // m declares one parameter; the count of 2 includes the receiver in slot 0.
  EXPECT_EQ(compiler.FunctionInfos().at("B.m").param_count, 2);
  // The recorded parent is the direct one. A, two levels up, is reached through B's own entry.
  EXPECT_EQ(compiler.Classes().at("C").parent, "B");
}

// The functions of all modules share one table, so the lambda counter has to run on from one
// program to the next. If it started again at 0 for the root, both lambdas would claim the name
// lambda$0 and one of them would be lost from the table.
TEST(CompilerTest, NamesLambdasAcrossModules) {
  auto lib = Parse("var h: any = () => 1");
  auto root = Parse("var g: any = () => 2");
  Compiler compiler;
  ASSERT_TRUE(compiler.CompileModule("lib", *lib).has_value());
  ASSERT_TRUE(compiler.Compile(*root).has_value());
  EXPECT_EQ(Listing(*compiler.GetFunctions().at("lambda$0")), "LOAD_CONST_INT 1; RETURN");
  EXPECT_EQ(Listing(*compiler.GetFunctions().at("lambda$1")), "LOAD_CONST_INT 2; RETURN");
  EXPECT_EQ(compiler.FunctionInfos().at("lambda$1").name, "lambda$1");
}

TEST(CompilerTest, DropsTopLevelStatementsThatAreNotDeclarationsOrAssignments) {
  // The parser refuses these at top level; the compiler still skips any
  // that a program built otherwise carries.
  frontend::Program program("");
  // The call gets no callee and no arguments. That is enough here, because the statement is
  // expected to be dropped for its kind, before its expression matters.
  auto* call = program.New<frontend::CallExpr>();
  auto* stmt = program.New<frontend::ExprStatement>();
  stmt->expr = call;
  program.stmts.push_back(stmt);
  Compiler compiler;
  auto chunk = compiler.Compile(program);
  ASSERT_TRUE(chunk.has_value());
  // A lone HALT, together with the successful result above, shows that the statement is skipped
  // silently: no instruction and no diagnostic.
  EXPECT_EQ(Listing(**chunk), "HALT");
}

TEST(CompilerTest, RecordsSourceLinesAndLocalCount) {
  auto program = Parse("var a: int = 1\n\nvar b: int = a\nfun f(p: int) {\n  { var x: int = 1 }\n  var y: int = 2\n}");
  Compiler compiler;
  auto chunk = compiler.Compile(*program);
  ASSERT_TRUE(chunk.has_value());
  // There is one entry per instruction, in step with the code. Each var makes a load and a store,
  // giving 1, 1 for a and 3, 3 for b; the final HALT belongs to no source line and is given 0.
  // Copying into a vector of int lets the comparison work whatever container and integer type the
  // chunk uses.
  EXPECT_EQ(std::vector<int>((*chunk)->lines.begin(), (*chunk)->lines.end()), (std::vector<int>{1, 1, 3, 3, 0}));
  const auto& f = *compiler.GetFunctions().at("f");
  // The count is the most slots in use at once, not the number of names. p takes slot 0, x takes
  // slot 1 and frees it when its block ends, and y takes slot 1 again: three variables, two slots.
  // A frame sized by this number must cover the parameters too.
  EXPECT_EQ(f.local_count, 2);
  EXPECT_EQ(compiler.FunctionInfos().at("f").local_count, 2);
  EXPECT_EQ(f.lines.front(), 5);
}

// The last two fields have defaults so that rows without an expected and an actual type can leave
// them out. They are compared even then: such a diagnostic must report both as empty.
struct DiagnosticCase {
  std::string source;
  std::string code;
  std::string path;
  std::string message;
  std::string expected = {};
  std::string actual = {};
};

// The compiler goes on after an error and gathers what it finds. A single diagnostic is returned
// as it is, with its own code and path. Two or more are merged into one under the code
// multiple_compile_diagnostics, with the texts joined as "compilation errors: [first; second]" and
// no expected or actual type. A row whose source breaks two rules thus needs the merged form, with
// the texts in the order in which the compiler reports them.
TEST(CompilerTest, ReportsDiagnostics) {
  // Some rows pin where a context ends. A break in a lambda inside a loop is outside of any loop,
  // because the lambda's body is a function of its own. In cb(2, "s") against fun(double, int) the
  // int literal 2 is accepted for the double, so argument 2 is the one reported; null in the next
  // call is not. Cycles are reported once for each member, each text starting from that member: A
  // -> B -> A, then B -> A -> B.
  const DiagnosticCase cases[] = {
      {"var a: int = b", "undefined_variable", "bytecode/scope/identifier", "undefined variable: b"},
      {"fun f(x: string) { var d: double = x }", "double_slot_type_mismatch", "bytecode/type/slot",
       "cannot use string value as double", "double", "string"},
      {"class C { }\nfun f(c: C) { var d: double = 1.0\n d = c }", "double_slot_type_mismatch", "bytecode/type/slot",
       "cannot use C value as double", "double", "C"},
      {"fun h(a: double) { }\nfun f(x: array<double>) { h(x) }", "double_slot_type_mismatch", "bytecode/type/slot",
       "cannot use array<double> value as double", "double", "array<double>"},
      // A function's name is not a value by itself.
      {"fun g() {}\nvar a: any = g", "undefined_variable", "bytecode/scope/identifier", "undefined variable: g"},
      {"fun f() { break }", "break_outside_loop", "bytecode/control/loop", "break outside of loop"},
      {"fun f() { continue }", "continue_outside_loop", "bytecode/control/loop", "continue outside of loop"},
      {"fun f() { q = 1 }", "undefined_variable", "bytecode/scope/identifier", "undefined variable: q"},
      {"fun f() { yield 1 }", "yield_requires_stream_fun", "bytecode/callable/stream",
       "yield is only allowed inside stream fun"},
      {"stream fun f() { try { yield 1 } catch (e) { } }", "yield_disallowed_in_try", "bytecode/callable/stream",
       "yield is not allowed inside a try block: the catch context cannot be preserved across a stream suspension; "
       "move the error-prone segment into a helper fun and yield its result"},
      {"fun f() { defer { return } }", "return_in_defer", "bytecode/control/defer",
       "return is not allowed inside a defer body"},
      {"fun f() { defer { defer { } } }", "defer_in_defer", "bytecode/control/defer",
       "defer cannot be nested inside a defer body"},
      {"fun f() { while true { defer { break } } }", "break_in_defer", "bytecode/control/defer",
       "break is not allowed inside a defer body"},
      {"var a: int = b\nfun f() { break }", "multiple_compile_diagnostics", "bytecode/compiler",
       "compilation errors: [undefined variable: b; break outside of loop]"},
      {"fun f() { len(1, 2) }", "compile_error", "bytecode/compiler", "len expects exactly 1 argument"},
      {"fun f() { push(1) }", "compile_error", "bytecode/compiler", "push expects exactly 2 arguments"},
      {"fun f() { delete(1) }", "compile_error", "bytecode/compiler", "delete expects exactly 2 arguments"},
      {"fun f(a: any) { var x: any = a?.b()() }", "compile_error", "bytecode/compiler",
       "cannot call the result of an optional chain directly; assign it to a variable first"},
      {"fun f(a: any) { a?.b = 1 }", "compile_error", "bytecode/compiler",
       "optional chaining cannot be used as an assignment target"},
      {"fun f() { 1 = 2 }", "compile_error", "bytecode/compiler", "invalid assignment target"},
      {"enum E { A }\nvar x: any = E.B", "unknown_enum_member", "bytecode/enum", "enum E has no member \"B\"", "E.B"},
      {"var cb: fun(int): int = null", "function_type_mismatch", "bytecode/type/funtype",
       "cannot assign null value to \"cb\" of type fun(int):int", "fun(int):int", "null"},
      {"fun f(g: fun(string): int) { var h: fun(int): int = g }", "function_type_mismatch", "bytecode/type/funtype",
       "cannot assign \"g\" of type fun(string):int to \"h\" of type fun(int):int", "fun(int):int", "fun(string):int"},
      {"fun f(cb: fun(int, int)) { cb(1) }", "function_type_arity_mismatch", "bytecode/type/funtype",
       "call to \"cb\" of type fun(int,int):void expects 2 argument(s) but got 1", "2 argument(s)", "1 argument(s)"},
      // Only the first literal that does not fit is reported.
      {"fun f(cb: fun(double, int)) { cb(2, \"s\")\ncb(null, 2.5) }", "multiple_compile_diagnostics",
       "bytecode/compiler",
       "compilation errors: [argument 2 of \"cb\" expects \"int\"; argument 1 of \"cb\" expects \"double\"]"},
      {"fun f(cb: fun(int)) { cb(2.5) }", "function_type_arg_mismatch", "bytecode/type/funtype",
       "argument 1 of \"cb\" expects \"int\"", "int", "float"},
      {"class A { private x: int }\nfun f(a: A) { var v: any = a.x }", "private_field_access_denied",
       "bytecode/access/field", "cannot read private field 'x' of class 'A'"},
      {"class A { private x: int }\nfun f(a: array<A>) { a[0].x = 1 }", "private_field_access_denied",
       "bytecode/access/field", "cannot write private field 'x' of class 'A'"},
      {"class A { private fun m() {} }\nfun f(a: A) { a.m() }", "private_method_access_denied",
       "bytecode/access/method", "cannot call private method 'm' of class 'A'"},
      {"fun f() { while true { var g: any = fun() { break } } }", "break_outside_loop", "bytecode/control/loop",
       "break outside of loop"},
      {"var p: any = Nope{}", "unknown_struct_type", "bytecode/struct/literal", "unknown struct type: Nope"},
      // One diagnostic per literal: the missing y is not reported.
      {"struct P { x: int, y: int }\nvar p: any = P{x: 1, x: 2}", "duplicate_struct_field", "bytecode/struct/literal",
       "duplicate field \"x\" for struct \"P\""},
      {"struct P { x: int }\nvar p: any = P{z: 1}", "unknown_struct_field", "bytecode/struct/literal",
       "unknown field \"z\" for struct \"P\""},
      {"struct P { x: int }\nvar p: any = P{x: 1.5}", "struct_field_type_mismatch", "bytecode/struct/literal",
       "field \"x\" for struct \"P\" expects \"int\"", "int", "float"},
      {"struct P { x: int, y: int }\nvar p: any = P{x: 1}", "missing_struct_field", "bytecode/struct/literal",
       "missing required field \"y\" for struct \"P\""},
      {"type A = B\ntype B = A", "multiple_compile_diagnostics", "bytecode/compiler",
       "compilation errors: [type alias \"A\" participates in a cycle; type alias \"B\" participates in a cycle]"},
      {"type M = map<string, Foo>", "unknown_type_alias_target", "bytecode/typealias",
       "type alias \"M\" references unknown type \"Foo\" in \"map<string,Foo>\""},
      {"type T = Foo", "unknown_type_alias_target", "bytecode/typealias",
       "type alias \"T\" references unknown type \"Foo\""},
      {"open class A { x: int }\nclass B : A { x: int }", "field_shadowing_disallowed", "bytecode/oop/field",
       "field \"x\" in class \"B\" shadows field from ancestor class \"A\""},
      {"class A { override fun m() {} }", "override_without_parent", "bytecode/oop/override",
       "method \"m\" in class \"A\" is marked override but class has no parent"},
      {"open class A { fun m() {} }\nclass B : A { override fun m(a: int) {} }", "multiple_compile_diagnostics",
       "bytecode/compiler",
       "compilation errors: [cannot override method \"m\": parameter count 1 does not match parent count 0; "
       "cannot override method \"m\": parent method in class \"A\" is not open]"},
      {"open class A { open fun m(): int = 1 }\nclass B : A { override fun m(): string = \"\" }",
       "override_signature_mismatch", "bytecode/oop/override",
       "cannot override method \"m\": return type \"string\" does not match parent return type \"int\"", "int",
       "string"},
      {"open class A { fun m() {} }\nclass B : A { private fun m() {} }", "method_visibility_narrowed",
       "bytecode/oop/override",
       "method \"m\" in class \"B\" shadows ancestor method from class \"A\" with private visibility"},
      // Reported once per class, whatever its number of methods.
      {"class B : Nope { fun m() {}\nfun n() {} }", "parent_class_not_found", "bytecode/oop/inheritance",
       "parent class \"Nope\" not found for \"B\""},
      {"interface I { fun a(x: int): int }\nclass C : I { fun a(): string = \"\" }", "multiple_compile_diagnostics",
       "bytecode/compiler",
       "compilation errors: [class \"C\" implements interface \"I\" but method \"a\" has parameter count 0, "
       "expected 1; class \"C\" implements interface \"I\" but method \"a\" returns \"string\", expected \"int\"]"},
      {"interface I { fun a() }\nclass C : I { }", "interface_method_missing", "bytecode/oop/interface",
       "class \"C\" implements interface \"I\" but is missing method \"a\""},
      {"class C { fun m(): any = super.m() }", "super_without_parent", "bytecode/oop/super",
       "super can only be used in class \"C\" when a parent class exists"},
      {"fun f(): any = () => super.m()", "super_without_parent", "bytecode/oop/super",
       "super can only be used in class \"lambda$0\" when a parent class exists"},
      {"open class A : B { }\nopen class B : A { }", "multiple_compile_diagnostics", "bytecode/compiler",
       "compilation errors: [class \"A\" is its own ancestor: A -> B -> A; "
       "class \"B\" is its own ancestor: B -> A -> B]"},
      {"open class A { private x: int }\nclass B : A { fun m(): any = this.x }", "private_field_access_denied",
       "bytecode/access/field", "cannot read private field 'x' of class 'A'"},
      {"var cb: fun(int): int = (a: string) => 1", "function_type_param_mismatch", "bytecode/type/funtype",
       "lambda parameter 1 of \"cb\" expects \"int\" but lambda declares \"string\"", "int", "string"},
      {"var cb: fun(int): int = (a, b) => 1", "function_type_arity_mismatch", "bytecode/type/funtype",
       "cannot assign lambda with 2 parameter(s) to \"cb\" of type fun(int):int (expects 1)", "fun(int):int",
       "fun with 2 parameter(s)"},
      {"var cb: fun(int) = (a): int => 1", "function_type_return_mismatch", "bytecode/type/funtype",
       "lambda assigned to \"cb\" must return \"void\" but declares \"int\"", "void", "int"},
      {"fun g(a: int, cb: fun(int): int) {}\nfun f() { g(1, (s: string) => 1) }", "function_type_param_mismatch",
       "bytecode/type/funtype",
       "lambda parameter 1 of \"argument 2 of \\\"g\\\"\" expects \"int\" but lambda declares \"string\"", "int",
       "string"},
  };
  for (const auto& c : cases) {
    auto program = Parse(c.source);
    Compiler compiler;
    auto chunk = compiler.Compile(*program);
    // The error may be read only from a failed result, so a row that compiles by mistake must end
    // the test here.
    ASSERT_FALSE(chunk.has_value()) << c.source;
    const base::Error& err = chunk.error();
    EXPECT_EQ(err.Text(), c.message) << c.source;
    // As gives a null pointer when the error is of another type. The check that follows has to be
    // an ASSERT, since each line after it reads through the pointer.
    const auto* diag = err.As<CompilerDiagnostic>();
    ASSERT_NE(diag, nullptr) << c.source;
    EXPECT_EQ(diag->Error(), c.message);
    EXPECT_EQ(diag->DiagnosticCode(), c.code) << c.source;
    EXPECT_EQ(diag->DiagnosticPath(), c.path) << c.source;
    // The category is the same for every row and is therefore written here instead of being a
    // column of the table.
    EXPECT_EQ(diag->DiagnosticCategory(), "schema");
    EXPECT_EQ(diag->DiagnosticExpected(), c.expected) << c.source;
    EXPECT_EQ(diag->DiagnosticActual(), c.actual) << c.source;
  }
}

struct EnumCase {
  std::string source;
  std::vector<EnumInfo::Member> members;
  std::string error;  // "" when the program compiles
};

// A member without a value takes the one before it plus one, starting at 0, and an explicit value
// restarts the count: A, B = 5, C gives 0, 5, 6. Counting goes on in a wider type than int32, so
// the texts can name 2147483648 or 3000000001 although the member itself is stored as 0. The check
// for shared values looks at the stored numbers. With A = 3000000000 both A and B are stored as 0,
// so the clash is reported as well, ahead of the two range errors.
TEST(CompilerTest, NumbersEnumMembers) {
  const EnumCase cases[] = {
      {"enum E { A, B = 5, C }", {{"A", 0}, {"B", 5}, {"C", 6}}, ""},
      {"enum E { A = -2, B, C }", {{"A", -2}, {"B", -1}, {"C", 0}}, ""},
      {"enum E { A = 1, B = 1 }", {{"A", 1}, {"B", 1}}, "members \"A\" and \"B\" of enum E share value 1"},
      // A member counted past the range is out of range too.
      {"enum E { A = 2147483647, B }",
       {{"A", 2147483647}, {"B", 0}},
       "enum E member B value 2147483648 exceeds int32 range"},
      // An out-of-range member takes 0, and so does the one after it.
      {"enum E { A = 3000000000, B }",
       {{"A", 0}, {"B", 0}},
       "compilation errors: [members \"A\" and \"B\" of enum E share value 0; "
       "enum E member A value 3000000000 exceeds int32 range; enum E member B value 3000000001 exceeds int32 range]"},
  };
  for (const auto& c : cases) {
    auto program = Parse(c.source);
    Compiler compiler;
    auto chunk = compiler.Compile(*program);
    // The enum's table is compared for failing rows too: the compiler records the members, with 0
    // for those out of range, even when Compile returns an error.
    EXPECT_EQ(compiler.Enums().at("E").members, c.members) << c.source;
    // A program that compiles counts as an empty text, so one comparison covers both outcomes. The
    // error is read only when there is one.
    EXPECT_EQ(chunk.has_value() ? "" : chunk.error().Text(), c.error) << c.source;
  }
}

TEST(CompilerTest, ReportsARepeatedEnumMemberOnce) {
  // The parser refuses a repeated name; the compiler checks it on its own.
  frontend::Program program("");
  auto* e = program.New<frontend::EnumStmt>();
  e->name.value = "E";
  // The two members carry a name and nothing else, so they would be numbered by position. The
  // values therefore do not clash, and the repeated name is the single thing left to report.
  e->members.resize(2);
  e->members[0].name.value = "A";
  e->members[1].name.value = "A";
  program.stmts.push_back(e);
  Compiler compiler;
  auto chunk = compiler.Compile(program);
  ASSERT_FALSE(chunk.has_value());
  EXPECT_EQ(chunk.error().Text(), "duplicate member \"A\" in enum E");
  EXPECT_EQ(chunk.error().As<CompilerDiagnostic>()->DiagnosticCode(), "duplicate_enum_member");
  // Looking up A gives 0, the number of a first member without a value. An unknown name must give
  // an empty optional and not a number, because 0 is itself a valid member value.
  EXPECT_EQ(compiler.Enums().at("E").MemberValue("A"), 0);
  EXPECT_EQ(compiler.Enums().at("E").MemberValue("B"), std::nullopt);
}

TEST(CompilerTest, RegistersCompileCodes) {
  // The compiler is built ahead of the lookups and not used after that; what is examined is the
  // shared table of codes.
  Compiler compiler;
  auto info = diagnostics::LookupCode("defer_in_defer");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->category, "schema");
  // The code for merged diagnostics is reported by Compile but has no entry in the table, so
  // whoever looks up a diagnostic's code has to be ready for an empty result.
  EXPECT_FALSE(diagnostics::LookupCode("multiple_compile_diagnostics").has_value());
  // Codes the front end raises as well keep the front end's texts, whichever
  // library registered first.
  auto yield = diagnostics::LookupCode("yield_requires_stream_fun");
  ASSERT_TRUE(yield.has_value());
  // This description belongs to the code as such. It differs from the text of the diagnostic
  // raised for a given program, "yield is only allowed inside stream fun".
  EXPECT_EQ(yield->description, "Yield is only valid inside streaming functions");
}

TEST(CompilerTest, ModulesShareOneMainChunkAndQualifyTheirNames) {
  auto lib = Parse("export var limit: int = 3\nvar hidden: int = 4\nfun greet() { return limit + hidden }");
  auto root = Parse("var x: int = 5\nx = 6");
  Compiler compiler;
  // The slash, the hyphen and the dot each become an underscore, so the module's names carry the
  // prefix lib_util_x_y. The path mixes all three on purpose of covering each replacement.
  ASSERT_TRUE(compiler.CompileModule("lib/util-x.y", *lib).has_value());
  // Slots are numbered across all modules. The exported limit gets slot 0 under its qualified
  // name; asking for a plain name gives -1, which means that no such global exists, so a root
  // program may declare its own limit without a clash.
  EXPECT_EQ(compiler.GlobalSlot("__module_global_lib_util_x_y__limit"), 0);
  EXPECT_EQ(compiler.GlobalSlot("limit"), -1);
  EXPECT_EQ(compiler.GlobalSlot("hidden"), -1);
  ASSERT_TRUE(compiler.GetFunctions().contains("__module_lib_util_x_y__greet"));
  EXPECT_FALSE(compiler.GetFunctions().contains("greet"));
  EXPECT_EQ(compiler.GetFunctions().at("__module_lib_util_x_y__greet")->source_name, "__module_lib_util_x_y__greet");
  // Inside the module the plain names still work: limit resolves to slot 0 and hidden to slot 1,
  // and their declared types survive as well, or the sum would be a plain ADD.
  EXPECT_EQ(Listing(*compiler.GetFunctions().at("__module_lib_util_x_y__greet")),
            "LOAD_GLOBAL 0; LOAD_GLOBAL 1; ADD_INT; RETURN; RETURN_VOID");

  // The root has to be compiled last and by the same compiler. Its x then takes slot 2, after the
  // module's two globals, and its instructions follow the module's in the main chunk.
  auto chunk = compiler.Compile(*root);
  ASSERT_TRUE(chunk.has_value());
  // Both programs' top-level code runs in one pass, then one HALT.
  EXPECT_EQ(Listing(**chunk),
            "LOAD_CONST_INT 3; STORE_GLOBAL_POP 0; LOAD_CONST_INT 4; STORE_GLOBAL_POP 1; "
            "LOAD_CONST_INT 5; STORE_GLOBAL_POP 2; LOAD_CONST_INT 6; STORE_GLOBAL_POP 2; HALT");
}

TEST(CompilerTest, ModuleCallsReachFunctionsByTheirQualifiedNames) {
  // b is not compiled when a calls it, so the call names b as it will be
  // named once the module is done; b calls the compiled a directly.
  auto lib = Parse("fun a() = b()\nfun b() = a()");
  Compiler compiler;
  ASSERT_TRUE(compiler.CompileModule("lib", *lib).has_value());
  const auto& a = *compiler.GetFunctions().at("__module_lib__a");
  const auto& b = *compiler.GetFunctions().at("__module_lib__b");
  // The bare name "b" would find nothing when the call runs, since the function table holds
  // qualified names only for this module's functions.
  EXPECT_EQ(Listing(a), "CALL \"__module_lib__b\" 0; RETURN; RETURN_VOID");
  // The two numbers are index 0 in b's own list of callees and no arguments.
  EXPECT_EQ(Listing(b), "CALL_DIRECT 0 0; RETURN; RETURN_VOID");
  // Comparing addresses shows that b refers to the very chunk held in the function table and not
  // to a copy of it.
  EXPECT_EQ(b.func_chunks.at(0).get(), &a);
}

// Imported names are registered before Compile and checked when the program uses them. Reading
// clock is fine and assigning to env is refused. The alias lim points at a global that does not
// exist, which is reported at its use, under the alias and not under its target.
TEST(CompilerTest, ImportedNames) {
  Compiler compiler;
  compiler.RegisterImportedNativeValue("env");
  compiler.RegisterImportedNativeValue("clock");
  // Registering env a second time must be harmless: the expected text below holds two diagnostics
  // and neither is about a repeated name.
  compiler.RegisterImportedNativeValue("env");
  compiler.RegisterImportedGlobalAlias("lim", "missing");
  auto program = Parse("var a: any = clock\nvar b: any = lim\nenv = 1");
  auto chunk = compiler.Compile(*program);
  ASSERT_FALSE(chunk.has_value());
  EXPECT_EQ(chunk.error().Text(),
            "compilation errors: [undefined imported variable: lim; cannot assign imported variable: env]");
  // The C++ literal stands for a\b.c, so the backslash is replaced just as the dot is, and paths
  // written in the Windows manner give usable names.
  EXPECT_EQ(SanitizeModulePath("a\\b.c"), "a_b_c");
}

}  // namespace
}  // namespace zarvo::internal::script::compiler
