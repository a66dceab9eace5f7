// Descriptors, schema ids, schema references and the descriptors file.
#include "pkg/codegen/descriptors.h"

#include <gtest/gtest.h>

#include <string>

#include "pkg/protocol/app_protocol.h"

namespace quillnest::codegen {
namespace {

// Small app definitions are parsed from text and run through the id, reference and descriptor
// generators, and the results are compared with fixed numbers, with the protocol library's own
// encoding and hash, or with each other. One helper wraps each body in an app block. Its id feeds
// the schema id hash, so the expected numbers hold only for the default app id. Repeated struct
// names are made by appending to the parsed definition.
appdef::AppDef DescriptorDef(const std::string& body, const std::string& id = "app.demo") {
  const appdef::ParseResult r = appdef::ParseFile("app Demo {\n  id: " + id + "\n" + body + "\n}\n");
  EXPECT_TRUE(r.Def.has_value()) << (r.Error ? r.Error->Text() : "");
  EXPECT_TRUE(r.Diagnostics.empty());
  // The checks above don't stop the test, so a failed parse yields an empty definition here
  // instead of reading an empty optional.
  return r.Def.value_or(appdef::AppDef{});
}

TEST(AppSchemaIDs, FollowTheHashAndStayApart) {
  struct Case {
    std::string body;
    std::map<std::string, std::uint64_t> ids;
  };
  // Fields play no part in these ids, but names and their order do: with S21426 declared first, it
  // would get 693383 and S1608 would move to 693384.
  const std::vector<Case> cases = {
      {"  struct Item { name: string }\n  struct ItemList { items: array<Item> }",
       {{"Item", 211468}, {"ItemList", 380980}}},
      // Both hash to 693383: the later one takes the next free id.
      {"  struct S1608 { a: int }\n  struct S21426 { a: int }", {{"S1608", 693383}, {"S21426", 693384}}},
      // Its low 21 bits are 40, below the built-in ids.
      {"  struct S27937 { a: int }", {{"S27937", 128}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const appdef::AppDef d = DescriptorDef(c.body);
    EXPECT_EQ(appSchemaIDs(d), c.ids);
    EXPECT_EQ(appSchemaIDs(d), appSchemaIDs(DescriptorDef(c.body)));
  }
}

TEST(GenerateDescriptors, CallablesMustNameDeclaredStructs) {
  struct Case {
    std::string body;
    bool available;
  };
  // array<Item> is refused although Item is declared, because it normalises to "Item[]", which is
  // no struct's name. A definition without callables has nothing to refuse.
  const std::vector<Case> cases = {
      {"", true},
      {"  struct Item { n: string }\n  callable a { request: void }\n  callable b { request: Item }", true},
      {"  struct Item { n: string }\n  callable a { request: array<Item> }", false},
      {"  callable a { request: string }", false},
      {"  struct Item { n: string }\n  callable a { response: Gone }", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const appdef::AppDef d = DescriptorDef(c.body);
    EXPECT_EQ(GenerateDescriptorsFromAppDef(d).has_value(), c.available);
    EXPECT_EQ(appSchemaRefs(d).has_value(), c.available);
  }
  // Having no structs is a present but empty result, distinct from the nullopt that means
  // unavailable.
  EXPECT_TRUE(GenerateDescriptorsFromAppDef(DescriptorDef(""))->empty());
  EXPECT_TRUE(appSchemaRefs(DescriptorDef(""))->empty());
}

TEST(AppSchemaRefs, HashTheCanonicalEncoding) {
  const appdef::AppDef d = DescriptorDef("  struct Item {\n    name: string\n  }");
  auto descriptors = GenerateDescriptorsFromAppDef(d);
  ASSERT_TRUE(descriptors.has_value());
  auto objects = protocol::AppObjectDescriptors(*descriptors);
  ASSERT_TRUE(objects.has_value());
  // Key order and the omission of empty or false members are part of the hashed bytes, so a change
  // to either changes each hash.
  EXPECT_EQ(protocol::CanonicalObjectJSON(objects->at("Item")),
            R"({"kind":"struct","name":"Item","fields":[{"name":"name","type":{"kind":"scalar","name":"string"}}],)"
            R"("schemaId":211468})");
  auto refs = appSchemaRefs(d);
  ASSERT_TRUE(refs.has_value());
  ASSERT_EQ(refs->size(), 1u);
  EXPECT_EQ((*refs)[0].Name, "Item");
  EXPECT_EQ((*refs)[0].SchemaID, 211468);
  // appSchemaRefs writes its canonical text itself, straight from the definition. Equality here
  // ties that writer to the protocol's encoder, so the two must change together.
  EXPECT_EQ((*refs)[0].Hash, protocol::AppSchemaHash(objects->at("Item")));
  // A SHA-256 digest is 32 bytes, written as two hex digits each.
  EXPECT_EQ((*refs)[0].Hash.size(), 64u);
}

TEST(GenerateDescriptorsFile, SortedIndentedWithOneNewline) {
  // Zed is declared before Item, so declaration order can't pass for sorted order.
  const appdef::AppDef d =
      DescriptorDef("  struct Zed {\n    tags: map<string, array<Item>>\n  }\n  struct Item { n: string }");
  auto descriptors = GenerateDescriptorsFromAppDef(d);
  ASSERT_TRUE(descriptors.has_value());
  auto file = generateDescriptors(*descriptors);
  ASSERT_TRUE(file.has_value());
  EXPECT_TRUE(file->starts_with("{\n  \"Item\": {\n    \"Kind\": \"struct\",\n    \"Name\": \"Item\",\n")) << *file;
  EXPECT_LT(file->find("\"Item\""), file->find("\"Zed\""));
  EXPECT_TRUE(file->ends_with("}\n") && !file->ends_with("\n\n"));
  EXPECT_NE(file->find("\"Element\": {"), std::string::npos);
  EXPECT_NE(file->find("\"ClassName\": \"Item\""), std::string::npos);
  EXPECT_EQ(*generateDescriptors({}), "{}\n");
}

// Written straight from the definition, the file is the one written from
// the records.
TEST(GenerateDescriptorsFile, StraightFromTheDefinitionIsTheRecordsFile) {
  struct Case {
    std::string name, body;
    bool repeat_first = false;
  };
  const std::vector<Case> cases = {
      {"no structs", ""},
      {"nested and flagged fields",
       "  struct Zed {\n    tags: map<string, array<Item>>\n    optional note: string\n    grid: array<array<int>>\n  "
       "}\n"
       "  struct Item { n: string }\n  struct Blob { v: bytes }"},
      {"descriptors unavailable", "  struct Item { n: string }\n  callable a { request: array<Item> }"},
      {"a repeated struct name", "  struct Item { n: string }\n  struct Other { m: int }", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    appdef::AppDef d = DescriptorDef(c.body);
    if (c.repeat_first) {
      // The copy gets a different field name, so output taken from the wrong declaration shows up
      // in the fields as well as in the id.
      zarvo::schema::ObjectDesc again = d.Structs.front();
      again.fields.front().name = "changed";
      d.Structs.push_back(std::move(again));
    }
    const auto direct = generateDescriptorsFile(d);
    const auto records = GenerateDescriptorsFromAppDef(d);
    // An unavailable definition must be refused by both paths; there are then no bytes to compare.
    ASSERT_EQ(direct.has_value(), records.has_value());
    if (direct) {
      EXPECT_EQ(*direct, *generateDescriptors(*records));
    }
  }
}

// A struct declared twice under one name is described by its last
// declaration, in the references as in the descriptors file.
TEST(AppSchemaRefs, RepeatedNameStandsForItsLastDeclaration) {
  appdef::AppDef d = DescriptorDef("  struct Item { n: string }\n  struct Other { m: int }");
  zarvo::schema::ObjectDesc again = d.Structs.front();
  again.fields.front().name = "changed";
  d.Structs.push_back(std::move(again));
  auto refs = appSchemaRefs(d);
  ASSERT_TRUE(refs.has_value());
  // References follow declarations, so the repeated name appears twice, while the descriptors map
  // holds it once.
  ASSERT_EQ(refs->size(), 3u);
  auto objects = protocol::AppObjectDescriptors(*GenerateDescriptorsFromAppDef(d));
  ASSERT_TRUE(objects.has_value());
  // Positions 0 and 2 are the two Item declarations, and both must carry the last one's id and
  // hash. The repeat hashes to the same starting id as the first, finds it taken and moves up, so
  // the two ids differ.
  for (std::size_t i : {0u, 2u}) {
    EXPECT_EQ((*refs)[i].Name, "Item");
    EXPECT_EQ((*refs)[i].SchemaID, static_cast<std::int64_t>(appSchemaIDs(d).at("Item")));
    EXPECT_EQ((*refs)[i].Hash, protocol::AppSchemaHash(objects->at("Item")));
  }
  // Shows that the hash matched above covers the renamed field, not the first declaration's.
  EXPECT_EQ(objects->at("Item").fields.front().name, "changed");
}

}  // namespace
}  // namespace quillnest::codegen
