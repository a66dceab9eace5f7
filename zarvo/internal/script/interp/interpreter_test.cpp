// End to end: script source is parsed, compiled, registered and run.
#include "zarvo/internal/script/interp/interpreter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "zarvo/diagnostics/code_table.h"
#include "zarvo/diagnostics/diagnostic.h"
#include "zarvo/internal/script/compiler/compiler.h"
#include "zarvo/internal/script/frontend/parser.h"
#include "zarvo/internal/script/interp/type_ops.h"

namespace zarvo::internal::script::interp {
namespace {

struct Outcome {
  bool ok = false;
  std::string value;  // the result as text, when ok
  std::string code;   // the error code, when not ok
  std::string text;   // the error text, when not ok
};

// Compiles and runs a program; the result is the value of the program's
// `result` global.
class Script {
 public:
  Script() = default;
  explicit Script(const vm::VmOptions& options) : vm_(std::make_unique<vm::Vm>(options)) {}
  Outcome Run(const std::string& source, ExecutionBudget budget = {}, RunContext ctx = {}) {
    frontend::ParseResult parsed = frontend::ParseModule(source);
    if (parsed.error || !parsed.program) return {false, "", "parse", parsed.error ? parsed.error->Text() : ""};
    program_ = std::move(parsed.program);
    auto chunk = compiler_.Compile(*program_);
    if (!chunk) return {false, "", "compile", chunk.error().Text()};
    auto status = compiler_.Register(*vm_, [this](vm::Vm&, const bytecode::Chunk& c, std::span<const vm::Value> a) {
      return interp_.RunChunk(c, a);
    });
    if (!status) return {false, "", "register", status.error().Text()};
    auto r = interp_.ExecuteWithContext(ctx, budget, **chunk, &compiler_.GetFunctions());
    if (!r) {
      last_error = r.error();
      return {false, "", r.error().Code(), r.error().Text()};
    }
    int slot = compiler_.GlobalSlot("result");
    vm::Value v = slot >= 0 ? interp_.Global(slot) : *r;
    return {true, vm_->ValueText(v), "", ""};
  }
  std::optional<base::Error> last_error;
  Interpreter& interp() { return interp_; }
  vm::Vm& machine() { return *vm_; }
  // The compiled chunk of a function of the last program.
  const bytecode::Chunk& Function(const std::string& name) {
    return *compiler_.GetFunctions().at(std::pmr::string(name));
  }

