// The interpreter on three small programs, each next to Lua 5.4 running the
// same program: recursive calls (fib), allocation and field access
// (binary_trees) and method dispatch (method_call). And the compiler on
// modules of long chains (operators, index, member links, inheritance), at
// growing sizes: "per_KB" is the parse and compile cost of a kilobyte of
// source and stays flat when compiling is linear in the source.
//
// Lua runs as a separate `lua5.4` process per iteration, so its figures
// include the interpreter's start-up (about a millisecond); the script side
// is timed from a compiled program. Lua benchmarks are skipped when lua5.4
// is not installed.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "zarvo/internal/script/compiler/compiler.h"
#include "zarvo/internal/script/frontend/parser.h"
#include "zarvo/internal/script/interp/interpreter.h"

namespace {

namespace script = zarvo::internal::script;

struct Program {
  const char* script;
  const char* lua;
  const char* expected;
};

const Program kFib{
    "fun fib(n: int): int { if (n < 2) { return n }\n return fib(n - 1) + fib(n - 2) }\n"
    "var result: int = fib(30)\n",
    "local function fib(n) if n < 2 then return n end return fib(n - 1) + fib(n - 2) end\n"
    "print(fib(30))\n",
    "832040"};

const Program kBinaryTrees{
    "class Node { left: any\n right: any\n"
    " constructor(l: any, r: any) { this.left = l\n this.right = r } }\n"
    "fun make(d: int): Node { if (d == 0) { return new Node(null, null) }\n"
    " return new Node(make(d - 1), make(d - 1)) }\n"
    "fun check(n: Node): int { if (n.left == null) { return 1 }\n"
    " return 1 + check(n.left) + check(n.right) }\n"
    "var result: int = check(make(16))\n",
    "local function make(d) if d == 0 then return {} end return {make(d - 1), make(d - 1)} end\n"
    "local function check(n) if n[1] == nil then return 1 end return 1 + check(n[1]) + check(n[2]) end\n"
    "print(check(make(16)))\n",
    "131071"};

const Program kMethodCall{
    "class Acc { n: int\n constructor() { this.n = 0 }\n fun add(k: int): int { this.n = this.n + k\n return this.n } }\n"
    "fun run(): int { var a: Acc = new Acc()\n var i: int = 0\n"
    " while (i < 1000000) { a.add(1)\n i = i + 1 }\n return a.add(0) }\n"
    "var result: int = run()\n",
    "local Acc = {} Acc.__index = Acc\n"
    "function Acc.new() return setmetatable({n = 0}, Acc) end\n"
    "function Acc:add(k) self.n = self.n + k return self.n end\n"
    "local a = Acc.new() for i = 1, 1000000 do a:add(1) end print(a:add(0))\n",
    "1000000"};

void RunScript(benchmark::State& state, const Program& p) {
  auto parsed = script::frontend::ParseModule(p.script);
  if (parsed.error || !parsed.program) {
    state.SkipWithError("parse failed");
    return;
  }
  script::compiler::Compiler compiler;
  auto chunk = compiler.Compile(*parsed.program);
  if (!chunk) {
    state.SkipWithError(chunk.error().Text().c_str());
    return;
  }
  auto machine = script::vm::NewVM(1 << 22, 256);
  script::interp::Interpreter interp(*machine);
  auto registered = compiler.Register(
      *machine, [&](script::vm::Vm&, const script::bytecode::Chunk& c, std::span<const script::vm::Value> a) {
        return interp.RunChunk(c, a);
      });
  if (!registered) {
    state.SkipWithError(registered.error().Text().c_str());
    return;
  }
  for (auto _ : state) {
    auto r = interp.Execute(**chunk, &compiler.GetFunctions());
    if (!r) {
      state.SkipWithError(r.error().Text().c_str());
      return;
    }
  }
  int slot = compiler.GlobalSlot("result");
  std::string got = machine->ValueText(interp.Global(slot));
  if (got != p.expected) state.SkipWithError(("wrong result " + got).c_str());
}

void RunLua(benchmark::State& state, const Program& p, const char* name) {
  if (std::system("command -v lua5.4 >/dev/null 2>&1") != 0) {
    state.SkipWithError("lua5.4 is not installed");
    return;
  }
  auto path = std::filesystem::temp_directory_path() / (std::string("qn_bench_") + name + ".lua");
  std::ofstream(path) << p.lua;
  std::string cmd = "lua5.4 " + path.string();
  std::string out;
  for (auto _ : state) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), pclose);
    out.clear();
    char buf[64];
    while (pipe && std::fgets(buf, sizeof buf, pipe.get()) != nullptr) out += buf;
  }
  std::filesystem::remove(path);
  if (out != std::string(p.expected) + "\n") state.SkipWithError(("wrong Lua result " + out).c_str());
}

