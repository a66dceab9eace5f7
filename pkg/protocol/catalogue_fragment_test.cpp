#include "pkg/protocol/catalogue_fragment.h"

#include <gtest/gtest.h>

#include "pkg/domain/gen/catalogue.h"
#include "wendrel/app/app.h"
#include "wendrel/app/options.h"
#include "wendrel/app/runtime_callables.h"
#include "wendrel/app/testing/test_actors.h"

namespace quillnest::protocol {
namespace {

namespace zs = zarvo::schema;

TEST(CatalogueFragmentTest, EveryCatalogueRecordInSystemUnderItsId) {
  auto fragment = CatalogueFragment();
  ASSERT_TRUE(fragment) << fragment.error().Text();
  const auto& f = **fragment;
  EXPECT_EQ(f.namespace_offsets, (std::map<std::string, std::uint64_t>{{"system", 0}}));
  const auto& names = domain::SchemaNameTable::Get();
  ASSERT_EQ(f.schemas.size(), names.Size());
  std::uint64_t previous = 0;
  for (const StaticSchemaEntry& e : f.schemas) {
    EXPECT_GT(e.schema_id, previous);
    previous = e.schema_id;
    EXPECT_EQ(e.ns, "system");
    EXPECT_EQ(e.name, names.Find(e.schema_id).value_or("?"));
    EXPECT_EQ(e.object.name, e.name);
    EXPECT_EQ(e.object.schema_id, e.schema_id);
  }
  EXPECT_GE(f.schemas.front().schema_id, kMinLocalID);
}

TEST(CatalogueFragmentTest, ManagerOverTheCatalogue) {
  auto m = NewCatalogueManager({WithLocalVersion("1.2.3")});
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ((*m)->LocalVersion(), "1.2.3");
  const auto& f = **CatalogueFragment();
  for (const StaticSchemaEntry* e : {&f.schemas.front(), &f.schemas.back()}) {
    EXPECT_EQ((*m)->LookupLocalSystem(e->name), e->schema_id);
    EXPECT_EQ(*(*m)->WireID("system", e->schema_id), e->schema_id);  // system sits at offset 0
    EXPECT_EQ(*(*m)->Resolve(e->schema_id), (ResolvedID{"system", e->schema_id}));
  }
  // An app may not reuse a catalogue name in "system", but may in its own block.
  EXPECT_TRUE((*m)->RegisterExternal("someapp", {{f.schemas.front().name, f.schemas.front().schema_id}}));
}

// The container imports the catalogue's manifest at boot; its own runtime
// callables then take the first ids the catalogue leaves free, in
// registration order. These are the numbers clients see.
TEST(CatalogueFragmentTest, RuntimeCallableIdsAfterTheCatalogueImport) {
  auto m = NewCatalogueManager();
  ASSERT_TRUE(m) << m.error().Text();
  auto json = (*m)->ToManifestImportJSON();
  ASSERT_TRUE(json) << json.error().Text();

  wendrel::app::testing::Booted b({wendrel::app::WithManifestImport(*json)});
  auto exported = b.app->ExportWendrelManifest();
  ASSERT_TRUE(exported) << exported.error().Text();
  auto find = [&](std::string_view ns, std::string_view name) {
    for (const zs::ManifestCallable& c : exported->Manifest.callables) {
      if (c.ns == ns && c.name == name) return c;
    }
    ADD_FAILURE() << ns << "." << name;
    return zs::ManifestCallable{};
  };
  const zs::ManifestCallable stats = find("wendrel.events", "stats");
  const zs::ManifestCallable cell = find("wendrel.cell", "stats");
  EXPECT_EQ(find("wendrel.events", "subscribe_service").req_schema_id, 66u);
  EXPECT_EQ(find("wendrel.projection", "get").req_schema_id, 68u);
  EXPECT_EQ(stats.req_schema_id, 1771u);
  EXPECT_EQ(stats.final_schema_id, 1772u);
  EXPECT_EQ(cell.req_schema_id, 1773u);
  // None of them collides with a catalogue record.
  for (std::uint64_t id : {stats.req_schema_id, stats.final_schema_id, cell.req_schema_id}) {
    EXPECT_FALSE(domain::SchemaNameTable::Get().Find(id).has_value()) << id;
  }
}

}  // namespace
}  // namespace quillnest::protocol
