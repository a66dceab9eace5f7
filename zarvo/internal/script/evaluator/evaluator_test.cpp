/*
 * Runs VMEvaluator end to end: script source is parsed, compiled into an evaluator and run by
 * callable name and stage, and the outcome is compared, mostly as the text Show makes of it. Tests
 * on the fixture use one evaluator throughout, so sessions and instruction counts left by one call
 * are visible to the next and the order of the calls matters. The host tests build their own
 * evaluator and give it a binding before compiling, because scripts reach host callables and
 * structs through the capabilities known to the compile. A compile replaces the VM and drops open
 * stream sessions, even when it fails to produce a program in the VM's case.
 */
#include "zarvo/internal/script/evaluator/evaluator.h"

#include <gtest/gtest.h>

#include "zarvo/binding/capability.h"
#include "zarvo/internal/script/compiler/compiler.h"
#include "zarvo/internal/script/frontend/parser.h"
#include "zarvo/internal/script/interp/errors.h"

namespace zarvo::internal::script::evaluator::evaluator_test {
namespace {

using schema::Any;
using schema::Int;

// A parse error is recorded as a failure but does not leave the calling test, so callers must
// check for null before they use the program.
std::shared_ptr<frontend::Program> Parse(const std::string& source) {
  frontend::ParseResult parsed = frontend::ParseModule(source);
  if (parsed.error) {
    ADD_FAILURE() << parsed.error->Text();
    return nullptr;
  }
  return std::shared_ptr<frontend::Program>(std::move(parsed.program));
}

// The text of a result: the value's number or text, or the error's code
// (when it carries a runtime error) and text.
std::string Show(const base::Result<Any>& r) {
  if (!r) {
    // The detail is null for plain errors, so a missing callable shows as "error callable ..."
    // while an exhausted stream shows as "error stream_exhausted: callable ...".
    const interp::RuntimeError* rec = interp::AsRuntimeError(r.error());
    return "error " + (rec != nullptr ? rec->code + ": " : std::string()) + r.error().Text();
  }
  // Only schema::Int is printed as a number. A long or a double falls through to its type name, so
  // an expectation such as "5" also rules out a result of the wrong numeric type.
  if (const Int* i = r->Get<Int>()) return std::to_string(std::int64_t(*i));
  if (const auto* s = r->Get<std::string>()) return *s;
  if (r->IsNil()) return "nil";
  return std::string(r->TypeName());
}

// GoogleTest builds a new fixture for each test, so no session or compiled code passes from one
// test to another. Within a test the evaluator lives on across several loads.
class EvaluatorTest : public ::testing::Test {
 protected:
  // The ASSERT macros return from Load only, not from the test that called it: after a failed load
  // the test goes on and its later expectations fail as well.
  void Load(const std::string& source) {
    program_ = Parse(source);
    ASSERT_NE(program_, nullptr);
    auto r = ev_.CompileProgram(*program_);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
  }
  std::string Eval(std::string_view callable, std::string_view stage, std::vector<Any> args = {}) {
    return Show(ev_.Evaluate(callable, stage, args));
  }

  // The stack argument of 0 selects the default of 256 that HeapAndStackDefaults checks; the heap
  // argument is positive and is meant to be used as given.
  VMEvaluator ev_{1 << 16, 0};
  std::shared_ptr<frontend::Program> program_;
};

// Each argument falls back on its own: a heap size of 0 or -5 gives 4194304, while the stack size
// of 10 beside it is kept.
TEST(VMEvaluatorTest, HeapAndStackDefaults) {
  EXPECT_EQ(VMEvaluator(0, 0).VMHeapBudget(), (std::pair<std::int64_t, int>{4194304, 256}));
  VMEvaluator small(-5, 10);
  EXPECT_EQ(small.VMHeapBudget(), (std::pair<std::int64_t, int>{4194304, 10}));
  EXPECT_EQ(small.VM().MemorySize(), 4194304);
  EXPECT_EQ(small.VM().OperandStackCapacity(), 10);
}

TEST_F(EvaluatorTest, UnaryCallsAndTheirErrors) {
  Load(
      "fun add(a: int, b: int): int { return a + b }\n"
      "fun inner(): int { var xs: array<int> = [1]\n return xs[5] }\n"
      "fun outer(): int { return inner() }\n"
      "fun name(n: int): string { return \"0123456789\" }\n"
      "fun twice(n: int): int { return n * 2 }\n");
  EXPECT_EQ(Eval("add", "unary", {Int(2), Int(3)}), "5");
  EXPECT_EQ(Eval("nope", "unary"), "error callable \"nope\" not found in compiled chunks");

  // 2147483648 is one more than the largest 32-bit int, so the first argument fails to convert and
  // add never runs. The path therefore ends in the argument's index, 0, and the callable is still
  // named.
  auto big = ev_.Evaluate("add", "unary", {Int(2147483648), Int(1)});
  ASSERT_FALSE(big.has_value());
  const interp::RuntimeError* rec = interp::AsRuntimeError(big.error());
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->code, "value_out_of_range");
  EXPECT_EQ(rec->callable, "add");
  EXPECT_TRUE(rec->path.starts_with("vm/evaluator/argument/0")) << rec->path;