 private:
  std::unique_ptr<vm::Vm> vm_ = vm::NewVM(1 << 20, 256);
  Interpreter interp_{*vm_};
  compiler::Compiler compiler_;
  std::unique_ptr<frontend::Program> program_;
};

struct Case {
  const char* name;
  const char* source;
  const char* value;  // expected result text, or nullptr when an error is expected
  const char* code = "";
  const char* text = "";
  // CTest names each case after what gtest prints for it: the name, not
  // the struct's bytes, which hold addresses that change with every run.
  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

const Case kCases[] = {
    {"arithmetic", "var result: int = 2 + 3 * 4 - 10 / 2\n", "9"},
    {"double", "var result: double = 1.5 * 4.0\n", "6"},
    {"string concat", "var result: string = \"ab\" + \"cd\" + 1\n", "abcd1"},
    {"while loop",
     "fun sum(): int { var i: int = 0\n var s: int = 0\n while (i < 10) { s = s + i\n i = i + 1 }\n return s }\n"
     "var result: int = sum()\n",
     "45"},
    {"recursion",
     "fun fib(n: int): int { if (n < 2) { return n }\n return fib(n - 1) + fib(n - 2) }\n"
     "var result: int = fib(15)\n",
     "610"},
    {"unset locals are int 0",
     "fun f(a: int): int { var b: int\n var c: int\n return a + b + c }\nvar result: int = f(4)\n", "4"},
    {"division by zero", "var z: int = 0\nvar result: int = 5 / z\n", nullptr, "division_by_zero", "division by zero"},
    {"depth 1000 fits", "fun f(n: int): int { if (n == 0) { return 0 }\n return f(n - 1) }\nvar result: int = f(999)\n",
     "0"},
    {"the 1001st nested call overflows",
     "fun f(n: int): int { if (n == 0) { return 0 }\n return f(n - 1) }\nvar result: int = f(1000)\n", nullptr,
     "stack_overflow", "callable \"f\": stack overflow: maximum call depth (1000) exceeded"},
    {"closure counter",
     "fun make(): any { var n: int = 0\n var inc: any = () => n = n + 1\n return inc }\n"
     "fun run(): int { var c: any = make()\n c()\n c()\n return c() }\nvar result: int = run()\n",
     "3"},
    // Chains of + joined at once: a string left as null, numbers of each
    // kind, a text grown past the medium size in a loop, a map key.
    // The scans of a partition loop, counting then testing an element in
    // one step: past the end (the test faults as written) and over
    // elements that are not ints.
    {"partition scans count and test elements as written",
     "fun scan(a: array<any>, p: any): string { var i: int = -1\n var j: int = len(a)\n"
     " while (a[i + 1] < p) { i = i + 1 }\n"
     " var k: int = 0\n while (a[k] < p) { k = k + 1 }\n"
     " while (a[j - 1] > p) { j = j - 1 }\n return \"\" + i + \" \" + k + \" \" + j }\n"
     "fun run(): string { var xs: array<any> = [1, 2, 3, 9, 8, 1.5, 7]\n var out: string = scan(xs, 5)\n"
     " var ys: array<any> = [1.5, 2.5, 9.5]\n out = out + \"|\" + scan(ys, 3.0)\n"
     " var zs: array<any> = [1, 2]\n try { out = out + \"|\" + scan(zs, 5) } catch (e) { out = out + \"|\" + e.code }\n"
     " return out }\n"
     "var result: string = run()\n",
     "2 3 6|1 2 2|array_index_out_of_range"},
    {"joined chains read as joins two at a time",
     "fun run(): string { var none: string = null\n var s: string = \"\"\n var i: int = 0\n"
     " while (i < 40) { s = s + \"item-\" + i + \";\"\n i = i + 1 }\n"
     " var m: map<string, int> = {}\n m[\"k\" + \"-\" + 3] = 9\n"
     " return \"\" + none + \"|\" + 1.5 + \"|\" + true + \"|\" + len(s) + \"|\" + m[\"k-3\"] + \"|\" + s[0] + s[279] "
     "}\n"
     "var result: string = run()\n",
     "|1.5|true|310|9|it"},
    {"try catches a callee's error",
     "fun boom(): int { var z: int = 0\n return 1 / z }\n"
     "fun run(): string { try { boom()\n return \"none\" } catch (e) { return e.code + \" \" + e.message } }\n"
     "var result: string = run()\n",
     "division_by_zero division by zero"},
    {"defers run in reverse and keep the returned value",
     "var log: string = \"\"\nfun f(): int { var x: int = 7\n defer { log = log + \"a\" }\n"
     " defer { log = log + \"b\"\n x = 99 }\n return x }\n"
     "var r: int = f()\nvar result: string = log + r\n",
     "ba7"},
    // Keys built by joining texts and numbers are the keys of the literal
    // texts, and compare equal to them.
    {"map keys built by concatenation",
     "fun run(): string { var m: map<string, int> = {}\n var i: int = 0\n"
     " while (i < 3) { m[\"key number \" + i] = i * 10\n i = i + 1 }\n m[\"key number 1\"] = 11\n"
     " var k: string = \"key \" + \"number \" + 2\n"
     " return \"\" + m[\"key number 1\"] + \" \" + m[k] + \" \" + (k == \"key number 2\") + \" \" + len(m) }\n"
     "var result: string = run()\n",
     "11 20 true 3"},
    {"map key error text",
     "fun run(): int { var m: map<string, int> = {\"a\": 1}\n return m[\"zz\"] }\nvar result: int = run()\n", nullptr,
     "map_key_not_found", "callable \"run\": map key not found: \"zz\""},
    // A member assignment on a map sets the key of that name, as a member
    // read of a map reads it: as a statement, as a value, and a new key.
    {"member assignment on a map",
     "fun run(): string { var m: map<string, int> = {\"x\": 1}\n m.x = 5\n var w: int = (m.y = 7)\n"
     " return \"\" + m.x + \" \" + m[\"y\"] + \" \" + w + \" \" + len(m) }\nvar result: string = run()\n",
     "5 7 7 2"},
    // An int is no object: its member is the invalid-handle fault, never a
    // member of whichever heap object its number happens to name.
    {"member read of an int",
     "fun run(): int { var m: map<string, int> = {\"x\": 42}\n var o: any = 1\n return o.x }\n"
     "var result: int = run()\n",
     nullptr, "vm_internal_panic", "invalid object handle"},
    {"member assignment of an int",
     "fun run(): int { var m: map<string, int> = {\"x\": 42}\n var o: any = 1\n o.x = 5\n return m[\"x\"] }\n"
     "var result: int = run()\n",
     nullptr, "vm_internal_panic", "invalid object handle"},
    {"method call",
     "class Counter { n: int\n constructor(s: int) { this.n = s }\n fun add(k: int): int { this.n = this.n + k\n"
     " return this.n } }\nfun run(): int { var c: Counter = new Counter(5)\n c.add(2)\n return c.add(3) }\n"
     "var result: int = run()\n",
     "10"},
    {"a method's error reaches the caller's try",
     "class Box { fun bad(): int { var z: int = 0\n return 1 % z } }\n"
     "fun run(): string { var b: Box = new Box()\n try { b.bad()\n return \"none\" } catch (e) { return e.code } }\n"
     "var result: string = run()\n",
     "modulo_by_zero"},
    {"nine and eight arguments arrive in order",
     "fun f9(a: int, b: int, c: int, d: int, e: int, g: int, h: int, i: int, j: int): int {"
     " return a + b * 2 + c * 3 + d * 4 + e * 5 + g * 6 + h * 7 + i * 8 + j * 9 }\n"
     "fun f8(a: int, b: int, c: int, d: int, e: int, g: int, h: int, i: int): int {"
     " return a + b * 2 + c * 3 + d * 4 + e * 5 + g * 6 + h * 7 + i * 8 }\n"
     "var result: string = \"\" + f9(1, 2, 3, 4, 5, 6, 7, 8, 9) + \" \" + f8(1, 2, 3, 4, 5, 6, 7, 8)\n",
     "285 204"},
    {"a method's error runs its caller's defers",
     "var log: string = \"\"\nclass Box { fun bad(): int { var z: int = 0\n return 1 % z } }\n"
     "fun mid(): int { defer { log = log + \"m\" }\n var b: Box = new Box()\n return b.bad() }\n"
     "fun run(): string { try { mid()\n return \"none\" } catch (e) { return log + \" \" + e.code } }\n"
     "var result: string = run()\n",
     "m modulo_by_zero"},
};

// Opcodes beyond the run loop's basics: type tests and casts, structs and
// enums, for-in iteration, the long, ulong and float forms, and the fused
// local string instructions.
const Case kObjectCases[] = {
    {"type tests",
     "enum Color { Red, Green = 4 }\nclass A {}\nvar i: any = 5\nvar d: any = 2.5\nvar s: any = \"x\"\n"
     "var a: any = new A()\nvar c: any = Color.Green\n"
     "var result: string = \"\" + (i is int) + (i is string) + (d is float) + (d is double) + (s is string) + "
     "(a is A) + (a is map) + (c is int) + (c is Color) + (i is Color)\n",
     "truefalsetruefalsetruetruefalsetruetruefalse"},
    {"cast of an enum member to int",
     "enum Color { Red, Green = 4 }\nvar c: any = Color.Green\nvar result: int = c as int\n", "4"},
    {"cast of an int to an enum member",
     "enum Color { Red = 1, Green = 2 }\nvar n: any = 2\nvar c: any = n as Color\nvar result: bool = c is Color\n",
     "true"},
    {"cast of a non-member int", "enum Color { Red = 1, Green = 2 }\nvar n: any = 5\nvar result: any = n as Color\n",
     nullptr, "type_cast_failed", "type cast failed: value is not a member of enum Color"},
    {"cast of an object to another class", "class A {}\nclass B {}\nvar a: any = new A()\nvar result: any = a as B\n",
     nullptr, "type_cast_failed", "type cast failed: not an instance of B"},
    {"cast of a map to a nested struct",
     "struct In { v: int }\nstruct P { x: int, i: In }\nvar m: any = {\"x\": 1, \"i\": {\"v\": 41}, \"extra\": 0}\n"
     "var p: P = m as P\nvar result: int = p.x + p.i.v\n",
     "42"},
    {"cast of a map missing a field",
     "struct P { x: int, y: int }\nvar m: any = {\"x\": 1}\nvar result: any = m as P\n", nullptr, "type_cast_failed",
     "type cast failed: map missing field \"y\" for struct P"},
    {"struct literal", "struct P { x: int, y: int }\nvar p: P = P{y: 4, x: 3}\nvar result: int = p.x * 10 + p.y\n",
     "34"},
    {"for-in over an array, a map and a string",
     "fun run(): string { var out: string = \"\"\n for (v in [1, 2, 3]) { out = out + v }\n"
     " for (k in {\"b\": 1, \"a\": 2}) { out = out + k }\n for (ch in \"xy\") { out = out + ch + \".\" }\n"
     " return out }\nvar result: string = run()\n",
     "123bax.y."},
    {"for-in over a number",
     "fun run(): int { var n: int = 0\n for (v in 7) { n = n + 1 }\n return n }\n"
     "var result: int = run()\n",
     "0"},
    {"long arithmetic",
     "fun run(): long { var a: long = 5000000000\n var t: long = 3\n var two: long = 2\n"
     " return a * t / two - t % two }\nvar result: long = run()\n",
     "7499999999"},
    {"long division by zero",
     "fun run(): long { var a: long = 5\n var z: long = 0\n return a / z }\nvar result: long = run()\n", nullptr,
     "division_by_zero", "division by zero"},
    {"long and ulong comparisons",
     "fun run(): string { var a: long = -1\n var b: long = 1\n var u: ulong = 1\n var w: ulong = 2\n"
     " return \"\" + (a < b) + (a >= b) + (u < w) + (u == w) + (w - u) }\nvar result: string = run()\n",
     "truefalsetruefalse1"},
    {"float arithmetic",
     "fun run(): float { var a: float = 1.5\n var b: float = 2.5\n return a * b - a / b }\n"
     "var result: string = \"\" + run()\n",
     "3.15"},
    {"float division by zero",
     "fun run(): float { var a: float = 1.5\n var z: float = 0.0\n return a / z }\nvar result: float = run()\n",
     nullptr, "division_by_zero", "division by zero"},
    {"fused string append to a local",
     "fun run(): string { var s: string = \"a\"\n s = s + \"b\"\n s = s + \"c\"\n return s }\n"
     "var result: string = run()\n",
     "abc"},
    {"fused string push to an array local",
     "fun run(): string { var a: array<string> = []\n push(a, \"x\")\n push(a, \"y\")\n return a[0] + a[1] + len(a) }\n"
     "var result: string = run()\n",
     "xy2"},
    // A field store whose value is dropped is one step through the field
    // cache; a receiver of another class at the same store and a struct
    // take the store as written.
    // The top and a local's field in one step, and every case it leaves
    // to the instructions as written: int32 fields (the int32 rule), an
    // int32 beside a double, a zero divisor, a map.
    {"the top and a local's field",
     "class P { d: double\n i: int\n z: double\n constructor() { this.d = 0.5\n this.i = 3\n this.z = 0.0 } }\n"
     "fun run(): string { var p: P = new P()\n var m: map<string, double> = {\"d\": 2.0}\n var k: int = 2\n"
     " var a: double = 10.0 - p.d\n var b: double = 4.0 * p.d / p.d\n var c: int = k - p.i\n var e: double = k * p.d\n"
     " var f: double = 1.0 + m.d\n var s: string = \"\" + a + \" \" + b + \" \" + c + \" \" + e + \" \" + f\n"
     " try { var g: double = 1.0 / p.z\n return s + \" \" + g } catch (x) { return s + \" \" + x.code } }\n"
     "var result: string = run()\n",
     "9.5 4 -1 1 3 division_by_zero"},
    {"field stores as statements",
     "class A { x: int\n constructor() { this.x = 0 } }\nclass B { y: int\n x: int\n constructor() { this.y = 0\n "
     "this.x = 0 } }\n"
     "struct S { x: int }\n"
     "fun put(o: any, v: int): int { o.x = v\n return 0 }\n"
     "fun run(): int { var a: A = new A()\n var b: B = new B()\n var s: S = S{x: 0}\n"
     " var i: int = 0\n while (i < 3) { put(a, 1 + i)\n put(b, 10 + i)\n put(s, 100 + i)\n i = i + 1 }\n"
     " return a.x + b.x + b.y + s.x }\nvar result: int = run()\n",
     "117"},
};

class InterpreterCases : public ::testing::TestWithParam<Case> {};

// A case's name with everything but letters and digits as '_'.
std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
  std::string n;
  for (char ch : std::string(info.param.name)) n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return n;
}

TEST_P(InterpreterCases, RunsTheProgram) {
  const Case& c = GetParam();
  Script s;
  Outcome o = s.Run(c.source);
  if (c.value != nullptr) {
    ASSERT_TRUE(o.ok) << o.code << ": " << o.text;
    EXPECT_EQ(o.value, c.value);
  } else {
    ASSERT_FALSE(o.ok) << o.value;
    EXPECT_EQ(o.code, c.code);
    EXPECT_NE(o.text.find(c.text), std::string::npos) << o.text;
  }
}

INSTANTIATE_TEST_SUITE_P(All, InterpreterCases, ::testing::ValuesIn(kCases), CaseName);

INSTANTIATE_TEST_SUITE_P(Objects, InterpreterCases, ::testing::ValuesIn(kObjectCases), CaseName);

// A numeric literal takes the width of the slot or operand it meets, so the
// typed instructions of a declared double, float or long never read a word
// of another width.
const Case kLiteralWidthCases[] = {
    {"floating literal beside a double parameter",
     "fun h(a: double): double { return a * 1.0 }\nvar result: any = h(2.5)\n", "2.5"},
    {"floating literal assigned to a double local",
     "fun g(): double { var x: double = 0.5\n x = 1.0\n return x * 2.5 }\nvar result: any = g()\n", "2.5"},
    {"floating literal assigned to a double global",
     "var x: double = 0.5\nvar y: double = 2.5\nx = 1.0\nvar result: any = x * y\n", "2.5"},
    {"integer literal as a double", "var x: double = 2\nvar y: double = 1.25\nvar result: any = x * y\n", "2.5"},
    {"integer literal beside a double",
     "fun f(a: double): double { var b: any = a + 1\n return b * 1.0 }\nvar result: any = f(1.5)\n", "2.5"},
    {"integer literal as a float argument", "fun f(a: float): float { return a * 1.5 }\nvar result: any = f(2)\n", "3"},
    {"integer literal as a long argument", "fun k(a: long): long { return a * 3 }\nvar result: any = k(5)\n", "15"},
    {"literal pushed onto a double array",
     "fun run(): any { var xs: array<double> = []\n push(xs, 1)\n var d: double = xs[0]\n var e: double = 2.5\n"
     " return d * e }\nvar result: any = run()\n",
     "2.5"},
    {"literals of a double array literal",
     "var xs: array<double> = [1.0, 2]\nvar d: double = xs[1]\nvar e: double = 1.25\nvar result: any = d * e\n", "2.5"},
    {"literal stored into a double element",
     "fun run(): any { var xs: array<double> = [0.5]\n xs[0] = 1.0\n var d: double = xs[0]\n var e: double = 2.5\n"
     " return d * e }\nvar result: any = run()\n",
     "2.5"},
    {"literal stored into a double map value",
     "fun run(): any { var m: map<string, double> = {\"a\": 0.5}\n m[\"a\"] = 1.0\n var d: double = m[\"a\"]\n"
     " var e: double = 2.5\n return d * e }\nvar result: any = run()\n",
     "2.5"},
    {"literals as a constructor argument and a double field",
     "class P { x: double\n constructor(v: double) { this.x = v } }\n"
     "fun run(): any { var p: P = new P(0.5)\n var a: double = p.x\n var z: double = 4.0\n p.x = 1.0\n"
     " var d: double = p.x\n var e: double = 2.5\n return d * e + a * z - 2.0 }\nvar result: any = run()\n",
     "2.5"},
    {"literal as a method argument",
     "class M { fun twice(v: double): double { return v * 2.0 } }\nvar m: M = new M()\nvar result: any = "
     "m.twice(1.25)\n",
     "2.5"},
    {"literal as an argument of a function-typed value",
     "fun run(): any { var f: fun(double): double = (a: double): double => a * 1.0\n return f(2.5) }\n"
     "var result: any = run()\n",
     "2.5"},
    {"integer literal as a double struct field",
     "struct S { d: double }\nvar s: S = S{d: 2}\nvar x: double = s.d\nvar e: double = 1.25\nvar result: any = x * e\n",
     "2.5"},
    // A floating literal beside a value read from a place declared double
    // is a double too: a 32-bit constant would round 0.1 in the generic
    // instruction, silently (0.05000000074505806, and 0.1 < 0.1 true).
    {"floating literal beside a double element", "var xs: array<double> = [0.5]\nvar result: any = xs[0] * 0.1\n",
     "0.05"},
    {"floating literal beside a double map value",
     "fun f(m: map<string, double>): any { return 0.1 * m[\"k\"] }\nvar result: any = f({\"k\": 0.5})\n", "0.05"},
    {"floating literal beside a double field",
     "class P { x: double }\nfun f(): any { var p: P = new P()\n p.x = 0.1\n"
     " if (p.x < 0.1 || p.x > 0.1 || p.x != 0.1) { return -1 }\n return p.x * 0.5 }\nvar result: any = f()\n",
     "0.05"},
    {"floating literal beside a double call", "fun g(): double { return 0.5 }\nvar result: any = g() * 0.1\n", "0.05"},
    // Arithmetic on literals alone beside a double is done on doubles: its
    // floating literals are doubles, its integer ones stay integers.
    {"floating literals summed beside a double",
     "fun f(x: double): any { return x * (0.1 + 0.2) }\nvar result: any = f(1.0)\n", "0.30000000000000004"},
    {"floating literals multiplied before a double",
     "fun f(x: double): any { return 0.1 * 0.1 * x }\nvar result: any = f(2.0)\n", "0.020000000000000004"},
    {"a negated literal product beside a double field",
     "class P { x: double }\nfun f(): any { var p: P = new P()\n p.x = 3.0\n return p.x - -0.1 * 3.0 }\n"
     "var result: any = f()\n",
     "3.3"},
    {"integer literals divided beside a double stay integers",
     "fun f(x: double): any { return x + 7 / 2 + 0.1 * 1 }\nvar result: any = f(0.5)\n", "3.6"},
    {"floating literals beside an int stay 32-bit",
     "fun f(n: int): any { return n * (0.1 + 0.2) }\nvar result: any = f(1)\n", "0.3"},
    {"floating literal where an integer is needed", "var n: int = 1.5\nvar result: any = n\n", nullptr, "compile",
     "cannot use floating literal 1.5 as int"},
    {"floating literal as an integer argument", "fun k(a: long): long { return a }\nvar result: any = k(2.5)\n",
     nullptr, "compile", "cannot use floating literal 2.5 as long"},
    // A variable or parameter declared double holds only doubles: a value
    // of another type is refused where its type is known, and checked as it
    // is stored where only the run knows it.
    {"an int variable into a double local",
     "fun f(x: int): double { var d: double = x\n return d * 2.0 }\nvar result: any = f(3)\n", nullptr, "compile",
     "cannot use int value as double"},
    {"a float parameter into a double local",
     "fun f(x: float): double { var d: double = x\n return d * 2.0 }\nvar result: any = f(1.5)\n", nullptr, "compile",
     "cannot use float value as double"},
    {"an int call result assigned to a double local",
     "fun g(): int { return 3 }\nfun f(): double { var d: double = 0.5\n d = g()\n return d * 2.0 }\n"
     "var result: any = f()\n",
     nullptr, "compile", "cannot use int value as double"},
    {"an int variable as a double argument",
     "fun h(a: double): double { return a * 1.0 }\nfun f(): double { var i: int = 4\n return h(i) }\n"
     "var result: any = f()\n",
     nullptr, "compile", "cannot use int value as double"},
    {"null into a double global", "var d: double = null\nvar result: any = d\n", nullptr, "compile",
     "cannot use null value as double"},
    {"an int from a map of any into a double local",
     "fun f(m: map<string, any>): double { var d: double = m[\"k\"]\n return d * 2.0 }\n"
     "var result: any = f({\"k\": 3})\n",
     nullptr, "type_cast_failed", "type cast failed: value is not double"},
    {"an int through any into a double parameter",
     "fun h(a: double): double { return a * 1.0 }\nfun f(x: any): double { return h(x) }\nvar result: any = f(3)\n",
     nullptr, "type_cast_failed", "type cast failed: value is not double"},
    {"a double from a map of any into a double local",
     "fun f(m: map<string, any>): double { var d: double = m[\"k\"]\n return d * 2.0 }\n"
     "var x: double = 1.25\nvar result: any = f({\"k\": x})\n",
     "2.5"},
    {"a boxed double through any into a double local",
     "fun f(): double { var d: double = -10.0\n var i: int = 0\n while (i < 400) { d = d * 10.0\n i = i + 1 }\n"
     " var a: any = d\n var e: double = a\n return e * 2.0 }\nvar result: any = f()\n",
     "-Inf"},
    {"an int variable returned from a double function", "fun f(i: int): double { return i }\nvar result: any = f(2)\n",
     nullptr, "compile", "cannot use int value as double"},
    {"an int variable into a double field",
     "class P { x: double }\nfun f(i: int): any { var p: P = new P()\n p.x = i\n return p.x }\nvar result: any = "
     "f(2)\n",
     nullptr, "compile", "cannot use int value as double"},
    {"an int variable pushed onto an array of doubles",
     "fun f(i: int): any { var xs: array<double> = []\n push(xs, i)\n return xs[0] }\nvar result: any = f(2)\n",
     nullptr, "compile", "cannot use int value as double"},
    {"an int through any returned from a double function",
     "fun g(x: any): double { return x }\nfun f(): double { var d: double = g(2)\n return d * 1.0 }\n"
     "var result: any = f()\n",
     nullptr, "type_cast_failed", "type cast failed: value is not double"},
    {"double arithmetic of calls and elements into a double local",
     "fun a(i: int): double { return 0.5 }\nfun f(v: array<double>): double { var s: double = 1.0\n"
     " s = s + a(1) * v[0]\n var t: double = s * 2.0\n return t }\nvar result: any = f([1.5])\n",
     "3.5"},
};

INSTANTIATE_TEST_SUITE_P(LiteralWidths, InterpreterCases, ::testing::ValuesIn(kLiteralWidthCases), CaseName);

// len and a position read of a string measure and read its bytes, whether
// the compiler knows the value is a string or not.
const Case kStringPositionCases[] = {
    {"len of a string", "fun f(): int { var s: string = \"hello world\"\n return len(s) }\nvar result: int = f()\n",
     "11"},
    {"len of a string of no known type", "var s: any = \"abcdef\"\nvar result: int = len(s)\n", "6"},
    {"len of a short string", "var s: string = \"abc\"\nvar result: int = len(s)\n", "3"},
    {"len of the empty string", "var s: any = \"\"\nvar result: int = len(s)\n", "0"},
    {"len of a large string",
     "fun f(): int { var s: string = \"\"\n var i: int = 0\n while (i < 30) { s = s + \"0123456789\"\n i = i + 1 }\n"
     " return len(s) }\nvar result: int = f()\n",
     "300"},
    {"len of an array is unchanged", "var xs: any = [1, 2, 3]\nvar result: int = len(xs)\n", "3"},
    {"position of a string", "var s: string = \"hello\"\nvar result: string = s[1]\n", "e"},
    {"position of a string of no known type", "var s: any = \"hello world\"\nvar result: any = s[6]\n", "w"},
    {"position past a string's end", "var s: string = \"abc\"\nvar result: string = s[3]\n", nullptr,
     "array_index_out_of_range", "string index out of range: index=3 length=3"},
    {"position past the end of a string of no known type", "var s: any = \"abc\"\nvar result: any = s[-1]\n", nullptr,
     "array_index_out_of_range", "string index out of range: index=-1 length=3"},
};

INSTANTIATE_TEST_SUITE_P(StringPositions, InterpreterCases, ::testing::ValuesIn(kStringPositionCases), CaseName);

// Double arithmetic as the run loop does it inline, typed and generic, with
// the cases it leaves to the general instructions: a zero divisor and a
// result that needs a box.
const Case kDoubleArithmeticCases[] = {
    {"typed double arithmetic",
     "fun f(a: double, b: double): double { return (a + b) * (a - b) / b }\nvar result: any = f(3.0, 2.0)\n", "2.5"},
    {"generic double arithmetic", "var x: any = 1.5\nvar y: any = 2.0\nvar result: any = x * y + x / y - y\n", "1.75"},
    {"typed double division by zero",
     "fun f(a: double, b: double): double { return a / b }\nvar result: any = f(1.5, 0.0)\n", nullptr,
     "division_by_zero", "division by zero"},
    {"generic double division by zero", "var x: any = 1.5\nvar y: any = 0.0\nvar result: any = x / y\n", nullptr,
     "division_by_zero", "division by zero"},
    {"a double result that needs a box",
     "fun f(a: double): double { var b: double = a * a * a * a * a * a * a * a * a * a * a * a * a * a * a * a * a * a "
     "* a * a * a * a * a * a * a * a * a * a * a * a * a * a * a * a * a\n return 0.0 - b }\nvar result: any = "
     "f(1000000000.0)\n",
     "-Inf"},
    {"not a number",
     "fun f(a: double): double { var b: double = a * a * a * a * a * a * a * a * a * a * a * a * a * a * a * a * a * a "
     "* a * a * a * a * a * a * a * a * a * a * a * a * a * a * a * a * a\n return b - b }\nvar result: any = "
     "f(1000000000.0)\n",
     "NaN"},
    // A double of magnitude 2^1009 or more below zero lives in a box: the
    // handlers for two plain doubles pass it on to the general instructions.
    {"typed arithmetic of a boxed double",
     "fun big(): double { var d: double = -1.0\n var k: int = 0\n while (k < 1020) { d = d * 2.0\n k = k + 1 }\n "
     "return d }\n"
     "fun f(big: double): double { return (big - big / 2.0) / big + big * 0.0 + (big + 1.0) / big }\n"
     "var result: any = f(big())\n",
     "1.5"},
    {"generic arithmetic of a boxed double",
     "fun big(): double { var d: double = -1.0\n var k: int = 0\n while (k < 1020) { d = d * 2.0\n k = k + 1 }\n "
     "return d }\n"
     "var b: any = big()\nvar result: any = (b - b / 2.0) / b + b * 0 + (b + 1) / b\n",
     "1.5"},
};

INSTANTIATE_TEST_SUITE_P(DoubleArithmetic, InterpreterCases, ::testing::ValuesIn(kDoubleArithmeticCases), CaseName);

// Objects updated in place through their fields (o.x = o.x + o.v * t),
// which the loop runs as few steps for plain doubles and, in the generic
// operations, int32s: every other case (another class at the same
// instruction, a string, a zero divisor, a result that needs a box) gives
// what the written instructions give.
const Case kFieldUpdateCases[] = {
    {"double fields updated in a loop",
     "class P { x: double\n v: double\n constructor(x: double, v: double) { this.x = x\n this.v = v } }\n"
     "fun run(): double { var p: P = new P(1.0, 0.5)\n var t: double = 2.0\n var i: int = 0\n"
     " while (i < 3) { p.x = p.x + p.v * t\n p.v = p.v - t / 4.0\n i = i + 1 }\n return p.x * 10.0 + p.v }\n"
     "var result: double = run()\n",
     "9"},
    {"int fields in generic arithmetic wrap",
     "class C { n: int\n constructor() { this.n = 2147483646 } }\n"
     "fun run(): int { var c: C = new C()\n var k: int = 1\n var i: int = 0\n"
     " while (i < 3) { c.n = c.n + k\n c.n = c.n * k\n i = i + 1 }\n return c.n }\n"
     "var result: int = run()\n",
     "-2147483647"},
    {"two classes at one field instruction",
     "class A { x: double\n constructor() { this.x = 1.0 } }\n"
     "class B { tag: int\n x: double\n constructor() { this.tag = 7\n this.x = 2.0 } }\n"
     "fun bump(o: any, d: double): int { o.x = o.x + o.x * d\n return 0 }\n"
     "fun run(): double { var a: A = new A()\n var b: B = new B()\n var i: int = 0\n"
     " while (i < 2) { bump(a, 1.0)\n bump(b, 0.5)\n i = i + 1 }\n return a.x * 100.0 + b.x }\n"
     "var result: double = run()\n",
     "404.5"},
    {"a struct and classes at one field instruction",
     "struct S { w: int, x: double }\n"
     "class A { x: double\n constructor() { this.x = 1.0 } }\n"
     "class B { a: int\n b: int\n x: double\n constructor() { this.a = 1\n this.b = 2\n this.x = 3.0 } }\n"
     "fun read(o: any): double { return o.x }\n"
     "fun run(): double { var s: any = S{w: 5, x: 0.5}\n var a: A = new A()\n var b: B = new B()\n"
     " var sum: double = 0.0\n var i: int = 0\n"
     " while (i < 3) { sum = sum + read(s) + read(a) * 10.0 + read(b) * 100.0\n i = i + 1 }\n return sum }\n"
     "var result: double = run()\n",
     "931.5"},
    {"a string field",
     "class S { s: string\n constructor() { this.s = \"a\" } }\n"
     "fun run(): string { var o: S = new S()\n var k: string = \"b\"\n var i: int = 0\n"
     " while (i < 3) { o.s = o.s + k\n i = i + 1 }\n return o.s }\n"
     "var result: string = run()\n",
     "abbb"},
    {"a field divided by zero",
     "class P { x: double\n constructor() { this.x = 3.0 } }\n"
     "fun run(): string { var p: P = new P()\n var z: double = 0.0\n var r: string = \"\"\n"
     " try { p.x = p.x / z } catch (e) { r = \"caught\" }\n"
     " try { p.x = p.x + p.x / z } catch (e) { r = r + \"/caught\" }\n return r + \"/\" + p.x }\n"
     "var result: string = run()\n",
     "caught/caught/3"},
    {"a field result that needs a box",
     "fun pow2(n: int): double { var d: double = 1.0\n var k: int = 0\n"
     " while (k < n) { d = d * 2.0\n k = k + 1 }\n return d }\n"
     "class P { x: double\n constructor(v: double) { this.x = v } }\n"
     "fun run(): string { var t: double = pow2(1000)\n var p: P = new P(0.0 - t)\n var h: double = 0.5\n"
     " p.x = p.x * t\n var a: bool = p.x < 0.0 - t\n p.x = p.x + p.x * h\n var b: bool = p.x < 0.0 - t\n"
     " p.x = 0.0 - t\n p.x = p.x - t * t\n return \"\" + a + \"/\" + b + \"/\" + (p.x < 0.0 - t) + \"/\" + (p.x * 0.0 "
     "== p.x * 0.0) }\n"
     "var result: string = run()\n",
     "true/true/true/false"},
};

INSTANTIATE_TEST_SUITE_P(FieldUpdates, InterpreterCases, ::testing::ValuesIn(kFieldUpdateCases), CaseName);

// Index reads and writes at computed positions, which the run loop does
// inline for arrays, and the cases it leaves to the general instructions.
// The run loop computes the common cases of arithmetic and comparison
// itself and leaves the rest to the general instructions: the results must
// be the same either way.
const Case kInlineCases[] = {
    {"int32 arithmetic wraps",
     "fun f(a: int, b: int): int { return a * b + a / 7 - a % 7 }\nvar result: int = f(2147483647, 3)\n",
     "-1840700274"},
    {"division by -1 wraps the smallest int32",
     "fun f(a: int, b: int): int { return a / b + a % b }\nvar result: int = f(-2147483647 - 1, -1)\n", "-2147483648"},
    {"a zero divisor fails the typed division",
     "fun f(a: int, b: int): int { return a / b }\nvar result: int = f(1, 0)\n", nullptr, "division_by_zero",
     "division by zero"},
    {"a zero divisor fails the generic remainder",
     "fun f(a: any, b: any): any { return a % b }\nvar result: any = f(1, 0)\n", nullptr, "modulo_by_zero",
     "modulo by zero"},
    {"generic int32 arithmetic",
     "fun f(a: any, b: any): any { return a * b - a / b + a % b }\nvar result: any = f(17, 5)\n", "84"},
    {"an int32 beside a double",
     "fun f(a: any, b: any): any { return a * b + b / a - a }\nvar result: any = f(2, 1.5)\n", "1.75"},
    {"a double remainder",
     "fun f(a: any, b: any): any { return a % b }\nvar x: double = 7.5\nvar result: any = f(x, 2)\n", "1.5"},
    {"double arithmetic of two locals",
     "fun f(a: double, b: double): double { var s: double = a + b\n var d: double = a - b\n var p: double = a * b\n"
     " var q: double = a / b\n return s * 1000.0 + d * 100.0 + p * 10.0 + q }\n"
     "var x: double = 1.5\nvar y: double = 0.5\nvar result: double = f(x, y)\n",
     "2110.5"},
    {"int arithmetic and element reads of two locals",
     "fun f(a: int, b: int, xs: array<int>): int { var i: int = 1\n var s: int = a + b\n var d: int = a - b\n"
     " var p: int = a * b\n return s * 10000 + d * 1000 + p + xs[i] }\nvar result: int = f(3, 2, [10, 20])\n",
     "51026"},
    {"an element read of two locals outside the array",
     "fun f(xs: array<int>): int { var i: int = 2\n return xs[i] }\nvar result: int = f([10, 20])\n", nullptr,
     "array_index_out_of_range", "array index out of range: index=2 length=2"},
    {"a zero divisor of two double locals",
     "fun f(a: double, b: double): double { return a / b }\nvar x: double = 1.5\nvar y: double = 0.0\n"
     "var result: double = f(x, y)\n",
     nullptr, "division_by_zero", "division by zero"},
    {"two double locals whose product needs a box",
     "fun f(a: double, b: double): double { return a * b }\nvar x: double = -10.0\nvar i: int = 0\n"
     "fun grow(): double { var d: double = -10.0\n var k: int = 0\n while (k < 200) { d = d * 10.0\n k = k + 1 }\n"
     " return d }\nvar big: double = grow()\nvar result: double = f(big, big * -1.0)\n",
     "-Inf"},
    // The top of the stack and a constant, in one step: int32 arithmetic
    // wrapping and dividing as the typed instructions do, a zero divisor
    // and a -1 divisor as written, and a double constant beside a double,
    // an int32 (generic) or a boxed double.
    {"int32 arithmetic with constants",
     "fun f(a: int): int { return (a + 7) * 3 - 2 }\nfun g(a: int): int { return a / 7 * 100 + a % 7 }\n"
     "var result: string = \"\" + f(2147483647) + \" \" + g(-50) + \" \" + g(-2147483647 - 1)\n",
     "-2147483632 -701 -613566730"},
    {"a constant zero divisor", "fun f(a: int): int { return a % 0 }\nvar result: int = f(5)\n", nullptr,
     "modulo_by_zero", "modulo by zero"},
    {"a constant -1 divisor", "fun f(a: int): int { return a / -1 + a % -1 }\nvar result: int = f(-2147483647 - 1)\n",
     "-2147483648"},
    {"double arithmetic with constants",
     "fun f(a: double): double { return (a * 0.5 + 1.5) / 2.0 - 0.25 }\nfun g(i: int): any { return (i * 2 + 1) * 1.0 "
     "/ 4.0 }\n"
     "fun big(): double { var d: double = -1.0\n var k: int = 0\n while (k < 1020) { d = d * 2.0\n k = k + 1 }\n "
     "return d }\n"
     "fun h(b: double): double { return b * 0.5 / b + b * 4.0 / b }\n"
     "var result: string = \"\" + f(3.0) + \" \" + g(3) + \" \" + h(big())\n",
     "1.25 1.75 4.5"},
    {"the six typed comparisons",
     "fun f(a: int, b: int): string { return \"\" + (a == b) + (a != b) + (a < b) + (a <= b) + (a > b) + (a >= b) }\n"
     "var result: string = f(3, 4) + f(4, 4) + f(5, 4)\n",
     "falsetruetruetruefalsefalsetruefalsefalsetruefalsetruefalsetruefalsefalsetruetrue"},
    {"the six generic comparisons",
     "fun f(a: any, b: any): string { return \"\" + (a == b) + (a != b) + (a < b) + (a <= b) + (a > b) + (a >= b) }\n"
     "var result: string = f(3, 4) + f(4, 4) + f(5, 4) + f(\"a\", \"a\")\n",
     "falsetruetruetruefalsefalsetruefalsefalsetruefalsetruefalsetruefalsefalsetruetruetruefalsefalsetruefalsetrue"},
    // Each frame leaves a value on the operand stack below its call, so the
    // stack grows in the middle of a function: the run goes on from there,
    // running nothing twice.
    {"the operand stack grows in the middle of a function",
     "fun f(n: int, log: array<int>): int { push(log, n)\n if (n == 0) { return 0 }\n return 1 + f(n - 1, log) }\n"
     "fun run(): int { var log: array<int> = []\n var depth: int = f(600, log) + f(601, log) + f(602, log)\n"
     " return len(log) * 10000 + depth }\n"
     "var result: int = run()\n",
     "18061803"},
};

INSTANTIATE_TEST_SUITE_P(Inline, InterpreterCases, ::testing::ValuesIn(kInlineCases), CaseName);

const Case kIndexCases[] = {
    {"array read and write at a computed position",
     "fun f(): int { var xs: array<int> = [1, 2, 3]\n var i: int = 2\n xs[i] = xs[i - 1] + 10\n return xs[i] }\n"
     "var result: int = f()\n",
     "12"},
    {"array read past the end at a computed position",
     "fun f(): int { var xs: array<int> = [1]\n var i: int = 1\n return xs[i] }\nvar result: int = f()\n", nullptr,
     "array_index_out_of_range", "array index out of range: index=1 length=1"},
    {"array write before the start at a computed position",
     "fun f(): int { var xs: array<int> = [1]\n var i: int = -1\n xs[i] = 5\n return 0 }\nvar result: int = f()\n",
     nullptr, "array_index_out_of_range", "array index out of range: index=-1 length=1"},
    {"array index of another kind",
     "fun f(): int { var xs: array<int> = [1]\n var d: any = 0.0\n return xs[d] }\nvar result: int = f()\n", nullptr,
     "invalid_array_index_type", "array index must be int"},
    {"map read and write at a computed key",
     "fun f(): int { var m: map<string, int> = {\"a\": 4}\n var k: string = \"a\"\n m[k] = m[k] + 1\n return m[k] }\n"
     "var result: int = f()\n",
     "5"},
    // Map keys are found by their text, however the key was made.
    {"a joined key is found by its literal text",
     "fun f(): int { var m: map<string, int> = {}\n var a: string = \"user-\"\n m[a + \"tail\"] = 100\n"
     " m[\"joined-\" + \"literal\"] = 7\n var k: string = \"lookup\" + \"-key\"\n m[k] = 20\n"
     " return m[\"user-tail\"] + m[\"joined-literal\"] + m[\"lookup-key\"] + len(m) }\n"
     "var result: int = f()\n",
     "130"},
};

INSTANTIATE_TEST_SUITE_P(Indexes, InterpreterCases, ::testing::ValuesIn(kIndexCases), CaseName);

// Reads and writes of maps by a constant key, which the run loop does by the
// key's word: short keys, interned ones, keys too long to intern, absent
// keys and receivers that are no maps give what the written instruction
// gives.
const Case kConstKeyCases[] = {
    {"short and interned constant keys",
     "fun f(): int { var m: map<string, any> = {}\n m[\"kind\"] = 3\n m[\"children\"] = [1, 2, 3]\n"
     " m[\"kind\"] = m[\"kind\"] + 1\n var c: array<any> = m[\"children\"]\n return m[\"kind\"] * 10 + len(c) }\n"
     "var result: int = f()\n",
     "43"},
    {"a constant key too long to intern",
     "fun f(): int { var m: map<string, int> = {}\n "
     "m["
     "\"kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk"
     "kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk"
     "kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk\"] = 7\n "
     "m["
     "\"kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk"
     "kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk"
     "kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk\"] = "
     "m["
     "\"kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk"
     "kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk"
     "kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk\"] + 1\n"
     " return "
     "m["
     "\"kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk"
     "kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk"
     "kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk\"] + len(m) }\nvar result: int = "
     "f()\n",
     "9"},
    {"an absent constant key too long to intern",
     "fun f(): int { var m: map<string, int> = {\"k\": 5}\n return "
     "m["
     "\"kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk"
     "kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk"
     "kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk\"] }\nvar result: int = f()\n",
     nullptr, "map_key_not_found", "map key not found"},
    {"an absent interned constant key",
     "fun f(): int { var m: map<string, int> = {\"children\": 1}\n return m[\"siblings\"] }\nvar result: int = f()\n",
     nullptr, "map_key_not_found", "map key not found: \"siblings\""},
    {"constant-key writes that fill and outgrow a small map",
     "fun f(): int { var m: map<string, int> = {}\n m[\"a\"] = 1\n m[\"b\"] = 2\n m[\"c\"] = 3\n"
     " m[\"a\"] = m[\"a\"] + 10\n m[\"d\"] = 4\n m[\"e\"] = 5\n m[\"b\"] = m[\"b\"] + 20\n"
     " return m[\"a\"] + m[\"b\"] + m[\"c\"] + m[\"d\"] + m[\"e\"] + len(m) * 100 }\nvar result: int = f()\n",
     "545"},
    {"a constant key written to a value that is no map",
     "fun f(): int { var a: any = [1, 2]\n var m: map<string, int> = a\n m[\"kind\"] = 1\n return 0 }\n"
     "var result: int = f()\n",
     nullptr, "vm_internal_panic", "invalid map handle"},
    {"a constant key read from a value that is no map",
     "fun f(): int { var a: any = [1, 2]\n var m: map<string, int> = a\n return m[\"kind\"] }\nvar result: int = f()\n",
     nullptr, "map_key_not_found", "map key not found: \"kind\""},
    // A value of no known type is measured by its kind: an array, a string
    // or a map (whose entries were counted as 0).
    {"the length of arrays, strings and maps held as any",
     "fun f(): int { var a: any = [1, 2, 3]\n var s: any = \"hello\"\n var e: any = []\n"
     " var m: any = {\"a\": 1, \"b\": 2}\n var n: any = 7\n"
     " return len(a) * 10000 + len(s) * 1000 + len(e) * 100 + len(m) * 10 + len(n) }\nvar result: int = f()\n",
     "35020"},
};

INSTANTIATE_TEST_SUITE_P(ConstKeys, InterpreterCases, ::testing::ValuesIn(kConstKeyCases), CaseName);

TEST(InterpreterStrings, ConstantKeysAreFoundAcrossStringReclamations) {
  // Every round makes medium garbage, then stores and reads two interned
  // constant keys in a new map; while the garbage is made no live map holds
  // the keys, so the pool's reclamation frees their texts and gives their
  // places to other texts. A key joined at
  // run time finds the entry only if it was stored under its own text.
  Script s;
  Outcome o = s.Run(
      "fun run(): int { var total: int = 0\n var i: int = 0\n var joined: string = \"first\"\n"
      " joined = joined + \"-key\"\n"
      " while (i < 300000) { var m: map<string, int> = {}\n"
      "  var t: string = \"garbage-\" + i + \"-text\"\n if (len(t) == 0) { total = total - 1000000 }\n"
      "  m[\"first-key\"] = i\n m[\"second-key\"] = 1\n"
      "  total = (total + m[joined] + m[\"second-key\"]) % 1000003\n"
      "  if (m[\"first-key\"] != i) { total = total - 1000000 }\n i = i + 1 }\n return total }\n"
      "var result: int = run()\n");
  ASSERT_TRUE(o.ok) << o.code << ": " << o.text;
  std::int64_t want = 0;
  for (std::int64_t i = 0; i < 300000; ++i) want = (want + i + 1) % 1000003;
  EXPECT_EQ(o.value, std::to_string(want));
  EXPECT_GT(s.machine().StringReclaims(), 1);
}

// Strings no value holds any more give their bytes back, so ordinary string
// building runs within the default pool however long it goes on.
TEST(InterpreterStrings, AMegabyteStringOfAHundredThousandPiecesFitsTheDefaultPool) {
  Script s{vm::VmOptions{}};
  Outcome o = s.Run(
      "fun build(): string { var s: string = \"\"\n var i: int = 0\n"
      " while (i < 100000) { s = s + \"abcdefgh\" + (i % 10) + \";\"\n i = i + 1 }\n return s }\n"
      "var built: string = build()\nvar result: int = len(built)\n");
  ASSERT_TRUE(o.ok) << o.code << ": " << o.text;
  EXPECT_EQ(o.value, "1000000");
  EXPECT_LE(s.machine().PoolHighWater(), 4 * 1000000);
}

TEST(InterpreterStrings, ABuiltStringSurvivesCompactionsAmidGarbage) {
  // A small heap and pool: collections and compactions run while the string
  // is being extended and while temporaries of its size come and go.
  Script s{vm::VmOptions{1 << 16, 256, 0}};
  Outcome o = s.Run(
      "fun run(): string { var s: string = \"\"\n var i: int = 0\n"
      " while (i < 5000) { s = s + \"abcdefgh\" + (i % 10) + \";\"\n var t: string = s + i\n"
      " if (len(t) < len(s)) { return \"short\" }\n i = i + 1 }\n return s }\n"
      "var result: string = run()\n");
  ASSERT_TRUE(o.ok) << o.code << ": " << o.text;
  std::string want;
  for (int i = 0; i < 5000; ++i) want += "abcdefgh" + std::to_string(i % 10) + ";";
  EXPECT_EQ(o.value, want);
  EXPECT_GT(s.machine().LargeCompactions(), 0);
  EXPECT_GT(s.machine().Collections(), 0);
}

TEST(InterpreterStrings, LargeTemporariesAreReclaimed) {
  // 100,000 distinct strings of about 300 bytes: 30 MB against an 8 MiB pool.
  Script s;
  Outcome o = s.Run(
      "fun run(): int { var base: string = \"\"\n var i: int = 0\n"
      " while (i < 30) { base = base + \"0123456789\"\n i = i + 1 }\n"
      " var total: int = 0\n i = 0\n"
      " while (i < 100000) { var t: string = base + i\n total = total + len(t)\n i = i + 1 }\n"
      " return total }\nvar result: int = run()\n");
  ASSERT_TRUE(o.ok) << o.code << ": " << o.text;
  EXPECT_EQ(o.value, std::to_string(100000 * 300 + 10 + 90 * 2 + 900 * 3 + 9000 * 4 + 90000 * 5));
  EXPECT_GT(s.machine().LargeCompactions(), 0);
  EXPECT_LE(s.machine().PoolHighWater(), s.machine().PoolByteLimit());
}

// Keys longer than the medium strings are found by their text too: a key of
// 300 and one of 5000 bytes, each built by joining, read by a literal and by
// other joins, updated, counted, iterated and deleted, before and after the
// string garbage around them was reclaimed and compacted.
TEST(InterpreterStrings, LongMapKeysAreFoundByTheirText) {
  std::string literal;
  for (int i = 0; i < 30; ++i) literal += "0123456789";
  Script s;
  Outcome o = s.Run(
      "fun rep(piece: string, n: int): string { var s: string = \"\"\n var i: int = 0\n"
      " while (i < n) { s = s + piece\n i = i + 1 }\n return s }\n"
      "fun check(m: map<string, int>): int { var bad: int = 0\n"
      " if (m[\"" +
      literal +
      "\"] != 1) { bad = bad + 1 }\n"
      " if (m[rep(\"0123456789\", 10) + rep(\"0123456789\", 20)] != 1) { bad = bad + 2 }\n"
      " if (m[rep(\"abcdefghij\", 250) + rep(\"abcdefghij\", 250)] != 3) { bad = bad + 4 }\n"
      " var n: int = 0\n for (k in m) { n = n + 1 }\n if (n != 2 || len(m) != 2) { bad = bad + 8 }\n"
      " return bad }\n"
      "fun run(): int { var m: map<string, int> = {}\n"
      " m[rep(\"0123456789\", 30)] = 1\n m[rep(\"abcdefghij\", 500)] = 2\n"
      " m[rep(\"abcdefghij\", 100) + rep(\"abcdefghij\", 400)] = 3\n"
      " var bad: int = check(m)\n var i: int = 0\n"
      " while (i < 3000) { var t: string = rep(\"x\", 10) + i + rep(\"abcdefghij\", 50)\n"
      "  var u: string = \"medium garbage \" + i + \" of the run\"\n if (len(t) + len(u) == 0) { bad = bad + 100 }\n"
      "  i = i + 1 }\n"
      " bad = bad + 16 * check(m)\n delete(m, \"" +
      literal +
      "\")\n delete(m, rep(\"abcdefghij\", 500))\n"
      " if (len(m) != 0) { bad = bad + 1000 }\n"
      " m[rep(\"abcdefghij\", 500)] = 5\n m[rep(\"abcde\", 1000)] = 6\n if (len(m) != 2) { bad = bad + 2000 }\n"
      " return bad * 10 + m[rep(\"abcdefghij\", 499) + \"abcdefghij\"] }\n"
      "var result: int = run()\n");
  ASSERT_TRUE(o.ok) << o.code << ": " << o.text.substr(0, 400);
  EXPECT_EQ(o.value, "5");
  EXPECT_GT(s.machine().LargeCompactions(), 0);
  EXPECT_GT(s.machine().StringReclaims(), 0);
}

TEST(InterpreterStrings, ShortTemporariesAreReclaimed) {
  // A million distinct strings of 12 to 17 bytes: about 15 MB against an
  // 8 MiB pool.
  Script s;
  Outcome o = s.Run(
      "fun run(): int { var total: int = 0\n var i: int = 0\n"
      " while (i < 1000000) { var t: string = \"user-\" + i + \"-x\"\n total = total + len(t)\n i = i + 1 }\n"
      " return total }\nvar result: int = run()\n");
  ASSERT_TRUE(o.ok) << o.code << ": " << o.text;
  std::int64_t want = 0;
  for (int i = 0; i < 1000000; ++i) want += 7 + std::int64_t(std::to_string(i).size());
  EXPECT_EQ(o.value, std::to_string(want));
  EXPECT_GT(s.machine().StringReclaims(), 0);
  EXPECT_LE(s.machine().PoolHighWater(), 3 << 20);
}

TEST(InterpreterStrings, LiveShortStringsSurviveReclamation) {
  // Every thousandth string is kept in an array, as a map key and as a map
  // value while the others come and go; a literal and a joined string held
  // in locals and globals stay too. Afterwards each is compared with the
  // text made again, and the map is read by literal texts.
  Script s;
  Outcome o = s.Run(
      "var lit: string = \"a literal text\"\n"
      "fun run(): int { var kept: array<string> = []\n var m: map<string, string> = {}\n"
      " var head: string = \"head\"\n var joined: string = head + \"-joined\"\n var i: int = 0\n"
      " while (i < 400000) { var t: string = \"item-\" + i + \"-\" + (i * 7)\n"
      "  if (i % 1000 == 0) { push(kept, t)\n m[t] = \"value-\" + i }\n i = i + 1 }\n"
      " var bad: int = 0\n i = 0\n"
      " while (i < 400) { var k: int = i * 1000\n var want: string = \"item-\" + k + \"-\" + (k * 7)\n"
      "  if (kept[i] != want) { bad = bad + 1 }\n if (m[want] != \"value-\" + k) { bad = bad + 1 }\n"
      "  i = i + 1 }\n"
      " if (m[\"item-5000-35000\"] != \"value-5000\") { bad = bad + 100 }\n"
      " if (joined != \"head-joined\") { bad = bad + 1000 }\n"
      " if (lit != \"a literal text\") { bad = bad + 10000 }\n return bad * 1000 + len(m) }\n"
      "var result: int = run()\n");
  ASSERT_TRUE(o.ok) << o.code << ": " << o.text;
  EXPECT_EQ(o.value, "400");
  EXPECT_GT(s.machine().StringReclaims(), 1);
}

// Closures called in a loop, with and without captures, through a
// function-typed parameter and a local, appending to arrays that grow on
// the way.
TEST(InterpreterClosures, ClosureCallsAndAppendsInALoop) {
  Script s;
  Outcome o = s.Run(
      "fun apply(xs: array<int>, f: fun(int): int): array<int> { var out: array<int> = []\n var i: int = 0\n"
      " while (i < len(xs)) { push(out, f(xs[i]))\n i = i + 1 }\n return out }\n"
      "fun run(): int { var xs: array<int> = []\n var i: int = 0\n while (i < 100) { push(xs, i)\n i = i + 1 }\n"
      " var k: int = 3\n var j: int = 1000\n var ys: array<int> = apply(xs, (x: int): int => x * k + j)\n"
      " var zs: array<int> = apply(ys, (x: int): int => x - 1000)\n var twice: fun(int): int = (x: int): int => x * 2\n"
      " var t: int = 0\n i = 0\n while (i < 100) { t = t + twice(zs[i])\n k = k + 1\n i = i + 1 }\n"
      " var later: array<int> = apply([1, 2], (x: int): int => x * k)\n"
      " return t * 1000 + len(zs) + later[1] }\n"
      "var result: int = run()\n");
  ASSERT_TRUE(o.ok) << o.code << ": " << o.text;
  // t = 2 * 3 * (0 + ... + 99) = 29700; k ends at 103, so later[1] = 206.
  EXPECT_EQ(o.value, std::to_string(29700 * 1000 + 100 + 206));
}

// Loop and branch tests as a compare and a jump: int32s through typed and
// generic comparisons, and the operands the generic comparison takes that
// are no int32s (doubles, NaN, strings, null), which run as written.
TEST(InterpreterBranches, ComparisonsBeforeJumpsOfEveryOperandKind) {
  Script s;
  Outcome o = s.Run(
      "fun run(): string { var xs: array<int> = [5, 3, 9, 1]\n var out: string = \"\"\n var i: int = 0\n"
      " var best: any = 0\n while (i < len(xs)) { if (xs[i] > best) { best = xs[i] }\n"
      "  if (xs[i] <= 3) { out = out + \"s\" } else { out = out + \"b\" }\n i = i + 1 }\n"
      " var d: any = 2.5\n var e: any = 0.5\n if (d > e) { out = out + \"d\" }\n if (e >= d) { out = out + \"!\" }\n"
      " var inf: double = 1.0\n var j: int = 0\n while (j < 400) { inf = inf * 10.0\n j = j + 1 }\n"
      " var nan: any = inf - inf\n"
      " if (nan < d) { out = out + \"!\" }\n if (nan != nan) { out = out + \"n\" }\n"
      " var a: any = \"abc\"\n var b: any = \"ab\" + \"c\"\n if (a == b) { out = out + \"=\" }\n"
      " var none: any = null\n if (none == null) { out = out + \"0\" }\n"
      " var k: int = 10\n var n: int = 0\n while (k >= 0) { k = k - 3\n n = n + 1 }\n"
      " return out + best + \"/\" + n }\n"
      "var result: string = run()\n");
  ASSERT_TRUE(o.ok) << o.code << ": " << o.text;
  EXPECT_EQ(o.value, "bsbsdn=09/4");
}

// Generic comparisons before a jump, which the loop runs on the words of
// two plain doubles: every relation over ordered pairs, signed zeros,
// infinities, NaNs (unordered: the generic order holds <= and >= for them,
// and !=) and doubles beside ints.
TEST(InterpreterBranches, DoubleComparisonsBeforeJumpsGiveEveryRelation) {
  Script s;
  Outcome o = s.Run(
      "fun rel(a: any, b: any): string { var p: array<any> = [a, b]\n var r: string = \"\"\n"
      " if (p[0] < p[1]) { r = r + \"1\" } else { r = r + \"0\" }\n if (p[0] <= p[1]) { r = r + \"1\" } else { r = r + "
      "\"0\" }\n"
      " if (p[0] > p[1]) { r = r + \"1\" } else { r = r + \"0\" }\n if (p[0] >= p[1]) { r = r + \"1\" } else { r = r + "
      "\"0\" }\n"
      " if (p[0] == p[1]) { r = r + \"1\" } else { r = r + \"0\" }\n if (p[0] != p[1]) { r = r + \"1\" } else { r = r "
      "+ \"0\" }\n"
      " return r + \" \" }\n"
      "fun run(): string { var inf: double = 1.0\n var j: int = 0\n while (j < 400) { inf = inf * 10.0\n j = j + 1 }\n"
      " var nan: double = inf - inf\n var nz: double = -0.0\n var z: double = 0.0\n"
      " return rel(1.5, 2.5) + rel(2.5, 1.5) + rel(2.5, 2.5) + rel(nz, z) + rel(nan, 1.0) + rel(1.0, nan)"
      " + rel(nan, nan) + rel(inf, 1.0) + rel(0.0 - inf, inf) + rel(1.5, 2) + rel(3, 2.5) }\n"
      "var result: string = run()\n");
  ASSERT_TRUE(o.ok) << o.code << ": " << o.text;
  EXPECT_EQ(o.value, "110001 001101 010110 010110 010101 010101 010101 001101 110001 110001 001101 ");
}

// Arithmetic stored straight into a local and double constants, which the
// loop runs in fused steps for plain doubles: every other operand kind, a
// zero divisor and a result that needs a box run the instructions as
// written.
TEST(InterpreterArithmetic, ResultsStoredInLocalsForEveryOperandKind) {
  Script s;
  Outcome o = s.Run(
      "fun run(): string { var a: double = 1.5\n var b: double = 0.25\n var big: double = 1.0\n"
      " var j: int = 0\n while (j < 200) { big = big * 10.0\n j = j + 1 }\n var x: double = a + b\n var y: double = a "
      "/ b\n var z: double = a - b * 2.0\n"
      " var m: double = 0.0 - big * big\n var p: any = a\n var q: any = 2\n var w: any = p * q\n"
      " var n: any = q * 3\n var t: any = \"s\"\n var u: any = t + q\n var k: double = 0.0\n"
      " var f: any = 0\n try { f = a / k } catch (e) { f = \"caught\" }\n"
      " return \"\" + x + \"/\" + y + \"/\" + z + \"/\" + m + \"/\" + w + \"/\" + n + \"/\" + u + \"/\" + f }\n"
      "var result: string = run()\n");
  ASSERT_TRUE(o.ok) << o.code << ": " << o.text;
  EXPECT_EQ(o.value, "1.75/6/1/-Inf/3/6/s2/caught");
}

// Loop counters with their tests, two pushes, two operations on the top
// and locals, results stored in a local and int32 arithmetic of the top and
// a local, which the loop runs in fused steps: an int top beside doubles, a
// zero divisor inside or outside, an element outside the array and int32
// wrapping give what the instructions as written give.
TEST(InterpreterArithmetic, FusedGroupsOfLocalsGiveTheWrittenResults) {
  Script s;
  Outcome o = s.Run(
      "fun pair(x: double, y: double): double { return x - y }\n"
      "fun run(): string { var a: double = 1.5\n var b: double = 0.5\n var z: double = 0.0\n var c: double = 2.0\n"
      " var r1: double = c + a / b\n var q: any = 2\n var r2: any = q + a / b\n var r3: any = 0\n"
      " try { r3 = c + a / z } catch (e) { r3 = \"inner\" }\n var r4: any = 0\n"
      " try { r4 = c / (b - b) } catch (e) { r4 = \"outer\" }\n var r5: double = 0.5 * a\n"
      " var i: int = 2\n var j: int = 3\n var p: int = i * j\n var xs: array<int> = [10, 20]\n var e: any = 0\n"
      " try { e = xs[j] } catch (err) { e = \"range\" }\n var top: int = 2147483647\n var one: int = 1\n"
      " var w: int = one * 1 + top\n var k: int = 0\n var n: int = 5\n var count: int = 0\n"
      " while (k < n) { count = count + k\n k = k + 1 }\n var m: int = 0\n while (m < 7) { m = m + 1 }\n"
      " return \"\" + r1 + \"/\" + r2 + \"/\" + r3 + \"/\" + r4 + \"/\" + r5 + \"/\" + p + \"/\" + e + \"/\" + w +"
      " \"/\" + count + \"/\" + m + \"/\" + pair(a, b) }\n"
      "var result: string = run()\n");
  ASSERT_TRUE(o.ok) << o.code << ": " << o.text;
  EXPECT_EQ(o.value, "5/5/inner/outer/0.75/6/range/-2147483648/10/7/1");
}

// A class with more fields than a step's field cache reaches: its last
// fields are read and updated through the shared cache alone.
TEST(InterpreterFields, FieldsPastTheStepCachesReachAreReadAndWritten) {
  std::string source = "class Wide {";
  for (int k = 0; k < 300; ++k) source += " f" + std::to_string(k) + ": double\n";
  source +=
      " constructor() { this.f299 = 1.0\n this.f3 = 2.0 } }\n"
      "fun run(): double { var w: Wide = new Wide()\n var t: double = 0.5\n var i: int = 0\n"
      " while (i < 4) { w.f299 = w.f299 + w.f3 * t\n w.f3 = w.f3 + w.f299 * t\n i = i + 1 }\n"
      " return w.f299 * 1000.0 + w.f3 }\n"
      "var result: double = run()\n";
  Script s;
  Outcome o = s.Run(source);
  ASSERT_TRUE(o.ok) << o.code << ": " << o.text;
  // f299, f3: (2, 3), (3.5, 4.75), (5.875, 7.6875), (9.71875, 12.546875)
  EXPECT_EQ(o.value, "9731.296875");
}

// An element compared with a local before a jump, which the loop runs as
// one step for an int32 element and position: doubles, an int beside a
// double and a position past the end give what the written instructions
// give.
TEST(InterpreterArithmetic, ElementComparisonsBeforeAJumpForEveryOperandKind) {
  Script s;
  Outcome o = s.Run(
      "fun upTo(xs: any, p: any): any { var i: int = 0\n"
      " try { while (xs[i] < p) { i = i + 1 } } catch (e) { return \"out\" }\n return i }\n"
      "fun downTo(xs: array<int>, p: int): int { var j: int = len(xs) - 1\n while (xs[j] > p) { j = j - 1 }\n"
      " return j }\n"
      "fun run(): string { var ints: array<int> = [1, 2, 5, 7]\n var ds: array<double> = [0.5, 1.5, 9.5]\n"
      " return \"\" + upTo(ints, 3) + \"/\" + upTo(ds, 2.0) + \"/\" + upTo(ints, 99) + \"/\" + downTo(ints, 2) +"
      " \"/\" + upTo(ints, 1.5) }\n"
      "var result: string = run()\n");
  ASSERT_TRUE(o.ok) << o.code << ": " << o.text;
  EXPECT_EQ(o.value, "2/2/out/1/1");
}

// Indexing strings of every storage (packed in a word, pooled, large) and
// comparing the bytes with a constant or a local, which the loop runs
// inline for short strings: the results are the written instructions'.
TEST(InterpreterStrings, IndexedBytesComparedWithConstantsAndLocals) {
  Script s;
  Outcome o = s.Run(
      "fun sevens(s: string): int { var n: int = 0\n var k: int = 0\n"
      " while (k < len(s)) { if (s[k] == \"7\") { n = n + 1 }\n k = k + 1 }\n return n }\n"
      "fun count(s: string, c: string): int { var n: int = 0\n var k: int = 0\n"
      " while (k < len(s)) { if (s[k] != c) { n = n + 1 }\n k = k + 1 }\n return n }\n"
      "fun run(): string { var medium: string = \"0123456789abcdef7\"\n var large: string = \"\"\n var i: int = 0\n"
      " while (i < 100) { large = large + \"ab7de\"\n i = i + 1 }\n"
      " var long1: string = \"abcdefgh\"\n var long2: string = \"abcd\" + \"efgh\"\n var eq: string = \"\"\n"
      " if (long1 == long2) { eq = eq + \"L\" }\n if (long1 != long2) { eq = eq + \"!\" }\n"
      " var x: string = \"x\"\n if (\"x\" + \"\" == x) { eq = eq + \"S\" }\n if (x != \"y\") { eq = eq + \"N\" }\n"
      " return \"\" + sevens(\"ab7cd7\") + \"/\" + sevens(medium) + \"/\" + sevens(large) + \"/\" + count(large, "
      "\"a\") +"
      " \"/\" + count(large, \"ab\") + \"/\" + eq }\n"
      "var result: string = run()\n");
  ASSERT_TRUE(o.ok) << o.code << ": " << o.text;
  EXPECT_EQ(o.value, "2/2/100/400/500/LSN");
}

// A catch block that never reads its error is handed null instead of the
// record's map; one that reads it, directly or through a closure, gets the
// record.
TEST(InterpreterErrors, ACatchThatReadsItsErrorGetsTheRecord) {
  Script s;
  Outcome o = s.Run(
      "fun risky(i: int): int { var z: int = i % 1\n return 10 / z }\n"
      "fun unread(): int { var n: int = 0\n var i: int = 0\n"
      " while (i < 5) { try { n = n + risky(i) } catch (e) { n = n + 1 }\n i = i + 1 }\n return n }\n"
      "fun direct(): string { try { risky(1) } catch (e) { return e.code }\n return \"none\" }\n"
      "fun captured(): string { var f: any = null\n try { risky(1) } catch (e) { f = (): string => e.message }\n"
      " return f() }\n"
      "fun run(): string { return \"\" + unread() + \"/\" + direct() + \"/\" + captured() }\n"
      "var result: string = run()\n");
  ASSERT_TRUE(o.ok) << o.code << ": " << o.text;
  EXPECT_EQ(o.value, "5/division_by_zero/division by zero");
}

TEST(InterpreterLiteralWidths, ADoubleOperandGetsTheTypedInstruction) {
  Script s;
  ASSERT_TRUE(s.Run("fun h(a: double): double { return a * 1.0 }\nvar result: any = h(2.5)\n").ok);
  std::vector<bytecode::Opcode> ops;
  for (const auto& ins : s.Function("h").code) ops.push_back(ins.op);
  EXPECT_NE(std::find(ops.begin(), ops.end(), bytecode::Opcode::LOAD_CONST_DOUBLE), ops.end());
  EXPECT_NE(std::find(ops.begin(), ops.end(), bytecode::Opcode::MUL_DOUBLE), ops.end());
  EXPECT_EQ(std::find(ops.begin(), ops.end(), bytecode::Opcode::LOAD_CONST_FLOAT), ops.end());
}

TEST(InterpreterTypes, TypeTableOverValueKinds) {
  auto machine = vm::NewVM(1 << 16, 256);
  vm::Vm& m = *machine;
  vm::EnumID color = m.EnumReg().RegisterEnum("Color", {{"Red", 1}, {"Green", 2}});
  struct Row {
    const char* what;
    vm::Value v;
    const char* passes;  // names of {int, long, bool, float, double, string, Color, ulong} that pass, as 0/1
  };
  const vm::Value boxed = vm::EncodeLong(std::int64_t{1} << 50, m);
  const Row rows[] = {
      {"int32", vm::EncodeInt(5), "10000000"},
      {"inline long", vm::EncodeLong(5, m), "11000000"},
      {"boxed long", boxed, "11000000"},
      {"bool", vm::kTrueWord, "00100000"},
      {"float32", vm::EncodeFloat(1.5f), "00010000"},
      {"double", vm::EncodeDouble(2.5, m), "00011000"},
      {"string", m.EncodeString("x"), "00000100"},
      {"enum member", vm::EncodeEnumValue(color, 2), "10000010"},
      {"null", vm::kNullWord, "00000000"},
  };
  const char* names[] = {"int", "long", "bool", "float", "double", "string", "Color", "ulong"};
  for (const Row& row : rows) {
    for (int i = 0; i < 8; ++i) {
      EXPECT_EQ(IsType(m, row.v, names[i]), row.passes[i] == '1') << row.what << " is " << names[i];
    }
  }
  // Casts: an enum member to int gives its value; an inline long stays a long.
  EXPECT_EQ(std::get<vm::Value>(CastValue(m, vm::EncodeEnumValue(color, 2), "int")), vm::EncodeInt(2));
  EXPECT_EQ(std::get<vm::Value>(CastValue(m, vm::EncodeLong(5, m), "int")), vm::EncodeLong(5, m));
  EXPECT_EQ(std::get<vm::Value>(CastValue(m, boxed, "long")), boxed);
  EXPECT_EQ(std::get<vm::Value>(CastValue(m, vm::EncodeInt(2), "Color")), vm::EncodeEnumValue(color, 2));
  EXPECT_EQ(std::get<CastFailure>(CastValue(m, vm::EncodeLong(std::int64_t{1} << 40, m), "Color")).message,
            "type cast failed: value is not a member of enum Color");
  EXPECT_EQ(std::get<CastFailure>(CastValue(m, vm::kNullWord, "Node")).message, "type cast failed: value is not Node");
}

TEST(InterpreterBudget, TheNthInstructionFails) {
  // Each run: four instructions pass, the fifth fails before it executes.
  Script s;
  Outcome o = s.Run("var a: int = 1\nvar b: int = 2\nvar c: int = 3\n", ExecutionBudget{.max_instructions = 5});
  ASSERT_FALSE(o.ok);
  EXPECT_EQ(o.text, "instruction budget exceeded");
  EXPECT_EQ(s.interp().State().instructions, 5u);
}

TEST(InterpreterBudget, EveryLimitStopsAtExactlyItsCount) {
  // Loop tests, counters, calls and field reads, which the loop runs in
  // fused steps: whatever the limit, exactly that many instructions are
  // counted.
  const char* sources[] = {
      "fun step(n: int): int { if (n < 3) { return n + 1 }\n return n - 1 }\n"
      "fun run(): int { var i: int = 0\n var s: int = 0\n while (i < 50) { s = s + step(i)\n i = i + 1 }\n"
      " return s }\nvar result: int = run()\n",
      "class Acc { n: int\n constructor() { this.n = 0 }\n fun add(k: int): int { this.n = this.n + k\n"
      " return this.n } }\nfun run(): int { var a: Acc = new Acc()\n var i: int = 0\n"
      " while (i < 20) { a.add(i)\n i = i + 1 }\n return a.add(0) }\nvar result: int = run()\n",
      "fun run(): double { var r: double = 2.0\n var i: int = 0\n"
      " while (i < 30) { r = 0.5 * (r + 2.0 / r)\n i = i + 1 }\n return r }\nvar result: double = run()\n",
      "fun a(i: int, j: int): double { var ij: int = i + j\n return 1.0 / ((ij * (ij + 1) / 2 + i + 1) * 1.0) }\n"
      "fun run(): double { var s: double = 0.0\n var n: int = 9\n var i: int = 0\n var x: double = 0.5\n"
      " while (i < n) { s = s + a(i, 3) * x\n s = s + x * (x + x / s)\n i = i + 1 }\n return s }\n"
      "var result: double = run()\n",
  };
  for (const char* source : sources) {
    Script unlimited;
    ASSERT_TRUE(unlimited.Run(source).ok);
    const std::uint64_t total = unlimited.interp().State().instructions;
    for (std::uint64_t limit = 1; limit < total; limit += (limit < 64 ? 1 : 37)) {
      Script s;
      Outcome o = s.Run(source, ExecutionBudget{.max_instructions = limit});
      ASSERT_FALSE(o.ok) << limit;
      EXPECT_EQ(o.text, "instruction budget exceeded");
      EXPECT_EQ(s.interp().State().instructions, limit);
    }
  }
}

TEST(InterpreterBudget, ABudgetErrorIsNotCaught) {
  Script s;
  Outcome o = s.Run(
      "fun spin(): int { var n: int = 0\n try { while (true) { n = n + 1 } } catch (e) { return -1 }\n"
      " return n }\nvar result: int = spin()\n",
      ExecutionBudget{.max_instructions = 5000});
  ASSERT_FALSE(o.ok);
  EXPECT_EQ(o.text, "instruction budget exceeded");
  EXPECT_EQ(s.interp().State().instructions, 5000u);
}

TEST(InterpreterBudget, CancelledContextStopsTheRun) {
  auto flag = std::make_shared<std::atomic<bool>>(true);
  RunContext ctx{flag, std::nullopt};
  EXPECT_EQ(CheckExecution(ctx, {}, nullptr)->Text(), "context canceled");
  ExecutionState over{10, 10};
  EXPECT_EQ(CheckExecution({}, {.max_instructions = 10, .max_host_calls = 1}, &over)->Text(),
            "instruction budget exceeded");
  ExecutionState calls{0, 2};
  EXPECT_EQ(CheckExecution({}, {.max_host_calls = 2}, &calls), std::nullopt);
  calls.host_calls = 3;
  EXPECT_EQ(CheckExecution({}, {.max_host_calls = 2}, &calls)->Text(), "host call budget exceeded");
}

TEST(InterpreterOpcodes, AProgramRunningOffItsEndGivesItsTopValue) {
  auto machine = vm::NewVM(1 << 16, 256);
  Interpreter in(*machine);
  bytecode::Chunk chunk;
  chunk.constants = {std::int32_t(41)};
  chunk.code = {{bytecode::Opcode::PUSH_TRUE, 0}, {bytecode::Opcode::LOAD_CONST_INT, 0}};
  chunk.lines = {1, 1};
  EXPECT_EQ(in.Execute(chunk, nullptr).value(), vm::EncodeInt(41));
  chunk.code = {{bytecode::Opcode::NOP, 0}};
  chunk.lines = {1};
  EXPECT_EQ(in.Execute(chunk, nullptr).value(), vm::kIntZero);
  // A global never written reads as the all-zero word, the double 0.0.
  chunk.code = {{bytecode::Opcode::LOAD_GLOBAL, 3}, {bytecode::Opcode::HALT, 0}};
  chunk.lines = {1, 1};
  EXPECT_EQ(in.Execute(chunk, nullptr).value(), vm::Value(0));
}

TEST(InterpreterOpcodes, AnotherChunkAtAnEarlierChunksAddressRunsAsWritten) {
  auto machine = vm::NewVM(1 << 16, 256);
  Interpreter in(*machine);
  std::optional<bytecode::Chunk> chunk;
  for (std::int32_t k : {41, 7}) {
    chunk.emplace();
    chunk->constants = {k};
    chunk->code = {{bytecode::Opcode::LOAD_CONST_INT, 0}, {bytecode::Opcode::HALT, 0}};
    chunk->lines = {1, 1};
    EXPECT_EQ(in.ExecuteFunction(*chunk, "unary", {}).value(), vm::EncodeInt(k));
    chunk.reset();
  }
}

TEST(InterpreterOpcodes, UnknownOpcodeFailsWithItsNumber) {
  auto machine = vm::NewVM(1 << 16, 256);
  Interpreter in(*machine);
  bytecode::Chunk chunk;
  chunk.source_name = "main";
  chunk.code = {{bytecode::Opcode(122), 0}, {bytecode::Opcode(143), 0}};
  chunk.lines = {1, 2};
  auto r = in.Execute(chunk, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), "unknown_opcode");
  EXPECT_EQ(r.error().Text(), "callable \"main\": unknown opcode: 143");
}

class OneValue : public NativeValueResolver {
 public:
  base::Result<Value> ResolveImportedNativeValue(int index) override { return vm::EncodeInt(100 + index); }
};

TEST(InterpreterOpcodes, InstructionErrorsCarryTheirTexts) {
  using bytecode::Opcode;
  struct Row {
    const char* name;
    std::vector<bytecode::Instruction> code;
    const char* code_text;  // expected error code, or "" for success
    const char* message;    // expected message, or the result's text
  };
  const Row rows[] = {
      {"native value out of range",
       {{Opcode::LOAD_NATIVE_VALUE, 5}, {Opcode::HALT, 0}},
       "native_value_index_out_of_bounds",
       "native value index out of bounds: 5"},
      {"direct call id out of range",
       {{Opcode::PUSH_TRUE, 0}, {Opcode::CALL_DIRECT, 0 + 65536}, {Opcode::HALT, 0}},
       "undefined_function",
       "undefined direct function id: 0"},
      {"map key of the wrong kind",
       {{Opcode::NEW_MAP, 0}, {Opcode::LOAD_CONST_INT, 0}, {Opcode::INDEX_GET, 0}, {Opcode::HALT, 0}},
       "invalid_map_key_type",
       "map key must be string, got value tag 2"},
      {"capture cell missing",
       {{Opcode::PUSH_TRUE, 0}, {Opcode::STORE_CELL_LOCAL, 0}, {Opcode::HALT, 0}},
       "invalid_capture_cell",
       "local slot 0 does not hold a capture cell"},
      {"lambda id out of range",
       {{Opcode::MAKE_CLOSURE, 3}, {Opcode::HALT, 0}},
       "undefined_function",
       "undefined lambda function id: 3"},
      {"enum not registered",
       {{Opcode::LOAD_ENUM_CONST, 2}, {Opcode::HALT, 0}},
       "enum_not_registered",
       "enum Color is not registered"},
      {"enum operand of another kind",
       {{Opcode::LOAD_ENUM_CONST, 0}, {Opcode::HALT, 0}},
       "invalid_constant",
       "enum constant operand 0 has wrong type"},
      {"struct not registered",
       {{Opcode::NEW_STRUCT, 1}, {Opcode::HALT, 0}},
       "struct_not_found",
       "struct not found: x"},
      {"string position out of range",
       {{Opcode::LOAD_CONST_STRING, 1}, {Opcode::LOAD_CONST_INT, 0}, {Opcode::ITER_AT, 0}, {Opcode::HALT, 0}},
       "array_index_out_of_range",
       "string index out of range: index=2 length=1"},
      {"map position out of range",
       {{Opcode::NEW_MAP, 0}, {Opcode::LOAD_CONST_INT, 0}, {Opcode::ITER_AT, 0}, {Opcode::HALT, 0}},
       "array_index_out_of_range",
       "map index out of range: index=2 size=0"},
  };
  for (const Row& row : rows) {
    auto machine = vm::NewVM(1 << 16, 256);
    Interpreter in(*machine);
    bytecode::Chunk chunk;
    chunk.local_count = 1;
    chunk.constants = {std::int32_t(2), std::string("x"), bytecode::EnumConst{"Color", 1}};
    chunk.code.assign(row.code.begin(), row.code.end());
    chunk.lines.assign(row.code.size(), 4);
    auto r = in.Execute(chunk, nullptr);
    ASSERT_FALSE(r) << row.name;
    EXPECT_EQ(r.error().Code(), row.code_text) << row.name;
    const RuntimeError* rec = AsRuntimeError(r.error());
    ASSERT_NE(rec, nullptr) << row.name;
    EXPECT_EQ(rec->message, row.message) << row.name;
    EXPECT_EQ(rec->line, 4) << row.name;
  }
  // With a resolver installed, imported values come from it alone.
  auto machine = vm::NewVM(1 << 16, 256);
  Interpreter in(*machine);
  OneValue resolver;
  in.SetNativeValueResolver(&resolver);
  bytecode::Chunk chunk;
  chunk.code = {{bytecode::Opcode::LOAD_NATIVE_VALUE, 7}, {bytecode::Opcode::HALT, 0}};
  chunk.lines = {1, 1};
  EXPECT_EQ(in.Execute(chunk, nullptr).value(), vm::EncodeInt(107));
}

// A medium string's word carries its offset where a handle carries its
// number: the length of a string whose offset is the number of a live
// array is still the string's, not the array's.
TEST(InterpreterOpcodes, TheLengthOfAStringIsItsOwnWhateverArrayShareItsNumber) {
  auto machine = vm::NewVM(1 << 16, 256);
  Interpreter in(*machine);
  std::vector<vm::Value> roots;
  for (int i = 0; i < 3; ++i) roots.push_back(vm::EncodeHandle(machine->NewArray(0, 4)));
  const vm::Handle array = machine->NewArray(0, 0);
  for (int i = 0; i < 5; ++i) machine->ArrayPush(array, vm::EncodeInt(i));
  roots.push_back(vm::EncodeHandle(array));
  ASSERT_GE(array, vm::Handle(vm::MediumArea::kMinPiece));
  ASSERT_LE(array, vm::Handle(vm::MediumArea::kMaxPiece));
  // A first text as long as the array's number puts the second at that offset.
  roots.push_back(machine->StoreString(std::string(std::size_t(array), 'f')));
  const vm::Value text = machine->StoreString("twelve bytes");
  roots.push_back(text);
  auto root = machine->AddTemporaryRoot(roots);
  ASSERT_EQ(vm::PooledOffset(text), std::uint32_t(array));
  for (bytecode::Opcode len : {bytecode::Opcode::ARRAY_LEN, bytecode::Opcode::ITER_LEN}) {
    bytecode::Chunk chunk;
    chunk.constants = {bytecode::VmValue{text}};
    chunk.code = {{bytecode::Opcode::LOAD_CONST_VALUE, 0}, {len, 0}, {bytecode::Opcode::HALT, 0}};
    chunk.lines = {1, 1, 1};
    EXPECT_EQ(in.Execute(chunk, nullptr).value(), vm::EncodeInt(12)) << bytecode::OpcodeName(len);
  }
}

TEST(InterpreterOpcodes, EveryOpcodeEndsCleanlyOnGarbageOperands) {
  // Each opcode number, alone after a few values of mixed kinds, with
  // operands that fit no table: the run ends with a value or an error, never
  // with a crash, and numbers outside the table fail as unknown.
  for (int number = 0; number < 256; ++number) {
    for (std::int32_t operand : {0, 1, 7, -1, 0x7FFFFFFF}) {
      auto machine = vm::NewVM(1 << 16, 256);
      Interpreter in(*machine);
      bytecode::Chunk chunk;
      chunk.source_name = "main";
      chunk.local_count = 2;
      chunk.constants = {std::int32_t(3), std::string("x")};
      chunk.code = {{bytecode::Opcode::LOAD_CONST_INT, 0},
                    {bytecode::Opcode::LOAD_CONST_STRING, 1},
                    {bytecode::Opcode::PUSH_NULL, 0},
                    {bytecode::Opcode(number), operand}};
      chunk.lines = {1, 1, 1, 2};
      auto r = in.ExecuteWithContext(RunContext{}, ExecutionBudget{.max_instructions = 64}, chunk, nullptr);
      if (number >= bytecode::kOpcodeCount) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().Code(), "unknown_opcode");
        EXPECT_EQ(r.error().Text(), fmt::format("callable \"main\": unknown opcode: {}", number));
      } else if (!r) {
        EXPECT_FALSE(r.error().Code().empty() && r.error().Text() != "instruction budget exceeded")
            << bytecode::OpcodeName(std::uint8_t(number)) << " " << operand << ": " << r.error().Text();
        // Every instruction the loop hands on is one the general switch runs.
        EXPECT_EQ(r.error().Text().find("outside the run loop"), std::string::npos)
            << bytecode::OpcodeName(std::uint8_t(number)) << " " << operand << ": " << r.error().Text();
      }
    }
  }
}

