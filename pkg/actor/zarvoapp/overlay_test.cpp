/*
 * Checks how an app's namespace and descriptors are derived, and how its overlay answers in front
 * of a small system set. Registration is tested through its error texts and through lookups on the
 * reader it returns. Ids are chosen apart, 300 and 301 for the app and 500 and 501 for the system,
 * so an id in an answer tells which layer gave it. The layered test goes on to stack a second
 * overlay on the first, as a reload does.
 */
#include "pkg/actor/zarvoapp/overlay.h"

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "wendrel/schema/set.h"

namespace quillnest::zarvoapp {
namespace {

namespace zs = zarvo::schema;
namespace ws = wendrel::schema;

// One field for each way a name can be chosen: a tag with an option, no tag, a "-" tag, a tag with
// an option alone, and a field that must not appear.
struct Tagged {
  std::string A;
  std::int64_t B = 0;
  bool C = false;
  std::string D;
  std::string hidden;
};
ZARVO_RECORD(Tagged, "overlaytest", ZARVO_FIELD(A, "A", R"(json:"a,omitempty")"), ZARVO_FIELD(B, "B", ""),
             ZARVO_FIELD(C, "C", R"(json:"-")"), ZARVO_FIELD(D, "D", R"(json:",omitempty")"),
             ZARVO_FIELD(hidden, "hidden", R"(json:"hidden")"));

// The id is signed here, so that cases can pass a value registration has to refuse, such as 0.
domain::AppObjectDescriptor Descriptor(std::string name, std::int64_t id) {
  domain::AppObjectDescriptor d;
  d.Kind = "struct";
  d.Name = std::move(name);
  d.SchemaID = id;
  domain::AppFieldDescriptor f;
  f.Name = "title";
  f.Type.Kind = "scalar";
  f.Type.Name = "string";
  d.Fields.push_back(f);
  return d;
}

domain::AppManifest Manifest(std::string ns, std::vector<std::string> refs) {
  domain::AppManifest m;
  m.ID = "notes";
  m.Namespace = std::move(ns);
  // The reference's own id stays 0: registration takes the id from the descriptor, as the lookups
  // under 300 show.
  for (std::string& r : refs) m.Schemas.push_back(domain::AppSchemaRef{std::move(r), "h", 0});
  return m;
}

// Success becomes "ok", so a case that wrongly succeeds fails its comparison with a readable text.
std::string ErrorOf(const zarvo::base::Result<ReaderPtr>& r) { return r ? "ok" : r.error().Text(); }

// The system's schemas: "Note" under 500 and "Other" under 501.
ReaderPtr System() {
  auto set = ws::New("qn");
  EXPECT_TRUE(set);
  zs::TypeDesc t;
  t.kind = "struct";
  EXPECT_TRUE((*set)->Register(500, "Note", t, {}));
  EXPECT_TRUE((*set)->Register(501, "Other", t, {}));
  return *set;
}

TEST(OverlayNamespaceTest, Cases) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"com.example.MyApp", "myapp"},
      {"My-App", "my_app"},
      {"x.2fa", "app"},
      {"", "app"},
      {"tail.", "app"},
      {"a.b_c9", "b_c9"},
      {"x.\xc3\xa9t\xc3\xa9", "app"},
      {"x.n\xc3\xa9", "n__"},
      {"ALLCAPS", "allcaps"},
  };
  // The accented cases show that bytes are replaced, not characters: the two bytes of one letter
  // make "n__", while the same letter in front gives a leading underscore and so "app".
  for (const auto& c : cases) EXPECT_EQ(OverlayNamespace(c.in), c.want) << c.in;
}

TEST(BuildDescriptorsTest, FieldsAreNamedByTheirJSONTagAndTypedByTheHostName) {
  auto [desc, object] = BuildDescriptors(zs::TypeOf<Tagged>(), "Tagged", 777);
  EXPECT_EQ(desc.kind, "struct");
  EXPECT_EQ(desc.name, "Tagged");
  EXPECT_EQ(desc.type_id, 777U);
  EXPECT_EQ(object.kind, "struct");
  EXPECT_EQ(object.name, "Tagged");
  EXPECT_EQ(object.schema_id, 777U);
  std::vector<std::string> got;
  for (const zs::FieldDesc& f : object.fields) got.push_back(f.name + ":" + f.type.kind + ":" + f.type.name);
  // A "-" tag keeps the field under its own name; a tag starting with a
  // comma gives an empty name; an unexported field is left out.
  EXPECT_EQ(got, (std::vector<std::string>{"a:scalar:string", "B:scalar:int64", "C:scalar:bool", ":scalar:string"}));

  // A scalar type has no fields to walk, but its descriptors still carry the name and id asked
  // for.
  auto [plain_desc, plain] = BuildDescriptors(zs::TypeOf<std::int64_t>(), "N", 3);
  EXPECT_TRUE(plain.fields.empty());
  EXPECT_EQ(plain_desc.type_id, 3U);
}

