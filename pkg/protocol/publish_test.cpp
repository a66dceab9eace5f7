#include "pkg/protocol/publish.h"

#include <gtest/gtest.h>

#include "pkg/protocol/catalogue_fragment.h"
#include "wendrel/app/app.h"
#include "wendrel/app/testing/test_actors.h"
#include "wendrel/resource/registry.h"

namespace quillnest::protocol {
namespace {

// What the runtime bootstrap will do: build the manager over the catalogue,
// hand its options to the container, and find it again as actors do.
TEST(PublishTest, ContainerImportsTheStaticSchemasAndPublishesTheManager) {
  auto m = NewCatalogueManager({WithLocalVersion("1.0")});
  ASSERT_TRUE(m) << m.error().Text();
  auto options = ManagerBootOptions(*m);
  ASSERT_TRUE(options) << options.error().Text();

  wendrel::app::testing::Booted b(*options);
  ASSERT_NE(b.app, nullptr);
  EXPECT_EQ(PublishedManager(*b.app->Resources()), *m);
  EXPECT_TRUE(b.app->Resources()->Frozen());

  // The runtime's own callables number their types after the imported
  // catalogue, which they would not without the import.
  auto exported = b.app->ExportWendrelManifest();
  ASSERT_TRUE(exported) << exported.error().Text();
  std::uint64_t stats_req = 0;
  for (const zarvo::schema::ManifestCallable& c : exported->Manifest.callables) {
    if (c.ns == "wendrel.events" && c.name == "stats") stats_req = c.req_schema_id;
  }
  EXPECT_EQ(stats_req, 1771u);
}

TEST(PublishTest, NothingPublished) {
  EXPECT_EQ(PublishedManager(*wendrel::resource::New()), nullptr);
  EXPECT_EQ(ManagerBootOptions(nullptr).error().Text(), "protocol: no schema-id manager to publish");
}

}  // namespace
}  // namespace quillnest::protocol
