/*
 * Drives a script runtime from the host side with GoogleTest: binding, loading, calling, swapping
 * packages, closing, and reading exported variables. Small helpers turn a call's pair, a status or
 * a host value into text, so most checks compare one string that tells success, script error and
 * refusal apart. Most tests build their own runtimes, bind first and load second, because a
 * successful load seals the bindings. Within a test the steps usually share one runtime and depend
 * on their order, as streams advance, roots stay loaded and closing is final.
 */
#include "zarvo/script/runtime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "zarvo/base/time.h"

namespace zarvo::script::runtime_test {
namespace {

using schema::Any;

// Stands in for a host record. Its fields reach scripts under their lower-case names, as p.x and
// p.y.
struct Point {
  std::int32_t x = 0;
  std::int32_t y = 0;
};
ZARVO_RECORD(Point, "scripttest", ZARVO_FIELD(x, "X", R"(json:"x")"), ZARVO_FIELD(y, "Y", R"(json:"y")"));

// The text of a call: the value (numbers and texts), "void", the script's
// error or the refusal.
std::string Show(const std::pair<Result, std::optional<base::Error>>& r) {
  // The refusal has to be looked at first: a refused call leaves the Result's own `error` empty,
  // so its Ok() is true and the text would otherwise come from the value.
  if (r.second) return "refused: " + r.second->Text();
  if (r.first.error) return "error: " + r.first.error->Text();
  const Any& v = r.first.value;
  if (v.IsNil()) return "void";
  if (const auto* s = v.Get<std::string>()) return *s;
  // Only numbers held as schema::Int print as digits; one held as another type falls through to
  // its type name and fails the comparison visibly.
  if (const auto* i = v.Get<schema::Int>()) return std::to_string(std::int64_t(*i));
  return std::string(v.TypeName());
}

// Folds success into "ok", so a single comparison checks both the outcome and the exact message.
std::string ErrorText(const base::Status& s) { return s ? "ok" : s.error().Text(); }

// Leaves `hash` empty, so loading such a package compares no hash until a test fills the field in.
Package Pkg(std::string app, std::string version, std::string entry, std::map<std::string, std::string> modules) {
  Package p;
  p.app_id = std::move(app);
  p.version = std::move(version);
  p.entry_module = std::move(entry);
  p.modules = std::move(modules);
  return p;
}

// Sets the kind alone. An "array" made here therefore has no element type, which BindRules uses as
// its invalid description.
schema::TypeDesc Kind(std::string kind) {
  schema::TypeDesc t;
  t.kind = std::move(kind);
  return t;
}

// The shared module needs host.invoke bound before it loads. ratio(0) raises a script error,
// nothing() gives no value, and ticks(n) yields 1 and 2 before returning n. All four functions are
// exported, and CallsAndResults checks that count, so adding an export here changes that test.
const char* const kMain =
    "import { invoke } from \"host\"\n"
    "export fun greet(n: string): string { return invoke(n) }\n"
    "export fun ratio(n: int): int { return 10 / n }\n"
    "export fun nothing(n: int) { }\n"
    "export stream fun ticks(n: int): int { yield 1\n yield 2\n return n }\n";

// Binds before loading, since the load closes the bindings. Failures are recorded with EXPECT,
// which does not stop the test, so the caller gets the runtime back even when the source did not
// load.
std::unique_ptr<Runtime> Loaded(const std::string& source = kMain) {
  auto rt = Runtime::NewRuntime();
  EXPECT_TRUE(rt->BindFunc("host", "invoke", [](std::string s) { return "hello " + s; }).has_value());
  auto s = rt->LoadSource("main", source);
  EXPECT_TRUE(s.has_value()) << s.error().Text();
  return rt;
}

TEST(PackageTest, HashAndValidation) {
  Package p = Pkg("a", "1", "m", {{"m", "x"}});
  // The literal digest pins which fields are hashed, in what order and how they are separated.
  // Changing any of that would make hashes already stored in packages mismatch.
  EXPECT_EQ(p.ComputeHash(), "c838389ec13af2b1f65b6cf20c23b162389cd8bf445584ddc096a69d8f8a87ac");
  Package extras = p;
  extras.schema_refs = {"s"};
  extras.asset_refs = {"a"};
  extras.dependencies = {{"b", "2"}};
  // The `hash` field is not part of its own input, nor are the references and dependencies set
  // above. A package can thus carry its digest and still compute the same one.
  extras.hash = "ignored";
  EXPECT_EQ(extras.ComputeHash(), p.ComputeHash());
  Package moved = p;
  moved.modules = {{"mx", ""}};
  moved.entry_module = "mx";
  EXPECT_NE(moved.ComputeHash(), p.ComputeHash());

  struct Case {
    Package pkg;
    std::string want;
  };
  // Each failing row spoils one thing and keeps the rest valid, so the message can only come from
  // that rule. In the fourth row the entry "n" is named but the only module is "m".
  const Case cases[] = {
      {Pkg("", "1", "m", {{"m", "x"}}), "package app ID cannot be empty"},
      {Pkg("a", "", "m", {{"m", "x"}}), "package version cannot be empty"},
      {Pkg("a", "1", "", {{"m", "x"}}), "package entry module cannot be empty"},
      {Pkg("a", "1", "n", {{"m", "x"}}), "package entry module \"n\" not found"},
      {p, "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(ErrorText(c.pkg.Validate()), c.want);
}

TEST(RuntimeTest, DefaultHeapAndStack) {
  EXPECT_EQ(Runtime::NewRuntime()->VMHeapBudget(), (std::pair<std::int64_t, int>{4194304, 256}));
  RuntimeOptions options;
  // The two settings default independently: -5 is not positive and becomes 4194304 words, while 10
  // is kept as the stack capacity.
  options.vm_heap_bytes = -5;
  options.vm_heap_slots = 10;
  auto rt = Runtime::NewRuntimeWith(options);
  ASSERT_TRUE(rt.has_value());
  EXPECT_EQ((*rt)->VMHeapBudget(), (std::pair<std::int64_t, int>{4194304, 10}));
  // A clone keeps the options and so the defaults.
  auto clone = (*rt)->Clone();
  ASSERT_TRUE(clone.has_value()) << clone.error().Text();
  EXPECT_EQ((*clone)->VMHeapBudget(), (std::pair<std::int64_t, int>{4194304, 10}));
}

TEST(RuntimeTest, BindRules) {
  auto rt = Runtime::NewRuntime();
  // Binding an empty map succeeds and adds nothing.
  EXPECT_EQ(ErrorText(rt->Bind("empty", {})), "ok");
  EXPECT_EQ(ErrorText(rt->BindObject("empty", {})), "ok");
  EXPECT_EQ(ErrorText(rt->BindStructDesc("", "P", {})), "namespace cannot be empty");
  EXPECT_EQ(ErrorText(rt->BindStruct("ns", "P", Any())), "struct value cannot be nil");

  schema::ObjectDesc bad_field;
  bad_field.kind = "struct";
  // One field of kind "array" without an element type. The error is prefixed with the field's
  // name, so a caller can find the bad part of a larger description.
  bad_field.fields.resize(1);
  bad_field.fields[0].name = "xs";
  bad_field.fields[0].type = Kind("array");
  auto refused = rt->BindStructDesc("ns", "P", bad_field);
  EXPECT_EQ(ErrorText(refused), "field \"xs\": array type descriptor must declare element");
  schema::InterfaceDesc iface;
  iface.name = "Store";
  iface.methods.resize(1);
  iface.methods[0].name = "get";
  // Positions in the message count from zero: int at 0 is accepted, and the invalid kind at 1 is
  // reported as "return 1".
  iface.methods[0].returns = {Kind("int"), Kind("invalid")};
  EXPECT_EQ(ErrorText(rt->BindInterfaceDesc("ns", "Store", iface)),
            "method \"get\" return 1: type descriptor kind cannot be invalid");
  EXPECT_EQ(ErrorText(rt->BindValue("ns", "v", Any())), "capability \"ns\" value \"v\" cannot be nil");

  // Records bind as record types, times and other values as values.
  ASSERT_EQ(
      ErrorText(rt->Bind("b", {{"Point", Any(Point{1, 2})},
                               {"now", Any(base::Time())},
                               {"limit", Any(schema::Int(3))},
                               {"twice", binding::HostFunction([](schema::Int n) { return schema::Int(n * 2); })}})),
      "ok");
  ASSERT_EQ(ErrorText(rt->BindFunc("a", "f", [](std::string s) { return s; })), "ok");
  ASSERT_EQ(ErrorText(rt->BindFunc("a", "f", [](std::string s) { return s; })),
            "capability \"a\" callable \"f\" already registered");
  // The two are b.twice and a.f; the refused second a.f left no extra entry.
  EXPECT_EQ(rt->BoundFunctions().size(), 2u);
  // `now` and `limit`. The time counts as a value although Point, bound in the same map, became a
  // record type.
  EXPECT_EQ(rt->BoundValues().size(), 2u);
  // Only b.Point is listed, so the earlier refused attempts to bind ns.P left nothing behind.
  ASSERT_EQ(rt->BoundObjects().size(), 1u);
  EXPECT_EQ(rt->BoundObjects()[0].object_desc.name, "Point");
  EXPECT_EQ(rt->BoundObjects()[0].object_desc.fields.size(), 2u);

  // A load that fails on its empty source must not seal the bindings; the next bind depends on
  // that.
  ASSERT_EQ(ErrorText(rt->LoadSource("m", "")), "module source cannot be empty");
  ASSERT_EQ(ErrorText(rt->BindFunc("c", "g", [](std::string s) { return s; })), "ok");  // still open
  ASSERT_EQ(ErrorText(rt->LoadSource("m", "export fun f(): int { return 1 }\n")), "ok");
  const std::string sealed(kBindingsSealed);
  // Uses a namespace not bound before, so the refusal can come only from sealing and not from a
  // duplicate name.
  EXPECT_EQ(ErrorText(rt->BindFunc("new", "g", [](std::string s) { return s; })), sealed);
  EXPECT_EQ(ErrorText(rt->BindTypeAliasName("new", "T", "string")), sealed);
  auto twice = rt->LoadSource("other", "export fun f(): int { return 2 }\n");
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().Text(), "runtime already has root module loaded: \"m\"");
  // The text names the module already loaded, while Is() finds the wrapped cause, so callers need
  // not parse the message.
  EXPECT_TRUE(twice.error().Is(kErrRootAlreadyLoaded));
  EXPECT_EQ(rt->RootModule(), "m");
}

TEST(RuntimeTest, CallsAndResults) {
  auto fresh = Runtime::NewRuntime();
  auto before = fresh->Call("greet", {});
  EXPECT_EQ(Show(before), "refused: runtime has no module loaded");
  // Ok() speaks only of errors raised by the script. A call refused before the script ran still
  // answers true here, so callers must also check the pair's second member or Unwrap().
  EXPECT_TRUE(before.first.Ok());
  ASSERT_TRUE(before.first.Unwrap().has_value());
  EXPECT_EQ(before.first.Unwrap()->Text(), "runtime has no module loaded");

  auto rt = Loaded();
  struct Case {
    std::string stage;
    std::string callable;
    std::vector<Any> args;
    std::string want;
  };
  const std::string next_done = "error: callable \"ticks\": stream exhausted before next yield";
  // The rows run in order on one runtime and build on each other. With 9, ticks yields 1, then 2,
  // and the third next finds no yield; final then fails as well. With 4, final still succeeds,
  // running past both yields to return 4, after which next on 4 is exhausted. Reordering the rows
  // changes the expected results.
  const Case cases[] = {
      {"unary", "greet", {Any(std::string("ada"))}, "hello ada"},
      {"unary", "ratio", {Any(std::int32_t{5})}, "2"},
      {"unary", "nothing", {Any(std::int32_t{5})}, "void"},
      {"unary", "", {}, "refused: callable name cannot be empty"},
      {"next", "ticks", {Any(std::int32_t{9})}, "1"},
      {"next", "ticks", {Any(std::int32_t{9})}, "2"},
      {"next", "ticks", {Any(std::int32_t{9})}, next_done},
      {"final", "ticks", {Any(std::int32_t{9})}, "error: callable \"ticks\": stream exhausted before final result"},
      {"final", "ticks", {Any(std::int32_t{4})}, "4"},
      {"next", "ticks", {Any(std::int32_t{4})}, "error: callable \"ticks\": stream exhausted before next yield"},
  };
  for (const Case& c : cases) {
    auto got = c.stage == "next"    ? rt->CallNext(c.callable, c.args)
               : c.stage == "final" ? rt->CallFinal(c.callable, c.args)
                                    : rt->Call(c.callable, c.args);
    EXPECT_EQ(Show(got), c.want) << c.stage << " " << c.callable;
  }

  auto failed = rt->Call("ratio", {Any(std::int32_t{0})});
  // 10 / 0 fails inside the script, so the call itself was not refused: the second member stays
  // empty and the error sits in the Result.
  EXPECT_FALSE(failed.second.has_value());
  EXPECT_FALSE(failed.first.Ok());
  const RuntimeError* rec = failed.first.Unwrap()->As<RuntimeError>();
  ASSERT_NE(rec, nullptr);
  // Category and code identify the cause without depending on the wording of the message.
  EXPECT_EQ(rec->diagnostic.category, "runtime");
  EXPECT_EQ(rec->diagnostic.code, "division_by_zero");

  auto none = rt->Call("nothing", {Any(std::int32_t{1})});
  EXPECT_TRUE(none.first.Void());
  // Reading a void result as a string is an error, not an empty string.
  EXPECT_FALSE(none.first.AsString().has_value());
  // The pointer needs a type, because DecodeInto deduces T from it and a bare nullptr would not
  // compile. The null check comes before any decoding.
  std::string* no_target = nullptr;
  EXPECT_EQ(ErrorText(none.first.DecodeInto(no_target)), "decode target cannot be nil");
  EXPECT_EQ(*rt->Call("greet", {Any(std::string("x"))}).first.AsString(), "hello x");

  // A callable the module does not export is refused by the binding.
  EXPECT_TRUE(rt->Call("missing", {}).second.has_value());
  auto handle = rt->PrepareCallable("greet");
  ASSERT_TRUE(handle.has_value()) << handle.error().Text();
  EXPECT_EQ(Show(handle->Invoke({Any(std::string("h"))})), "hello h");
  // A default-made handle has no runtime behind it, and invoking it must give a refusal instead of
  // following the null pointer. A prepared handle holds a plain pointer, so its runtime has to
  // outlive it.
  EXPECT_EQ(Show(CallableHandle().Invoke({})), "refused: callable handle is not initialized");
  EXPECT_EQ(rt->LookupCallable("main", "nope").error().Text(), "callable \"nope\" not found in module \"main\"");
  EXPECT_EQ(rt->Exports("lib").error().Text(), "module \"lib\" not found");
  EXPECT_EQ(rt->Exports("main")->size(), 4u);

  // A budget's duration is a deadline; zero fields take the system's limits.
  auto spin = Loaded("export fun spin(): int { while true { }\n return 0 }\n");
  CallContext deadline;
  // 20,000,000 ns is 20 ms. The script loops forever, so nothing but the budget can end the call.
  deadline.budget.max_duration_ns = 20'000'000;
  auto timed = spin->CallContext(deadline, "spin", {});
  // Named after the callable when the deadline passes in its body; on a
  // loaded machine the 20 ms may already have gone by before the body
  // starts, and the check made there reports the context's end alone.
  EXPECT_THAT(Show(timed), ::testing::AnyOf("error: source-defined callable \"spin\": context deadline exceeded",
                                            "error: context deadline exceeded"));
  // No duration is given here, so the default instruction limit has to stop the loop; without it
  // the test would hang. The call also shows that the runtime still runs code after the timed-out
  // one.
  EXPECT_EQ(Show(spin->Call("spin", {})), "error: source-defined callable \"spin\": instruction budget exceeded");
}

TEST(RuntimeTest, LifecycleAndPackages) {
  auto rt = Loaded();
  // Reload drops the old module before the new source compiles, so a syntax error leaves the
  // runtime with no root. ReloadPackage, tested below, keeps the old one instead.
  EXPECT_NE(ErrorText(rt->Reload("main", "export fun f( {")), "ok");
  EXPECT_EQ(rt->RootModule(), "");
  EXPECT_EQ(Show(rt->Call("greet", {Any(std::string("a"))})), "refused: runtime has no module loaded");
  ASSERT_EQ(ErrorText(rt->Reload("main", kMain)), "ok");
  EXPECT_EQ(Show(rt->Call("greet", {Any(std::string("a"))})), "hello a");  // the bindings survived

  auto clone = rt->Clone();
  ASSERT_TRUE(clone.has_value()) << clone.error().Text();
  // The clone has no root module yet, but it refuses new bindings because it takes over ones
  // already committed. Loading into it is still allowed, and host.invoke works there.
  EXPECT_EQ(ErrorText((*clone)->BindFunc("x", "y", [](std::string s) { return s; })), std::string(kBindingsSealed));
  ASSERT_EQ(ErrorText((*clone)->LoadSource("c", kMain)), "ok");
  EXPECT_EQ(Show((*clone)->Call("greet", {Any(std::string("b"))})), "hello b");

  Package v1 = Pkg("app", "1", "main",
                   {{"main", "import { base } from \"lib\"\nexport fun v(): int { return base() }\n"},
                    {"lib", "export fun base(): int { return 1 }\n"}});
  Package v2 = v1;
  v2.version = "2";
  // Replaces the whole map, so this package has no "lib" of its own. v() can give 1 + 1 = 2 only
  // if the import is found through the package loaded before.
  v2.modules = {{"main", "import { base } from \"lib\"\nexport fun v(): int { return base() + 1 }\n"}};
  Package broken = v1;
  broken.modules["main"] = "import { gone } from \"nowhere\"\nexport fun v(): int { return gone() }\n";

  auto app = Runtime::NewRuntime();
  Package upper = v1;
  upper.hash = v1.ComputeHash();
  // The same digest in upper case must be refused: hashes are compared as text, and the computed
  // one is lower case.
  for (char& ch : upper.hash) ch = char(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(ErrorText(app->LoadPackage(upper)), "package hash mismatch");
  Package hashed = v1;
  hashed.hash = v1.ComputeHash();
  // Loading on the same runtime works, so the mismatch above did not leave a root module behind.
  ASSERT_EQ(ErrorText(app->LoadPackage(hashed)), "ok");
  // The root comes first, followed by what it imports.
  EXPECT_EQ(app->LoadedModules(), (std::vector<std::string>{"main", "lib"}));
  EXPECT_EQ(Show(app->Call("v", {})), "1");

  // A failed swap leaves the old package running; a good one replaces it and
  // still finds "lib" through the earlier package's resolver.
  auto failed = app->ReloadPackage(broken);
  ASSERT_FALSE(failed.has_value());
  // Searches for the resolver's message, since the full text may wrap it in more context.
  EXPECT_NE(failed.error().Text().find("module \"nowhere\" not found in package"), std::string::npos)
      << failed.error().Text();
  EXPECT_NE(failed.error().As<CompileError>(), nullptr);
  EXPECT_EQ(Show(app->Call("v", {})), "1");
  ASSERT_EQ(ErrorText(app->ReloadPackage(v2)), "ok");
  EXPECT_EQ(Show(app->Call("v", {})), "2");

  auto deps = Runtime::NewRuntime();
  ASSERT_EQ(ErrorText(deps->LoadSourceWithDeps(
                "main",
                "import { a } from \"lib/a\"\nimport { b } from \"lib/b\"\nexport fun s(): int { return a() + b() }\n",
                {{"lib/a", "export fun a(): int { return 1 }\n"}, {"lib/b", "export fun b(): int { return 2 }\n"}})),
            "ok");
  EXPECT_EQ(deps->LoadedModules(), (std::vector<std::string>{"main", "lib/a", "lib/b"}));
  EXPECT_EQ(Show(deps->Call("s", {})), "3");

  ASSERT_EQ(ErrorText(app->Close()), "ok");
  // Closing twice is allowed and reports success again.
  EXPECT_EQ(ErrorText(app->Close()), "ok");
  // After Close the wording depends on the operation: loading and cloning say "not initialized",
  // while Reset and calls say "closed". Code that matches these texts must expect both.
  EXPECT_EQ(ErrorText(app->LoadSource("m", "x")), "runtime is not initialized");
  EXPECT_EQ(ErrorText(app->Reset()), "runtime is closed");
  EXPECT_EQ(app->Clone().error().Text(), "runtime is not initialized");
  EXPECT_EQ(Show(app->Call("v", {})), "refused: runtime is closed");
  // The nil record is reported even on a closed runtime, so the argument is checked before the
  // runtime's state.
  EXPECT_EQ(ErrorText(app->BindStruct("ns", "P", Any())), "struct value cannot be nil");
}

TEST(RuntimeTest, CallsIntoOneRuntimeAreSerialised) {
  auto rt = Loaded(
      "import { invoke } from \"host\"\n"
      "export fun count(n: int): int { var i: int = 0\n while i < n { i = i + 1 }\n return i }\n");
  // Atomic because four threads may add to it at once, over 4 x 20 = 80 calls in all.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        if (Show(rt->Call("count", {Any(std::int32_t{500})})) != "500") ++wrong;
      }
    });
  }
  // The threads hold references to locals of this test, so they must be joined before the count is
  // read and before the runtime goes away.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);