// Errors, catch values and traces ------------------------------------------------

const Case kErrorCases[] = {
    {"a catch value holds the whole record",
     "fun run(): string { try { var m: map<string, int> = {\"a\": 1}\n var x: int = m[\"zz\"]\n return \"none\" }"
     " catch (e) { return e.code + \"|\" + e.category + \"|\" + e.callable + \"|\" + e.line + \"|\" + e.column + \"|\""
     " + e.path + \"|\" + e.message } }\nvar result: string = run()\n",
     "map_key_not_found|runtime|run|2|0|vm/map/key|map key not found: \"zz\""},
    // A block that reads its error only by field names gets the fields it
    // names; every other use sees the whole record, as before.
    {"a catch value read by two field names, in two blocks sharing a local",
     "fun run(): string { var out: string = \"\"\n var m: map<string, int> = {}\n"
     " try { out = out + m[\"a\"] } catch (e) { out = out + e.code + \"|\" }\n"
     " try { out = out + m[\"b\"] } catch (e) { out = out + e.message + \"|\" + e.line }\n return out }\n"
     "var result: string = run()\n",
     "map_key_not_found|map key not found: \"b\"|4"},
    {"a catch value's length and keys are the whole record's",
     "fun run(): string { var m: map<string, int> = {}\n try { var x: int = m[\"a\"] } catch (e) {"
     " var out: string = \"\" + len(e)\n for (k in e) { out = out + \",\" + k }\n return out + \"|\" + e.code }\n"
     " return \"none\" }\nvar result: string = run()\n",
     "10,code,category,message,callable,line,column,path,expected,actual,target|map_key_not_found"},
    {"a catch value read by a field it lacks fails as the record would",
     "fun run(): string { var m: map<string, int> = {}\n try { var x: int = m[\"a\"] } catch (e) {"
     " try { return e.nothing } catch (f) { return f.message } }\n return \"none\" }\n"
     "var result: string = run()\n",
     "map key not found: \"nothing\""},
    {"a record taken by a catch keeps nothing of the one before",
     "class A {}\nclass B {}\nfun bad(): int { var m: map<string, int> = {}\n return m[\"k\"] }\n"
     "fun run(): string { var a: any = new A()\n var out: string = \"\"\n"
     " try { var b: any = a as B } catch (e) { out = e.target + \" \" + e.expected + \"|\" }\n"
     " try { bad() } catch (e) { out = out + \"[\" + e.target + e.expected + e.actual + \"]\" + e.callable + \" \" + "
     "e.line"
     " + \" \" + e.category }\n return out }\n"
     "var result: string = run()\n",
     "B B|[]bad 4 runtime"},
    {"a callee's error names the callee",
     "fun bad(): int { var m: map<string, int> = {}\n return m[\"k\"] }\n"
     "fun run(): string { try { bad()\n return \"none\" } catch (e) { return e.callable } }\n"
     "var result: string = run()\n",
     "bad"},
    {"a failed cast fills target, expected and actual",
     "class A {}\nclass B {}\nfun run(): string { var a: any = new A()\n try { var b: any = a as B\n return \"none\" }"
     " catch (e) { return e.target + \" \" + e.expected + \" \" + e.actual + \" \" + e.callable } }\n"
     "var result: string = run()\n",
     "B B A run"},
    {"stack overflow is catchable by the caller",
     "fun f(n: int): int { return f(n + 1) }\n"
     "fun run(): string { try { f(0)\n return \"none\" } catch (e) { return e.code + \" \" + e.callable } }\n"
     "var result: string = run()\n",
     "stack_overflow f"},
    {"the callee's defers run before the caller's catch",
     "var log: string = \"\"\nfun bad(): int { defer { log = log + \"d\" }\n var z: int = 0\n return 1 / z }\n"
     "fun run(): string { try { bad()\n return \"none\" } catch (e) { return log + \" \" + e.code } }\n"
     "var result: string = run()\n",
     "d division_by_zero"},
    // A division error has no callable of its own: the catch value names
    // the function it left, whether its caller or a frame further down
    // catches it, and each catch of a loop gets its own record.
    {"a callee's division error names the callee",
     "fun bad(): int { var z: int = 0\n return 1 / z }\n"
     "fun run(): string { try { bad()\n return \"none\" } catch (e) { return e.code + \" \" + e.callable } }\n"
     "var result: string = run()\n",
     "division_by_zero bad"},
    {"a division error caught two frames down names the function it left",
     "fun bad(): int { var z: int = 0\n return 1 / z }\nfun mid(): int { return bad() }\n"
     "fun run(): string { try { mid()\n return \"none\" } catch (e) { return e.callable + \" \" + e.path } }\n"
     "var result: string = run()\n",
     "bad vm/arithmetic/div"},
    // No trace is built for an error a lower frame takes; the catch value
    // still names the function the error left first, even when a defer
    // block on the way raised and caught an error of its own.
    {"a division error caught past a defer that catches its own error",
     "var log: string = \"\"\nfun bad(): int { var z: int = 0\n return 1 / z }\n"
     "fun mid(): int { defer { try { var m: map<string, int> = {}\n log = log + m[\"k\"] }"
     " catch (x) { log = log + x.callable } }\n return bad() }\n"
     "fun top(): int { return mid() }\n"
     "fun run(): string { try { top()\n return \"none\" } catch (e) { return log + \" \" + e.code + \" \" + e.callable "
     "} }\n"
     "var result: string = run()\n",
     "mid division_by_zero bad"},
    // A catch value's texts are stored afresh for each error; they still
    // serve as map keys and compare equal to the same literal texts.
    {"caught messages as map keys",
     "fun run(): string { var seen: map<string, int> = {}\n var xs: array<int> = [1]\n var i: int = 0\n"
     " while (i < 4) { try { var x: int = xs[i % 2 + 3] } catch (e) { seen[e.message] = i }\n i = i + 1 }\n"
     " return \"\" + len(seen) + \" \" + seen[\"array index out of range: index=4 length=1\"] + \" \""
     " + (seen[\"array index out of range: index=\" + 3 + \" length=1\"] == 2) }\n"
     "var result: string = run()\n",
     "2 3 true"},
    {"errors caught in a loop keep their own fields",
     "fun bad(i: int): int { if (i % 2 == 0) { var z: int = 0\n return 1 / z }\n"
     " var m: map<string, int> = {}\n return m[\"k\" + i] }\n"
     "fun run(): string { var out: string = \"\"\n var i: int = 0\n"
     " while (i < 4) { try { bad(i) } catch (e) { out = out + e.code + \"/\" + e.callable + \"/\" + e.message + \";\" "
     "}\n"
     "  i = i + 1 }\n return out }\n"
     "var result: string = run()\n",
     "division_by_zero/bad/division by zero;map_key_not_found/bad/map key not found: \"k1\";"
     "division_by_zero/bad/division by zero;map_key_not_found/bad/map key not found: \"k3\";"},
    {"an error inside a defer block replaces the pending one",
     "fun bad(): int { defer { var m: map<string, int> = {}\n var x: int = m[\"late\"] }\n var z: int = 0\n"
     " return 1 / z }\nfun run(): string { try { bad()\n return \"none\" } catch (e) { return e.code } }\n"
     "var result: string = run()\n",
     "map_key_not_found"},
};

