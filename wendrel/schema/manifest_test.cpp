#include "wendrel/schema/manifest.h"

#include <gtest/gtest.h>

#include "wendrel/schema/builtin.h"
#include "zarvo/transport/json.h"

namespace wendrel::schema {
namespace {

// The schema manifest's members sit at the top level; projections and events
// follow only when there are any.
TEST(WendrelManifestTest, JSONForm) {
  WendrelManifest m;
  auto schema_part = zarvo::transport::MarshalJSON(m.Manifest);
  ASSERT_TRUE(schema_part) << schema_part.error().Text();
  auto bare = zarvo::transport::MarshalJSON(m);
  ASSERT_TRUE(bare) << bare.error().Text();
  EXPECT_EQ(*bare, *schema_part);
  schema_part->pop_back();  // the closing brace

  m.Projections.push_back(ProjectionDecl{"shop", "/shop/cart", "Cart", 130, "", StructRef("Cart"), "full", ""});
  m.Events.push_back(EventDecl{"shop", "", "added", 131, "", "", ""});
  auto full = zarvo::transport::MarshalJSON(m);
  ASSERT_TRUE(full) << full.error().Text();
  EXPECT_EQ(*full,
            *schema_part +
                R"(,"projections":[{"namespace":"shop","actorPath":"/shop/cart","component":"Cart","schemaId":130,)"
                R"("type":{"kind":"struct","name":"Cart","className":"Cart"},"mode":"full"}],)"
                R"("events":[{"namespace":"shop","kind":"added","schemaId":131}]})");
}

}  // namespace
}  // namespace wendrel::schema
