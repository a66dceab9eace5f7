// The Go schema types: type mapping, field names and tags, file order and
// the errors that stop the file.
#include "pkg/codegen/schemas_go.h"

#include <gtest/gtest.h>

#include <string>

namespace quillnest::codegen {
namespace {

appdef::AppDef GoDef(const std::string& body) {
  const appdef::ParseResult r = appdef::ParseFile("app Demo {\n  id: app.demo\n" + body + "\n}\n");
  EXPECT_TRUE(r.Def.has_value()) << (r.Error ? r.Error->Text() : "");
  return r.Def.value_or(appdef::AppDef{});
}

constexpr std::string_view kHeader = "// schemas_gen.go \u2014 generated from appdef. DO NOT EDIT.\npackage main\n";

TEST(GenerateSchemasGo, FieldTypesMapToGo) {
  struct Case {
    std::string field;  // one field line of struct S
    std::string go;     // its Go line
  };
  const std::vector<Case> cases = {
      {"a: int", "\tA int32 `json:\"a\"`"},
      {"a: long", "\tA int64 `json:\"a\"`"},
      {"a: float", "\tA float32 `json:\"a\"`"},
      {"a: double", "\tA float64 `json:\"a\"`"},
      {"a: bytes", "\tA []byte `json:\"a\"`"},
      {"a: any", "\tA interface{} `json:\"a\"`"},
      {"optional a: int", "\tA *int32 `json:\"a,omitempty\"`"},
      {"optional a: any", "\tA *interface{} `json:\"a,omitempty\"`"},
      {"optional a: array<string>", "\tA []string `json:\"a,omitempty\"`"},
      {"optional a: Item", "\tA Item `json:\"a,omitempty\"`"},
      {"a: Tags", "\tA map[string]int32 `json:\"a\"`"},
      {"a: map<string, array<Item>>", "\tA map[string][]Item `json:\"a\"`"},
      {"a: array<array<long>>", "\tA [][]int64 `json:\"a\"`"},
      {"userId: string", "\tUserId string `json:\"userId\"`"},
      {"_x: string", "\t_x string `json:\"_x\"`"},
      {"a: media", "\tA interface{} `json:\"a\"`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    auto go = generateSchemasGo(
        GoDef("  type Tags = map<string, int>\n  struct Item { n: string }\n  struct S {\n    " + c.field + "\n  }"));
    ASSERT_TRUE(go.has_value()) << go.error().Text();
    EXPECT_NE(go->find("type S struct {\n" + c.go + "\n}\n"), std::string::npos) << *go;
  }
}

TEST(GenerateSchemasGo, FileOrderAndAliases) {
  auto go =
      generateSchemasGo(GoDef("  type Names = array<string>\n  type Pair = map<string, Names>\n  type Void = void\n"
                              "  struct Order {\n    id: string\n    optional qty: int\n    lines: array<Line>\n  }\n"
                              "  struct Line { sku: string }"));
  ASSERT_TRUE(go.has_value()) << go.error().Text();
  EXPECT_EQ(*go, std::string(kHeader) +
                     "\ntype Order struct {\n\tId string `json:\"id\"`\n\tQty *int32 `json:\"qty,omitempty\"`\n"
                     "\tLines []Line `json:\"lines\"`\n}\n"
                     "\ntype Line struct {\n\tSku string `json:\"sku\"`\n}\n"
                     "\ntype Names = []string\n\ntype Pair = map[string]Names\n\ntype Void = interface{}\n");
  EXPECT_EQ(*generateSchemasGo(GoDef("")), kHeader);
}

TEST(GenerateSchemasGo, FaultsStopTheFile) {
  struct Case {
    std::string body;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"  struct S {\n    id: string\n    Id: string\n  }",
       "struct \"S\": fields \"id\" and \"Id\" both map to Go field \"Id\"; rename one"},
      {"  struct S {\n    user_id: string\n    User_id: string\n  }",
       "struct \"S\": fields \"user_id\" and \"User_id\" both map to Go field \"User_id\"; rename one"},
      {"  struct S {\n    price: float32\n  }",
       "field S.price: unknown scalar \"float32\" \u2014 supported scalars: string, bool, int, int32, int64, long, "
       "float "
       "(Go float32), double (Go float64), bytes, any, void; use double for 64-bit floats"},
      {"  struct S {\n    prices: array<float32>\n  }",
       "field S.prices[]: unknown scalar \"float32\" \u2014 see supported scalars in dev_guide"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto go = generateSchemasGo(GoDef(c.body));
    ASSERT_FALSE(go.has_value());
    EXPECT_EQ(go.error().Text(), c.error);
  }
}

TEST(ExportGoName, UpperCasesTheFirstCharacter) {
  EXPECT_EQ(exportGoName("name"), "Name");
  EXPECT_EQ(exportGoName("userId"), "UserId");
  EXPECT_EQ(exportGoName(""), "");
  EXPECT_EQ(exportGoName("_x"), "_x");
  EXPECT_EQ(exportGoName("\xC3\xA9t\xC3\xA9"), "\xC3\x89t\xC3\xA9");
}

}  // namespace
}  // namespace quillnest::codegen