INSTANTIATE_TEST_SUITE_P(Errors, InterpreterCases, ::testing::ValuesIn(kErrorCases), CaseName);

TEST(InterpreterErrors, AnUncaughtErrorCarriesItsTrace) {
  Script s;
  Outcome o = s.Run(
      "fun inner(): int { var a: array<int> = [1]\n return a[5] }\n"
      "fun outer(): int { return inner() }\nvar result: int = outer()\n");
  ASSERT_FALSE(o.ok);
  EXPECT_EQ(o.code, "array_index_out_of_range");
  ASSERT_NE(s.last_error, std::nullopt);
  auto d = diagnostics::FromError(&*s.last_error);
  EXPECT_EQ(d.code, "array_index_out_of_range");
  EXPECT_EQ(d.path, "vm/array/index");
  EXPECT_EQ(d.callable, "");
  // The program chunk has no name and gives no frame.
  ASSERT_EQ(d.stack.size(), 2u);
  EXPECT_EQ(d.stack[0], (diagnostics::Frame{"inner", "unary", {{2, 0}, {2, 0}}}));
  EXPECT_EQ(d.stack[1], (diagnostics::Frame{"outer", "unary", {}}));
  EXPECT_EQ(diagnostics::HintFor(&*s.last_error), "访问 array 前确认索引在 0 到 length-1 范围内");
  EXPECT_EQ(s.interp().FrameCount(), 0u);
}