  // A host function that calls back into its own runtime is refused.
  auto self = Runtime::NewRuntime();
  // The function is stored in the runtime it calls, so it captures a plain pointer; owning the
  // runtime from there would form a cycle. The pointer stays valid because `self` outlives the
  // call.
  Runtime* raw = self.get();
  ASSERT_TRUE(self->BindFunc("host", "again",
                             [raw](std::string) {
                               // This thread already holds the runtime's lock, and std::mutex is
                               // not recursive, so the nested call must be refused before it tries
                               // to lock. The refusal is handed back as an ordinary string, which
                               // is why the outer call succeeds and its text has no "refused:"
                               // prefix.
                               auto r = raw->Call("outer", {});
                               return r.second ? r.second->Text() : std::string("entered");
                             })
                  .has_value());
  ASSERT_EQ(ErrorText(self->LoadSource("m",
                                       "import { again } from \"host\"\n"
                                       "export fun outer(): string { return again(\"x\") }\n")),
            "ok");
  EXPECT_EQ(Show(self->Call("outer", {})), std::string(kRuntimeReentered));
}

TEST(RuntimeTest, ImportedHostValuesAndRecords) {
  auto rt = Runtime::NewRuntime();
  ASSERT_EQ(ErrorText(rt->BindValue("cfg", "limit", Any(schema::Int(3)))), "ok");
  // Only the record's type is bound, so the zeros in this sample never reach the script. The
  // script needs the type to declare `p: Point`.
  ASSERT_EQ(ErrorText(rt->BindStruct("cfg", "Point", Any(Point{}))), "ok");
  ASSERT_EQ(ErrorText(rt->BindFunc("cfg", "origin", []() { return Point{4, 5}; })), "ok");
  ASSERT_EQ(ErrorText(rt->LoadSource("m",
                                     "import { limit, origin, Point } from \"cfg\"\n"
                                     "export fun lim(): int { return limit }\n"
                                     "export fun ox(): int { var p: Point = origin()\n return p.x + p.y }\n")),
            "ok");
  EXPECT_EQ(Show(rt->Call("lim", {})), "3");
  // origin() returns {4, 5} from the host, and the script adds the two fields to get 9.
  EXPECT_EQ(Show(rt->Call("ox", {})), "9");
}