TEST(RegisterAppSchemasTest, Failures) {
  // Both entries share id 300, which does no harm until one manifest refers to both. Note then
  // takes the id and Twin, registered second, is the one named in the error.
  const std::map<std::string, domain::AppObjectDescriptor> table{{"Note", Descriptor("Note", 300)},
                                                                 {"Twin", Descriptor("Twin", 300)}};
  const struct {
    std::string name;
    domain::AppManifest manifest;
    std::map<std::string, domain::AppObjectDescriptor> descriptors;
    std::string want;
  } cases[] = {
      {"no descriptor", Manifest("com.notes", {"Missing"}), table,
       R"(zarvoapp: schema "Missing" descriptor is missing)"},
      {"one id twice", Manifest("com.notes", {"Note", "Twin"}), table,
       R"(zarvoapp: register schema "Twin": wendrel/schema: id already taken in namespace)"},
      {"no namespace of its own", Manifest("com.2fa", {"Note"}), table, "wendrel/schema: invalid namespace"},
      {"bad descriptor",
       Manifest("com.notes", {"Note"}),
       {{"Note", Descriptor("Note", 0)}},
       R"(app schema descriptor "Note" has invalid name or schema ID)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ErrorOf(RegisterAppSchemas(c.manifest, c.descriptors, System())), c.want) << c.name;
}

TEST(RegisterAppSchemasTest, WithoutReferencesTheReaderStays) {
  const ReaderPtr system = System();
  // Whatever the descriptors hold.
  zarvo::base::Result<ReaderPtr> got =
      RegisterAppSchemas(Manifest("com.2fa", {}), {{"Bad", Descriptor("", -1)}}, system);
  ASSERT_TRUE(got) << got.error().Text();
  // Compares pointers: the very same reader must come back, not a wrapper with equal answers. The
  // namespace and the descriptor used here would both fail if references were present.
  EXPECT_EQ(got->get(), system.get());
}

TEST(RegisterAppSchemasTest, TheAppsSchemasAnswerFirst) {
  const ReaderPtr system = System();
  zarvo::base::Result<ReaderPtr> got =
      RegisterAppSchemas(Manifest("com.Notes", {"Note"}), {{"Note", Descriptor("Note", 300)}}, system);
  ASSERT_TRUE(got) << got.error().Text();
  const ws::Reader& r = **got;
  EXPECT_EQ(r.Namespace(), "com.Notes");
  // One overlay entry plus two of the system; "Note" is in both layers and counts twice.
  EXPECT_EQ(r.Len(), 3U);
  std::vector<std::string> namespaces = r.Namespaces();
  std::sort(namespaces.begin(), namespaces.end());
  // Holds the derived "notes", whereas Namespace above gives the manifest's "com.Notes".
  EXPECT_EQ(namespaces, (std::vector<std::string>{"notes", "qn"}));

  // A name both know is the app's; the rest falls through.
  ASSERT_TRUE(r.LookupByName("Note"));
  EXPECT_EQ(r.LookupByName("Note")->ID, 300U);
  EXPECT_EQ(r.LookupByName("Note")->Desc.type_id, 300U);
  ASSERT_TRUE(r.LookupObject(300));
  EXPECT_EQ(r.LookupObject(300)->fields.at(0).name, "title");
  ASSERT_TRUE(r.Lookup(501));
  EXPECT_EQ(r.Lookup(501)->Name, "Other");
  // The system's "Note" is hidden by name, yet its id 500 still finds it.
  EXPECT_TRUE(r.LookupSchema(500));
  EXPECT_TRUE(r.Resolve("notes", 300));
  EXPECT_TRUE(r.ResolveByName("qn", "Other"));
  EXPECT_FALSE(r.Lookup(999));
  EXPECT_FALSE(r.LookupByName("Nothing"));

  // A reload's overlay goes in front of the one before.
  zarvo::base::Result<ReaderPtr> newer =
      RegisterAppSchemas(Manifest("com.Notes", {"Note"}), {{"Note", Descriptor("Note", 301)}}, *got);
  ASSERT_TRUE(newer) << newer.error().Text();
  EXPECT_EQ((*newer)->LookupByName("Note")->ID, 301U);
  // The newest overlay does not know id 300, so the answer comes from the overlay before it, one
  // step down the chain.
  EXPECT_EQ((*newer)->Lookup(300)->Name, "Note");
  EXPECT_EQ((*newer)->Lookup(500)->Name, "Note");
  // One new entry in front of the three counted before.
  EXPECT_EQ((*newer)->Len(), 4U);

  // Without a fallback, only the overlay answers.
  const CombinedSchemaReader alone(*ws::New("solo"), nullptr, "x.solo");
  EXPECT_EQ(alone.Len(), 0U);
  EXPECT_FALSE(alone.LookupByName("Note"));
  EXPECT_EQ(alone.Namespaces(), (std::vector<std::string>{"solo"}));
}

}  // namespace
}  // namespace quillnest::zarvoapp