// The error of a zero divisor at one line is shared between raises: errors
// caught on the way, whose traces differ, leave it as it was, and the one
// that ends the run gets its own trace.
TEST(InterpreterErrors, RepeatedZeroDivisorsAreTracedApart) {
  Script s;
  Outcome o = s.Run(
      "fun bad(): int { var z: int = 0\n return 1 / z }\nfun outer(): int { return bad() }\n"
      "fun mid(): int { return outer() }\n"
      "fun run(): int { var n: int = 0\n while (n < 3) { try { mid() } catch (e) { n = n + 1 } }\n"
      " try { bad() } catch (e) { n = n + 1 }\n return outer() + n }\n"
      "var result: int = run()\n");
  ASSERT_FALSE(o.ok);
  EXPECT_EQ(o.code, "division_by_zero");
  auto d = diagnostics::FromError(&*s.last_error);
  ASSERT_EQ(d.stack.size(), 3u);
  EXPECT_EQ(d.stack[0], (diagnostics::Frame{"bad", "unary", {{2, 0}, {2, 0}}}));
  EXPECT_EQ(d.stack[1].callable, "outer");
  EXPECT_EQ(d.stack[2].callable, "run");
}

TEST(InterpreterErrors, AnErrorReRaisedAfterDefersIsTracedFromTheCaller) {
  Script s;
  Outcome o = s.Run(
      "var log: string = \"\"\nfun bad(): int { defer { log = log + \"d\" }\n var z: int = 0\n"
      " return 1 / z }\nfun outer(): int {\n return bad() }\nvar result: int = outer()\n");
  ASSERT_FALSE(o.ok);
  EXPECT_EQ(o.code, "division_by_zero");
  auto d = diagnostics::FromError(&*s.last_error);
  ASSERT_EQ(d.stack.size(), 1u);
  EXPECT_EQ(d.stack[0], (diagnostics::Frame{"outer", "unary", {{6, 0}, {6, 0}}}));
}

