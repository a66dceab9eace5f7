// Exported declarations written back as source, and parsed again.
#include "zarvo/internal/script/frontend/export_syntax.h"

#include <gtest/gtest.h>

#include <memory>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zarvo/internal/script/frontend/parser.h"
#include "zarvo/internal/script/frontend/testing/dump.h"
#include "zarvo/schema/descriptors.h"

namespace zarvo::internal::script::frontend {
namespace {

using schema::CallableDesc;
using schema::EnumDesc;
using schema::ObjectDesc;
using schema::TypeDesc;

TypeDesc Kind(std::string kind, std::string name = "") {
  TypeDesc t;
  t.kind = std::move(kind);
  t.name = std::move(name);
  return t;
}
TypeDesc Scalar(std::string name) { return Kind("scalar", std::move(name)); }
TypeDesc ArrayOf(TypeDesc e) {
  TypeDesc t = Kind("array");
  t.element = std::move(e);
  return t;
}
TypeDesc MapOf(TypeDesc k, TypeDesc v) {
  TypeDesc t = Kind("map");
  t.key = std::move(k);
  t.value = std::move(v);
  return t;
}
TypeDesc Record(std::string class_name) {
  TypeDesc t = Kind("struct");
  t.class_name = std::move(class_name);
  return t;
}

CallableDesc Callable(std::string name, std::string mode, std::vector<schema::ParameterDesc> params,
                      std::vector<TypeDesc> returns) {
  CallableDesc c;
  c.name = std::move(name);
  c.mode = std::move(mode);
  c.has_error = true;  // never printed
  c.parameters = std::move(params);
  c.returns = std::move(returns);
  return c;
}

ObjectDesc Object(std::string kind, std::string name, std::vector<std::pair<std::string, TypeDesc>> fields) {
  ObjectDesc o;
  o.kind = std::move(kind);
  o.name = std::move(name);
  for (auto& [field, type] : fields) {
    schema::FieldDesc f;
    f.name = field;
    f.type = std::move(type);
    o.fields.push_back(std::move(f));
  }
  return o;
}

EnumDesc Enum(std::string name, std::vector<schema::EnumMemberDesc> members) {
  EnumDesc e;
  e.name = std::move(name);
  e.members = std::move(members);
  return e;
}

// The declarations of `source` as the parser reads them.
std::string Reparsed(const std::string& source) {
  ParseResult r = ParseModule(source);
  EXPECT_FALSE(r.error) << source << "\n" << r.error->Text();
  return r.program ? testing::DumpStmts(*r.program) : "";
}

TEST(ExportSyntaxTest, DeclarationsPrintAndParseBack) {
  const CallableDesc add = Callable("add", "unary", {{"a", Scalar("int")}, {"b", Scalar("int")}}, {Scalar("int")});
  const CallableDesc ticks = Callable("ticks", "streaming", {{"n", Scalar("int")}}, {Scalar("int")});
  const CallableDesc bare = Callable("ping", "unary", {}, {});
  const ObjectDesc point = Object("struct", "Point", {{"x", Scalar("int")}, {"y", Scalar("int")}});
  const ObjectDesc empty = Object("struct", "Empty", {});
  const ObjectDesc shape = Object("class", "Shape", {{"tags", MapOf(Scalar("string"), ArrayOf(Scalar("int")))}});
  const EnumDesc color = Enum("Color", {{"Red", 0}, {"Green", 1}, {"Cold", -4}});

  struct Case {
    std::string printed;
    std::string_view text;
    std::string_view parsed;
  };
  const Case cases[] = {
      {CallableZarvoSyntax(add), "fun add(a: int, b: int): int", "fun add(a:int b:int):int"},
      {CallableZarvoSyntax(ticks), "stream fun ticks(n: int): int", "stream fun ticks(n:int):int"},
      {CallableZarvoSyntax(bare), "fun ping()", "fun ping()"},
      {ObjectZarvoSyntax(point), "struct Point {x: int, y: int}", "struct Point { x:int y:int }"},
      {ObjectZarvoSyntax(empty), "struct Empty {}", "struct Empty { }"},
      {ObjectZarvoSyntax(shape), "class Shape {tags: map<string, array<int>>}",
       "class Shape { tags:map<string,array<int>> }"},
      {EnumZarvoSyntax(color), "enum Color { Red = 0, Green = 1, Cold = -4 }", "enum Color { Red=0 Green=1 Cold=-4 }"},
      {EnumZarvoSyntax(Enum("None", {})), "enum None {  }", "enum None { }"},
      {TypeAliasZarvoSyntax("Table", MapOf(Scalar("string"), ArrayOf(Record("Row")))),
       "type Table = map<string, array<Row>>", "type Table = map<string,array<Row>>"},
      {VariableZarvoSyntax("name", Scalar("")), "var name: any", "var name:any"},
      {VariableZarvoSyntax("level", Kind("enum", "Level")), "var level: Level", "var level:Level"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.printed, c.text);
    EXPECT_EQ(Reparsed(c.printed), c.parsed) << c.printed;
  }
}

TEST(ExportSyntaxTest, TypesOutsideTheLanguagePrintTheirTextForm) {
  EXPECT_EQ(CallableZarvoSyntax(Callable("pair", "unary", {}, {Scalar("int"), Scalar("string")})),
            "fun pair(): int, string");
  EXPECT_EQ(CallableZarvoSyntax(Callable("odd", "unary", {{"p", Kind("weird")}}, {})), "fun odd(p: unknown)");
  EXPECT_EQ(ObjectZarvoSyntax(Object("component", "K", {})), "class K {}");
}

TEST(ExportSyntaxTest, ModuleExportsPrintOneLineEachInGroupOrder) {
  ModuleExports m;
  m.path = "lib/geo";  // never printed
  m.types = {{"Grid", "[][]int", ArrayOf(ArrayOf(Scalar("int")))}};
  m.enums = {Enum("Color", {{"Red", 0}})};
  m.objects = {Object("struct", "Point", {{"x", Scalar("int")}})};
  m.variables = {{"limit", "int"}, {"anything", ""}};
  m.interfaces = {schema::InterfaceDesc{"Shape", {}}};  // never printed
  m.callables = {Callable("area", "unary", {{"p", Record("Point")}}, {Scalar("float")}),
                 Callable("ticks", "streaming", {}, {})};
  const std::string expected =
      "fun area(p: Point): float\n"
      "stream fun ticks()\n"
      "var limit: int\n"
      "var anything: any\n"
      "struct Point {x: int}\n"
      "enum Color { Red = 0 }\n"
      "type Grid = array<array<int>>\n";
  EXPECT_EQ(ModuleExportsZarvoSyntax(m), expected);
  EXPECT_EQ(m.ZarvoSyntax(), expected);
  EXPECT_EQ(ModuleExportsZarvoSyntax(ModuleExports{}), "");

  // Exports derived from a module print back as what it declared.
  ParseResult r = ParseModule(
      "export struct P { x: int }\nexport fun f(p: P): array<P> { }\nexport enum E { A, B = 3 }\n"
      "export var v: map<string, int> = {\"a\": 1}\nclass Hidden { }\n");
  ASSERT_FALSE(r.error) << r.error->Text();
  auto set = CompiledDeclarationsFromProgramWithImports(std::shared_ptr<const Program>(std::move(r.program)), {});
  ASSERT_TRUE(set) << set.error().Text();
  EXPECT_EQ(ModuleExportsOf("m", *set).ZarvoSyntax(),
            "fun f(p: P): array<P>\nvar v: map[string]int\nstruct P {x: int}\nenum E { A = 0, B = 3 }\n");
}

}  // namespace
}  // namespace zarvo::internal::script::frontend
