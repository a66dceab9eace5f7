// The type name texts: building, splitting, expanding and comparing.
#include "zarvo/internal/script/compiler/type_names.h"

#include <gtest/gtest.h>

#include "zarvo/internal/script/frontend/parser.h"

namespace zarvo::internal::script::compiler {
namespace {

// Checks the type text helpers mostly through tables of input and expected output, with the input
// streamed into the failure message so that a broken row can be found. The first test parses real
// declarations to obtain annotation trees; the others work on plain strings. Alias cycles, empty
// components and malformed function types have rows of their own because callers rely on a defined
// result there.
TEST(TypeNamesTest, WritesAnnotationsWithoutBlanks) {
  const std::pair<std::string, std::string> cases[] = {
      {"fun h(a: fun(int, string))", "fun(int,string):void"},
      {"fun h(a: fun(int): fun(): bool)", "fun(int):fun():bool"},
      {"fun h(a: map<string, array<int>>)", "map<string,array<int>>"},
      {"fun h(a: Box)", "Box"},
  };
  for (const auto& [source, want] : cases) {
    frontend::ParseResult r = frontend::ParseModule(source);
    ASSERT_FALSE(r.error.has_value()) << source;
    // Each source holds one function, and the type under test is that of its first parameter.
    const auto* fn = r.program->stmts.at(0)->As<frontend::FunStmt>();
    EXPECT_EQ(TypeAnnotationName(fn->params.at(0).type), want) << source;
  }
  EXPECT_EQ(TypeAnnotationName(nullptr), "");
}

TEST(TypeNamesTest, SplitsAtTopLevelCommas) {
  // Trimming applies to the ends of a piece, so the blank inside "map<string, int>" survives.
  // Empty pieces between or after commas are kept, while a blank text gives none.
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"int, map<string, int>", {"int", "map<string, int>"}},
      {"a,,b", {"a", "", "b"}},
      {"a,", {"a", ""}},
      {"fun(a,b):c, d", {"fun(a,b):c", "d"}},
      {"   ", {}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(SplitTopLevelTypeArgs(text), want) << text;
}

TEST(TypeNamesTest, ExpandsAliases) {
  // A needs two steps to reach int, X and Y refer to each other, and L contains itself. V is
  // deliberately absent, so it must come out unchanged.
  const AliasMap aliases = {{"A", "B"}, {"B", "int"}, {"K", "string"}, {"X", "Y"}, {"Y", "X"}, {"L", "array<L>"}};
  const std::pair<std::string, std::string> cases[] = {
      {"A", "int"},
      {"X", "X"},  // a cycle ends where it started
      {"map< K , V >", "map<string,V>"},
      {"Foo<int>[]", "Foo<int>"},
      {"fun(A, K):B", "fun(int,string):int"},
      {"L", "array<L>"},
      {" ", ""},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(ExpandTypeAliases(name, aliases), want) << name;
}

TEST(TypeNamesTest, ParsesAndComparesFunctionTypes) {
  EXPECT_TRUE(IsFunTypeName(" fun(int"));
  EXPECT_FALSE(ParseFunTypeSig("fun(int").ok);
  // The brackets close here, but the colon is missing, which is enough to reject the text.
  EXPECT_FALSE(ParseFunTypeSig("fun(int)").ok);
  // The comma inside the nested function type must not split, the blank after the last comma
  // counts as an empty parameter, and the return type may be empty.
  FunTypeSig sig = ParseFunTypeSig("fun(fun(a,b):c, ):");
  ASSERT_TRUE(sig.ok);
  EXPECT_EQ(sig.params, (std::vector<std::string>{"fun(a,b):c", ""}));
  EXPECT_EQ(sig.ret, "");

  struct Assign {
    std::string target;
    std::string value;
    bool ok;
  };
  // An empty return type fits int, as an unknown component fits everything.
  const Assign cases[] = {
      {"fun(string):int", "fun(any):int", true},
      {"fun(fun(int):int):void", "fun(fun(any):int):void", false},  // nested types compare as whole texts
      {"fun(int):int", "fun(int,int):int", false},
      {"fun(int):int", "fun(int):", true},
      {"fun(int):int", "fun(int):string", false},
      {"fun(int", "fun(string):int", true},  // nothing to say about a malformed name
  };
  for (const auto& c : cases) EXPECT_EQ(FunTypeAssignable(c.target, c.value), c.ok) << c.target << " " << c.value;
}

TEST(TypeNamesTest, ReadsTypeArguments) {
  EXPECT_EQ(ElementTypeName("array<map<string,int>>"), "map<string,int>");
  EXPECT_EQ(ElementTypeName("map<string,array<int>>"), "string");
  EXPECT_EQ(MapValueTypeName("map<string,array<int>>"), "array<int>");
  EXPECT_EQ(MapValueTypeName("array<int>"), "");
  EXPECT_EQ(ElementTypeName("int"), "");
  // The function type adds no name of its own; its parameter and return type follow the map's key.
  EXPECT_EQ(CollectAliasTypeRefs("map<string, fun(A):B>"), (std::vector<std::string>{"map", "string", "A", "B"}));
}

TEST(TypeNamesTest, LiteralsFitScalarTypes) {
  struct Fit {
    std::string type;
    std::string kind;
    bool fits;
  };
  // Point and the empty type accept their literals because they are outside the scalar checks, not
  // because the kinds match.
  const Fit cases[] = {
      {"ushort", "int", true},  {"long", "float", false}, {"double", "int", true}, {"bool", "null", false},
      {"string", "map", false}, {"any", "null", true},    {"Point", "int", true},  {"", "array", true},
  };
  for (const auto& c : cases) EXPECT_EQ(LiteralFitsType(c.type, c.kind), c.fits) << c.type << " " << c.kind;
  EXPECT_EQ(QuoteName("a\"b\\c\n"), "\"a\\\"b\\\\c\\n\"");
}

}  // namespace
}  // namespace zarvo::internal::script::compiler