// The error value of a record raised in the run is built only as it
// leaves: its text names the callable, whether it leaves at once, through
// a defer block, or past a catch block that took an earlier one.
TEST(InterpreterErrors, AnErrorLeavingTheRunKeepsItsTextAndRecord) {
  const struct {
    const char* name;
    const char* program;
  } cases[] = {
      {"direct", "fun bad(): int { var m: map<string, int> = {}\n return m[\"k\"] }\nvar result: int = bad()\n"},
      {"through a defer",
       "var log: string = \"\"\nfun bad(): int { defer { log = log + \"d\" }\n var m: map<string, int> = {}\n"
       " return m[\"k\"] }\nvar result: int = bad()\n"},
      {"after a caught one",
       "fun bad(): int { var m: map<string, int> = {}\n return m[\"k\"] }\n"
       "fun run(): int { try { bad() } catch (e) { }\n return bad() }\nvar result: int = run()\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script s;
    Outcome o = s.Run(c.program);
    ASSERT_FALSE(o.ok);
    ASSERT_NE(s.last_error, std::nullopt);
    EXPECT_EQ(s.last_error->Text(), "callable \"bad\": map key not found: \"k\"");
    EXPECT_EQ(s.last_error->Code(), "map_key_not_found");
    auto d = diagnostics::FromError(&*s.last_error);
    EXPECT_EQ(d.path, "vm/map/key");
  }
}

// A plain double read through `any` into a double passes the cast in one
// step; other values, and every value once an enum is named double (a
// host may register one), take the full cast.
TEST(InterpreterErrors, ACastToDoubleChecksWhatTheFullCastChecks) {
  const std::string program =
      "fun put(x: any): string { var d: double = x\n return \"\" + d }\n"
      "fun run(): string { var a: double = 1.5\n var b: double = -0.25\n var out: string = put(a) + \" \" + put(b)\n"
      " try { out = out + put(\"s\") } catch (e) { out = out + \" \" + e.code }\n return out }\n"
      "var result: string = run()\n";
  Script s;
  Outcome o = s.Run(program);
  ASSERT_TRUE(o.ok) << o.text;
  EXPECT_EQ(o.value, "1.5 -0.25 type_cast_failed");
  s.machine().EnumReg().RegisterEnum("double", {});
  o = s.Run(program);
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.code, "type_cast_failed");
}