// A host value as compact text: records and maps as {k:v}, lists as [..].
std::string Render(const Any& v) {
  if (const auto* m = v.Get<std::map<std::string, Any>>()) {
    std::string out = "{";
    // A size above 1 means something already follows the opening brace, so a comma is due.
    // std::map iterates in key order, which keeps the text the same on every run.
    for (const auto& [k, e] : *m) out += (out.size() > 1 ? "," : "") + k + ":" + Render(e);
    return out + "}";
  }
  if (const auto* l = v.Get<std::vector<Any>>()) {
    std::string out = "[";
    for (const Any& e : *l) out += (out.size() > 1 ? "," : "") + Render(e);
    return out + "]";
  }
  // Quotes keep the string "7" distinct from the number 7 in the expected texts.
  if (const auto* s = v.Get<std::string>()) return "\"" + *s + "\"";
  if (const auto* i = v.Get<schema::Int>()) return std::to_string(std::int64_t(*i));
  if (const auto* b = v.Get<bool>()) return *b ? "true" : "false";
  if (v.IsNil()) return "null";
  return std::string(v.TypeName());
}

// Wraps the map in an Any to reuse the rendering above, and turns a failed read into "error: "
// plus its message.
std::string Render(const base::Result<std::map<std::string, Any>>& vars) {
  return vars ? Render(Any(*vars)) : "error: " + vars.error().Text();
}

