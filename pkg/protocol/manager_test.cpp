#include "pkg/protocol/manager.h"

#include <gtest/gtest.h>

#include <string>

namespace quillnest::protocol {
namespace {

namespace zs = zarvo::schema;
using Schemas = std::map<std::string, std::uint64_t>;

StaticSchemaEntry Entry(std::string ns, std::uint64_t id, std::string name) {
  zs::ObjectDesc object;
  object.kind = zs::TypeKind("struct");
  object.name = name;
  object.schema_id = id;
  return StaticSchemaEntry{std::move(ns), id, std::move(name), std::move(object)};
}

std::shared_ptr<Manager> MustNew(const std::map<std::string, std::uint64_t>& offsets = {},
                                 const std::vector<StaticSchemaEntry>& schemas = {}) {
  auto m = Manager::New(offsets, schemas);
  EXPECT_TRUE(m) << m.error().Text();
  return m ? *m : nullptr;
}

std::string ErrorText(const zarvo::base::Status& st) { return st ? "" : st.error().Text(); }
template <class T>
std::string ErrorText(const zarvo::base::Result<T>& r) {
  return r ? "" : r.error().Text();
}

TEST(ManagerTest, LocalIdBoundaries) {
  const struct {
    std::uint64_t id;
    std::string error;
  } cases[] = {
      {0, "schema id 0 is reserved"},
      {1, "local schemaId 1 is reserved for builtin scalars, use id >= 128"},
      {127, "local schemaId 127 is reserved for builtin scalars, use id >= 128"},
      {128, ""},
      {2097151, ""},
      {2097152, "local schemaId 2097152 exceeds local id mask 0x1fffff"},
  };
  auto m = MustNew();
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorText(ValidateLocalID(c.id)), c.error) << c.id;
    // WireID returns the same error as it is.
    EXPECT_EQ(ErrorText(m->WireID("system", c.id)), c.error) << c.id;
  }
}

