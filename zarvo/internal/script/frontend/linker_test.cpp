// Linking root modules against script modules and host capabilities: import
// records, renaming, re-exports, the module cache, graphs and the module
// diagnostics of failed links.
#include "zarvo/internal/script/frontend/linker.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "zarvo/diagnostics/diagnostic.h"
#include "zarvo/internal/script/frontend/frontend.h"
#include "zarvo/internal/script/frontend/parser.h"
#include "zarvo/internal/script/frontend/testing/linking.h"

namespace zarvo::internal::script::frontend {
namespace {

using testing::MapResolver;
using testing::StaticCapabilities;
using Sources = std::map<std::string, std::string, std::less<>>;
using Texts = std::vector<std::string>;

// Sets only kind and name and leaves the rest of the descriptor at its defaults, so the type lines
// expected below show a scalar as just {"kind":"scalar","name":"int"}.
schema::TypeDesc ScalarType(std::string name) {
  schema::TypeDesc t;
  t.kind = "scalar";
  t.name = std::move(name);
  return t;
}

// A host with a console (callable log, struct Line, interface Sink that is
// also a value, alias Level) and a cfg capability (value limit).
std::shared_ptr<StaticCapabilities> Host() {
  CapabilityDesc console;
  console.name = "console";
  schema::CallableDesc log;
  log.name = "log";
  log.mode = "unary";
  console.callables.push_back(log);
  schema::ObjectDesc line;
  line.kind = "struct";
  line.name = "Line";
  console.objects.push_back(line);
  console.interfaces.push_back(schema::InterfaceDesc{"Sink", {}});
  // The same name is offered as an interface and as a value, so a single import of Sink yields two
  // records: a native_value among the symbols and an interface among the types.
  console.values.push_back({"Sink", ScalarType("any")});
  console.type_aliases["Level"] = ScalarType("int");
  CapabilityDesc cfg;
  cfg.name = "cfg";
  cfg.values.push_back({"limit", ScalarType("int")});
  return std::make_shared<StaticCapabilities>(std::vector<CapabilityDesc>{console, cfg});
}

// Module sources by path, the default library of LinkRoot. Entries depend on each other: lib/far,
// lib/relay and lib/core form a chain of named re-exports; lib/wild re-exports lib/a and lib/b
// whole while declaring a shared of its own, as lib/b does; cyc/a and cyc/b re-export each other;
// ty/a and ty/b form a cycle that passes a type by name; a-b and a.b have the same sanitised form,
// a_b. Editing one entry can change the expected lists of several tests.
const Sources kLibrary = {
    {"lib/util",
     "export fun greet(name: string): string { return name }\nexport var limit: int = 3\n"
     "export struct Point { x: int }\nexport enum Color { Red, Green }\nexport type Num = int\n"
     "export interface Shape { fun area(): float }\n"},
    {"lib/core", "export fun greet(): string { return \"core\" }\n"},
    {"lib/relay", "export greet from \"lib/core\"\nexport fun own() { }\n"},
    {"lib/a", "export fun fromA() { }\n"},
    {"lib/b", "export fun fromB() { }\nexport fun shared() { }\n"},
    {"lib/wild", "export * from \"lib/a\"\nexport * from \"lib/b\"\nexport fun shared() { }\n"},
    {"ui/form-kit.base", "export fun render() { }\nfun helper() { }\n"},
    {"mod/logs", "export log from \"console\"\n"},
    {"cyc/a", "export * from \"cyc/b\"\nexport fun x() { }\n"},
    {"cyc/b", "export * from \"cyc/a\"\n"},
    {"ty/a", "export * from \"ty/b\"\nexport struct Point { x: int }\nexport fun f() { }\n"},
    {"ty/b", "export Point from \"ty/a\"\n"},
    {"a-b", "export fun one() { }\n"},
    {"a.b", "export fun two() { }\n"},
    {"lib/far", "export greet from \"lib/relay\"\n"},
    {"lib/empty", "fun hidden() { }\n"},
    {"bad/boundary", "class W { }\nexport fun f(w: W) { }\n"},
};

// Keeps the front end together with its first result, because tests go on to ask it for the graph,
// the diagnostics and further links. The resolver is shared with the front end so that fetches can
// still be counted after a link.
struct Linked {
  Frontend frontend;
  std::shared_ptr<MapResolver> resolver;
  base::Result<CompiledDeclarations> result;
};

// Each call builds a new front end, so no module is cached from an earlier test. The result starts
// as an empty success and is replaced by the link's outcome; a failure is handed back, not
// asserted, and the caller has to check it before reading declarations. Resolver and capabilities
// are set before LinkSource, which needs both to settle imports.
std::unique_ptr<Linked> LinkRoot(const std::string& root, const Sources& sources = kLibrary) {
  auto l = std::make_unique<Linked>(Linked{{}, std::make_shared<MapResolver>(sources), CompiledDeclarations()});
  l->frontend.SetModuleResolver(l->resolver);
  l->frontend.SetHostCapabilities(Host());
  l->result = l->frontend.LinkSource(root);
  return l;
}

// Flattens a record to one comparable line: local name, kind, target name, target module, source
// kind. Importing limit as lim from cfg gives "lim native_value cfg.limit @cfg native".
std::string SymbolLine(const ImportedSymbolMetadata& s) {
  return s.local_name + " " + s.kind + " " + s.target_name + " @" + s.target_module_path + " " + s.source_kind;
}
// Includes the descriptor as JSON because it can differ from the type text beside it: Point
// imported as P has the text Point, but a descriptor named P.
std::string TypeLine(const ImportedTypeMetadata& t) {
  return t.local_name + " " + t.kind + " " + t.type + " " + schema::DescriptorToJSON(t.type_desc) + " " + t.source_kind;
}

TEST(LinkerTest, ImportsResolveToTheirLinkedNames) {
  auto l = LinkRoot(
      "import { greet, limit, Point as P, Color, Num, Shape as S } from \"lib/util\"\n"
      "import { log, Line, Sink, Level } from \"console\"\n"
      "import limit as lim from \"cfg\"\n"
      "import greet as coreGreet from \"lib/relay\"\n"
      "import shared from \"lib/wild\"\n"
      "import fromB from \"lib/wild\"\n"
      "import log as say from \"mod/logs\"\n"
      "fun main() { }\n");
  ASSERT_TRUE(l->result) << l->result.error().Text();
  Texts symbols;
  for (const auto& s : l->result->ImportedSymbols()) symbols.push_back(SymbolLine(s));
  // Records follow the order of the statements and of the names inside the braces, with types left
  // to the other list. A callable of lib/util gets the prefix __module_lib_util__, a variable
  // __module_global_lib_util__, and a host member its capability's name and a dot. The target is
  // where a name is declared, not where it was imported from: coreGreet is imported from lib/relay
  // but points at lib/core, and say passes through mod/logs and ends at the host's console.
  EXPECT_EQ(symbols, (Texts{
                         "greet callable __module_lib_util__greet @lib/util module",
                         "limit variable __module_global_lib_util__limit @lib/util module",
                         "log native console.log @console native",
                         "Sink native_value console.Sink @console native",
                         "lim native_value cfg.limit @cfg native",
                         "coreGreet callable __module_lib_core__greet @lib/core module",
                         // A name the module declares itself stays its own despite its "*" re-exports.
                         "shared callable __module_lib_wild__shared @lib/wild module",
                         "fromB callable __module_lib_b__fromB @lib/b module",
                         "say native console.log @console native",
                     }));
  Texts types;
  for (const auto& t : l->result->ImportedTypes()) types.push_back(TypeLine(t));
  // A struct's alias reaches its descriptor (P), while an interface imported as S keeps Shape
  // there. For a type alias the text is the aliased type, so Num and Level both read int.
  EXPECT_EQ(types, (Texts{
                       R"(P struct Point {"kind":"struct","name":"P","className":"P"} module)",
                       R"(Color enum Color {"kind":"enum","name":"Color"} module)",
                       R"(Num type int {"kind":"scalar","name":"int"} module)",
                       R"(S interface Shape {"kind":"class","name":"Shape","className":"Shape"} module)",
                       R"(Line struct Line {"kind":"struct","name":"Line","className":"Line"} native)",
                       R"(Sink interface Sink {"kind":"class","name":"Sink","className":"Sink"} native)",
                       R"(Level type int {"kind":"scalar","name":"int"} native)",
                   }));
  const auto greet = l->result->ImportedSymbols()[0];
  EXPECT_EQ(greet.explanation,
            R"(callable import "greet" from module "lib/util" resolves to "__module_lib_util__greet")");
  EXPECT_TRUE(greet.resolved);
  // Explanations quote the name as the source exports it, not the local alias: record 4 is bound
  // as lim, yet its text says "limit".
  EXPECT_EQ(l->result->ImportedSymbols()[4].explanation,
            R"(value import "limit" from capability "cfg" resolves to "cfg.limit")");

  // Modules directly imported come first, then what they link themselves.
  Texts linked;
  const auto modules = l->result->LinkedModules();
  ASSERT_TRUE(modules);
  for (const auto& m : *modules) linked.push_back(m.path);
  // Traced by statement: lib/util links nothing further, lib/relay brings lib/core, lib/wild
  // brings lib/a and lib/b, and mod/logs brings only the console capability, which is not a module
  // and so is not listed.
  EXPECT_EQ(linked, (Texts{"lib/util", "lib/relay", "lib/core", "lib/wild", "lib/a", "lib/b", "mod/logs"}));
  // The root's key in the graph is the empty string. Its dependencies come out sorted and include
  // capabilities, but hold direct imports only, so lib/core is absent.
  EXPECT_EQ(l->frontend.Graph()->Dependencies(""),
            (Texts{"cfg", "console", "lib/relay", "lib/util", "lib/wild", "mod/logs"}));
}

TEST(LinkerTest, AChainOfReExportsEndsAtTheDeclaringModule) {
  auto l = LinkRoot("import greet from \"lib/far\"\nfun main() { }");
  ASSERT_TRUE(l->result) << l->result.error().Text();
  EXPECT_EQ(SymbolLine(l->result->ImportedSymbols()[0]), "greet callable __module_lib_core__greet @lib/core module");
  // The record jumps straight to lib/core, while the graph keeps every single step. The first line
  // starts with a space because the root's path is empty.
  EXPECT_EQ(l->frontend.Graph()->String(), " -> lib/far\nlib/far -> lib/relay\nlib/relay -> lib/core\n");
}

// A chain of re-exports links its far end too: its program declares what
// the root ends up calling.
TEST(LinkerTest, LinkedModulesInDependencyOrder) {
  struct Case {
    std::string root;
    Texts linked;
    Texts dependencies_first;
  };
  // In the second case lib/relay has already brought in lib/core, so lib/far adds only itself. In
  // the third, lib/a is linked by the first statement and is not repeated under lib/wild;
  // dependency order then moves lib/b ahead of lib/wild, which re-exports from it.
  const std::vector<Case> cases = {
      {"import greet from \"lib/far\"\nfun main() { }",
       {"lib/far", "lib/relay", "lib/core"},
       {"lib/core", "lib/relay", "lib/far"}},
      {"import own from \"lib/relay\"\nimport greet from \"lib/far\"\nfun main() { }",
       {"lib/relay", "lib/core", "lib/far"},
       {"lib/core", "lib/relay", "lib/far"}},
      {"import fromA from \"lib/a\"\nimport shared from \"lib/wild\"\nfun main() { }",
       {"lib/a", "lib/wild", "lib/b"},
       {"lib/a", "lib/b", "lib/wild"}},
      {"fun main() { }", {}, {}},
  };
  for (const Case& c : cases) {
    auto l = LinkRoot(c.root);
    ASSERT_TRUE(l->result) << c.root << ": " << l->result.error().Text();
    // Linked again, every module comes from the cache: the same lists.
    for (const auto& linked_root : {*l->result, *l->frontend.LinkSource(c.root)}) {
      Texts linked;
      // A root that imports nothing may carry no list at all, so a missing list is read as an
      // empty one.
      for (const auto& m : linked_root.LinkedModules().value_or(std::vector<LinkedModuleMetadata>{})) {
        linked.push_back(m.path);
      }
      Texts ordered;
      for (const auto& m : LinkedModulesDependenciesFirst(linked_root)) ordered.push_back(m.path);
      EXPECT_EQ(linked, c.linked) << c.root;
      EXPECT_EQ(ordered, c.dependencies_first) << c.root;
    }
  }
}

// The modules c/m0 to c/m299 each re-export the next one whole, and leaf is declared only in
// c/m300. The link stops at c/m256, the 257th module of the chain, and so never reaches the
// declaration.
TEST(LinkerTest, ALongReExportChainIsRefusedInsteadOfExhaustingTheStack) {
  Sources chain;
  for (int i = 0; i < 300; ++i) chain[fmt::format("c/m{}", i)] = fmt::format("export * from \"c/m{}\"\n", i + 1);
  chain["c/m300"] = "export fun leaf() { }\n";
  auto l = LinkRoot("import leaf from \"c/m0\"\nfun main() { }", chain);
  ASSERT_FALSE(l->result);
  EXPECT_EQ(l->frontend.LastModuleDiagnostics()[0].code, "module_chain_too_deep");
  EXPECT_EQ(l->result.error().Text(), "module \"c/m256\" is re-exported through more than 256 modules");

  // Two modules linked through the same "*" form succeed, which shows that the length is refused
  // and not the form.
  Sources short_chain{{"s/a", "export * from \"s/b\"\n"}, {"s/b", "export fun leaf() { }\n"}};
  EXPECT_TRUE(LinkRoot("import leaf from \"s/a\"\nfun main() { }", short_chain)->result);
}

// Calls LinkProgram directly with a cache owned by the test, so that the module can be inspected
// as the link stored it, before any front end adds to it.
TEST(LinkerTest, ModuleCallablesAreRenamedAndExportsKeepTheirNames) {
  ModuleCache cache;
  MapResolver resolver(kLibrary);
  // The capabilities stay null, which is enough here because both statements name a script module.
  LinkContext ctx{&resolver, nullptr, &cache};
  ParseResult root = ParseModule("import render from \"ui/form-kit.base\"\nexport render2 from \"ui/form-kit.base\"");
  ASSERT_TRUE(root.program);
  LinkOutcome out = LinkProgram(ctx, std::shared_ptr<const Program>(std::move(root.program)));
  // The first statement has loaded the module before the second one fails on render2. The failed
  // link therefore still leaves the module in the cache and its edge in the graph, and the checks
  // below rely on both.
  ASSERT_TRUE(out.error) << "render2 is not exported";
  EXPECT_EQ(diagnostics::FromError(&*out.error).code, "missing_module_export");
  const auto& module = cache.at("ui/form-kit.base");
  Texts names;
  for (const auto& c : module->compiled.Callables()) names.push_back(c.name);
  // The slash, the hyphen and the dot each become an underscore. The unexported helper is renamed
  // too, since it has to share one compiled program with the callables of other modules.
  EXPECT_EQ(names, (Texts{"__module_ui_form_kit_base__render", "__module_ui_form_kit_base__helper"}));
  // The export list keeps the name that importers write; only the module's own callable carries
  // the prefix.
  EXPECT_EQ(module->compiled.ExportedCallables()[0].name, "render");
  // Two statements name the same module, but the graph holds the edge once.
  EXPECT_EQ(out.result.graph.String(), " -> ui/form-kit.base\n");
}

TEST(LinkerTest, ReExportsJoinTheRootsExports) {
  auto l = LinkRoot(
      "export greet from \"lib/util\"\nexport Point from \"lib/util\"\nexport * from \"lib/wild\"\n"
      "export Line from \"console\"\nfun main() { }\n");
  ASSERT_TRUE(l->result) << l->result.error().Text();
  Texts callables;
  for (const auto& c : l->result->ExportedCallables()) callables.push_back(c.name);
  // A "*" re-export gives the module's own exports first and then those it re-exports: shared from
  // lib/wild, fromA from lib/a, then fromB and shared from lib/b. Equal names are both kept, so
  // shared appears twice. The root's main is not exported and does not appear.
  EXPECT_EQ(callables, (Texts{"greet", "shared", "fromA", "fromB", "shared"}));
  Texts objects;
  for (const auto& o : l->result->ExportedObjects()) objects.push_back(o.name);
  EXPECT_EQ(objects, (Texts{"Point", "Line"}));
  EXPECT_TRUE(l->result->ExportedMetadata().empty());  // metadata covers the root's own functions only
}

// One root that must fail and what its diagnostic must say. The available list is filled only
// where a script module was found but lacks the name; for a host capability it is expected to be
// empty.
struct FailureCase {
  std::string root;
  std::string code;
  std::string message;
  std::string phase;
  std::string source_kind;
  Texts available{};
};

TEST(LinkerTest, FailedLinksCarryTheirModuleDiagnostic) {
  // Order of checks matters in these cases. In the first, lib/core does not export c at all, yet
  // the duplicate binding is reported, so local names are checked before exports are looked up.
  // The second shows that a re-export takes a local name just as an import does. Available exports
  // are sorted by byte value, which puts Color before greet, and the position in an invalid path
  // counts from zero: the space in "lib a" is at 3.
  const FailureCase cases[] = {
      {"import { greet, limit as c } from \"lib/util\"\nimport c from \"lib/core\"",
       "duplicate_import_binding",
       R"(duplicate import binding "c")",
       "bind_local",
       "module",
       {}},
      {"import greet from \"lib/util\"\nexport greet from \"lib/util\"",
       "duplicate_import_binding",
       R"(duplicate import binding "greet")",
       "bind_local",
       "module",
       {}},
      {"import greet from \"lib/util\"\nfun greet() { }",
       "duplicate_import_binding",
       R"(import "greet" collides with local declaration)",
       "bind_local",
       "module",
       {}},
      {"import nope from \"lib/util\"",
       "missing_module_export",
       R"(module "lib/util" does not export "nope")",
       "resolve_export",
       "module",
       {"Color", "Num", "Point", "Shape", "greet", "limit"}},
      {"import print from \"console\"",
       "missing_module_export",
       R"(module "console" does not export "print")",
       "resolve_export",
       "native",
       {}},
      {"export * from \"console\"",
       "missing_module_export",
       R"(module "console" does not export "*")",
       "resolve_export",
       "native",
       {}},
      {"import x from \"nowhere\"", "module_not_found", "module nowhere not found", "resolve_module", "module", {}},
      {"import x from \"lib a\"",
       "invalid_module_path",
       R"(module path "lib a" contains invalid character ' ' at position 3)",
       "resolve_module",
       "module",
       {}},
      {"import x from \"../up\"",
       "invalid_module_path",
       R"(module path "../up" contains invalid '..' traversal)",
       "resolve_module",
       "module",
       {}},
      {"import x from \"cyc/a\"",
       "cyclic_import",
       R"(cyclic import detected involving "cyc/a")",
       "resolve_module",
       "module",
       {}},
      {"import one from \"a-b\"\nimport two from \"a.b\"",
       "module_name_collision",
       R"(module path "a.b" collides with "a-b": both give their members the linked prefix "__module_a_b")",
       "resolve_module",
       "module",
       {}},
  };
  for (const FailureCase& c : cases) {
    auto l = LinkRoot(c.root);
    ASSERT_FALSE(l->result) << c.root;
    EXPECT_EQ(l->result.error().Text(), c.message) << c.root;
    const auto diags = l->frontend.LastModuleDiagnostics();
    // A link stops at its first failing statement, so exactly one diagnostic is expected.
    ASSERT_EQ(diags.size(), 1u) << c.root;
    const ModuleDiagnostic& d = diags[0];
    EXPECT_EQ(d.code, c.code) << c.root;
    EXPECT_EQ(d.category, "load") << c.root;
    EXPECT_EQ(d.path, "frontend/link/import") << c.root;
    EXPECT_EQ(d.message, c.message) << c.root;
    EXPECT_EQ(d.phase, c.phase) << c.root;
    EXPECT_EQ(d.source_kind, c.source_kind) << c.root;
    EXPECT_EQ(d.available_exports, c.available) << c.root;
    // Only the presence of a hint is checked, so its wording can change without touching the
    // table.
    EXPECT_FALSE(d.hint.empty()) << c.root;
  }
}

TEST(LinkerTest, ACycleIsReportedWithAPathThatClosesOnItself) {
  auto l = LinkRoot("import x from \"cyc/a\"");
  ASSERT_FALSE(l->result);
  const auto diags = l->frontend.LastModuleDiagnostics();
  ASSERT_EQ(diags.size(), 1u);
  const Texts& cycle = diags[0].cycle_path;
  // The shortest closed path through two modules has three entries, such as cyc/a, cyc/b, cyc/a.
  // Neither the starting module nor the exact length is fixed here.
  ASSERT_GE(cycle.size(), 3u);
  EXPECT_EQ(cycle.front(), cycle.back());
  EXPECT_TRUE(l->frontend.Graph()->HasCycle());
  // The diagnostic describes the root's own statement, not the inner re-export at which the cycle
  // was met.
  EXPECT_EQ(diags[0].import_name, "x");
  EXPECT_EQ(diags[0].source_module_path, "cyc/a");
}

// Loading ty/a leads to ty/b, which asks for Point from ty/a while that is still loading. A
// skeleton that declares the names of exported types is enough to answer, so the link succeeds.
TEST(LinkerTest, TypesCrossACycleThroughATypeSkeleton) {
  auto l = LinkRoot("import { Point, f } from \"ty/a\"\nfun main() { }");
  ASSERT_TRUE(l->result) << l->result.error().Text();
  auto b = l->frontend.Exports("ty/b");
  ASSERT_TRUE(b);
  ASSERT_EQ(b->objects.size(), 1u);
  EXPECT_EQ(b->objects[0].name, "Point");
  EXPECT_TRUE(b->objects[0].fields.empty());  // the skeleton's fieldless descriptor stays

  // The same shape of cycle, but the name passed back is the function y. A skeleton declares no
  // callables, so this one has to fail.
  auto runtime = LinkRoot("import { y } from \"ty/c\"",
                          {{"ty/c", "export * from \"ty/d\"\nexport fun y() { }"}, {"ty/d", "export y from \"ty/c\""}});
  ASSERT_FALSE(runtime.get()->result);
  EXPECT_EQ(runtime->frontend.LastModuleDiagnostics()[0].code, "cyclic_import");
}

TEST(LinkerTest, TheModuleCacheServesLaterLinksUntilCleared) {
  auto l = LinkRoot("import greet from \"lib/util\"\nfun main() { }");
  ASSERT_TRUE(l->result);
  ASSERT_TRUE(l->frontend.LinkSource("import limit from \"lib/util\"\nfun other() { }"));
  // The second root has different text and imports a different name, yet the module is not fetched
  // again: the cache is keyed by module path, not by root or imported name.
  EXPECT_EQ(l->resolver->Fetches("lib/util"), 1);
  l->frontend.ClearModuleCache();
  ASSERT_TRUE(l->frontend.LinkSource("import limit from \"lib/util\"\nfun other() { }"));
  EXPECT_EQ(l->resolver->Fetches("lib/util"), 2);

  auto summary = l->frontend.Summary("lib/util");
  ASSERT_TRUE(summary);
  // The empty string is the root, the only importer of lib/util in the latest graph.
  EXPECT_EQ(summary->reverse_dependencies, (Texts{""}));
  // The library declares exactly one export of each of the six kinds in lib/util; adding another
  // there breaks this line.
  EXPECT_EQ(summary->export_counts, (ModuleExportCounts{1, 1, 1, 1, 1, 1}));
  // The label "<root>" is not a module path here, although ExplainModuleText accepts it.
  EXPECT_FALSE(l->frontend.Summary("<root>"));
}

TEST(LinkerTest, WhatALoadLeavesBehind) {
  auto l = LinkRoot("fun main() { }");
  ASSERT_TRUE(l->result);
  // A root without imports still replaces the graph, with a new empty one.
  EXPECT_EQ(l->frontend.Graph()->String(), "(empty graph)");
  EXPECT_TRUE(l->result->ImportedSymbols().empty());

  // A failed link keeps its partial graph and its diagnostic; a parse error
  // clears the diagnostic.
  ASSERT_FALSE(l->frontend.LinkSource("import { fromA } from \"lib/a\"\nimport b from \"nowhere\""));
  // The edge to "nowhere" is recorded even though the module could not be resolved, so a partial
  // graph shows where the link stopped.
  EXPECT_EQ(l->frontend.Graph()->Dependencies(""), (Texts{"lib/a", "nowhere"}));
  EXPECT_EQ(l->frontend.LastModuleDiagnostics().size(), 1u);
  ASSERT_FALSE(l->frontend.LinkSource("fun ("));
  EXPECT_TRUE(l->frontend.LastModuleDiagnostics().empty());

  // A module breaking the export rules fails with a schema error: no module
  // diagnostic is kept for it.
  ASSERT_FALSE(l->frontend.LinkSource("import f from \"bad/boundary\""));
  EXPECT_TRUE(l->frontend.LastModuleDiagnostics().empty());

  // When only the root's own declarations fail, the previous graph stays.
  ASSERT_TRUE(l->frontend.LinkSource("import greet from \"lib/util\"\nfun main() { }"));
  ASSERT_FALSE(l->frontend.LinkSource("import greet from \"lib/core\"\nfun main() { yield 1 }"));
  // The failed load had already linked lib/core, but its graph was not taken over, so the answer
  // is still lib/util from the load before it.
  EXPECT_EQ(l->frontend.Graph()->Dependencies(""), (Texts{"lib/util"}));
}

TEST(LinkerTest, ImportsAreExplainedAndTraced) {
  auto l =
      LinkRoot("import greet as hi from \"lib/relay\"\nimport log as say from \"mod/logs\"\nexport fun main() { }");
  ASSERT_TRUE(l->result) << l->result.error().Text();
  // The target is printed as module path, dot, linked name, which is why lib/core appears twice in
  // it. The trace has a single hop from the root, as the record already points past lib/relay to
  // the declaring module.
  EXPECT_EQ(
      *l->frontend.ExplainRootImportText("hi"),
      "import \"hi\" in module \"<root>\"\n"
      "resolved: true kind=callable target=lib/core.__module_lib_core__greet source=module\n"
      "explanation: callable import \"greet\" from module \"lib/relay\" resolves to \"__module_lib_core__greet\"\n"
      "trace:\n"
      "1. <root> imports greet as hi kind=callable target=lib/core.__module_lib_core__greet source=module");
  auto say = l->frontend.ExplainRootImportTrace("say");
  ASSERT_TRUE(say);
  ASSERT_EQ(say->hops.size(), 1u);  // a host capability ends the trace
  EXPECT_EQ(say->target_name, "console.log");
  EXPECT_FALSE(say->hops[0].re_export);

  // mod/logs explains its own re-export of the host callable.
  auto logs = l->frontend.ExplainImport("mod/logs", "log");
  ASSERT_TRUE(logs);
  EXPECT_EQ(logs->kind, "native");
  // ExplainImport takes module paths only; imports of the root are explained through the
  // ExplainRootImport calls used above.
  EXPECT_FALSE(l->frontend.ExplainImport("<root>", "hi"));

  // For the root the text lists its imports and only the export counts that are not zero.
  EXPECT_EQ(*l->frontend.ExplainModuleText("<root>"),
            "module \"<root>\"\nimports:\n"
            "- greet as hi kind=callable target=lib/core.__module_lib_core__greet source=module -- callable import "
            "\"greet\" from module \"lib/relay\" resolves to \"__module_lib_core__greet\"\n"
            "- log as say kind=native target=console.console.log source=native -- native import \"log\" from "
            "capability \"console\" resolves to \"console.log\"\n"
            "exports: callables=1");
  // For a module all six counts are printed, zeros included. The syntax lines use the exported
  // names without the linked prefix, the module's own exports first and then the re-exported
  // greet.
  EXPECT_EQ(*l->frontend.ExplainModuleText("lib/relay"),
            "module \"lib/relay\"\n"
            "exports: callables=2 variables=0 objects=0 interfaces=0 types=0 enums=0\n"
            "dependencies: lib/core\n"
            "exports syntax:\n"
            "fun own()\nfun greet(): string");

  // The lookup goes by declaring module and declared name, so it finds the root although that
  // imported greet from lib/relay under the name hi. The re-export in lib/relay itself is not
  // counted as an importer.
  auto importers = l->frontend.FindSymbolImporters("lib/core", "greet");
  ASSERT_EQ(importers.size(), 1u);
  EXPECT_EQ(importers[0].importer_path, "<root>");
  EXPECT_EQ(importers[0].local_name, "hi");
  EXPECT_TRUE(l->frontend.FindSymbolImporters("lib/core", "").empty());

  // The link fails because hidden is not exported, but the module was loaded before that and can
  // still be explained. With nothing to show, the dependencies and syntax sections are left out.
  ASSERT_FALSE(l->frontend.LinkSource("import x from \"lib/empty\""));
  EXPECT_EQ(*l->frontend.ExplainModuleText("lib/empty"),
            "module \"lib/empty\"\nexports: callables=0 variables=0 objects=0 interfaces=0 types=0 enums=0");
}

}  // namespace
}  // namespace zarvo::internal::script::frontend