  // An error raised in a called function names the outer callable.
  auto nested = ev_.Evaluate("outer", "unary", {});
  ASSERT_FALSE(nested.has_value());
  ASSERT_NE(interp::AsRuntimeError(nested.error()), nullptr);
  EXPECT_EQ(interp::AsRuntimeError(nested.error())->callable, "outer");

  // For a string result the number is the string's length, ten characters here, while an int
  // result is returned as it is: 21 * 2 = 42.
  EXPECT_EQ(*ev_.EvaluateUnaryInt("name", 0), 10);
  EXPECT_EQ(*ev_.EvaluateUnaryInt("twice", 21), 42);
}

TEST_F(EvaluatorTest, EveryRunHasABudget) {
  Load(
      "fun spin(): int { var i: int = 0\n while true { i = i + 1 }\n return i }\n"
      "fun spin_n(n: int): int { while true { }\n return n }\n");
  // The flag is already set when the run begins, so the run must stop before its first instruction
  // and the count stays at 0.
  invoke::RunContext cancelled{std::make_shared<std::atomic<bool>>(true), std::nullopt};
  auto r = ev_.EvaluateContext(cancelled, {}, "spin", "unary", {});
  EXPECT_EQ(Show(r), "error context canceled");
  EXPECT_EQ(ev_.ExecState().instructions, 0u);

  const std::string spent = "error source-defined callable \"spin\": instruction budget exceeded";
  // The limit is exact: 50 allowed instructions leave a count of 50, not 51. The empty context
  // adds no cancellation, so only the budget can end this loop.
  r = ev_.EvaluateContext({}, {.max_instructions = 50}, "spin", "unary", {});
  EXPECT_EQ(Show(r), spent);
  EXPECT_EQ(ev_.ExecState().instructions, 50u);
  // A zero budget takes the system's limits instead of running forever.
  r = ev_.Evaluate("spin", "unary", {});
  EXPECT_EQ(Show(r), spent);
  EXPECT_EQ(ev_.ExecState().instructions, invoke::kDefaultExecutionBudget.max_instructions);
  // This shortcut takes no budget argument at all, so without a default limit the endless loop
  // would hang the test.
  auto probe = ev_.EvaluateUnaryInt("spin_n", 1);
  ASSERT_FALSE(probe.has_value());
  EXPECT_EQ(probe.error().Text(), "source-defined callable \"spin_n\": instruction budget exceeded");

  // So does the top-level code a compile runs.
  auto program = Parse("fun spin(): int { while true { }\n return 0 }\nvar n: int = spin()\n");
  ASSERT_NE(program, nullptr);
  auto status = ev_.CompileProgram(*program);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().Text(), "instruction budget exceeded");
}

TEST_F(EvaluatorTest, ACompileCountsAgainstTheLoadBudget) {
  std::string source;
  // Two thousand functions make the compile long enough to outlast one nanosecond. Each has its
  // own name, so a call to the last one can later show that the whole program was compiled.
  for (int i = 0; i < 2000; ++i) source += "fun f" + std::to_string(i) + "(a: int): int { return a + 1 }\n";
  auto program = Parse(source);
  ASSERT_NE(program, nullptr);
  // A budget whose duration is spent before the compile ends, and a
  // cancelled caller: the compile stops with the context's error.
  ev_.SetLoadContext({}, {.max_duration_ns = 1});
  auto status = ev_.CompileProgram(*program);
  ASSERT_FALSE(status.has_value());
  EXPECT_TRUE(status.error().Is(invoke::kErrContextDeadlineExceeded)) << status.error().Text();
  ev_.SetLoadContext({std::make_shared<std::atomic<bool>>(true), std::nullopt}, {});
  status = ev_.CompileProgram(*program);
  ASSERT_FALSE(status.has_value());
  EXPECT_TRUE(status.error().Is(invoke::kErrContextCanceled)) << status.error().Text();
  // The load context stays in force until it is set again, so the cancelled one must be cleared
  // before a compile can succeed. f1999 then returns 1 + 1.
  ev_.SetLoadContext({}, {});
  EXPECT_TRUE(ev_.CompileProgram(*program).has_value());
  EXPECT_EQ(Eval("f1999", "unary", {Int(1)}), "2");
}

