// The recognition cache, the texts that stand in for images and the vision
// binding.
#include <gtest/gtest.h>

#include "pkg/actor/aiaggregator/images/images.h"

namespace quillnest::aiaggregator::images_test {
namespace {

namespace zb = zarvo::base;

TEST(Images, CacheKeysAndTexts) {
  // SHA-256 of the prompt, a zero byte and the image.
  EXPECT_EQ(ImageRecognitionCacheKey("p", "i"), "dbbdf3158e19ccf68f489c471fb193445af621ddcd5979eb32ab42bc55479d01");
  EXPECT_NE(ImageRecognitionCacheKey("q", "i"), ImageRecognitionCacheKey("p", "i"));
  EXPECT_NE(ImageRecognitionCacheKey("pi", ""), ImageRecognitionCacheKey("p", "i"));
  EXPECT_EQ(ImageRefSuffix("x", "", 3), "x");
  EXPECT_EQ(ImageRefSuffix("x", "m7", 1), "x\n[image ref: msg:m7:1]");
  EXPECT_EQ(PinSuffix("p", "m"), " matching pin p/m");
  EXPECT_EQ(PinSuffix("p", ""), " matching pin provider p");
  EXPECT_EQ(PinSuffix("", "m"), " matching pin model m");
  EXPECT_EQ(PinSuffix("", ""), "");
}

TEST(Images, TheCacheKeepsTheLast64AddedFirstInFirstOut) {
  RecognitionCache cache;
  const auto resp = [](std::string t) { return domain::AIAggregatorImageRecognizeResp{std::move(t), "m", "p"}; };
  for (int i = 0; i < 64; ++i) cache.Store("k" + std::to_string(i), resp("v"));
  // A hit and a second store keep the first key's place.
  EXPECT_TRUE(cache.Lookup("k0"));
  cache.Store("k0", resp("again"));
  EXPECT_EQ(cache.Lookup("k0")->Text, "again");
  cache.Store("k64", resp("v"));
  EXPECT_EQ(cache.Size(), 64u);
  EXPECT_FALSE(cache.Lookup("k0"));
  EXPECT_TRUE(cache.Lookup("k1"));
  EXPECT_TRUE(cache.Lookup("k64"));
}

TEST(Images, TheVisionBindingPrefersAPool) {
  domain::MediaActiveAccountResp r;
  EXPECT_FALSE(VisionPinFromMedia(r));
  r.Account.Provider = "acct";
  r.BoundProvider = "p";
  EXPECT_FALSE(VisionPinFromMedia(r));
  r.BoundModel = "m";
  EXPECT_EQ(VisionPinFromMedia(r)->Model, "m");
  r.BoundAggregator = "pool";
  std::optional<VisionPin> pin = VisionPinFromMedia(r);
  EXPECT_EQ(pin->Aggregator, "pool");
  EXPECT_EQ(pin->Provider, "");
}

TEST(Images, TheVisionBindingIsReadAgainOnlyWhenMissingOrAMinuteOld) {
  VisionPinCache cache;
  int reads = 0;
  std::optional<VisionPin> answer;
  const VisionPinCache::Fetch fetch = [&] {
    ++reads;
    return answer;
  };
  const zb::Time t0 = zb::Time::Unix(1000);
  struct Step {
    std::int64_t at;  // seconds after t0
    bool bound;       // what the media service answers
    int want_reads;
  };
  const Step steps[] = {
      {0, false, 1},   // nothing cached: read
      {1, true, 2},    // none was bound: read again
      {30, false, 2},  // bound and fresh: kept
      {61, false, 3},  // a minute old: read again
  };
  for (const Step& st : steps) {
    answer =
        st.bound ? std::optional<VisionPin>(VisionPin{.Provider = "p", .Model = "m", .Aggregator = ""}) : std::nullopt;
    (void)cache.Get(t0.Add(std::chrono::seconds(st.at)), fetch);
    EXPECT_EQ(reads, st.want_reads) << "at " << st.at;
  }
}

}  // namespace
}  // namespace quillnest::aiaggregator::images_test