TEST(ManagerTest, ConstructionRefusesBadFragments) {
  const struct {
    std::string name;
    std::map<std::string, std::uint64_t> offsets;
    std::vector<StaticSchemaEntry> schemas;
    std::string error;
  } cases[] = {
      {"empty namespace", {{"", 0x400000}}, {}, "namespace offset cannot be empty"},
      {"reserved id",
       {},
       {Entry("system", 128, "A"), Entry("system", 5, "B")},
       "schemas[1] system.B: local schemaId 5 is reserved for builtin scalars, use id >= 128"},
      {"undeclared namespace",
       {},
       {Entry("app", 200, "A")},
       R"(schemas[0] app.A: namespace "app" has no offset declared)"},
      {"past the JS-safe maximum",
       {{"far", std::uint64_t{1} << 49}},
       {Entry("far", 128, "A")},
       "schemas[0] far.A: wire schema id 562949953421440 exceeds JS-safe maximum 562949953421311"},
      {"duplicate name",
       {},
       {Entry("system", 128, "A"), Entry("system", 129, "A")},
       R"(schema conflict: duplicate struct "A" in namespace "system" (ids 128 and 129))"},
      {"duplicate wire id",
       {{"system", 0}, {"twin", 0}},
       {Entry("system", 300, "A"), Entry("twin", 300, "B")},
       "schema conflict: wire id 300 (0x12c) already used by system.A and twin.B"},
      {"system on a taken offset",
       {{"squatter", 0}},
       {},
       R"(schema conflict: namespace "system" offset 0x0 collides with namespace "squatter")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorText(Manager::New(c.offsets, c.schemas)), c.error) << c.name;
  }
}

TEST(ManagerTest, EmptyFragmentHasSystemAtZero) {
  auto m = MustNew();
  EXPECT_EQ(*m->WireID("system", 128), 128u);
  EXPECT_EQ(*m->ToManifestImportJSON(), R"({"schemas":[],"callables":null})");
  EXPECT_EQ(m->LookupLocalSystem("A"), 0u);
}

TEST(ManagerTest, DeclaredSystemOffsetIsKept) {
  auto m = MustNew({{"system", 0x600000}}, {Entry("system", 130, "A")});
  EXPECT_EQ(*m->WireID("system", 130), 0x600082u);
  EXPECT_EQ(*m->Resolve(0x600082), (ResolvedID{"system", 130}));
  EXPECT_EQ(m->LookupLocalSystem("A"), 130u);
}

TEST(ManagerTest, NamespaceOffsetsAndReuse) {
  auto m = MustNew();
  ASSERT_TRUE(m->RegisterUser({{"Note", 128}}));
  EXPECT_EQ(*m->WireID("user", 128), 0x200080u);
  ASSERT_TRUE(m->RegisterExternal("first", {{"A", 200}}));
  ASSERT_TRUE(m->RegisterExternal("second", {{"B", 200}}));
  EXPECT_EQ(*m->WireID("first", 200), 0x400000u + 200);
  EXPECT_EQ(*m->WireID("second", 200), 0x600000u + 200);
  // Registering more in a bound namespace keeps its block.
  ASSERT_TRUE(m->RegisterExternal("first", {{"C", 201}}));
  EXPECT_EQ(*m->Resolve(0x400000 + 201), (ResolvedID{"first", 201}));

  ASSERT_TRUE(m->UnregisterExternal("first"));
  EXPECT_EQ(m->LookupLocal("first", "A"), 0u);
  EXPECT_EQ(ErrorText(m->WireID("first", 200)), R"(unknown namespace "first")");
  ASSERT_TRUE(m->RegisterExternal("third", {{"A", 200}}));
  EXPECT_EQ(*m->WireID("third", 200), 0x400000u + 200);
  EXPECT_EQ(*m->Resolve(0x400000 + 200), (ResolvedID{"third", 200}));
  ASSERT_TRUE(m->RegisterExternal("fourth", {}));
  EXPECT_EQ(*m->WireID("fourth", 128), 0x800000u + 128);
}

TEST(ManagerTest, BindingRules) {
  auto m = MustNew();
  ASSERT_TRUE(m->BindNamespace("x", 0x400000));
  const struct {
    std::string name;
    std::function<zarvo::base::Status()> op;
    std::string error;
  } cases[] = {
      {"empty", [&] { return m->BindNamespace("", 0x400000); }, "namespace cannot be empty"},
      {"unaligned", [&] { return m->BindNamespace("y", 0x200001); },
       R"(namespace "y" offset 0x200001 is not aligned to NamespaceOffsetStep 0x200000)"},
      {"offset of system", [&] { return m->BindNamespace("y", 0); },
       R"(schema conflict: namespace "y" offset 0x0 collides with namespace "system")"},
      {"rebind", [&] { return m->BindNamespace("x", 0x600000); },
       R"(namespace "x" already has offset 0x400000, cannot rebind to 0x600000)"},
      {"same offset again", [&] { return m->BindNamespace("x", 0x400000); }, ""},
      {"taken offset", [&] { return m->BindNamespace("y", 0x400000); },
       R"(schema conflict: namespace "y" offset 0x400000 collides with namespace "x")"},
      {"index 0", [&] { return m->BindNamespaceByIndex("y", 0); },
       R"(namespace "y" cannot bind to offset 0; only "system" uses offset 0)"},
      {"system at index 0", [&] { return m->BindNamespaceByIndex("system", 0); }, ""},
      {"by index", [&] { return m->BindNamespaceByIndex("z", 5); }, ""},
      {"external at 0", [&] { return m->RegisterExternalWithOffset("y", 0, {}); },
       R"(external namespace "y" cannot use offset 0 (reserved for "system"))"},
      {"external named user", [&] { return m->RegisterExternal("user", {}); },
       R"(namespace "user" is reserved; use BindNamespace or RegisterUser)"},
      {"external named system", [&] { return m->RegisterExternalWithOffset("system", 0x400000, {}); },
       R"(namespace "system" is reserved; use BindNamespace or RegisterUser)"},
      {"unregister user", [&] { return m->UnregisterExternal("user"); },
       R"(namespace "user" is reserved and cannot be unregistered)"},
      {"unregister unknown", [&] { return m->UnregisterExternal("nobody"); }, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorText(c.op()), c.error) << c.name;
  EXPECT_EQ(*m->WireID("z", 128), 5 * 0x200000u + 128);
}

TEST(ManagerTest, DynamicRegistrationRefusals) {
  auto m = MustNew({}, {Entry("system", 300, "Sys")});
  ASSERT_TRUE(m->RegisterExternalWithOffset("other", 0x600000, {{"held", 300}}));
  ASSERT_TRUE(m->RegisterExternalWithOffset("app", 0x400000, {}));
  const struct {
    std::string name;
    std::string ns;
    Schemas schemas;
    std::string error;
  } cases[] = {
      {"bad id",
       "app",
       {{"a", 200}, {"b", 7}},
       R"(dynamic schema "b" in namespace "app": local schemaId 7 is reserved for builtin scalars, use id >= 128)"},
      {"same dynamic name, same id",
       "other",
       {{"a", 200}, {"held", 300}},
       R"(schema conflict: duplicate dynamic struct "held" in namespace "other" (ids 300 and 300))"},
      {"empty namespace", "", {{"a", 200}}, "namespace cannot be empty"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorText(m->RegisterExternal(c.ns, c.schemas)), c.error) << c.name;
    EXPECT_EQ(m->LookupLocal(c.ns, "a"), 0u) << c.name;  // recorded, then taken back
  }
  // A name is per namespace: "user" may hold one that "system" holds.
  ASSERT_TRUE(m->RegisterUser({{"Sys", 300}}));
  EXPECT_EQ(m->LookupLocal("user", "Sys"), 300u);
  EXPECT_EQ(*m->Resolve(0x200000 + 300), (ResolvedID{"user", 300}));
}

TEST(ManagerTest, WireIdConflictsRollBackTheWholeCall) {
  // Two namespaces declared on one block by the fragment let a dynamic
  // registration collide with a static schema and with a dynamic one.
  auto m = MustNew({{"system", 0}, {"shadow", 0x400000}, {"twin", 0x400000}}, {Entry("shadow", 400, "S")});
  ASSERT_TRUE(m->RegisterExternal("twin", {{"held", 300}}));
  const struct {
    std::string name;
    Schemas schemas;
    std::string error;
  } cases[] = {
      {"static", {{"a", 200}, {"b", 400}}, "schema conflict: wire id 0x400190 already used by static shadow.S"},
      {"dynamic", {{"a", 200}, {"b", 300}}, "schema conflict: wire id 0x40012c already used by dynamic twin.held"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorText(m->RegisterExternal("shadow", c.schemas)), c.error) << c.name;
    EXPECT_EQ(m->LookupLocal("shadow", "a"), 0u) << c.name;
    EXPECT_EQ(m->LookupLocal("shadow", "b"), 0u) << c.name;
    EXPECT_EQ(ErrorText(m->Resolve(0x400000 + 200)), "") << c.name;  // still in a bound block
  }
  EXPECT_EQ(ErrorText(m->RegisterExternal("shadow", {{"S", 500}})),
            R"(schema conflict: duplicate struct "S" in namespace "shadow")");
  // The namespace binding itself stays after a failed call.
  EXPECT_EQ(*m->WireID("shadow", 128), 0x400080u);
}

TEST(ManagerTest, ResolvingWireIds) {
  auto m = MustNew({}, {Entry("system", 128, "AgentStatusResp")});
  ASSERT_TRUE(m->RegisterExternalWithOffset("ext", 0x400000, {{"Thing", 300}}));
  ASSERT_TRUE(m->RegisterUser({}));
  const struct {
    std::uint64_t wire;
    ResolvedID want;
    std::string error;
  } cases[] = {
      {127, {}, "wire id 127 is in the reserved builtin range"},
      {0, {}, "wire id 0 is in the reserved builtin range"},
      {128, {"system", 128}, ""},
      {129, {}, "wire id 129 is not registered"},
      {0x400000 + 300, {"ext", 300}, ""},
      {0x400000 + 5, {"ext", 5}, ""},  // unregistered, inside a bound block
      {0x200000 + 999, {"user", 999}, ""},
      {0x600000 + 128, {}, "wire id 6291584 is not registered"},
  };
  for (const auto& c : cases) {
    auto r = m->Resolve(c.wire);
    EXPECT_EQ(ErrorText(r), c.error) << c.wire;
    if (r) {
      EXPECT_EQ(*r, c.want) << c.wire;
    }
  }

  const struct {
    std::string ns;
    std::uint64_t wire;
    std::uint64_t want;
    std::string error;
  } in_ns[] = {
      {"system", 100, 0, "wire id 100 is in the reserved builtin range"},
      {"system", 128, 128, ""},
      {"system", 5000, 5000, ""},  // arithmetic on the system block
      {"ext", 0x400000 + 300, 300, ""},
      {"ext", 0x400000 + 7, 7, ""},
      {"ext", 300, 0, R"(wire id 0x12c does not belong to namespace "ext" (offset 0x400000))"},
      {"ext", 0x600000, 0, R"(wire id 0x600000 does not belong to namespace "ext" (offset 0x400000))"},
      {"user", 0x400000 + 300, 0, R"(wire id 0x40012c does not belong to namespace "user" (offset 0x200000))"},
      {"nowhere", 0x400000 + 300, 0, R"(unknown namespace "nowhere")"},
  };
  for (const auto& c : in_ns) {
    auto r = m->ResolveWithNamespace(c.ns, c.wire);
    EXPECT_EQ(ErrorText(r), c.error) << c.ns << " " << c.wire;
    if (r) {
      EXPECT_EQ(*r, c.want) << c.ns << " " << c.wire;
    }
  }
}

TEST(ManagerTest, WireIdPastTheJsSafeMaximum) {
  auto m = MustNew();
  // The last block below 2^49 still fits; the next one does not.
  const std::uint64_t last = (kMaxWireID + 1) / kNamespaceOffsetStep - 1;
  ASSERT_TRUE(m->BindNamespaceByIndex("edge", last));
  ASSERT_TRUE(m->BindNamespaceByIndex("beyond", last + 1));
  EXPECT_EQ(*m->WireID("edge", kLocalIDMask), kMaxWireID);
  EXPECT_EQ(ErrorText(m->WireID("beyond", 128)),
            "wire schema id 562949953421440 exceeds JS-safe maximum 562949953421311");
}

TEST(ManagerTest, ManifestImportOfStaticSchemas) {
  zs::FieldDesc field;
  field.name = "id";
  field.type.kind = zs::TypeKind("scalar");
  field.type.name = "string";
  StaticSchemaEntry with_field = Entry("system", 128, "AgentStatusResp");
  with_field.object.fields.push_back(field);
  auto m =
      MustNew({{"system", 0}, {"b", 0x400000}}, {Entry("system", 300, "Later"), Entry("b", 129, "InB"), with_field});
  ASSERT_TRUE(m->RegisterUser({{"Dynamic", 200}}));  // dynamic schemas stay out
  EXPECT_EQ(
      *m->ToManifestImportJSON(),
      R"({"schemas":[)"
      R"({"namespace":"b","schemaId":4194433,"name":"InB","visibility":"public",)"
      R"("object":{"kind":"struct","name":"InB","fields":[],"schemaId":129}},)"
      R"({"namespace":"system","schemaId":128,"name":"AgentStatusResp","visibility":"public",)"
      R"("object":{"kind":"struct","name":"AgentStatusResp","fields":[{"name":"id","type":{"kind":"scalar","name":"string"}}],"schemaId":128}},)"
      R"({"namespace":"system","schemaId":300,"name":"Later","visibility":"public",)"
      R"("object":{"kind":"struct","name":"Later","fields":[],"schemaId":300}}],)"
      R"("callables":null})");
}

TEST(ManagerTest, ParseStaticFragment) {
  auto f = ParseStaticFragment(
      R"({"namespaceOffsets":{"system":0},"schemas":[{"namespace":"system","schemaId":128,"name":"A",)"
      R"("object":{"kind":"struct","name":"A","fields":[{"name":"n","type":{"kind":"scalar","name":"int"},"optional":true}],"schemaId":128}}]})");
  ASSERT_TRUE(f) << f.error().Text();
  ASSERT_EQ(f->schemas.size(), 1u);
  EXPECT_EQ(f->namespace_offsets, (std::map<std::string, std::uint64_t>{{"system", 0}}));
  EXPECT_EQ(f->schemas[0].name, "A");
  ASSERT_EQ(f->schemas[0].object.fields.size(), 1u);
  EXPECT_TRUE(f->schemas[0].object.fields[0].optional);
  auto m = Manager::New(f->namespace_offsets, f->schemas);
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)->LookupLocalSystem("A"), 128u);
  EXPECT_FALSE(ParseStaticFragment("{"));
}

