/*
 * Checks the built-in tables from both sides: descriptors built by hand must lead to the expected
 * id, and ids must lead to the expected descriptors and back. The small builders fill the same
 * fields as the tables do, so whole descriptors can be compared. Ids and names are written as
 * literals, so a changed constant shows up as a failure.
 */
#include "wendrel/schema/builtin.h"

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

namespace wendrel::schema {
namespace {

namespace zs = zarvo::schema;

zs::TypeDesc Scalar(std::string name) {
  zs::TypeDesc d;
  d.kind = zs::kKindScalar;
  d.name = std::move(name);
  return d;
}

zs::TypeDesc Array(zs::TypeDesc element) {
  zs::TypeDesc d;
  d.kind = zs::kKindArray;
  d.name = zs::kKindArray;
  d.element = std::move(element);
  return d;
}

zs::TypeDesc Map(zs::TypeDesc key, zs::TypeDesc value) {
  zs::TypeDesc d;
  d.kind = zs::kKindMap;
  d.name = zs::kKindMap;
  d.key = std::move(key);
  d.value = std::move(value);
  return d;
}

// Leaves the name and the parts unset, which gives the incomplete descriptors the look-up must
// cope with.
zs::TypeDesc Kind(std::string kind) {
  zs::TypeDesc d;
  d.kind = std::move(kind);
  return d;
}

TEST(BuiltinIDForTest, FindsIdsByKind) {
  const zs::TypeDesc array_without_element = Kind("array");
  zs::TypeDesc map_without_value = Map(Scalar("string"), Scalar("long"));
  // Map fills both sides, so the value is taken out again to reach the check for a missing part.
  map_without_value.value.reset();
  struct Case {
    const char* label;
    zs::TypeDesc desc;
    std::optional<SchemaID> want;
  };
  const Case cases[] = {
      {"void", Kind("void"), 0},
      {"scalar any", Scalar("any"), 1},
      {"scalar long", Scalar("long"), 7},
      {"scalar bytes", Scalar("bytes"), 13},
      {"scalar outside the table", Scalar("uint64"), std::nullopt},
      {"scalar byte is unassigned", Scalar("byte"), std::nullopt},
      {"array of string", Array(Scalar("string")), 21},
      {"array of long", Array(Scalar("long")), 19},
      {"array of uint has no id", Array(Scalar("uint")), std::nullopt},
      {"array of arrays", Array(Array(Scalar("int"))), std::nullopt},
      {"array without element", array_without_element, std::nullopt},
      {"map string to any", Map(Scalar("string"), Scalar("any")), 32},
      {"map string to string", Map(Scalar("string"), Scalar("string")), 36},
      {"map with int keys", Map(Scalar("int"), Scalar("long")), std::nullopt},
      {"map of arrays", Map(Scalar("string"), Array(Scalar("long"))), std::nullopt},
      {"map without value", map_without_value, std::nullopt},
      {"struct by class name", StructRef("projectionWatchReq"), 69},
      {"struct of the application", StructRef("Order"), std::nullopt},
      {"class", Kind("class"), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BuiltinIDFor(c.desc), c.want) << c.label;
  }
}

// Going there and back also exposes clashing rows: 19 gives an array of long, and that must give
// 19 again, not the id of another row.
TEST(BuiltinDescTest, EveryAssignedIdRoundTrips) {
  const std::vector<SchemaID> assigned = {0,  1,  2,  6,  7,  8,  9,  10, 11, 12, 13, 16, 17, 18,
                                          19, 20, 21, 32, 33, 34, 35, 36, 64, 65, 66, 67, 68, 69};
  // Runs past 128 so that the gaps between the built-ins and the first application ids are seen to
  // have no descriptor.
  for (SchemaID id = 0; id < 200; ++id) {
    const bool want = std::find(assigned.begin(), assigned.end(), id) != assigned.end();
    auto desc = BuiltinDesc(id);
    ASSERT_EQ(desc.has_value(), want) << id;
    if (desc) {
      EXPECT_EQ(BuiltinIDFor(*desc), id) << id;
    }
  }
}

TEST(BuiltinDescTest, DescriptorShapes) {
  // The stored void descriptor has a name as well as a kind, so the lambda adds what Kind leaves
  // out.
  EXPECT_EQ(*BuiltinDesc(0), [] {
    zs::TypeDesc d = Kind("void");
    d.name = "void";
    return d;
  }());
  EXPECT_EQ(*BuiltinDesc(12), Scalar("string"));
  EXPECT_EQ(*BuiltinDesc(17), Array(Scalar("bool")));
  EXPECT_EQ(*BuiltinDesc(35), Map(Scalar("string"), Scalar("double")));

  zs::TypeDesc auth = StructRef("AuthReq");
  // The table's record descriptors carry their own id, which StructRef does not set.
  auth.class_id = 64;
  EXPECT_EQ(*BuiltinDesc(64), auth);
}

TEST(BuiltinObjectTest, ProtocolRecords) {
  EXPECT_FALSE(BuiltinObject(12));
  EXPECT_FALSE(BuiltinObject(70));

  auto get = BuiltinObject(68);
  ASSERT_TRUE(get);
  EXPECT_EQ(get->kind, "struct");
  EXPECT_EQ(get->name, "projectionGetReq");
  ASSERT_EQ(get->fields.size(), 3u);
  EXPECT_EQ(get->fields[0].name, "actorPath");
  EXPECT_EQ(get->fields[0].type, Scalar("string"));
  EXPECT_EQ(get->fields[2].name, "schemaId");
  EXPECT_EQ(get->fields[2].type, Scalar("uint64"));

  auto auth = BuiltinObject(65);
  ASSERT_TRUE(auth);
  // Two of the three field slots in this row are empty and must not appear as fields.
  ASSERT_EQ(auth->fields.size(), 1u);
  EXPECT_EQ(auth->fields[0].name, "Manifest");
}

}  // namespace
}  // namespace wendrel::schema
