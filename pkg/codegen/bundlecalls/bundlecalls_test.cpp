// Bundle permissions resolved against registered dependencies.
#include "pkg/codegen/bundlecalls/bundlecalls.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quillnest::codegen::bundlecalls {
namespace {

domain::AppTypeDescriptor Scalar(const std::string& name) {
  domain::AppTypeDescriptor t;
  t.Kind = "scalar";
  t.Name = name;
  return t;
}

// The type is taken by value and moved in, so callers may reuse a descriptor they pass by name, as
// NotesDep does with items. Optional fields are expected to carry omitempty in the emitted JSON
// tag.
domain::AppFieldDescriptor Field(const std::string& name, domain::AppTypeDescriptor type, bool optional = false) {
  domain::AppFieldDescriptor f;
  f.Name = name;
  f.Type = std::move(type);
  f.Optional = optional;
  return f;
}

domain::AppObjectDescriptor Object(const std::string& name, std::vector<domain::AppFieldDescriptor> fields) {
  domain::AppObjectDescriptor o;
  o.Kind = "struct";
  o.Name = name;
  o.Fields = std::move(fields);
  return o;
}

// Builds a fresh dependency on every call, so a test can alter its own copy. The IDs, versions and
// hashes here are repeated literally in the expectations below and must change together with them.
BundleDep NotesDep() {
  BundleDep dep;
  dep.Manifest.ID = "com.acme.notes";
  dep.Manifest.Version = "1.4.0";
  dep.PackageHash = "pkg-hash";
  domain::AppCallableDescriptor list;
  list.ID = "list_items";
  list.RequestSchema = "ListReq";
  list.ResponseSchema = "ListResp";
  domain::AppCallableDescriptor count;
  count.ID = "count";
  // A void request selects the caller shape without a req parameter, which passes nil to Invoke
  // and returns raw bytes.
  count.RequestSchema = "void";
  count.ResponseSchema = "Count";
  dep.Manifest.Callables = {list, count};
  domain::AppBundle daily;
  daily.Title = "Daily Notes";
  daily.Tools.resize(2);
  daily.Tools[0].CallableID = "list_items";
  daily.Tools[1].CallableID = "count";
  dep.Manifest.Bundles = {daily};
  domain::AppTypeDescriptor item_ref;
  item_ref.Kind = "struct";
  item_ref.ClassName = "Item";
  domain::AppTypeDescriptor items;
  items.Kind = "array";
  // The element names its struct through ClassName. Item's own children field reuses this array,
  // which makes the schema recursive, so the walk over descriptors has to end on a type it has
  // already met.
  items.Element = item_ref;
  dep.Descriptors["ListReq"] = Object("ListReq", {Field("query", Scalar("string"), true)});
  dep.Descriptors["ListResp"] = Object("ListResp", {Field("items", items)});
  dep.Descriptors["Item"] =
      Object("Item", {Field("title", Scalar("string")), Field("children", items), Field("meta", Scalar("any"))});
  dep.Descriptors["Count"] = Object("Count", {Field("n", Scalar("long"))});
  // Only Count has a registered hash. The other three schemas have none, which lets the snapshot
  // test tell the two cases apart.
  domain::AppSchemaRef ref;
  ref.Name = "Count";
  ref.Hash = "registered-hash";
  dep.Manifest.Schemas = {ref};
  return dep;
}

appdef::AppDef Def(const std::vector<std::string>& permissions, const std::vector<std::string>& deps) {
  appdef::AppDef def;
  def.Meta.ID = "app.me";
  def.Meta.Permissions = permissions;
  // The version declared here differs from the manifest's 1.4.0, so the snapshot's DepVersion
  // shows which of the two is recorded.
  for (const auto& d : deps) def.Dependencies.push_back({d, "1.0.0", 1});
  return def;
}

TEST(BundleCallsTest, ABundlePermissionGetsTypedCallersAndASnapshot) {
  const std::map<std::string, BundleDep> deps = {{"com.acme.notes", NotesDep()}};
  auto got = emitBundleCalls("main", Def({"plugin.com.acme.notes.daily-notes"}, {"com.acme.notes"}), deps);
  // The streamed error text is evaluated only when the assertion fails, so error() is not called
  // on a successful result.
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  for (const char* want :
       {"func CallBundleComAcmeNotesListItems(host sdk.Host, req ComAcmeNotesListReq) (ComAcmeNotesListResp, error) {",
        "func CallBundleComAcmeNotesCount(host sdk.Host) ([]byte, error) {",
        "\treturn host.Invoke(\"plugin.com.acme.notes.count\", nil)\n",
        "type ComAcmeNotesItem struct {\n\tTitle    string             `json:\"title\"`\n"
        "\tChildren []ComAcmeNotesItem `json:\"children\"`\n\tMeta     json.RawMessage    `json:\"meta\"`\n}",
        "\tQuery string `json:\"query,omitempty\"`\n", "\t\"encoding/json\"\n\t\"fmt\"\n\tsdk \""}) {
    EXPECT_NE(got->text.find(want), std::string::npos) << want << "\n" << got->text;
  }
  ASSERT_EQ(got->snapshots.size(), 1u);
  const BundleSnapshot& s = got->snapshots[0];
  EXPECT_EQ(s.DepID, "com.acme.notes");
  EXPECT_EQ(s.DepVersion, "1.4.0");
  EXPECT_EQ(s.DepPackageHash, "pkg-hash");
  EXPECT_EQ(s.Permissions, std::vector<std::string>{"plugin.com.acme.notes.daily-notes"});
  // The order is sorted, not the bundle's tool order, which has list_items first. The extra
  // parentheses keep the macro from splitting the list at its comma.
  EXPECT_EQ(s.Callables, (std::vector<std::string>{"plugin.com.acme.notes.count", "plugin.com.acme.notes.list_items"}));
  // ListReq, ListResp and Count are named by the callables; Item is the fourth, reached only
  // through the items field.
  ASSERT_EQ(s.SchemaHashes.size(), 4u);
  EXPECT_EQ(s.SchemaHashes.at("Count"), "registered-hash");
  EXPECT_EQ(s.SchemaHashes.at("Item").size(), 64u);
}

TEST(BundleCallsTest, NothingResolvedGivesTheEmptyFile) {
  const std::map<std::string, BundleDep> deps = {{"com.acme.notes", NotesDep()}};
  // The three cases are a dependency the app does not declare, a slug no bundle has, and a
  // permission outside the plugin form. The empty package name passed below must come out as main.
  for (const auto& def :
       {Def({"plugin.com.acme.notes.daily-notes"}, {}), Def({"plugin.com.acme.notes.nope"}, {"com.acme.notes"}),
        Def({"state.get"}, {"com.acme.notes"})}) {
    auto got = emitBundleCalls("", def, deps);
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(got->snapshots.empty());
    EXPECT_TRUE(
        got->text.ends_with("// No bundle-level permissions resolved; this file is intentionally empty.\n\n"
                            "package main\n"))
        << got->text;
    EXPECT_EQ(got->text.find("import"), std::string::npos);
  }
}

TEST(BundleCallsTest, SlugsAndTheLongestRegisteredID) {
  domain::AppManifest m;
  for (const char* title : {"Daily Notes", "Daily  Notes", "Daily Notes", "!!!", "Caf\xc3\xa9 Bar"}) {
    domain::AppBundle b;
    b.Title = title;
    m.Bundles.push_back(b);
  }
  std::vector<std::string> slugs;
  for (const auto& [slug, tools] : depBundleSlugs(m)) slugs.push_back(slug);
  // Spaces are not collapsed, so two give two hyphens. The accented letter counts as one
  // character, a title with nothing usable becomes bundle, and the repeated title gets -2.
  EXPECT_EQ(slugs, (std::vector<std::string>{"bundle", "caf--bar", "daily--notes", "daily-notes", "daily-notes-2"}));

  const std::map<std::string, BundleDep> deps = {{"A", {}}, {"A.B", {}}};
  std::string dep, slug;
  // Both IDs are prefixes of this permission; A would leave the slug B.tools, but the longer A.B
  // must win.
  ASSERT_TRUE(bundlePermissionTarget("plugin.A.B.tools", deps, dep, slug));
  EXPECT_EQ(dep, "A.B");
  EXPECT_EQ(slug, "tools");
  ASSERT_TRUE(bundlePermissionTarget("plugin.A.tools", deps, dep, slug));
  EXPECT_EQ(dep, "A");
  // Only a match on A.B with an empty slug is ruled out; falling back to the shorter A is allowed.
  EXPECT_FALSE(bundlePermissionTarget("plugin.A.B.", deps, dep, slug) && dep == "A.B");
  EXPECT_FALSE(bundlePermissionTarget("plugin.C.x", deps, dep, slug));
  EXPECT_EQ(camelStem("com.acme.notes"), "ComAcmeNotes");
  EXPECT_EQ(camelStem("list_items"), "ListItems");
}

TEST(BundleCallsTest, AToolWithoutItsCallableFailsTheEmission) {
  BundleDep dep = NotesDep();
  // Only the tool's reference changes while the callables stay, so the bundle still resolves and
  // the failure comes from the tool lookup.
  dep.Manifest.Bundles[0].Tools[1].CallableID = "vanished";
  const std::map<std::string, BundleDep> deps = {{"com.acme.notes", dep}};
  auto got = emitBundleCalls("main", Def({"plugin.com.acme.notes.daily-notes"}, {"com.acme.notes"}), deps);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(),
            "bundle permission \"plugin.com.acme.notes.daily-notes\": bundle tool \"vanished\" has no callable in the "
            "dependency's manifest");
}

}  // namespace
}  // namespace quillnest::codegen::bundlecalls
