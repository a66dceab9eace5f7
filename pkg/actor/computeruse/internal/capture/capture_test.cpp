#include "pkg/actor/computeruse/internal/capture/capture.h"

#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quillnest::computeruse::internal::capture {
namespace {

TEST(ValidateTest, FillsDefaultsOfZeroOptions) {
  CaptureOptions o;
  Validate(o);
  EXPECT_EQ(o.Quality, 85);
  EXPECT_EQ(o.EncodeFormat, "jpeg");
  EXPECT_DOUBLE_EQ(o.DiffThreshold, 0.01);
  EXPECT_EQ(o.Annotate.GridSize, 100);
  EXPECT_EQ(o.Mode, kCaptureDisplay);
}

TEST(ValidateTest, ClampsQualityAndDropsDeltaWithoutPreviousFrame) {
  CaptureOptions o;
  o.Quality = 150;
  o.Mode = kCaptureDelta;
  Validate(o);
  EXPECT_EQ(o.Quality, 100);
  EXPECT_EQ(o.Mode, kCaptureDisplay);

  CaptureOptions kept;
  kept.Mode = kCaptureDelta;
  kept.PreviousFrame = std::make_shared<Frame>();
  kept.Quality = 40;
  kept.EncodeFormat = "png";
  Validate(kept);
  EXPECT_EQ(kept.Mode, kCaptureDelta);
  EXPECT_EQ(kept.Quality, 40);
  EXPECT_EQ(kept.EncodeFormat, "png");
}

TEST(RectTest, OrdersCornersAndFormats) {
  const Rectangle r = Rect(10, 20, 0, 5);
  EXPECT_EQ(r.Min, (Point{0, 5}));
  EXPECT_EQ(r.Max, (Point{10, 20}));
  EXPECT_EQ(FormatRect(r), "(0,5)-(10,20)");
}

// Pixel i of the buffer holds (i, 0, 0, 255).
Bytes Numbered(int width, int height) {
  Bytes b;
  for (int i = 0; i < width * height; ++i) b.insert(b.end(), {static_cast<std::uint8_t>(i), 0, 0, 255});
  return b;
}

std::vector<int> Reds(const Bytes& b) {
  std::vector<int> out;
  for (std::size_t i = 0; i < b.size(); i += 4) out.push_back(b[i]);
  return out;
}

TEST(ResizeTest, ShrinkTakesEverySecondPixel) {
  Result<Bytes> out = Resize(Numbered(4, 4), 4, 4, 2, 2);
  ASSERT_TRUE(out) << out.error().Text();
  // (0,0), (2,0), (0,2), (2,2) of the 4 x 4 source.
  EXPECT_EQ(Reds(*out), (std::vector<int>{0, 2, 8, 10}));
}

TEST(ResizeTest, GrowRepeatsEachPixelInABlock) {
  Result<Bytes> out = Resize(Numbered(2, 2), 2, 2, 4, 4);
  ASSERT_TRUE(out);
  EXPECT_EQ(Reds(*out), (std::vector<int>{0, 0, 1, 1, 0, 0, 1, 1, 2, 2, 3, 3, 2, 2, 3, 3}));
}

TEST(ResizeTest, RefusesBadSizes) {
  struct Case {
    std::int64_t sw, sh, dw, dh;
    std::size_t bytes;
    const char* error;
  };
  for (const Case& c : std::vector<Case>{{0, 4, 2, 2, 0, "invalid dimensions: 0x4 -> 2x2"},
                                         {4, 4, 2, -1, 64, "invalid dimensions: 4x4 -> 2x-1"},
                                         {4, 4, 2, 2, 60, "src size mismatch: expected 64, got 60"}}) {
    Result<Bytes> out = Resize(Bytes(c.bytes), c.sw, c.sh, c.dw, c.dh);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().Text(), c.error);
  }
}