TEST(RuntimeTest, ExportedVariablesAreReadAsHostValues) {
  auto rt = Runtime::NewRuntime();
  EXPECT_EQ(Render(rt->ExportedVariables("m")), "error: " + std::string(kNoModuleLoaded));
  Runtime* raw = rt.get();
  // Runs while a call is in progress and returns the refusal as its string, so the script can pass
  // it out through look().
  ASSERT_TRUE(rt->BindFunc("host", "peek", [raw](std::string module) {
                  auto vars = raw->ExportedVariables(module);
                  return vars ? std::string("read") : vars.error().Text();
                }).has_value());
  ASSERT_EQ(ErrorText(rt->LoadSourceWithDeps(
                "m",
                "import { peek } from \"host\"\n"
                "import { base } from \"lib\"\n"
                "struct Spot { type: string, at: array<int>, on: bool }\n"
                "export var hits: int = base\n"
                "export var spot: Spot = Spot{type: \"home\", at: [1, 2], on: true}\n"
                "var hidden: string = \"no\"\n"
                "export fun hit(): int { hits = hits + 1\n spot.type = \"away\"\n hidden = \"yes\"\n return hits }\n"
                "export fun look(): string { return peek(\"m\") }\n",
                {{"lib", "export var base: int = 7\nvar own: int = 8\nexport fun f(): int { return own }\n"}})),
            "ok");
  // Only exported variables, as the module's code left them.
  EXPECT_EQ(Render(rt->ExportedVariables("m")), "{hits:7,spot:{at:[1,2],on:true,type:\"home\"}}");
  // An imported module is addressed by its import path. `own` is left out because it is not
  // exported, even though an exported function reads it.
  EXPECT_EQ(Render(rt->ExportedVariables("lib")), "{base:7}");
  EXPECT_EQ(Show(rt->Call("hit", {})), "8");
  // A new read sees both the replaced number, 7 + 1 = 8, and the field changed inside the record.
  // `hidden` was changed too but still does not appear.
  EXPECT_EQ(Render(rt->ExportedVariables("m")), "{hits:8,spot:{at:[1,2],on:true,type:\"away\"}}");
  EXPECT_EQ(Render(rt->ExportedVariables("nope")), "error: module \"nope\" not found");
  // Never from inside a call of the same runtime.
  EXPECT_EQ(Show(rt->Call("look", {})), std::string(kRuntimeReentered));
  ASSERT_EQ(ErrorText(rt->Close()), "ok");
  // A closed runtime gives a different error from one that has not loaded anything yet.
  EXPECT_EQ(Render(rt->ExportedVariables("m")), "error: " + std::string(kRuntimeClosed));
}