TEST_F(EvaluatorTest, StreamStages) {
  Load(
      "stream fun counter(a: int, b: int): int { yield a\n yield b\n return a + b }\n"
      "stream fun counter2(a: int, b: int): int { yield a\n return b }\n");
  // One stage call and the text it must give. The rows run in order on one evaluator and depend on
  // the sessions left by earlier rows, so they cannot be reordered.
  struct Step {
    std::string callable;
    std::string stage;
    int a, b;
    std::string want;
  };
  const std::string next_done = "error stream_exhausted: callable \"counter\": stream exhausted before next yield";
  const std::string final_done = "error stream_exhausted: callable \"counter\": stream exhausted before final result";
  // With (1, 2) two "next" stages give the yields 1 and 2. The third finds no further yield, and
  // from then on the session stays exhausted, so even "final" fails instead of giving 3. With (1,
  // 3) "final" passes over the open yield and returns 1 + 3 = 4. A completed "final" leaves an
  // exhausted session behind, which is why "next" fails after it for both (1, 3) and (5, 6).
  const Step steps[] = {
      {"counter", "next", 1, 2, "1"},
      {"counter", "next", 1, 2, "2"},
      {"counter", "next", 1, 2, next_done},
      {"counter", "next", 1, 2, next_done},
      {"counter", "final", 1, 2, final_done},
      // A session per argument list; "final" resumes an open one.
      {"counter", "next", 1, 3, "1"},
      {"counter", "final", 1, 3, "4"},
      {"counter", "next", 1, 3, next_done},
      // "final" with no session runs the whole callable.
      {"counter", "final", 5, 6, "11"},
      {"counter", "next", 5, 6, next_done},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(Eval(s.callable, s.stage, {Int(s.a), Int(s.b)}), s.want)
        << s.callable << " " << s.stage << " " << s.a << "," << s.b;
  }

  // Cancelling counter leaves counter2 alone; the cancelled session ends
  // at its next stage, and the one after starts again.
  EXPECT_EQ(Eval("counter", "next", {Int(7), Int(8)}), "7");
  // The name counter is a prefix of counter2, so cancelling by a bare name prefix of the session
  // key would end this session too.
  EXPECT_EQ(Eval("counter2", "next", {Int(7), Int(8)}), "7");
  ev_.CancelCallable("counter");
  EXPECT_EQ(Eval("counter2", "final", {Int(7), Int(8)}), "8");
  EXPECT_EQ(Eval("counter", "next", {Int(7), Int(8)}),
            "error stream_cancelled: callable \"counter\": stream session was cancelled");
  EXPECT_EQ(Eval("counter", "next", {Int(7), Int(8)}), "7");

  // Reset drops the session of one argument list.
  ev_.Reset("counter", {Int(7), Int(8)});
  EXPECT_EQ(Eval("counter", "next", {Int(7), Int(8)}), "7");
  ev_.CancelAllStreams();
  // Cancelling marks a session, and it is the next stage that reports the mark and ends it, so
  // sessions may still be held here and each of them must carry the mark.
  for (const auto& [key, session] : ev_.SessionsForTest()) EXPECT_TRUE(session.cancelled) << key;

  // A new compile drops every session.
  Load("fun f(): int { return 1 }\n");
  EXPECT_TRUE(ev_.SessionsForTest().empty());
}

TEST(StreamSessionKeyTest, WordsInUnsignedDecimal) {
  // The encoded words have their top bit set, so printed as signed numbers they would come out
  // negative. The key of a call without arguments keeps the separator, giving "counter|".
  const Value args[] = {vm::EncodeInt(1), vm::EncodeInt(2)};
  EXPECT_EQ(StreamSessionKey("counter", args), "counter|18383693678926364673,18383693678926364674");
  EXPECT_EQ(StreamSessionKey("counter", {}), "counter|");
}