zs::ManifestSchema Schema(std::uint64_t id, std::string name, std::string visibility, std::string ns = "app") {
  zs::ManifestSchema s;
  s.ns = std::move(ns);
  s.schema_id = id;
  s.name = std::move(name);
  s.visibility = std::move(visibility);
  return s;
}

std::vector<std::string> Rows(const std::vector<zs::ManifestSchema>& v) {
  std::vector<std::string> out;
  for (const auto& s : v) out.push_back(s.ns + " " + std::to_string(s.schema_id) + " " + s.name + " " + s.visibility);
  return out;
}

TEST(ManagerTest, NormalizeManifestSchemasToSystem) {
  const struct {
    std::string name;
    std::vector<zs::ManifestSchema> in;
    std::vector<std::string> want;
  } cases[] = {
      {"a name seen at a higher id gives way; its id is then dropped",
       {Schema(300, "A", "internal"), Schema(200, "A", "admin"), Schema(300, "B", "public")},
       {"system 200 A admin"}},
      {"the same id widens the first entry",
       {Schema(300, "A", "diagnostic"), Schema(300, "B", "public")},
       {"system 300 A public"}},
      {"a name seen at a lower id widens it",
       {Schema(200, "A", "diagnostic"), Schema(250, "A", "admin")},
       {"system 200 A admin"}},
      {"equal rank keeps the first; unknown texts rank lowest",
       {Schema(200, "A", "internal"), Schema(200, "A", ""), Schema(201, "B", "weird"), Schema(201, "B", "diagnostic")},
       {"system 200 A internal", "system 201 B diagnostic"}},
      {"sorted by id then name; empty names stay apart; an empty entry at 0 goes",
       {Schema(500, "", "public"), Schema(0, "", "public"), Schema(130, "Z", "public", "x"), Schema(129, "Y", "admin")},
       {"system 129 Y admin", "system 130 Z public", "system 500  public"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Rows(NormalizeManifestSchemasToSystem(c.in)), c.want) << c.name;
}

}  // namespace
}  // namespace quillnest::protocol