TEST(CallableInfoTest, RequestAndResponseRecords) {
  schema::CallableDesc one;
  one.name = "place";
  one.parameters.resize(1);
  one.parameters[0].name = "x";
  one.parameters[0].type.kind = "class";
  one.parameters[0].type.name = "x";
  // For a class the record's name comes from class_name, so "Order" is expected and not the type's
  // name "x". The struct returned below has only `name`, and that is used.
  one.parameters[0].type.class_name = "Order";
  one.returns = {Kind("struct")};
  one.returns[0].name = "Receipt";
  CallableInfo info = CallableInfoFromDesc(one);
  // No mode was set in the description; an empty one is reported as "unary".
  EXPECT_EQ(info.mode, "unary");
  ASSERT_TRUE(info.req_desc.has_value());
  EXPECT_EQ(info.req_desc->kind, "class");
  EXPECT_EQ(info.req_desc->name, "Order");
  ASSERT_TRUE(info.resp_desc.has_value());
  EXPECT_EQ(info.resp_desc->name, "Receipt");

  schema::CallableDesc two = one;
  // The added parameter is a class as well, yet the request record disappears: it is the count of
  // exactly one that matters. The second return value removes the response record in the same way.
  two.parameters.push_back(one.parameters[0]);
  two.returns.push_back(Kind("int"));
  CallableInfo plain = CallableInfoFromDesc(two);
  EXPECT_FALSE(plain.req_desc.has_value());
  EXPECT_FALSE(plain.resp_desc.has_value());
}

}  // namespace
}  // namespace zarvo::script::runtime_test