// A binding with capability "fs" (read, guarded by `policy`) and a plain
// host callable "secret" that no capability lists.
std::shared_ptr<binding::ScriptBinding> FileBinding(binding::CapabilityPolicy policy) {
  auto b = std::make_shared<binding::ScriptBinding>();
  binding::CapabilityBuilder fs("fs", "host");
  // EXPECT is used throughout because the ASSERT macros contain a plain return and do not compile
  // in a function that returns a value.
  EXPECT_TRUE(fs.AddFreeFunction("read", [](std::string p) { return "read " + p; }).has_value());
  EXPECT_TRUE(
      fs.AddFreeFunction("fail", []() -> base::Result<std::string> { return base::Fail("disk gone"); }).has_value());
  binding::RegisteredCapability cap = *fs.Build();
  // The policy is put on the built capability before it is registered, so the binding receives the
  // capability already guarded.
  cap.policy = std::move(policy);
  EXPECT_TRUE(b->RegisterCapability(cap).has_value());
  EXPECT_TRUE(b->ExposeCapabilityCallables("fs").has_value());
  EXPECT_TRUE(b->BindFunction("secret", [](std::string p) { return "secret " + p; }).has_value());
  return b;
}

TEST(VMEvaluatorHostTest, HostCallsGoThroughTheBinding) {
  const std::string source =
      "fun read(p: string): string { return fs.read(p) }\n"
      "fun fail(): string { return fs.fail() }\n"
      "fun peek(p: string): string { return secret(p) }\n";
  auto program = Parse(source);
  ASSERT_NE(program, nullptr);
  // The result is compared by prefix only, which lets the undeclared case fix the error code and
  // leave the rest of the text open.
  struct Case {
    std::string name;
    binding::CapabilityPolicy policy;
    std::string callable;
    std::string want_prefix;
  };
  // Each policy asks for a single thing, one role or one permission, so each denial can be traced
  // to its own check.
  binding::CapabilityPolicy admins;
  admins.roles = {"admin"};
  binding::CapabilityPolicy needs_a;
  needs_a.permissions = {"a"};
  const Case cases[] = {
      {"open capability", {}, "read", "read a"},
      {"host error",
       {},
       "fail",
       "error native_call_failed: callable \"fail\": native callable fs.fail failed: disk gone"},
      // The policy holds on the script path too: scripts call anonymously.
      {"role denied", admins, "read",
       "error native_call_failed: callable \"read\": native callable "
       "fs.read failed: capability role denied"},
      {"permission denied", needs_a, "read",
       "error native_call_failed: callable \"read\": native "
       "callable fs.read failed: capability permission denied: a"},
      // A host callable no capability of the compile lists is not reachable.
      {"undeclared", {}, "peek", "error undefined_function"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Evaluator and binding are new for each case, so no policy carries over. The parsed program
    // is shared, since compiling it again for another evaluator is allowed.
    VMEvaluator ev(1 << 16, 0);
    ev.SetNativeBinding(FileBinding(c.policy));
    ASSERT_TRUE(ev.CompileProgram(*program).has_value());
    std::vector<Any> args;
    // fail takes no parameters, while read and peek take one string.
    if (c.callable != "fail") args.push_back(Any(std::string("a")));
    std::string got = Show(ev.Evaluate(c.callable, "unary", args));
    EXPECT_TRUE(got.starts_with(c.want_prefix)) << got;
  }

  // Invoke gives nil, not an error, both without a binding and for a name the binding does not
  // know. A callable that is found and fails returns its own text, "disk gone", without the
  // native_call_failed wrapping that a script run adds.
  VMEvaluator ev(1 << 16, 0);
  EXPECT_EQ(Show(ev.Invoke({}, "fs.read", {Any(std::string("x"))})), "nil");  // no binding
  ev.SetNativeBinding(FileBinding({}));
  EXPECT_EQ(Show(ev.Invoke({}, "fs.read", {Any(std::string("x"))})), "read x");
  EXPECT_EQ(Show(ev.Invoke({}, "fs.none", {})), "nil");
  EXPECT_EQ(Show(ev.Invoke({}, "fs.fail", {})), "error disk gone");
  auto none = ev.InvokeVMNative({}, "fs.read", {});
  EXPECT_FALSE(none.found);  // nothing compiled yet: no callable is declared
  // Nothing has been imported, so index 3 lies outside the table and must give an error.
  auto slot = ev.ResolveImportedNativeValue(3);
  ASSERT_FALSE(slot.has_value());
  EXPECT_EQ(slot.error().Text(), "native value index out of bounds: 3");
}

// Shares its name with the object registered below, and its JSON names x and y are that object's
// fields, so it can become a script struct by type name.
struct GeoPoint {
  std::int32_t X = 0;
  std::int32_t Y = 0;
};
ZARVO_RECORD(GeoPoint, "evaltest", ZARVO_FIELD(X, "X", R"(json:"x")"), ZARVO_FIELD(Y, "Y", R"(json:"y")"));
// No struct is registered under this name, but its external names are x and y as well, so it can
// only be matched to GeoPoint by the set of names.
struct LookAlike {
  std::int32_t A = 0;
  std::int32_t B = 0;
};
ZARVO_RECORD(LookAlike, "evaltest", ZARVO_FIELD(A, "A", R"(json:"x")"), ZARVO_FIELD(B, "B", R"(json:"y")"));
// Its one external name, a, fits no registered struct, so the script receives a map.
struct Loose {
  std::int32_t A = 0;
};
ZARVO_RECORD(Loose, "evaltest", ZARVO_FIELD(A, "A", R"(json:"a")"));

TEST(VMEvaluatorHostTest, HostResultsBecomeStructsMapsOrScalars) {
  auto b = std::make_shared<binding::ScriptBinding>();
  binding::CapabilityBuilder geo("geo", "host");
  schema::ObjectDesc point;
  point.kind = "struct";
  point.fields.resize(2);
  point.fields[0].name = "x";
  point.fields[0].type.kind = "int";
  point.fields[0].type.name = "int";
  point.fields[1] = point.fields[0];
  point.fields[1].name = "y";
  ASSERT_TRUE(geo.AddObject("GeoPoint", point).has_value());
  ASSERT_TRUE(geo.AddFreeFunction("origin", []() { return std::make_shared<GeoPoint>(GeoPoint{3, 4}); }).has_value());
  ASSERT_TRUE(geo.AddFreeFunction("alike", []() { return LookAlike{5, 6}; }).has_value());
  ASSERT_TRUE(geo.AddFreeFunction("loose", []() { return Loose{7}; }).has_value());
  ASSERT_TRUE(b->RegisterCapability(*geo.Build()).has_value());
  ASSERT_TRUE(b->ExposeCapabilityCallables("geo").has_value());

  VMEvaluator ev(1 << 16, 0);
  int hooks = 0;
  ev.OnVMReplaced([&](vm::Vm&) { ++hooks; });
  // Registering a hook calls it at once for the VM already in place, and each compile calls it
  // once more, so the count goes 1, 2, 3.
  EXPECT_EQ(hooks, 1);
  ev.SetNativeBinding(b);
  // Multiplying x by 10 keeps the two fields apart: 3 and 4 give 34, where swapped fields would
  // give 43.
  auto program = Parse(
      "fun origin(): int { var p: GeoPoint = geo.origin()\n return p.x * 10 + p.y }\n"
      "fun alike(): int { var p: GeoPoint = geo.alike()\n return p.x * 10 + p.y }\n"
      "fun loose(): int { var m: map<string, int> = geo.loose()\n return m[\"a\"] }\n");
  ASSERT_NE(program, nullptr);
  auto compiled = ev.CompileProgram(*program);
  ASSERT_TRUE(compiled.has_value()) << compiled.error().Text();
  EXPECT_EQ(hooks, 2);
  const std::pair<std::string, std::string> cases[] = {
      {"origin", "34"},  // a reference to a record of a registered struct
      {"alike", "56"},   // a record whose external names are a struct's fields
      {"loose", "7"},    // any other record: a map by external names
  };
  for (const auto& [callable, want] : cases) EXPECT_EQ(Show(ev.Evaluate(callable, "unary", {})), want) << callable;

  // A failed compile has replaced the VM too.
  auto broken = Parse("fun f(): int { return undefined_thing }\n");
  ASSERT_NE(broken, nullptr);
  EXPECT_FALSE(ev.CompileProgram(*broken).has_value());
  EXPECT_EQ(hooks, 3);
  // Callables of the earlier compile went with the VM it filled, so origin is gone although the
  // new program never compiled.
  EXPECT_EQ(Show(ev.Evaluate("origin", "unary", {})), "error callable \"origin\" not found in compiled chunks");
}

TEST(VMEvaluatorHostTest, AHostCallbackCannotReenterTheRun) {
  VMEvaluator ev(1 << 16, 0);
  auto b = std::make_shared<binding::ScriptBinding>();
  binding::CapabilityBuilder cb("cb", "host");
  // The callback calls the evaluator while outer is still running on it. It returns the refusal as
  // an ordinary string, so outer succeeds and hands that text back.
  ASSERT_TRUE(cb.AddFreeFunction("again", [&ev]() {
                  auto r = ev.Evaluate("inner", "unary", {});
                  return r ? std::string("entered") : r.error().Text();
                }).has_value());
  ASSERT_TRUE(b->RegisterCapability(*cb.Build()).has_value());
  ASSERT_TRUE(b->ExposeCapabilityCallables("cb").has_value());
  ev.SetNativeBinding(b);
  auto program = Parse("fun outer(): string { return cb.again() }\nfun inner(): int { return 1 }\n");
  ASSERT_NE(program, nullptr);
  ASSERT_TRUE(ev.CompileProgram(*program).has_value());
  EXPECT_EQ(Show(ev.Evaluate("outer", "unary", {})), std::string(kEvaluatorReentered));
  // The refusal lasts only as long as the outer run: inner can be evaluated once outer has
  // returned.
  EXPECT_EQ(Show(ev.Evaluate("inner", "unary", {})), "1");
}

TEST(VMEvaluatorHostTest, CapabilityStructsWinAndMayReferToLaterOnes) {
  auto field = [](std::string name, std::string kind, std::string type_name) {
    schema::FieldDesc f;
    f.name = std::move(name);
    f.type.kind = std::move(kind);
    f.type.name = std::move(type_name);
    return f;
  };
  schema::ObjectDesc line;  // refers to Dot, described after it
  line.kind = "struct";
  line.fields = {field("from", "struct", "Dot")};
  schema::ObjectDesc dot;
  dot.kind = "struct";
  dot.fields = {field("x", "scalar", "int"), field("y", "scalar", "int")};
  binding::CapabilityBuilder shapes("shapes", "host");
  ASSERT_TRUE(shapes.AddObject("Line", line).has_value());
  ASSERT_TRUE(shapes.AddObject("Dot", dot).has_value());
  auto b = std::make_shared<binding::ScriptBinding>();
  // The capability has structs and no functions, so there are no callables to expose and
  // registering it is enough.
  ASSERT_TRUE(b->RegisterCapability(*shapes.Build()).has_value());

  VMEvaluator ev(1 << 16, 0);
  ev.SetNativeBinding(b);
  // The script declares Dot with other fields: the capability's fields win.
  auto program = Parse("struct Dot { z: int }\nfun f(): int { return 1 }\n");
  ASSERT_NE(program, nullptr);
  auto compiled = ev.CompileProgram(*program);
  ASSERT_TRUE(compiled.has_value()) << compiled.error().Text();
  const vm::StructRegistry& structs = ev.VM().StructReg();
  auto dot_def = structs.GetStruct("Dot");
  ASSERT_NE(dot_def, nullptr);
  ASSERT_EQ(dot_def->FieldCount(), 2);
  EXPECT_EQ(dot_def->Fields()[0].name, "x");
  // A field's offset is not its index: the second field, index 1, lies at offset 2.
  EXPECT_EQ(dot_def->Fields()[1].offset, 2);
  auto line_def = structs.GetStruct("Line");
  ASSERT_NE(line_def, nullptr);
  ASSERT_EQ(line_def->FieldCount(), 1);
  // The field must carry the id that Dot resolves to once everything is registered. This
  // comparison would also hold if both ids were 0, so the next check rules that out.
  EXPECT_EQ(line_def->Fields()[0].type_id, compiler::ResolveTypeID("Dot", ev.VM().StructReg(), ev.VM().EnumReg()));
  EXPECT_NE(line_def->Fields()[0].type_id, 0u);
}

}  // namespace
}  // namespace zarvo::internal::script::evaluator::evaluator_test