TEST(InterpreterErrors, RecordOperations) {
  RuntimeError e;
  e.message = "boom";
  EXPECT_EQ(e.Text(), "boom");
  EXPECT_EQ(*e.DiagnosticStack(), std::vector<diagnostics::Frame>{});
  e.callable = "say \"hi\"";
  e.line = 12;
  EXPECT_EQ(e.Text(), "callable \"say \\\"hi\\\"\": boom");
  EXPECT_EQ(*e.DiagnosticStack(), (std::vector<diagnostics::Frame>{{"say \"hi\"", "", {{12, 0}, {12, 0}}}}));
  e.category.clear();
  EXPECT_EQ(*e.DiagnosticCategory(), "runtime");
  auto info = diagnostics::LookupCode("vm_internal_panic");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->category, "runtime");
  EXPECT_EQ(info->description, "A VM internal invariant was violated and surfaced as a panic");
}

TEST(InterpreterErrors, AnInternalFaultEndsTheRunAsAPanicAndResets) {
  auto machine = vm::NewVM(1 << 16, 256);
  Interpreter in(*machine);
  bytecode::Chunk chunk;
  chunk.source_name = "main";
  // A closure is made so that a cell exists, then a constant index beyond
  // the table faults.
  chunk.code = {{bytecode::Opcode::PUSH_TRUE, 0},    {bytecode::Opcode::MAKE_CELL, 0},
                {bytecode::Opcode::PUSH_HANDLER, 5}, {bytecode::Opcode::LOAD_CONST_STRING, 9},
                {bytecode::Opcode::HALT, 0},         {bytecode::Opcode::HALT, 0}};
  chunk.lines = {1, 1, 1, 2, 3, 3};
  auto r = in.Execute(chunk, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), "vm_internal_panic");
  const RuntimeError* rec = AsRuntimeError(r.error());
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->path, "vm/program");
  EXPECT_FALSE(rec->message.empty());
  EXPECT_EQ(in.FrameCount(), 0u);
  // The interpreter runs again afterwards.
  bytecode::Chunk ok;
  ok.code = {{bytecode::Opcode::PUSH_TRUE, 0}, {bytecode::Opcode::HALT, 0}};
  ok.lines = {1, 1};
  EXPECT_EQ(in.Execute(ok, nullptr).value(), vm::kTrueWord);
}

