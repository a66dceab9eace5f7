// Loading root modules into a front end over the real host binding: the
// registries, what each failed step leaves behind and invocation through
// the binding.
#include "zarvo/internal/script/frontend/frontend.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "zarvo/binding/script_binding.h"
#include "zarvo/diagnostics/diagnostic.h"
#include "zarvo/internal/script/frontend/binding_surface.h"
#include "zarvo/internal/script/frontend/script_adapter.h"
#include "zarvo/internal/script/frontend/testing/backends.h"
#include "zarvo/internal/script/frontend/testing/linking.h"

namespace zarvo::internal::script::frontend {
namespace {

using schema::Any;
using testing::LoweringWithDeclarations;
using testing::MapResolver;
using testing::RecordingLowering;
using testing::ScriptedRuntime;
using Texts = std::vector<std::string>;

// Keeps the binding beside the front end built over it, so a test can compare the two: what the
// binding accepted may differ from what the front end's own tables show after a load that failed
// part way.
struct Loaded {
  std::shared_ptr<binding::ScriptBinding> binding;
  Frontend frontend;
};

// A binding with one host function "host.echo", and a front end over it.
Loaded NewLoaded() {
  // The host function is bound before the front end is made, because New fills the callable table
  // from what the binding lists at that moment. Bound later, "host.echo" would be missing from the
  // table until a Refresh or a load rebuilt it.
  auto b = std::make_shared<binding::ScriptBinding>();
  EXPECT_TRUE(b->BindFunction("host.echo", [](std::string s) { return s; }).has_value());
  auto f = Frontend::New(std::make_shared<BindingSurface>(b));
  EXPECT_TRUE(f.has_value());
  return {b, std::move(*f)};
}

// Mixes an exported unary callable, an unexported one and an exported stream, plus one struct, one
// interface and one enum. The counts below depend on it: with "host.echo" the callable table holds
// 3 + 1 = 4 entries, of which 2 are exported.
const char kRoot[] =
    "package demo\n"
    "export fun add(a: int, b: int): int { return a + b }\n"
    "fun helper(): int { return 1 }\n"
    "export stream fun count(n: int): int { yield 1\n return n }\n"
    "struct Point { x: int }\n"
    "interface Shape { fun area(): float }\n"
    "enum Color { Red, Green }\n";

// Keeps the order of the list, so comparing the result also checks the order in which exports are
// reported.
Texts Names(const std::vector<schema::CallableDesc>& list) {
  Texts out;
  for (const auto& c : list) out.push_back(c.name);
  return out;
}

// Reads the inner of two failure layers. A call the binding refuses yields no outcome, just an
// error; an accepted call yields an outcome that may itself carry an error, whose diagnostic code
// is returned here.
std::string OutcomeCode(const invoke::InvocationOutcome& o) {
  return o.result.error ? o.result.error->diagnostic_code : std::string("(value)");
}

TEST(FrontendLoad, NeedsABinding) {
  EXPECT_EQ(Frontend::New(nullptr).error().Text(), "script binding is required");
  // A surface wrapped round a null binding is itself not null, so New accepts it and the missing
  // binding comes to light at the first load.
  auto no_registry = Frontend::New(std::make_shared<BindingSurface>(nullptr));
  ASSERT_TRUE(no_registry.has_value());
  EXPECT_EQ(no_registry->LoadSource(kRoot).error().Text(), "script binding is required");
  EXPECT_EQ(Frontend().Invoke("add", {}).error().Text(), "script binding is required");
  EXPECT_EQ(Frontend().LoadSource(kRoot).error().Text(), "script binding is required");
}

TEST(FrontendLoad, RegistersTheRootAndAnswersLookups) {
  Loaded l = NewLoaded();
  EXPECT_TRUE(l.frontend.Callable("host.echo").has_value());  // listed by New
  ASSERT_TRUE(l.frontend.LoadSource(kRoot).has_value());

  EXPECT_EQ(Names(l.frontend.ExportedCallables()), (Texts{"add", "count"}));
  Texts callables;
  for (const auto& [name, desc] : l.frontend.Callables()) callables.push_back(name);
  // Callables come from an ordered map and so are sorted by name, whereas the source declares
  // "helper" between "add" and "count".
  EXPECT_EQ(callables, (Texts{"add", "count", "helper", "host.echo"}));
  EXPECT_TRUE(l.frontend.Callable("helper").has_value());
  EXPECT_FALSE(l.frontend.LookupExportedCallable("helper").has_value());
  EXPECT_FALSE(l.frontend.LookupExportedCallable("Add").has_value());
  ASSERT_TRUE(l.frontend.Object("Point").has_value());
  EXPECT_EQ(l.frontend.Objects().size(), 1u);
  ASSERT_EQ(l.frontend.Interfaces().size(), 1u);
  ASSERT_EQ(l.frontend.Enums().size(), 1u);
  EXPECT_EQ(l.frontend.Enums()[0].members.size(), 2u);
  EXPECT_EQ(l.frontend.PackageName(), "demo");
  // Every root callable went to the binding with an adapter.
  for (const char* name : {"add", "helper", "count"}) {
    // Registration has two halves, checked separately: the descriptor in the callable source and
    // the adapter in the executor source that carries out the call.
    EXPECT_TRUE(l.binding->CallableSource()->Lookup(name).has_value()) << name;
    EXPECT_NE(l.binding->ExecutorSource()->Lookup(name), nullptr) << name;
  }

  // Copies: what a caller changes never reaches the tables.
  auto add = l.frontend.LookupExportedCallable("add");
  add->name = "changed";
  auto point = l.frontend.Object("Point");
  point->name = "changed";
  EXPECT_EQ(l.frontend.LookupExportedCallable("add")->name, "add");
  EXPECT_EQ(l.frontend.Object("Point")->name, "Point");

  // Refresh empties objects and interfaces until the next load.
  l.frontend.Refresh();
  EXPECT_TRUE(l.frontend.Objects().empty());
  EXPECT_TRUE(l.frontend.Interfaces().empty());
  // "add" survives because Refresh rebuilds the callable table from the binding, which still holds
  // it. The object and interface tables are emptied and not rebuilt from there.
  EXPECT_TRUE(l.frontend.Callable("add").has_value());
}

TEST(FrontendLoad, RegistryDeclarations) {
  Loaded l = NewLoaded();
  EXPECT_TRUE(l.frontend.CompiledDeclarations().PackageName().empty());
  ASSERT_TRUE(l.frontend.LoadSource(kRoot).has_value());
  const CompiledDeclarations d = l.frontend.CompiledDeclarations();
  EXPECT_EQ(d.PackageName(), "demo");
  EXPECT_EQ(d.CallableDeclarations().size(), 4u);  // the host's callable too
  for (const auto& c : d.CallableDeclarations()) {
    // The flag is false even for "add" and "count". In registry declarations the exports have to
    // be read from the separate exported list, checked below.
    EXPECT_FALSE(c.exported) << c.desc.name;
    EXPECT_EQ(c.source, nullptr) << c.desc.name;
  }
  EXPECT_EQ(Names(d.ExportedCallables()), (Texts{"add", "count"}));
  ASSERT_EQ(d.ExportedMetadata().size(), 2u);
  EXPECT_EQ(d.ExportedMetadata()[0].return_type, "int");
  EXPECT_EQ(d.Objects().size(), 1u);
  EXPECT_TRUE(d.ExportedObjects().empty());
  EXPECT_EQ(d.EnumDeclarations().size(), 1u);
  EXPECT_FALSE(d.LinkedModules().has_value());
}

TEST(FrontendLoad, InvocationsGoThroughTheBinding) {
  Loaded l = NewLoaded();
  auto hook = std::make_shared<ScriptedRuntime>();
  hook->answer = Any(std::int32_t{7});
  // Set before the load, since the runtime evaluates callables registered by loads that come after
  // it.
  l.frontend.SetVMCompileHook(hook);
  ASSERT_TRUE(l.frontend.LoadSource(kRoot).has_value());
  EXPECT_EQ(hook->calls, (Texts{"program"}));

  struct Case {
    std::string callable;
    std::string stage;
    std::vector<Any> args;
    std::string want;  // the refusal's text, or the outcome's code
  };
  // Each case ends in one string whichever way the call goes: the refusal's text when the binding
  // turns it down, else the code of the outcome. "count" is tried at three stages to show that a
  // stream takes "next" and "final" but not "unary".
  const std::vector<Case> cases = {
      {"host.echo", "unary", {Any(std::string("hi"))}, "(value)"},
      {"helper", "unary", {}, "(value)"},  // not exported, still invocable
      {"count", "unary", {Any(std::int32_t{1})}, R"(streaming callable "count" does not support "unary" stage)"},
      {"count", "next", {Any(std::int32_t{1})}, "(value)"},
      {"count", "final", {Any(std::int32_t{1})}, "(value)"},
      {"add",
       "next",
       {Any(std::int32_t{1}), Any(std::int32_t{2})},
       R"(unary callable "add" does not support "next" stage)"},
      {"missing", "unary", {}, R"(callable "missing" is not registered)"},
  };
  for (const Case& c : cases) {
    auto out = l.frontend.InvokeStage(c.callable, c.stage, c.args);
    EXPECT_EQ(out ? OutcomeCode(*out) : out.error().Text(), c.want) << c.callable << " " << c.stage;
  }
  // Of the seven cases, "host.echo" runs the host's own function and three are refused by the
  // binding before evaluation. That leaves three calls reaching the runtime, after the "program"
  // entry recorded while loading.
  EXPECT_EQ(hook->calls, (Texts{"program", "helper/unary", "count/next", "count/final"}));
  auto unary = l.frontend.Invoke("count", {Any(std::int32_t{1})});
  EXPECT_FALSE(unary.has_value());
}

TEST(FrontendLoad, AHookThatCannotEvaluateGivesNoEvaluatorOutcomes) {
  Loaded l = NewLoaded();
  auto hook = std::make_shared<LoweringWithDeclarations>();
  l.frontend.SetVMCompileHook(hook);
  ASSERT_TRUE(l.frontend.LoadSource(kRoot).has_value());
  EXPECT_EQ(hook->calls, (Texts{"declarations:3"}));
  auto out = l.frontend.Invoke("add", {Any(std::int32_t{1}), Any(std::int32_t{2})});
  // The call itself is accepted, so the missing evaluator is reported inside the outcome and not
  // as a failed result.
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  ASSERT_TRUE(out->result.error.has_value());
  EXPECT_EQ(out->result.kind, "error");
  EXPECT_EQ(out->result.error->diagnostic_code, "no_evaluator");
  EXPECT_EQ(out->result.error->category, "host");
  EXPECT_EQ(out->result.error->message, R"(source-defined callable "add" has no evaluator)");
  ASSERT_EQ(out->result.error->stack.size(), 1u);
  EXPECT_EQ(out->result.error->stack[0].stage, "unary");
  // The stream's frame also names "unary", whatever stage was asked for.
  auto next = l.frontend.InvokeStage("count", "next", {Any(std::int32_t{1})});
  ASSERT_TRUE(next.has_value() && next->result.error.has_value());
  EXPECT_EQ(next->result.error->stack.at(0).stage, "unary");
}

TEST(FrontendLoad, WhatEachFailedStepLeavesBehind) {
  {  // lowering fails: nothing registered, no diagnostic
    Loaded l = NewLoaded();
    auto hook = std::make_shared<RecordingLowering>();
    hook->fail = "lowering broke";
    l.frontend.SetVMCompileHook(hook);
    EXPECT_EQ(l.frontend.LoadSource(kRoot).error().Text(), "lowering broke");
    EXPECT_FALSE(l.frontend.Callable("add").has_value());
    EXPECT_FALSE(l.binding->CallableSource()->Lookup("add").has_value());
    EXPECT_TRUE(l.frontend.LastModuleDiagnostics().empty());
    // Linking comes before lowering, so the graph is already set when the hook fails, while
    // registration has not begun.
    EXPECT_TRUE(l.frontend.Graph().has_value());
  }
  {  // two objects of one name: refused after the callables were registered
    Loaded l = NewLoaded();
    // A struct and a class share the one object table, so the second "P" clashes. Callables are
    // registered before objects, which leaves "f" in the binding and among the exports although
    // the load fails and the front end's callable table is not rebuilt.
    auto err = l.frontend.LoadSource("export fun f(): int { return 1 }\nstruct P { x: int }\nclass P { }\n");
    EXPECT_EQ(err.error().Text(), R"(object "P" already registered)");
    EXPECT_TRUE(l.binding->CallableSource()->Lookup("f").has_value());
    EXPECT_EQ(Names(l.frontend.ExportedCallables()), (Texts{"f"}));
    EXPECT_FALSE(l.frontend.Callable("f").has_value());  // not rebuilt
  }
  {  // a second root with a repeated callable: the binding refuses it
    Loaded l = NewLoaded();
    ASSERT_TRUE(l.frontend.LoadSource(kRoot).has_value());
    // The name alone makes the clash: this "add" takes no parameters, unlike the one already
    // registered.
    EXPECT_EQ(l.frontend.LoadSource("export fun add(): int { return 1 }").error().Text(),
              R"(callable "add" already registered)");
    // "other" is a new name and passes, so the load gets as far as the objects, where "Point" from
    // the first load is still stored.
    EXPECT_EQ(l.frontend.LoadSource("export fun other(): int { return 1 }\nstruct Point { y: int }").error().Text(),
              R"(object "Point" already registered)");
  }
}

TEST(FrontendLoad, LinkingThroughTheResolver) {
  Loaded l = NewLoaded();
  // "lib/relay" passes on "greet" from "lib/core", giving a chain two modules deep. "lib/a" and
  // "lib/b" re-export each other, but that cycle does no harm until a root imports one of them.
  auto resolver = std::make_shared<MapResolver>(std::map<std::string, std::string, std::less<>>{
      {"lib/core", "export fun greet(n: string): string { return n }\n"},
      {"lib/relay", "export greet from \"lib/core\"\nexport fun relayed(): int { return 1 }\n"},
      {"lib/a", "export * from \"lib/b\"\nexport fun a(): int { return 1 }\n"},
      {"lib/b", "export * from \"lib/a\"\n"},
  });
  l.frontend.SetModuleResolver(resolver);
  auto loaded = l.frontend.LoadSource(
      "import relayed from \"lib/relay\"\n"
      "export greet from \"lib/relay\"\n"
      "export fun mine(): int { return relayed() }\n");
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Text();
  // The root's own "mine" comes first even though the re-export of "greet" is written above it.
  EXPECT_EQ(Names(l.frontend.ExportedCallables()), (Texts{"mine", "greet"}));
  ASSERT_TRUE(l.frontend.LookupExportedCallable("greet").has_value());
  for (const auto& [name, desc] : l.frontend.Callables()) EXPECT_NE(name.rfind("__module_", 0), 0u) << name;
  EXPECT_FALSE(l.frontend.Callable("__module_lib_relay__relayed").has_value());
  Texts linked;
  for (const auto& m : l.frontend.LinkedModules()) linked.push_back(m.path);
  // "lib/core" is not imported by the root; it is linked because "lib/relay" re-exports from it.
  EXPECT_EQ(linked, (Texts{"lib/relay", "lib/core"}));

  // A later root without imports keeps the linked modules of the last one.
  ASSERT_TRUE(l.frontend.LoadSource("export fun second(): int { return 2 }").has_value());
  EXPECT_EQ(l.frontend.LinkedModules().size(), 2u);
  EXPECT_EQ(l.frontend.Graph()->String(), "(empty graph)");

  // A cycle: one diagnostic whose path starts and ends alike; the registries
  // are unchanged.
  auto cyclic = l.frontend.LoadSource("import a from \"lib/a\"\nexport fun c(): int { return 1 }\n");
  ASSERT_FALSE(cyclic.has_value());
  ASSERT_EQ(l.frontend.LastModuleDiagnostics().size(), 1u);
  const ModuleDiagnostic d = l.frontend.LastModuleDiagnostics()[0];
  EXPECT_EQ(d.code, "cyclic_import");
  EXPECT_EQ(d.category, "load");
  ASSERT_GE(d.cycle_path.size(), 2u);
  EXPECT_EQ(d.cycle_path.front(), d.cycle_path.back());
  // The cycle stops the load at linking, before registration, so the name "c" stays free.
  EXPECT_FALSE(l.frontend.Callable("c").has_value());

  // A parse error clears the diagnostic of the last load.
  EXPECT_FALSE(l.frontend.LoadSource("export fun (").has_value());
  EXPECT_TRUE(l.frontend.LastModuleDiagnostics().empty());
  // So does a failure of another category (an export boundary is "schema").
  ASSERT_FALSE(l.frontend.LoadSource("import a from \"lib/a\"\nexport fun c(): int { return 1 }\n").has_value());
  EXPECT_FALSE(l.frontend.LastModuleDiagnostics().empty());
  auto boundary = l.frontend.LoadSource("class Engine { }\nexport fun f(e: Engine): int { return 1 }\n");
  ASSERT_FALSE(boundary.has_value());
  EXPECT_EQ(diagnostics::FromError(&boundary.error()).category, "schema");
  EXPECT_TRUE(l.frontend.LastModuleDiagnostics().empty());
}

TEST(FrontendLoad, ImportsFromTheBindingsCapabilities) {
  auto b = std::make_shared<binding::ScriptBinding>();
  binding::CapabilityBuilder cap("cfg", "host");
  ASSERT_TRUE(cap.AddValue("limit", Any(std::int64_t{5})).has_value());
  ASSERT_TRUE(b->RegisterCapability(*cap.Build()).has_value());
  auto f = Frontend::New(std::make_shared<BindingSurface>(b));
  ASSERT_TRUE(f.has_value());
  // Neither a resolver nor separate capabilities are set: a front end with a binding links "cfg"
  // from the capabilities registered there.
  ASSERT_TRUE(f->LoadSource("import { limit } from \"cfg\"\nexport fun get(): int { return 1 }\n").has_value());
  auto explained = f->ExplainRootImport("limit");
  ASSERT_TRUE(explained.has_value());
  EXPECT_EQ(explained->source_kind, "native");
  EXPECT_TRUE(explained->resolved);
  EXPECT_FALSE(f->LoadSource("import { nothing } from \"cfg\"\nexport fun g(): int { return 1 }\n").has_value());
  ASSERT_EQ(f->LastModuleDiagnostics().size(), 1u);
  // The source kind shows that the name was looked for in a host capability and not in a script
  // module.
  EXPECT_EQ(f->LastModuleDiagnostics()[0].source_kind, "native");
}

}  // namespace
}  // namespace zarvo::internal::script::frontend
