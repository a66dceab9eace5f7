// Per-type lists, cards, hover texts and the manifest cache.
#include "pkg/runtime/topology/cards.h"

#include <gtest/gtest.h>

// Records are built with designated initializers naming only the fields
// that matter here.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quillnest::topology {
namespace {

namespace zs = zarvo::schema;
using wendrel::schema::WendrelManifest;

zs::TypeDesc Scalar(std::string name) { return {.kind = std::string(zs::kKindScalar), .name = std::move(name)}; }
zs::TypeDesc Struct(std::string cls) { return {.kind = std::string(zs::kKindStruct), .class_name = std::move(cls)}; }

zs::ManifestSchema Schema(std::uint64_t id, std::string name, std::vector<zs::FieldDesc> fields) {
  // The name goes into both the schema and its object, so it is copied twice, while the fields
  // have one user and are moved.
  return {.schema_id = id, .name = name, .object = {.name = name, .fields = std::move(fields)}};
}

// A workspace with one unary and one streaming callable, a component and an
// event, listed twice as two live actors would be; plus the root's
// "unified_graph.sync" in a group of its own.
WendrelManifest Sample() {
  WendrelManifest m;
  m.Manifest.schemas = {
      Schema(900, "ListReq",
             {{.name = "limit", .type = Scalar("int"), .description = "at most"},
              {.name = "filter", .type = Scalar("string"), .optional = true}}),
      Schema(901, "ListResp", {{.name = "items", .type = {.kind = "array", .element = Scalar("string")}}}),
      Schema(902, "Mount", {{.name = "Path", .type = Scalar("string")}}),
      Schema(903, "Changed",
             {{.name = "id", .type = Scalar("string")}, {.name = "why", .type = Scalar("string"), .optional = true}}),
  };
  // Request and final both point at listed schemas (900 and 901), so this callable gets parameters
  // and final fields in the grouped interface.
  zs::ManifestCallable list{.ns = "workspace",
                            .name = "list",
                            .actor_type = "workspace",
                            .visibility = "public",
                            .mode = "unary",
                            .service = "workspace",
                            .req_schema_id = 900,
                            .final_schema_id = 901,
                            .final = Struct("ListResp")};
  // With no request schema and a void final, this one covers the paths where there is nothing to
  // expand.
  zs::ManifestCallable watch{.ns = "workspace.tree",
                             .name = "watch",
                             .actor_type = "workspace",
                             .visibility = "public",
                             .mode = "streaming",
                             .service = "workspace",
                             .final = {.kind = "void"}};
  // The chunk has a type but no schema id, so it can be named in texts yet has no fields to list.
  watch.chunk = Scalar("any");
  zs::ManifestCallable sync{.ns = "unified_graph", .name = "sync", .actor_type = "runtime", .mode = "unary"};
  // Five entries hold three distinct call ids: the repeated list and watch must collapse to one
  // each, and sync adds the third.
  m.Manifest.callables = {list, watch, list, watch, sync};
  // Id 4242 is in no schema above, so "ghost" must vanish from the groups, and the two "mounts"
  // entries must become one slot.
  m.Projections = {{.Namespace = "workspace", .Component = "mounts", .SchemaID = 902},
                   {.Namespace = "workspace", .Component = "ghost", .SchemaID = 4242},
                   {.Namespace = "workspace", .Component = "mounts", .SchemaID = 902}};
  // The second event uses the same absent id 4242 as the "ghost" component, but events keep their
  // slot, so both kinds must survive grouping.
  m.Events = {{.Namespace = "workspace", .Kind = "changed", .SchemaID = 903, .Visibility = "public"},
              {.Namespace = "workspace", .Kind = "opaque", .SchemaID = 4242}};
  return m;
}

TEST(CardsTest, TypeNames) {
  struct Case {
    zs::TypeDesc type;
    std::string want;
  };
  // An array adds "[]" to the name of its element: the inner array gives "string[]" and the outer
  // one makes it "string[][]".
  zs::TypeDesc nested{.kind = "array", .element = zs::TypeDesc{.kind = "array", .element = Scalar("string")}};
  const std::vector<Case> cases = {
      {{.kind = "map"}, "map"},
      {{.kind = "void"}, "void"},
      {{.kind = "array"}, "any[]"},
      {nested, "string[][]"},
      {Scalar(""), "any"},
      {Scalar("int"), "int"},
      {Struct("Project"), "Project"},
      {{.kind = "struct", .name = "P"}, "P"},
      {{.kind = "struct"}, ""},
      {{.kind = "enum", .name = "E"}, "enum"},
  };
  // The wanted name is streamed into the failure message, because otherwise nothing would tell
  // which row of the table failed.
  for (const Case& c : cases) EXPECT_EQ(TypeDescName(c.type), c.want) << c.want;
}

TEST(CardsTest, CallablesAreGroupedByServiceAndCollapsed) {
  // The map is a mutable copy because operator[] needs one. A missing group then reads as an empty
  // list, which the size checks report instead of an exception.
  CallablesByKind groups = GroupCallablesByKind(Sample());
  // This has to be an ASSERT: the lines below index both entries, which would be out of bounds in
  // a shorter list.
  ASSERT_EQ(groups["workspace"].size(), 2u);
  const domain::CallableInterface& list = groups["workspace"][0];
  EXPECT_EQ(list.Name, "workspace.list");
  EXPECT_EQ(list.ReqType, "ListReq");
  ASSERT_EQ(list.Params.size(), 2u);
  // Required is the inverse of the schema's optional flag: "limit" leaves it unset and is
  // required, "filter" sets it and is not.
  EXPECT_TRUE(list.Params[0].Required);
  EXPECT_FALSE(list.Params[1].Required);
  EXPECT_EQ(list.FinalType, "ListResp");
  ASSERT_EQ(list.FinalFields.size(), 1u);
  EXPECT_EQ(list.FinalFields[0].Type, "string[]");
  EXPECT_EQ(list.ReqSchemaID, 900);
  const domain::CallableInterface& watch = groups["workspace"][1];
  EXPECT_EQ(watch.Name, "workspace.tree.watch");  // two dots: whole id, first segment's group
  EXPECT_TRUE(watch.Stream);
  EXPECT_EQ(watch.NextType, "any");
  EXPECT_TRUE(watch.Params.empty());
  EXPECT_EQ(watch.ReqType, "");
  // The actor type of sync is "runtime", yet its id "unified_graph.sync" has a service part, so
  // the first segment of the id decides the group.
  EXPECT_EQ(groups["unified_graph"].size(), 1u);
}

TEST(CardsTest, ComponentsAndEventsByType) {
  WendrelManifest m = Sample();
  ComponentsByKind components = GroupComponentsByKind(m);
  ASSERT_EQ(components["workspace"].size(), 1u);  // the one without a schema is left out
  EXPECT_EQ(components["workspace"][0].TypeName, "Mount");
  EventsByKind events = GroupEventsByKind(m);
  ASSERT_EQ(events["workspace"].size(), 2u);
  // "why" is optional and so carries no "(required)" mark, while "id" does.
  EXPECT_EQ(events["workspace"][0].Tooltip,
            "event: workspace.changed\nvisibility: public\npayload:\n  id: string (required)\n  why: string");
  EXPECT_EQ(events["workspace"][1].Kind, "opaque");  // kept without fields
  EXPECT_TRUE(events["workspace"][1].Fields.empty());
  // Without a visibility and without fields, those lines are left out altogether rather than
  // printed empty.
  EXPECT_EQ(events["workspace"][1].Tooltip, "event: workspace.opaque");
}

TEST(CardsTest, Tooltips) {
  CallablesByKind groups = GroupCallablesByKind(Sample());
  // A description follows its field after " - ", and the response is given by its type name alone,
  // without its fields.
  EXPECT_EQ(FormatCallableTooltip(groups["workspace"][0]),
            "callable: workspace.list\nmode: unary\nvisibility: public\nrequest:\n  limit: int (required) - at "
            "most\n  filter: string\nresponse: ListResp");
  // A callable without a request schema still gets a request line, reading "void", and the chunk
  // line shows up for the streaming one.
  EXPECT_EQ(FormatCallableTooltip(groups["workspace"][1]),
            "callable: workspace.tree.watch\nmode: streaming\nvisibility: public\nrequest: void\nresponse: "
            "void\nchunk: any");
  // Required is not set on this parameter, so its line ends after the type.
  EXPECT_EQ(FormatComponentTooltip("mounts", "Mount", {{.Name = "Path", .Type = "string"}}),
            "component: mounts\ntype: Mount\nfields:\n  Path: string");
}

TEST(CardsTest, CardSectionsAndRows) {
  WendrelManifest m = Sample();
  ActorNode node{.ID = "0123",
                 .Label = "workspace",
                 .Kind = "workspace",
                 .Callables = GroupCallablesByKind(m)["workspace"],
                 .Components = GroupComponentsByKind(m)["workspace"],
                 .Events = GroupEventsByKind(m)["workspace"]};
  domain::TopologyCard card = BuildCard(node);
  // One basic section plus one each for callables, components and events gives four. The ASSERT
  // protects the indexing below.
  ASSERT_EQ(card.DetailSections.size(), 4u);
  EXPECT_EQ(card.DetailSections[0].Title, "Basic Info");
  // Row 2 is the id, after name and kind, and it is the one checked for truncation.
  EXPECT_TRUE(card.DetailSections[0].Rows[2].Truncate);
  EXPECT_EQ(card.DetailSections[1].Title, "Callables (2)");
  const domain::TopologyCardRow& list = card.DetailSections[1].Rows[0];
  EXPECT_EQ(list.Badge, "I");
  ASSERT_EQ(list.ExpandedRows.size(), 2u);  // request and response
  EXPECT_EQ(list.ExpandedRows[0].Badge, "Q");
  EXPECT_EQ(list.ExpandedRows[0].ExpandedRows[0].Value, "int (required)");
  EXPECT_EQ(list.ExpandedRows[0].ExpandedRows[0].Tooltip, "at most");
  const domain::TopologyCardRow& watch = card.DetailSections[1].Rows[1];
  EXPECT_EQ(watch.Badge, "S");
  EXPECT_TRUE(watch.ExpandedRows.empty());  // no request fields, void response, chunk without schema
  EXPECT_EQ(card.DetailSections[2].Title, "Components (1)");
  EXPECT_EQ(card.DetailSections[3].Rows[0].Badge, "E");
  EXPECT_EQ(card.DetailSections[3].Rows[0].Value, "event");

  // With all three lists empty, only the basic section may remain, with no empty headings such as
  // a callables section counting zero.
  domain::TopologyCard bare = BuildCard(ActorNode{.ID = "1", .Label = "x", .Kind = "x"});
  ASSERT_EQ(bare.DetailSections.size(), 1u);
}

TEST(CardsTest, CacheRegroupsOnlyWhenTheFingerprintChanges) {
  ManifestCache cache;
  WendrelManifest m = Sample();
  // A cache that has built nothing must report a difference, whatever the manifest holds.
  EXPECT_TRUE(cache.Differs(m));
  ManifestCache::Groups first = cache.Ensure(m);
  EXPECT_FALSE(cache.Differs(m));
  // This compares shared pointers, not contents, so it proves that the second call returned the
  // same object instead of an equal rebuilt one.
  EXPECT_EQ(cache.Ensure(m).callables, first.callables);
  // Cards carry each actor's own basic rows over the shared type sections.
  domain::TopologyCard a = cache.CardFor("a", "one", "workspace", (*first.callables).at("workspace"), {}, {});
  // Empty lists are passed on purpose: a callables section in this card can only come from what
  // the call for "a" left under the kind "workspace".
  domain::TopologyCard b = cache.CardFor("b", "two", "workspace", {}, {}, {});
  EXPECT_EQ(a.DetailSections[0].Rows[2].Value, "a");
  EXPECT_EQ(b.DetailSections[0].Rows[2].Value, "b");
  EXPECT_EQ(b.DetailSections.size(), 2u);  // the type's sections, cached from the first
  // One more actor with callables: the counts grow, cards are dropped.
  m.Manifest.callables.push_back(m.Manifest.callables[0]);
  EXPECT_TRUE(cache.Differs(m));
  // `first` still holds the old groups, so their address cannot be reused and unequal pointers do
  // mean a new object.
  EXPECT_NE(cache.Ensure(m).callables, first.callables);
  // The empty lists now give a lone basic section. Had the old type sections survived the
  // regrouping, the count would be 2 as above.
  EXPECT_EQ(cache.CardFor("c", "x", "workspace", {}, {}, {}).DetailSections.size(), 1u);
}

// The cache answers for a container generation only while its groups are
// known to match it: noted by an export's groups or by a comparison that
// found no difference, and forgotten by groups that another manifest
// replaced.
TEST(CardsTest, CacheKnowsTheGenerationItsGroupsMatch) {
  ManifestCache cache;
  WendrelManifest m = Sample();
  EXPECT_FALSE(cache.At(1));
  ManifestCache::Groups first = cache.Ensure(m, 1);
  ASSERT_TRUE(cache.At(1));
  EXPECT_EQ(cache.At(1)->callables, first.callables);
  EXPECT_FALSE(cache.At(2));
  // Besides returning false, this call moves the noted generation from 1 to 2, which the next two
  // checks rely on. The cache holds one generation at a time.
  EXPECT_FALSE(cache.Differs(m, 2));  // the same manifest at a later generation
  EXPECT_TRUE(cache.At(2));
  EXPECT_FALSE(cache.At(1));
  m.Manifest.callables.push_back(m.Manifest.callables[0]);
  EXPECT_TRUE(cache.Differs(m, 3));
  EXPECT_FALSE(cache.At(3)) << "a difference notes nothing";
  EXPECT_TRUE(cache.At(2)) << "the groups still match what they matched";
  (void)cache.Ensure(m);  // regrouped without a generation
  // The added callable changed the fingerprint, so the groups were replaced, and generation 2
  // described the old ones.
  EXPECT_FALSE(cache.At(2));
  EXPECT_FALSE(cache.At(3));
}

TEST(CardsTest, BasicNodesAreSortedById) {
  // The entries are given with "b" first. The map orders them by key, so the order of the result
  // does not depend on how actors were met.
  std::vector<ActorNode> nodes = BuildBasicNodes({{"b", {"b", "a", "agent"}}, {"a", {"a", "", "runtime"}}});
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0].ID, "a");
  EXPECT_EQ(nodes[1].Kind, "agent");
  EXPECT_EQ(nodes[1].ParentID, "a");
}

}  // namespace
}  // namespace quillnest::topology