// Jumps and locals the step table checks once: a jump past the end ends the
// program there, one before the start is an internal fault, and a local
// outside the chunk's count is the general instruction's error.
TEST(InterpreterGeneral, JumpsAndLocalsOutsideTheChunk) {
  using bytecode::Opcode;
  struct Row {
    const char* name;
    std::vector<bytecode::Instruction> code;
    const char* value;  // the result's text, or nullptr for an error
    const char* code_text;
    const char* message;
  };
  const Row rows[] = {
      {"past the end", {{Opcode::PUSH_TRUE, 0}, {Opcode::JUMP, 99}, {Opcode::PUSH_FALSE, 0}}, "true", "", ""},
      {"a conditional jump past the end",
       {{Opcode::PUSH_TRUE, 0}, {Opcode::PUSH_TRUE, 0}, {Opcode::JUMP_IF_TRUE, 7}, {Opcode::PUSH_FALSE, 0}},
       "true",
       "",
       ""},
      {"before the start",
       {{Opcode::PUSH_TRUE, 0}, {Opcode::JUMP, -3}},
       nullptr,
       "vm_internal_panic",
       "jump target out of range: -3"},
      {"a local outside the count",
       {{Opcode::LOAD_LOCAL, 3}, {Opcode::HALT, 0}},
       nullptr,
       "local_index_out_of_bounds",
       "local variable index out of bounds: 3"},
  };
  for (const Row& row : rows) {
    auto machine = vm::NewVM(1 << 16, 256);
    Interpreter in(*machine);
    bytecode::Chunk chunk;
    chunk.local_count = 1;
    chunk.code.assign(row.code.begin(), row.code.end());
    chunk.lines.assign(row.code.size(), 1);
    auto r = in.Execute(chunk, nullptr);
    if (row.value != nullptr) {
      ASSERT_TRUE(r) << row.name << ": " << r.error().Text();
      EXPECT_EQ(machine->ValueText(*r), row.value) << row.name;
      continue;
    }
    ASSERT_FALSE(r) << row.name;
    EXPECT_EQ(r.error().Code(), row.code_text) << row.name;
    const RuntimeError* rec = AsRuntimeError(r.error());
    ASSERT_NE(rec, nullptr) << row.name;
    EXPECT_EQ(rec->message, row.message) << row.name;
  }
}

// Host calls ---------------------------------------------------------------------

class FakeHost : public NativeInvoker {
 public:
  Result InvokeVMNative(const RunContext& ctx, std::string_view name, std::span<const Value> args) override {
    calls.emplace_back(name);
    saw_deadline = ctx.deadline.has_value();
    if (name == "add" || name == "host.add")
      return {vm::EncodeInt(vm::DecodeInt(args[0]) + vm::DecodeInt(args[1])), true, {}};
    if (name == "fail") return {vm::kIntZero, true, base::Error("disk on fire")};
    if (name == "coded") {
      auto rec = NewRuntimeError("quota_hit", "host/quota", "quota used up");
      return {vm::kIntZero, true, rec->ToError()};
    }
    return {};
  }
  std::vector<std::string> calls;
  bool saw_deadline = false;
};

TEST(InterpreterNatives, HostCallsResultsAndFailures) {
  struct NativeCase {
    const char* name;
    const char* source;
    const char* value;
  };
  const NativeCase cases[] = {
      {"a host function's result", "fun run(): int { return add(2, 3) }\nvar result: int = run()\n", "5"},
      {"a host error becomes native_call_failed",
       "fun run(): string { try { fail()\n return \"none\" } catch (e) { return e.code + \"|\" + e.category"
       " + \"|\" + e.path + \"|\" + e.callable + \"|\" + e.message } }\nvar result: string = run()\n",
       "native_call_failed|host|vm/call/native|run|native callable fail failed: disk on fire"},
      {"a host's runtime error keeps its code",
       "fun run(): string { try { coded()\n return \"none\" } catch (e) { return e.code + \"|\" + e.path + \"|\""
       " + e.callable + \"|\" + e.line } }\nvar result: string = run()\n",
       "quota_hit|host/quota|run|1"},
      {"an unknown name",
       "fun run(): string { try { nope()\n return \"none\" } catch (e) { return e.message } }\n"
       "var result: string = run()\n",
       "undefined function: nope"},
      {"a namespaced host function on a string receiver",
       "fun run(): int { var ns: string = \"host\"\n return ns.add(4, 5) }\nvar result: int = run()\n", "9"},
      {"a namespaced method on a string receiver",
       "fun run(): string { var ns: string = \"host\"\n try { ns.missing(1)\n return \"none\" } catch (e) {"
       " return e.code + \" \" + e.message } }\nvar result: string = run()\n",
       "undefined_native_callable undefined native callable: host.missing"},
      {"the built-in join",
       "fun run(): string { var ns: string = \"strings\"\n return ns.join([\"a\", \"b\"], \"-\") }\n"
       "var result: string = run()\n",
       "a-b"},
  };
  for (const NativeCase& c : cases) {
    Script s;
    FakeHost host;
    s.interp().SetNativeInvoker(&host);
    Outcome o = s.Run(c.source);
    ASSERT_TRUE(o.ok) << c.name << ": " << o.text;
    EXPECT_EQ(o.value, c.value) << c.name;
  }
}

TEST(InterpreterNatives, HostCallsCountAgainstTheBudgetAndSeeTheDeadline) {
  const char* source =
      "fun run(): int { var n: int = 0\n var i: int = 0\n while (i < 10) { n = n + add(i, 0)\n i = i + 1 }\n"
      " nope()\n return n }\nvar result: int = run()\n";
  // Ten known calls and one unknown: eleven calls in all.
  for (std::uint32_t limit : {10u, 11u}) {
    Script s;
    FakeHost host;
    s.interp().SetNativeInvoker(&host);
    RunContext ctx{nullptr, std::chrono::steady_clock::now() + std::chrono::hours(1)};
    Outcome o = s.Run(source, ExecutionBudget{.max_host_calls = limit}, ctx);
    ASSERT_FALSE(o.ok);
    if (limit == 10) {
      EXPECT_EQ(o.text, "host call budget exceeded");
      EXPECT_EQ(host.calls.size(), 10u);
    } else {
      EXPECT_EQ(o.code, "undefined_function");
    }
    EXPECT_EQ(s.interp().State().host_calls, 11u);
    EXPECT_TRUE(host.saw_deadline);
  }
}

// Stream runs --------------------------------------------------------------------

TEST(InterpreterStreams, AStoppedRunResumesWithItsState) {
  Script s;
  Outcome o = s.Run(
      "fun twice(n: int): int { return n * 2 }\n"
      "stream fun count(limit: int) { var i: int = 0\n while (i < limit) { yield twice(i) + 100\n"
      " i = i + 1 }\n return 7 }\n");
  ASSERT_TRUE(o.ok) << o.text;
  const bytecode::Chunk& count = s.Function("count");
  Interpreter& in = s.interp();
  std::vector<Value> args{vm::EncodeInt(3)};
  auto step = in.ExecuteUntilYield(count, args);
  ASSERT_TRUE(step) << step.error().Text();
  std::vector<std::string> seen;
  while (step->resume_ip < count.Size()) {
    seen.push_back(s.machine().ValueText(step->value));
    EXPECT_EQ(in.FrameCount(), 0u);
    step = in.ResumeUntilYield(count, *step);
    ASSERT_TRUE(step) << step.error().Text();
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"100", "102", "104"}));
  EXPECT_EQ(step->value, vm::kIntZero);  // the end of the code; returns are passed over
  // The final stage passes over the remaining yields to the return value.
  auto first = in.ExecuteUntilYield(count, args);
  ASSERT_TRUE(first);
  auto final = in.ResumeUntilFinal(count, *first);
  ASSERT_TRUE(final);
  EXPECT_EQ(*final, vm::EncodeInt(7));
  EXPECT_EQ(in.ExecuteFunction(count, "final", args).value(), vm::EncodeInt(7));
  EXPECT_EQ(in.ExecuteFunction(count, "next", args).value(), vm::EncodeInt(100));
}

TEST(InterpreterStreams, TheNextStagePassesOverReturns) {
  Script s;
  ASSERT_TRUE(s.Run("fun plain(n: int): int { return n + 1 }\n").ok);
  std::vector<Value> args{vm::EncodeInt(4)};
  EXPECT_EQ(s.interp().ExecuteFunction(s.Function("plain"), "next", args).value(), vm::kIntZero);
  EXPECT_EQ(s.interp().ExecuteFunction(s.Function("plain"), "unary", args).value(), vm::EncodeInt(5));
}

TEST(InterpreterStreams, AStreamStepKeepsItsBudgetAcrossSteps) {
  Script s;
  ASSERT_TRUE(s.Run("stream fun ticks() { while (true) { yield 1 } }\n").ok);
  const bytecode::Chunk& ticks = s.Function("ticks");
  Interpreter& in = s.interp();
  auto step = in.ExecuteUntilYieldContext(RunContext{}, ExecutionBudget{.max_instructions = 12}, ticks, {});
  int steps = 0;
  while (step) {
    ++steps;
    step = in.ResumeUntilYield(ticks, *step);
  }
  EXPECT_EQ(step.error().Text(), "instruction budget exceeded");
  EXPECT_EQ(in.State().instructions, 12u);
  EXPECT_GT(steps, 1);
}

}  // namespace
}  // namespace zarvo::internal::script::interp
