#include "pkg/protocol/request_layout.h"

#include <gtest/gtest.h>

#include "pkg/domain/gen/catalogue.h"
#include "pkg/domain/gen/observation.h"
#include "pkg/protocol/testing/descriptor_builders.h"

namespace quillnest::protocol {
namespace {

namespace zs = zarvo::schema;
using namespace testing;  // NOLINT: the descriptor builders

domain::CallableParam Param(std::string name, std::string description) {
  domain::CallableParam p;
  p.Name = std::move(name);
  p.Description = std::move(description);
  return p;
}

std::uint64_t CatalogueID(std::string_view name) {
  std::uint64_t found = 0;
  domain::SchemaNameTable::Get().Walk([&](std::uint64_t id, std::string_view n) {
    if (n == name) found = id;
  });
  return found;
}

TEST(RequestLayoutTest, ModelDefaultsRequest) {
  // The request of the model defaults: a list of records with two required
  // and four optional fields.
  const zs::ObjectDesc model_default =
      Object("struct", "ModelDefault",
             {Field("Prefix", Scalar("string")), Field("MaxContextLength", Scalar("int32")),
              Field("MaxTokens", Scalar("int32"), true), Field("Modality", Scalar("string"), true),
              Field("CostInput", Scalar("double"), true), Field("CostOutput", Scalar("double"), true)});
  const std::map<std::string, zs::ObjectDesc> table = {
      {"AIManagerModelDefaultsSetReq",
       Object("struct", "AIManagerModelDefaultsSetReq", {Field("Items", Array(Ref("struct", "ModelDefault")))})},
      {"ModelDefault", model_default},
  };
  auto layout = LayoutFromObjectTable("AIManagerModelDefaultsSetReq", table);
  ASSERT_TRUE(layout) << layout.error().Text();
  EXPECT_EQ((*layout)->Root().name, "AIManagerModelDefaultsSetReq");
  ASSERT_EQ((*layout)->Nested().size(), 1u);
  EXPECT_EQ((*layout)->Nested().at("ModelDefault"), model_default);
  EXPECT_EQ((*layout)->JSONSchema(),
            R"({"properties":{"Items":{"items":{"properties":{"CostInput":{"type":"number"},)"
            R"("CostOutput":{"type":"number"},"MaxContextLength":{"type":"integer"},"MaxTokens":{"type":"integer"},)"
            R"("Modality":{"type":"string"},"Prefix":{"type":"string"}},"required":["Prefix","MaxContextLength"],)"
            R"("type":"object"},"type":"array"}},"required":["Items"],"type":"object"})");
}

TEST(RequestLayoutTest, CatalogueRequestWithParameterDescriptions) {
  // A catalogue record whose fields are known and which nests another.
  domain::CallableInterface callable;
  callable.Name = "tools.describe";
  callable.ReqSchemaID = static_cast<std::int32_t>(CatalogueID("CallableInterface"));
  ASSERT_NE(callable.ReqSchemaID, 0);
  auto plain = ResolveRequestLayout(callable);
  ASSERT_TRUE(plain) << plain.error().Text();
  EXPECT_EQ((*plain)->Root().name, "CallableInterface");
  std::vector<std::string> nested;
  for (const auto& [name, object] : (*plain)->Nested()) nested.push_back(name);
  EXPECT_EQ(nested, std::vector<std::string>{"CallableParam"});
  const std::string param_schema =
      R"({"items":{"properties":{"Description":{"type":"string"},"Name":{"type":"string"},)"
      R"("Required":{"type":"boolean"},"Type":{"type":"string"}},"required":["Name","Type"],"type":"object"},)"
      R"("type":"array"})";
  EXPECT_NE((*plain)->JSONSchema().find(R"("Params":)" + param_schema), std::string::npos) << (*plain)->JSONSchema();

  // Parameter descriptions land on the root fields of the same name; an
  // empty one changes nothing and a later one of the same name wins.
  callable.Params = {Param("Params", "first"), Param("Params", "the <inputs> & more"), Param("Params", ""),
                     Param("Description", "the root field only")};
  auto layout = ResolveRequestLayout(callable);
  ASSERT_TRUE(layout);
  const std::string schema = (*layout)->JSONSchema();
  EXPECT_NE(schema.find(R"("Params":{"description":"the \u003cinputs\u003e \u0026 more","items")"), std::string::npos)
      << schema;
  EXPECT_NE(schema.find(R"("Description":{"description":"the root field only","type":"string"})"), std::string::npos);
  EXPECT_EQ(schema.find(R"("Description":{"description")"), schema.rfind(R"("Description":{"description")"));
}

TEST(RequestLayoutTest, CallablesWithoutALayout) {
  const struct {
    std::int32_t id;
    std::string error;
  } cases[] = {
      {0, "protocol: no resolvable request layout: tool.x has no ReqSchemaID"},
      {-4, "protocol: no resolvable request layout: tool.x has no ReqSchemaID"},
      {99, "protocol: no resolvable request layout: schema id 99 of tool.x not in registry"},
  };
  for (const auto& c : cases) {
    domain::CallableInterface callable;
    callable.Name = "tool.x";
    callable.ReqSchemaID = c.id;
    auto layout = ResolveRequestLayout(callable);
    ASSERT_FALSE(layout) << c.id;
    EXPECT_EQ(layout.error().Text(), c.error);
    EXPECT_TRUE(layout.error().Is(kErrNoRequestLayout));
  }
}

TEST(RequestLayoutTest, ObjectTableProjections) {
  const zs::ObjectDesc node = Object("struct", "Node",
                                     {Field("next", Ref("struct", "Node")), Field("kids", Array(Ref("struct", "Node"))),
                                      Field("up", Ref("struct", "Req"), true)});
  const zs::ObjectDesc point = Object("struct", "Point", {Field("x", Scalar("int32"))});
  const zs::ObjectDesc color =
      Object("enum", "Color", {Field("red", zs::TypeDesc{}), Field("", zs::TypeDesc{}), Field("blue", zs::TypeDesc{})});
  const zs::ObjectDesc hidden = Object("struct", "Hidden", {Field("secret", Scalar("string"), false, true)});
  const struct {
    std::string name;
    std::vector<zs::FieldDesc> fields;
    std::string schema;
    std::vector<std::string> nested;
  } cases[] = {
      {"self reference expands once; a reference to the root stays bare",
       {Field("n", Ref("struct", "", "Node"))},
       R"({"properties":{"n":{"properties":{"kids":{"items":{"type":"object"},"type":"array"},)"
       R"("next":{"type":"object"},"up":{"type":"object"}},"required":["next","kids"],"type":"object"}},)"
       R"("required":["n"],"type":"object"})",
       {"Node"}},
      {"two siblings of one type are both written in full",
       {Field("a", Ref("struct", "Point")), Field("b", Ref("class", "class", "Point"), true)},
       R"({"properties":{"a":{"properties":{"x":{"type":"integer"}},"required":["x"],"type":"object"},)"
       R"("b":{"properties":{"x":{"type":"integer"}},"required":["x"],"type":"object"}},"required":["a"],"type":"object"})",
       {"Point"}},
      {"enums with and without members",
       {Field("c", Ref("enum", "Color")), Field("m", Ref("enum", "Mood")), Field("e", Ref("enum", "enum"))},
       R"({"properties":{"c":{"enum":["red","blue"],"type":"string"},"e":{"type":"string"},)"
       R"("m":{"type":"string"}},"required":["c","m","e"],"type":"object"})",
       {"Color"}},
      {"maps and arrays with and without inner types",
       {Field("m", Map(Scalar("double"))), Field("bare", Map(std::nullopt)), Field("l", Array(std::nullopt)),
        Field("mp", Map(Ref("struct", "Point")))},
       R"({"properties":{"bare":{"type":"object"},"l":{"type":"array"},)"
       R"("m":{"additionalProperties":{"type":"number"},"type":"object"},)"
       R"("mp":{"additionalProperties":{"properties":{"x":{"type":"integer"}},"required":["x"],"type":"object"},"type":"object"}},)"
       R"("required":["m","bare","l","mp"],"type":"object"})",
       {"Point"}},
      {"scalars, unknown kinds and generic references",
       {Field("a", Scalar("any")), Field("u", Scalar("uuid")), Field("b", Scalar("bytes")),
        Field("o", Scalar("object")), Field("f", Scalar("boolean")), Field("t", Ref("media", "media")),
        Field("g", Ref("struct", "struct")), Field("missing", Ref("struct", "Nowhere"))},
       R"({"properties":{"a":{},"b":{"type":"string"},"f":{"type":"boolean"},"g":{"type":"object"},)"
       R"("missing":{"type":"object"},"o":{"type":"object"},"t":{},"u":{}},)"
       R"("required":["a","u","b","o","f","t","g","missing"],"type":"object"})",
       {}},
      {"private fields are left out; all private leaves no required list",
       {Field("h", Ref("struct", "Hidden"), true)},
       R"({"properties":{"h":{"properties":{},"type":"object"}},"type":"object"})",
       {"Hidden"}},
  };
  for (const auto& c : cases) {
    std::map<std::string, zs::ObjectDesc> table = {{"Req", Object("struct", "Req", c.fields)},
                                                   {"Node", node},
                                                   {"Point", point},
                                                   {"Color", color},
                                                   {"Hidden", hidden}};
    auto layout = LayoutFromObjectTable("Req", table);
    ASSERT_TRUE(layout) << c.name << ": " << layout.error().Text();
    EXPECT_EQ((*layout)->JSONSchema(), c.schema) << c.name;
    std::vector<std::string> nested;
    for (const auto& [name, object] : (*layout)->Nested()) nested.push_back(name);
    EXPECT_EQ(nested, c.nested) << c.name;
  }
}

TEST(RequestLayoutTest, ObjectTableRoots) {
  const std::map<std::string, zs::ObjectDesc> table = {
      {"Req", Object("struct", "Req", {})},
      {"Klass", Object("class", "Klass", {})},
      {"Color", Object("enum", "Color", {})},
  };
  const struct {
    std::string name;
    std::string error;
  } cases[] = {
      {"Req", ""},
      {"Klass", R"(protocol: no resolvable request layout: object "Klass" is not a struct in the descriptor table)"},
      {"Color", R"(protocol: no resolvable request layout: object "Color" is not a struct in the descriptor table)"},
      {"Nope", R"(protocol: no resolvable request layout: object "Nope" is not a struct in the descriptor table)"},
      {"", "protocol: no resolvable request layout: empty object name"},
  };
  for (const auto& c : cases) {
    auto layout = LayoutFromObjectTable(c.name, table);
    EXPECT_EQ(layout ? "" : layout.error().Text(), c.error) << c.name;
    if (!layout) {
      EXPECT_TRUE(layout.error().Is(kErrNoRequestLayout));
    }
  }
  EXPECT_EQ((*LayoutFromObjectTable("Req", table))->JSONSchema(), R"({"properties":{},"type":"object"})");
}

}  // namespace
}  // namespace quillnest::protocol