void BM_Script_Fib30(benchmark::State& s) { RunScript(s, kFib); }
void BM_Lua_Fib30(benchmark::State& s) { RunLua(s, kFib, "fib"); }
void BM_Script_BinaryTrees16(benchmark::State& s) { RunScript(s, kBinaryTrees); }
void BM_Lua_BinaryTrees16(benchmark::State& s) { RunLua(s, kBinaryTrees, "trees"); }
void BM_Script_MethodCall1M(benchmark::State& s) { RunScript(s, kMethodCall); }
void BM_Lua_MethodCall1M(benchmark::State& s) { RunLua(s, kMethodCall, "method"); }

// `copies` functions (or class chains) with 250 links each: as long as the
// parser lets a chain be.
std::string ChainSource(int kind, int copies) {
  std::string s;
  for (int c = 0; c < copies; ++c) {
    const std::string n = std::to_string(c);
    if (kind == 3) {
      s += "open class K" + n + "_0 { f0: int }\n";
      for (int i = 1; i < 250; ++i) {
        s += "open class K" + n + "_" + std::to_string(i) + " : K" + n + "_" + std::to_string(i - 1) + " { f" +
             std::to_string(i) + ": int }\n";
      }
      continue;
    }
    static const char* const kHeads[] = {"fun f{}(a: int, b: int): int {{ return a", "fun f{}(a: array<int>): any {{ return a",
                                         "fun f{}(o: any): any {{ return o"};
    static const char* const kLinks[] = {" + b", "[0]", ".b"};
    s += fmt::format(fmt::runtime(kHeads[kind]), n);
    for (int i = 0; i < 250; ++i) s += kLinks[kind];
    s += " }\n";
  }
  return s;
}

void BM_CompileChains(benchmark::State& state) {
  const std::string source = ChainSource(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  for (auto _ : state) {
    script::frontend::ParseResult parsed = script::frontend::ParseModule(source);
    if (parsed.error) {
      state.SkipWithError(parsed.error->Text().c_str());
      return;
    }
    script::compiler::Compiler compiler;
    auto chunk = compiler.Compile(*parsed.program);
    if (!chunk) {
      state.SkipWithError(chunk.error().Text().c_str());
      return;
    }
    benchmark::DoNotOptimize(chunk);
  }
  state.counters["per_KB"] = benchmark::Counter(static_cast<double>(source.size()) / 1024,
                                                benchmark::Counter::kIsIterationInvariantRate |
                                                    benchmark::Counter::kInvert);
}
// Kinds: 0 operators, 1 index, 2 member links, 3 inheritance.
BENCHMARK(BM_CompileChains)->ArgsProduct({{0, 1, 2, 3}, {4, 32, 256}})->Unit(benchmark::kMillisecond);

BENCHMARK(BM_Script_Fib30)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Lua_Fib30)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Script_BinaryTrees16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Lua_BinaryTrees16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Script_MethodCall1M)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Lua_MethodCall1M)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
