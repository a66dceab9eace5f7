// Descriptors derived from declarations, stream typing, the export boundary
// rule, the compiled declaration set and the front end's diagnostics.
#include "zarvo/internal/script/frontend/declarations.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "zarvo/diagnostics/code_table.h"
#include "zarvo/diagnostics/diagnostic.h"
#include "zarvo/diagnostics/multi_error.h"
#include "zarvo/internal/script/frontend/describe.h"
#include "zarvo/internal/script/frontend/diagnostics.h"
#include "zarvo/internal/script/frontend/object_schema.h"
#include "zarvo/internal/script/frontend/parser.h"
#include "zarvo/schema/descriptors.h"

namespace zarvo::internal::script::frontend {
namespace {

using schema::DescriptorToJSON;

// Parses short script texts and checks what the front end makes of them: descriptors, chunk types
// of stream functions, export boundary errors, the compiled set and the diagnostics attached to
// failures. ParseShared turns a text into a program, and Derive feeds that program to the
// declaration derivation with no imported types. DiagOf then turns a collected error into the
// descriptor whose code, message, path and span are compared. Larger tests run tables of sources,
// with the source streamed into each check so that a failure names its case. Message texts and
// positions are compared exactly, so rewording a diagnostic in the front end needs a matching
// change here.
std::shared_ptr<const Program> ParseShared(const std::string& source) {
  ParseResult r = ParseModule(source);
  // The streamed text is evaluated only when the check fails, so `r.error` is dereferenced only
  // when it holds an error.
  EXPECT_FALSE(r.error) << source << ": " << r.error->Text();
  return std::shared_ptr<const Program>(std::move(r.program));
}

// The program is released when this returns, so tests read the metadata after the syntax tree has
// gone. Derivation failures do not fail the test here; they stay in `errors` for the caller to
// examine.
DeclarationMetadata Derive(const std::string& source) {
  auto program = ParseShared(source);
  // EXPECT does not end the test, so a failed parse can still get this far; empty metadata keeps
  // the null program from being dereferenced.
  if (program == nullptr) return {};
  return DeclarationsFromProgramWithImports(*program, {});
}

diagnostics::Descriptor DiagOf(const base::Error& err) { return diagnostics::FromError(&err); }

// Ties the listed codes to their category and exact hint text, both of which come from the code
// table and not from the place that raises the error.
TEST(FrontendCodesTest, EveryCodeIsRegisteredWithItsCategoryAndHint) {
  struct Case {
    const char* code;
    const char* category;
    const char* hint;
  };
  const Case cases[] = {
      {"export_boundary_violation", "schema", "将 export fun 边界类型改为 struct，而不是 class"},
      {"yield_type_mismatch", "schema", "将 yield 表达式类型统一为 expected"},
      {"map_literal_type_mismatch", "schema", "将 map 的键或值类型统一为 expected"},
      {"cyclic_import", "load", "打破模块循环依赖，或仅在循环中保留类型导入"},
      {"invalid_module_path", "load", "使用相对逻辑模块名，避免空路径、绝对路径和 .. 遍历"},
      {"duplicate_import_binding", "load", "为 import 使用不同 alias，避免和本地声明或其他 import 重名"},
      {"no_evaluator", "host", "为该 callable 提供 evaluator，或改为绑定到可执行实现"},
      {"parse_error", "load", "检查报错位置附近的语法，并按 expected/actual 修正 token"},
  };
  for (const Case& c : cases) {
    auto info = diagnostics::LookupCode(c.code);
    // ASSERT instead of EXPECT, because the next two checks dereference the lookup's result.
    ASSERT_TRUE(info) << c.code;
    EXPECT_EQ(info->category, c.category) << c.code;
    EXPECT_EQ(info->hint, c.hint) << c.code;
  }
}

TEST(FrontendCodesTest, ParseErrorsFindTheirHint) {
  // The assignment has no right-hand side before the brace, which must give one plain error and
  // not a bundle.
  ParseResult r = ParseModule("fun f() { x = }");
  ASSERT_TRUE(r.error);
  // A bundle of errors would make the hint check below ask about the wrapper instead of the parse
  // error itself, so that case ends the test first.
  ASSERT_EQ(r.error->As<diagnostics::MultiError>(), nullptr) << "one parse error expected";
  EXPECT_EQ(diagnostics::HintFor(&*r.error), "检查报错位置附近的语法，并按 expected/actual 修正 token");
}

TEST(SchemaValidationErrorTest, CauseIsReachableAndDescribedAsSchema) {
  // The rejection is built from text alone. It has no code or category of its own, which is what
  // the checks on the described cause rely on.
  const base::Error rejection("callable name must not be empty");
  // No category is set here on purpose: the descriptor below must still read "schema".
  const base::Error err = SchemaError({.code = kCodeCallableLoweringFailed,
                                       .message = rejection.Text(),
                                       .path = kPathSchemaLowering,
                                       .cause = rejection});
  ASSERT_NE(err.Cause(), nullptr);
  EXPECT_TRUE(err.Cause()->SameAs(rejection));
  const diagnostics::Descriptor d = DiagOf(err);
  EXPECT_EQ(d.category, "schema");  // an empty category reads as schema
  ASSERT_NE(d.cause, nullptr);
  EXPECT_EQ(d.cause->category, "schema");
  EXPECT_EQ(d.cause->message, "callable name must not be empty");
  EXPECT_TRUE(d.cause->code.empty());

  // Without a cause the descriptor's pointer stays null, so a reader can tell "no cause" from a
  // cause with empty fields.
  const diagnostics::Descriptor plain = DiagOf(SchemaError({.code = kCodeYieldValueRequired, .message = "m"}));
  EXPECT_EQ(plain.cause, nullptr);
  // A null expression has no position to offer and yields the default span instead of being
  // dereferenced.
  EXPECT_EQ(SpanFromExpr(nullptr), diagnostics::Span{});
}

// The descriptor of the parameter type `annotation`, with a few declarations
// of every sort in scope.
std::string ParamType(const std::string& annotation) {
  // `A1` and `B1` name each other to form an alias cycle, while `Num` is an alias that ends at a
  // builtin. `probe` is declared last, so its parameter is found through `callables.back()`.
  DeclarationMetadata m = Derive(
      "struct S { x: int }\nclass C { }\nenum E { A }\ntype A1 = B1\ntype B1 = A1\ntype Num = int\n"
      "fun probe(p: " +
      annotation + ") { }\n");
  // "?" equals none of the expected JSON texts, so a failed derivation shows up as a mismatch
  // instead of an access past the end.
  if (m.callables.empty() || m.callables.back().parameters.empty()) return "?";
  return DescriptorToJSON(m.callables.back().parameters[0].type);
}

TEST(TypeAnnotationTest, DescribesBuiltinsDeclarationsAndUnknownNames) {
  struct Case {
    std::string annotation;
    std::string json;
  };
  // Declared names are looked up before the spelling rule applies: `S` and `E` start with a
  // capital, yet become a struct and an enum. Only names found in no table go by spelling, so
  // `Undeclared` becomes a class and `lower` a scalar carrying its own name. A function type loses
  // its signature and becomes `any`.
  const Case cases[] = {
      {"int", R"({"kind":"scalar","name":"int"})"},
      {"array<string>", R"({"kind":"array","element":{"kind":"scalar","name":"string"}})"},
      {"map<string, int>",
       R"({"kind":"map","key":{"kind":"scalar","name":"string"},"value":{"kind":"scalar","name":"int"}})"},
      {"array", R"({"kind":"array"})"},
      {"map", R"({"kind":"map"})"},
      {"fun(int): bool", R"({"kind":"scalar","name":"any"})"},
      {"void", R"({"kind":"void","name":"void"})"},
      {"media", R"({"kind":"media","name":"media"})"},
      {"S", R"({"kind":"struct","name":"S","className":"S"})"},
      {"C", R"({"kind":"class","name":"C","className":"C"})"},
      {"E", R"({"kind":"enum","name":"E"})"},
      {"Num", R"({"kind":"scalar","name":"int"})"},
      // An alias cycle stops at the repeated name, then the name rules apply.
      {"A1", R"({"kind":"class","name":"A1","className":"A1"})"},
      {"Undeclared", R"({"kind":"class","name":"Undeclared","className":"Undeclared"})"},
      {"lower", R"({"kind":"scalar","name":"lower"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(ParamType(c.annotation), c.json) << c.annotation;
}

TEST(TypeAnnotationTest, DeepNestingIsCutOffInsteadOfRecursingWithoutBound) {
  // A tree built by hand, deeper than any parse may produce.
  Program p("");
  // The nodes built here set a name but no token, so the type has to be recognised by its name
  // alone.
  TypeAnnotation* leaf = p.New<TypeAnnotation>();
  leaf->name = "int";
  TypeAnnotation* top = leaf;
  // Wraps `int` in 100000 arrays from the inside out; `top` ends as the outermost one.
  for (int i = 0; i < 100000; ++i) {
    TypeAnnotation* a = p.New<TypeAnnotation>();
    a->name = "array";
    a->params.push_back(top);
    top = a;
  }
  // The cut-off leaves an ordinary array on the outside and an empty descriptor at the innermost
  // level, without reporting an error.
  const schema::TypeDesc d = TypeAnnotationToTypeDesc(top, TypeEnv{});
  EXPECT_EQ(d.kind, "array");
  EXPECT_FALSE(ExportedTypeName(d).empty());
  // Comparison has a depth limit of its own and answers false beyond it. A descriptor cut off by
  // the annotation limit must still fit within that limit, or it would not even equal itself.
  EXPECT_TRUE(SameTypeDesc(d, d));
}

// One row serves both outcomes: `code` decides how `message` is read, and the defaults let rows
// without a type conflict leave out the last two fields.
struct StreamCase {
  std::string source;
  std::string code;     // empty: derivation succeeds
  std::string message;  // or the chunk type's JSON on success
  std::string expected{};
  std::string actual{};
};

TEST(StreamTypingTest, InfersTheChunkTypeOrReportsWhyNot) {
  // The declared return type is the final type and is not compared with the chunks: the first row
  // declares string and yields int. In the second row `y` is declared inside the loop and still
  // known after it, because locals share one flat table. A parameter is not in that table, so
  // `yield n` cannot be inferred. A yield inside `try` is not counted, which is why that row
  // reports a missing yield.
  const StreamCase cases[] = {
      {"stream fun s(): string { var x: int = 2\n yield 1\n yield x }", "", R"({"kind":"scalar","name":"int"})"},
      {"stream fun s(): int { while true { var y: string = \"a\" }\n yield y }", "",
       R"({"kind":"scalar","name":"string"})"},
      {"stream fun s(): int { yield null }", "", R"({"kind":"void","name":"void"})"},
      {"stream fun s(): int { yield Point{} }", "", R"({"kind":"class","name":"Point","className":"Point"})"},
      {"stream fun s(): int { if true { yield [1, 2] } else { yield [3] } }", "",
       R"({"kind":"array","element":{"kind":"scalar","name":"int"}})"},
      {"stream fun s() { yield 1 }", "stream_final_type_required",
       R"(streaming callable "s" must declare final return type)"},
      {"stream fun s(): int { try { yield 1 } catch (e) { } }", "stream_fun_requires_yield",
       R"(stream fun "s" must contain at least one yield statement)"},
      {"fun f() { yield 1 }", "yield_requires_stream_fun",
       R"(yield is only allowed inside stream fun, but "f" is not declared as stream fun)"},
      {"stream fun s(): int { yield 1\n yield 2.5 }", "yield_type_mismatch", "yield types must match", "int", "float"},
      {"stream fun s(): int { yield []\n yield [1] }", "yield_type_mismatch", "yield types must match", "array",
       "array<int>"},
      {"stream fun s(n: int): int { yield n }", "yield_type_inference_failed",
       R"(cannot infer yield type from identifier "n")"},
      {"stream fun s(): int { yield -1 }", "yield_type_inference_failed",
       "cannot infer yield type from *frontend.unaryExpr"},
      {"stream fun s(): int { yield f() }", "yield_type_inference_failed",
       "cannot infer yield type from *frontend.callExpr"},
      {"stream fun s(): int { yield [1, \"a\"] }", "array_literal_type_mismatch",
       "array literal elements must share a type", "int", "string"},
      {"stream fun s(): int { yield {\"a\": 1, \"b\": \"x\"} }", "map_literal_type_mismatch",
       "map literal value types must match", "int", "string"},
      {"stream fun s(): int { yield 1\n yield }", "yield_value_required", "yield requires a value"},
  };
  for (const StreamCase& c : cases) {
    DeclarationMetadata m = Derive(c.source);
    // On success the row's `message` holds the chunk type's JSON, so this branch ends with
    // `continue` before the diagnostic checks.
    if (c.code.empty()) {
      ASSERT_TRUE(m.errors.empty()) << c.source << ": " << m.errors[0].Text();
      ASSERT_EQ(m.callables.size(), 1u) << c.source;
      const schema::CallableDesc& d = m.callables[0];
      EXPECT_EQ(d.mode, "streaming") << c.source;
      // A streaming callable keeps its types under `streaming`; `returns` stays empty although the
      // source declares a return type.
      EXPECT_TRUE(d.returns.empty()) << c.source;
      // Both levels may be absent, and the next line dereferences both.
      ASSERT_TRUE(d.streaming && d.streaming->next) << c.source;
      EXPECT_EQ(DescriptorToJSON(*d.streaming->next), c.message) << c.source;
      continue;
    }
    ASSERT_EQ(m.errors.size(), 1u) << c.source;
    // A function whose own description fails is left out of the list, unlike one that only breaks
    // the export boundary.
    EXPECT_TRUE(m.callables.empty()) << c.source;
    const diagnostics::Descriptor d = DiagOf(m.errors[0]);
    EXPECT_EQ(d.code, c.code) << c.source;
    EXPECT_EQ(d.message, c.message) << c.source;
    EXPECT_EQ(d.category, "schema") << c.source;
    // Rows that are no type conflict leave both fields empty, so this also checks that other
    // errors carry no stray expected or actual type.
    EXPECT_EQ(d.expected, c.expected) << c.source;
    EXPECT_EQ(d.actual, c.actual) << c.source;
  }
}

TEST(StreamTypingTest, MismatchDiagnosticCarriesPositionPathAndHint) {
  DeclarationMetadata m = Derive("stream fun s(): int {\n  yield 1\n  yield \"x\"\n}");
  ASSERT_EQ(m.errors.size(), 1u);
  const diagnostics::Descriptor d = DiagOf(m.errors[0]);
  EXPECT_EQ(d.path, "frontend/type/inference");
  EXPECT_EQ(d.span.start, (diagnostics::Position{3, 9}));
  // The span is a single point, with no extent over the expression.
  EXPECT_EQ(d.span.end, d.span.start);
  EXPECT_EQ(d.hint, "将 yield 表达式类型统一为 expected");
}

// Neither function is declared as stream, so a counted yield would give
// `yield_requires_stream_fun`. The search enters neither a `defer` statement nor a lambda passed
// as an argument, and both functions pass as unary.
TEST(StreamTypingTest, YieldsInDeferOrLambdasLeaveAFunctionUnary) {
  DeclarationMetadata m = Derive("fun f() { defer { yield 1 } }\nfun g() { h(fun(a: int) { yield a }) }");
  ASSERT_TRUE(m.errors.empty()) << m.errors[0].Text();
  ASSERT_EQ(m.callables.size(), 2u);
  EXPECT_EQ(m.callables[0].mode, "unary");
  EXPECT_EQ(m.callables[1].mode, "unary");
}

TEST(ExportBoundaryTest, RefusesClassTypesWhereverTheyCrossIt) {
  struct Case {
    std::string source;
    std::string message;  // empty: accepted
    std::string path{};
    diagnostics::Position at{};
  };
  // Function errors point at the `fun` keyword: column 8 after `export `, column 15 after `export
  // stream `. Struct and type alias errors carry no position and expect {0, 0}. Classes are found
  // through struct fields, array elements and map values, and the message names the class itself.
  // `Node` refers to itself, so the search has to end on a recursive struct. `Remote` is an import
  // for which Derive supplies no type, and it is accepted.
  const Case cases[] = {
      {"class Engine { }\nexport fun f(e: Engine) { }",
       R"m(export fun parameter uses class type "e (Engine)": schema boundary requires struct types only)m",
       "export.parameter",
       {2, 8}},
      {"class Engine { }\nstruct Car { e: Engine }\nexport fun f(): Car { }",
       R"(export fun return uses class type "Engine": schema boundary requires struct types only)",
       "export.return",
       {3, 8}},
      {"class W { }\nexport fun f(): array<map<string, W>> { }",
       R"(export fun return uses class type "W": schema boundary requires struct types only)",
       "export.return",
       {2, 8}},
      {"class Engine { }\nexport struct Car { e: Engine }",
       R"(export fun export uses class type "Engine": schema boundary requires struct types only)",
       "export.export",
       {0, 0}},
      {"class W { }\nexport type T = array<W>",
       R"(export fun export uses class type "W": schema boundary requires struct types only)",
       "export.export",
       {0, 0}},
      {"class W { }\nexport stream fun s(): int { yield W{} }",
       R"(export fun stream next uses class type "W": schema boundary requires struct types only)",
       "export.stream next",
       {2, 15}},
      {"class W { }\nexport stream fun s(): W { yield 1 }",
       R"(export fun stream final uses class type "W": schema boundary requires struct types only)",
       "export.stream final",
       {2, 15}},
      {"struct Node { next: Node, kids: array<Node> }\nexport fun f(n: Node): Node { }", "", "", {}},
      {"import Remote from \"lib/a\"\nexport struct Car { r: Remote }", "", "", {}},
      {"class W { }\nfun hidden(w: W) { }", "", "", {}},
  };
  for (const Case& c : cases) {
    DeclarationMetadata m = Derive(c.source);
    // Accepted rows have no error to describe, so the remaining checks are skipped.
    if (c.message.empty()) {
      EXPECT_TRUE(m.errors.empty()) << c.source << ": " << m.errors[0].Text();
      continue;
    }
    // One violation must give one error, and `errors[0]` is read straight after.
    ASSERT_EQ(m.errors.size(), 1u) << c.source;
    const diagnostics::Descriptor d = DiagOf(m.errors[0]);
    EXPECT_EQ(d.code, "export_boundary_violation") << c.source;
    EXPECT_EQ(d.message, c.message) << c.source;
    EXPECT_EQ(d.path, c.path) << c.source;
    EXPECT_EQ(d.span.start, c.at) << c.source;
  }
}

// The boundary rule is checked apart from the description: both functions are described and stay
// in both lists, and each adds its own error. The second error also shows that the first does not
// stop the derivation.
TEST(ExportBoundaryTest, AFunctionFailingOnlyTheBoundaryStaysListed) {
  DeclarationMetadata m = Derive("class W { }\nexport fun f(w: W) { }\nexport fun g(w: W) { }");
  EXPECT_EQ(m.errors.size(), 2u);
  EXPECT_EQ(m.exported_callables.size(), 2u);
  EXPECT_EQ(m.callables.size(), 2u);
}

TEST(ExportedTypeNameTest, WritesTheTextFormOfExportRecords) {
  struct Case {
    std::string annotation;
    std::string text;
  };
  // Only classes get a prefix, so `C` and `S` can be told apart in the text. `array` and `map`
  // without type arguments have no element, key or value to print and give the bare word.
  const Case cases[] = {
      {"array<int>", "[]int"},
      {"map<string, S>", "map[string]S"},
      {"array<array<string>>", "[][]string"},
      {"C", "class:C"},
      {"E", "E"},
      {"array", "array"},
      {"map", "map"},
      {"void", "void"},
  };
  for (const Case& c : cases) {
    // `probe` is the only function, so the single callable's first parameter is the annotation
    // under test.
    DeclarationMetadata m = Derive("struct S { }\nclass C { }\nenum E { A }\nfun probe(p: " + c.annotation + ") { }");
    ASSERT_EQ(m.callables.size(), 1u) << c.annotation;
    EXPECT_EQ(ExportedTypeName(m.callables[0].parameters[0].type), c.text) << c.annotation;
  }
}

TEST(CompiledDeclarationsTest, HoldsTheModuleAndHandsOutCopies) {
  // The two functions named `area` differ in their parameters, which lets the lookups below show
  // which of them is found.
  auto program = ParseShared(
      "package app.tools\n"
      "struct Point { x: int }\n"
      "export enum Color { Red, Green = 5, Blue }\n"
      "export var limit: int = 3\n"
      "export type Points = array<Point>\n"
      "export fun area(a: int, b: array<string>): map<string, Point> { }\n"
      "fun helper() { }\n"
      "export stream fun ticks(): int { yield 1 }\n"
      "export fun area(x: int) { }\n");
  auto set = CompiledDeclarationsFromProgramWithImports(program, {});
  ASSERT_TRUE(set) << set.error().Text();
  EXPECT_EQ(set->PackageName(), "app.tools");
  // No linker ran on this set, so there is no module list at all, as opposed to an empty one.
  EXPECT_FALSE(set->LinkedModules());

  auto decls = set->CallableDeclarations();
  // Duplicates are kept: `area`, `helper`, `ticks` and the second `area` give four entries.
  ASSERT_EQ(decls.size(), 4u);
  EXPECT_TRUE(decls[0].exported);
  EXPECT_FALSE(decls[1].exported);
  ASSERT_NE(decls[1].source, nullptr);
  // The syntax node is reached through the set, which shares ownership of the program it belongs
  // to.
  EXPECT_EQ(decls[1].source->name.value, "helper");

  auto meta = set->LookupExportedMetadata("area");
  ASSERT_TRUE(meta);  // the first of two exports named area
  EXPECT_EQ(meta->parameters, (std::vector<ExportedParameterMetadata>{{"a", "int"}, {"b", "[]string"}}));
  EXPECT_EQ(meta->return_type, "map[string]Point");
  // The text comes from the first plain result. `ticks` is streaming and has none, so its declared
  // final type int does not appear here.
  EXPECT_EQ(set->LookupExportedMetadata("ticks")->return_type, "");
  // `helper` is in the set but not exported, and the next lookup fails on letter case alone.
  EXPECT_FALSE(set->LookupExportedCallable("helper"));
  EXPECT_FALSE(set->LookupExportedCallable("Area"));
  EXPECT_EQ(set->LookupExportedVariable("limit")->type, "int");
  EXPECT_EQ(set->LookupExportedType("Points")->type, "[]Point");

  auto color = set->LookupExportedEnum("Color");
  ASSERT_TRUE(color);
  std::vector<std::int64_t> values;
  for (const auto& member : color->members) values.push_back(member.value);
  // Red starts at 0, Green's explicit 5 resets the count, and Blue continues from there with 6.
  EXPECT_EQ(values, (std::vector<std::int64_t>{0, 5, 6}));

  auto exported = set->ExportedCallables();
  // Renames an entry and then empties the vector; the next call must still return the original
  // first entry.
  exported[0].name = "changed";
  exported.clear();
  EXPECT_EQ(set->ExportedCallables()[0].name, "area");
}

TEST(CompiledDeclarationsTest, FailsAsAWholeWithEveryErrorInSourceOrder) {
  // `g` is valid, but one bad function is enough to refuse the whole set. A lone error comes back
  // as itself, so its own code is readable without unpacking.
  auto one = CompiledDeclarationsFromProgramWithImports(ParseShared("fun f() { yield 1 }\nfun g() { }"), {});
  ASSERT_FALSE(one);
  EXPECT_EQ(DiagOf(one.error()).code, "yield_requires_stream_fun");

  auto two = CompiledDeclarationsFromProgramWithImports(
      ParseShared("fun f() { yield 1 }\nstream fun g(): int { yield 1\n yield \"a\" }"), {});
  ASSERT_FALSE(two);
  // With two errors the result is a bundle; the parts are checked in the order the functions stand
  // in the source.
  const auto* multi = two.error().As<diagnostics::MultiError>();
  ASSERT_NE(multi, nullptr);
  auto parts = multi->Diagnostics();
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].code, "yield_requires_stream_fun");
  EXPECT_EQ(parts[1].code, "yield_type_mismatch");
  // Described as a whole, the bundle has its own category and path, separate from those of its
  // parts.
  const diagnostics::Descriptor d = DiagOf(two.error());
  EXPECT_EQ(d.category, "schema");
  EXPECT_EQ(d.path, "frontend/diagnostics");
}

TEST(ImportsFromProgramTest, KindsFollowTheStatementForm) {
  auto program =
      ParseShared("import { a, b as c } from \"lib/x\"\nexport * from \"lib/y\"\nexport d from \"lib/z\"\nfun f() { }");
  // The braces give two records, one per name. `b as c` is listed under its alias, a wildcard
  // keeps "*" as its local name, and the function adds no record.
  std::vector<std::string> got;
  for (const ImportMetadata& m : ImportsFromProgram(program.get())) got.push_back(m.local_name + ":" + m.kind);
  EXPECT_EQ(got, (std::vector<std::string>{"a:symbol", "c:symbol", "*:wildcard_reexport", "d:reexport"}));
}

TEST(ParseAllObjectDescsTest, DescribesStructsAndClassesOfAText) {
  auto objects = ParseAllObjectDescs(
      "struct Order { customer: Customer, color: Color, payload: Payload, note: string }\n"
      "fun f() { }\nenum Color { Red }\ntype Payload = string\nclass Customer { }\n");
  ASSERT_TRUE(objects) << objects.error().Text();
  // Only the struct and the class count as objects; the function, enum and alias are left out,
  // although the enum still affects field types.
  ASSERT_EQ(objects->size(), 2u);
  EXPECT_EQ((*objects)[0].name, "Order");
  EXPECT_EQ((*objects)[1].kind, "class");
  std::vector<std::string> fields;
  for (const auto& f : (*objects)[0].fields) fields.push_back(DescriptorToJSON(f.type));
  // `Customer` and `Color` are declared after `Order` and are still recognised, so declaration
  // order does not matter. `Payload` is not followed to string here: as a capitalised name outside
  // the known declarations it is described as a class.
  EXPECT_EQ(fields,
            (std::vector<std::string>{
                R"({"kind":"class","name":"Customer","className":"Customer"})", R"({"kind":"enum","name":"Color"})",
                R"({"kind":"class","name":"Payload","className":"Payload"})", R"({"kind":"scalar","name":"string"})"}));

  // The field has no type, so parsing fails. The wrapper adds its prefix to the text and keeps the
  // parse error reachable as the cause.
  auto broken = ParseAllObjectDescs("struct S { x: }");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().Text().starts_with("parse objects: ")) << broken.error().Text();
  ASSERT_NE(broken.error().Cause(), nullptr);
  EXPECT_NE(broken.error().Cause()->As<ParseError>(), nullptr);
}

}  // namespace
}  // namespace zarvo::internal::script::frontend
