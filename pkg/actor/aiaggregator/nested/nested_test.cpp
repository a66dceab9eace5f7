// The child lookup cache and the decoding of a child pool's chunks.
#include <gtest/gtest.h>

#include "pkg/actor/aiaggregator/nested/nested.h"
#include "zarvo/transport/json.h"

namespace quillnest::aiaggregator::nested_test {
namespace {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;

TEST(Nested, TheChildLookupCacheForgetsMissesSooner) {
  ChildRefCache cache;
  const zb::Time t0 = zb::Time::Now();
  cache.Store("gone", nullptr, t0);
  ASSERT_TRUE(cache.Lookup("gone", t0.Add(std::chrono::seconds(2))));
  EXPECT_EQ(*cache.Lookup("gone", t0.Add(std::chrono::seconds(2))), nullptr);
  EXPECT_FALSE(cache.Lookup("gone", t0.Add(std::chrono::seconds(3))));
  EXPECT_FALSE(cache.Lookup("never", t0));
}

TEST(Nested, ChunksDecodeFromRecordsBytesAndOtherValues) {
  domain::AggregatorChunk c;
  c.Kind = "text_delta";
  c.Text = "hi";
  EXPECT_EQ(DecodeAggregatorChunk(zs::Any(c))->Text, "hi");
  EXPECT_EQ(DecodeAggregatorChunk(zs::Any(zs::Bytes("")))->Kind, "");
  EXPECT_EQ(DecodeAggregatorChunk(zs::Any(zs::Bytes(R"({"kind":"stop","StopReason":"end"})")))->StopReason, "end");
  zb::Result<domain::AggregatorChunk> bad = DecodeAggregatorChunk(zs::Any(zs::Bytes("{")));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("decode chunk bytes: ")) << bad.error().Text();
}

}  // namespace
}  // namespace quillnest::aiaggregator::nested_test