TEST(ScaleTest, TruncatesAndRaisesToOne) {
  const Bytes src = Numbered(100, 50);
  Result<Scaled> tiny = Scale(src, 100, 50, 0.004);
  ASSERT_TRUE(tiny);
  EXPECT_EQ(tiny->Width, 1);
  EXPECT_EQ(tiny->Height, 1);
  EXPECT_EQ(tiny->Pix.size(), 4u);
  Result<Scaled> half = Scale(src, 100, 50, 0.5);
  ASSERT_TRUE(half);
  EXPECT_EQ(half->Width, 50);
  EXPECT_EQ(half->Height, 25);
  EXPECT_EQ(half->Pix.size(), 50u * 25 * 4);
  Result<Scaled> zero = Scale(src, 100, 50, 0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().Text(), "invalid scale factor: 0.000000");
}

TEST(ToGrayscaleTest, WeighsRedGreenBlueAndKeepsTheFourthByte) {
  const Bytes src{255, 0, 0, 7, 0, 255, 0, 255, 255, 255, 255, 0};
  EXPECT_EQ(ToGrayscale(src), (Bytes{76, 76, 76, 7, 149, 149, 149, 255, 255, 255, 255, 0}));
  // A trailing partial pixel stays zero.
  EXPECT_EQ(ToGrayscale(Bytes{0, 255, 0, 255, 9, 9}), (Bytes{149, 149, 149, 255, 0, 0}));
}

TEST(BaseCapturerTest, NumbersFramesFromOne) {
  BaseCapturer base;
  EXPECT_EQ(base.NextFrameIndex(), 1u);
  EXPECT_EQ(base.NextFrameIndex(), 2u);
  EXPECT_EQ(base.GetLastFrame(), nullptr);
  auto frame = std::make_shared<Frame>();
  base.SetLastFrame(frame);
  EXPECT_EQ(base.GetLastFrame(), frame);
}

TEST(BaseCapturerTest, TrailKeepsTheNewestHundred) {
  BaseCapturer base;
  EXPECT_TRUE(base.GetCursorTrail(3).empty());
  for (int i = 1; i <= 150; ++i) base.TrackCursor({i, -i});
  EXPECT_EQ(base.GetCursorTrail(3), (std::vector<Point>{{148, -148}, {149, -149}, {150, -150}}));
  EXPECT_TRUE(base.GetCursorTrail(0).empty());
  const std::vector<Point> all = base.GetCursorTrail(500);
  ASSERT_EQ(all.size(), 100u);
  EXPECT_EQ(all.front(), (Point{51, -51}));
  EXPECT_EQ(all.back(), (Point{150, -150}));
}

TEST(BaseCapturerTest, ConcurrentCallersGetDistinctNumbers) {
  BaseCapturer base;
  std::vector<std::thread> threads;
  std::vector<std::vector<std::uint64_t>> seen(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 250; ++i) {
        seen[t].push_back(base.NextFrameIndex());
        base.TrackCursor({t, i});
        (void)base.GetCursorTrail(5);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  std::vector<bool> hit(1001, false);
  for (const auto& s : seen) {
    for (std::uint64_t n : s) {
      ASSERT_LE(n, 1000u);
      EXPECT_FALSE(hit[n]) << n;
      hit[n] = true;
    }
  }
  EXPECT_EQ(base.GetCursorTrail(1000).size(), 100u);
}

TEST(NewTest, FailsUnregisteredThenCallsTheConstructorEachTime) {
  Result<std::unique_ptr<Capturer>> none = New();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "windows capturer not registered");
  int made = 0;
  RegisterBackend([&]() -> Result<std::unique_ptr<Capturer>> {
    ++made;
    return zarvo::base::Fail("backend " + std::to_string(made));
  });
  EXPECT_EQ(New().error().Text(), "backend 1");
  EXPECT_EQ(New().error().Text(), "backend 2");
  RegisterBackend(nullptr);
}

}  // namespace
}  // namespace quillnest::computeruse::internal::capture
