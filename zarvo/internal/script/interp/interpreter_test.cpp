// End to end: script source is parsed, compiled, registered and run.
#include "zarvo/internal/script/interp/interpreter.h"

#include <gtest/gtest.h>

#include <string>

#include "zarvo/internal/script/compiler/compiler.h"
#include "zarvo/internal/script/frontend/parser.h"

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
  Outcome Run(const std::string& source, ExecutionBudget budget = {}) {
    frontend::ParseResult parsed = frontend::ParseModule(source);
    if (parsed.error || !parsed.program) return {false, "", "parse", parsed.error ? parsed.error->Text() : ""};
    program_ = std::move(parsed.program);
    auto chunk = compiler_.Compile(*program_);
    if (!chunk) return {false, "", "compile", chunk.error().Text()};
    auto status = compiler_.Register(*vm_, [this](vm::Vm&, const bytecode::Chunk& c, std::span<const vm::Value> a) {
      return interp_.RunChunk(c, a);
    });
    if (!status) return {false, "", "register", status.error().Text()};
    auto r = interp_.ExecuteWithContext(RunContext{}, budget, **chunk, &compiler_.GetFunctions());
    if (!r) return {false, "", r.error().Code(), r.error().Text()};
    int slot = compiler_.GlobalSlot("result");
    vm::Value v = slot >= 0 ? interp_.Global(slot) : *r;
    return {true, vm_->ValueText(v), "", ""};
  }
  Interpreter& interp() { return interp_; }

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
    {"division by zero", "var z: int = 0\nvar result: int = 5 / z\n", nullptr, "division_by_zero",
     "division by zero"},
    {"depth 1000 fits",
     "fun f(n: int): int { if (n == 0) { return 0 }\n return f(n - 1) }\nvar result: int = f(999)\n", "0"},
    {"the 1001st nested call overflows",
     "fun f(n: int): int { if (n == 0) { return 0 }\n return f(n - 1) }\nvar result: int = f(1000)\n", nullptr,
     "stack_overflow", "callable \"f\": stack overflow: maximum call depth (1000) exceeded"},
    {"closure counter",
     "fun make(): any { var n: int = 0\n var inc: any = () => n = n + 1\n return inc }\n"
     "fun run(): int { var c: any = make()\n c()\n c()\n return c() }\nvar result: int = run()\n",
     "3"},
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
    {"map key error text",
     "fun run(): int { var m: map<string, int> = {\"a\": 1}\n return m[\"zz\"] }\nvar result: int = run()\n",
     nullptr, "map_key_not_found", "callable \"run\": map key not found: \"zz\""},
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
};

class InterpreterCases : public ::testing::TestWithParam<Case> {};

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

INSTANTIATE_TEST_SUITE_P(All, InterpreterCases, ::testing::ValuesIn(kCases),
                         [](const auto& info) {
                           std::string n;
                           for (char ch : std::string(info.param.name)) n += std::isalnum(ch) ? ch : '_';
                           return n;
                         });

TEST(InterpreterBudget, TheNthInstructionFails) {
  // Each run: four instructions pass, the fifth fails before it executes.
  Script s;
  Outcome o = s.Run("var a: int = 1\nvar b: int = 2\nvar c: int = 3\n", ExecutionBudget{.max_instructions = 5});
  ASSERT_FALSE(o.ok);
  EXPECT_EQ(o.text, "instruction budget exceeded");
  EXPECT_EQ(s.interp().State().instructions, 5u);
}

TEST(InterpreterBudget, ABudgetErrorIsNotCaught) {
  Script s;
  Outcome o = s.Run("fun spin(): int { var n: int = 0\n try { while (true) { n = n + 1 } } catch (e) { return -1 }\n"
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

TEST(InterpreterOpcodes, UnknownOpcodeFailsWithItsNumber) {
  auto machine = vm::NewVM(1 << 16, 256);
  Interpreter in(*machine);
  bytecode::Chunk chunk;
  chunk.source_name = "main";
  chunk.code = {{bytecode::Opcode(122), 0}, {bytecode::Opcode(142), 0}};
  chunk.lines = {1, 2};
  auto r = in.Execute(chunk, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), "unknown_opcode");
  EXPECT_EQ(r.error().Text(), "callable \"main\": unknown opcode: 142");
}

}  // namespace
}  // namespace zarvo::internal::script::interp
