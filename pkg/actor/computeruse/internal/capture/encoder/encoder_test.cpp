#include "pkg/actor/computeruse/internal/capture/encoder/encoder.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quillnest::computeruse::internal::capture::encoder {
namespace {

// A w x h buffer with a gradient and the given fourth byte.
Bytes Gradient(int w, int h, std::uint8_t alpha) {
  Bytes b;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      b.insert(b.end(), {static_cast<std::uint8_t>(x * 7), static_cast<std::uint8_t>(y * 5),
                         static_cast<std::uint8_t>((x + y) * 3), alpha});
    }
  }
  return b;
}

Rectangle Size(int w, int h) { return Rectangle{{0, 0}, {w, h}}; }

TEST(NewTest, ChoosesByExactName) {
  struct Case {
    std::string name;
    std::string format;  // empty: refused
  };
  for (const Case& c : std::vector<Case>{{"", "jpeg"},
                                         {"jpg", "jpeg"},
                                         {"jpeg", "jpeg"},
                                         {"png", "png"},
                                         {"raw", "raw"},
                                         {"JPEG", ""},
                                         {" png", ""},
                                         {"gif", ""}}) {
    Result<std::shared_ptr<const Encoder>> e = New(c.name);
    if (c.format.empty()) {
      ASSERT_FALSE(e) << c.name;
      EXPECT_EQ(e.error().Text(), "unsupported encode format: " + c.name);
    } else {
      ASSERT_TRUE(e) << c.name;
      EXPECT_EQ((*e)->Format(), c.format);
    }
  }
}

TEST(JpegTest, WritesABaselineFileWithSubsampledChroma) {
  const Bytes pix = Gradient(33, 17, 255);
  Bytes file = *(*New("jpeg"))->Encode(pix, Size(33, 17), 85);
  ASSERT_GT(file.size(), 4u);
  EXPECT_EQ(file[0], 0xFF);
  EXPECT_EQ(file[1], 0xD8);
  EXPECT_EQ(file[file.size() - 2], 0xFF);
  EXPECT_EQ(file[file.size() - 1], 0xD9);
  // The baseline frame header: 8 bits, 17 x 33, three components, luma
  // sampled 2 x 2 and both chroma planes 1 x 1.
  std::size_t sof = 0;
  for (std::size_t i = 2; i + 1 < file.size(); ++i) {
    if (file[i] == 0xFF && file[i + 1] == 0xC0) {
      sof = i;
      break;
    }
  }
  ASSERT_NE(sof, 0u);
  EXPECT_EQ(file[sof + 4], 8);
  EXPECT_EQ((file[sof + 5] << 8) | file[sof + 6], 17);
  EXPECT_EQ((file[sof + 7] << 8) | file[sof + 8], 33);
  EXPECT_EQ(file[sof + 9], 3);
  EXPECT_EQ(file[sof + 11], 0x22);
  EXPECT_EQ(file[sof + 14], 0x11);
  EXPECT_EQ(file[sof + 17], 0x11);
}

TEST(JpegTest, QualityOutsideTheRangeIsClamped) {
  const Bytes pix = Gradient(40, 30, 255);
  auto jpeg = *New("jpeg");
  const Bytes q85 = *jpeg->Encode(pix, Size(40, 30), 85);
  EXPECT_EQ(*jpeg->Encode(pix, Size(40, 30), 0), q85);
  EXPECT_EQ(*jpeg->Encode(pix, Size(40, 30), -5), q85);
  EXPECT_EQ(*jpeg->Encode(pix, Size(40, 30), 250), *jpeg->Encode(pix, Size(40, 30), 100));
  EXPECT_NE(*jpeg->Encode(pix, Size(40, 30), 10), q85);
}

TEST(JpegTest, RefusesAShortBuffer) {
  Result<Bytes> out = (*New("jpeg"))->Encode(Bytes(10), Size(4, 4), 85);
  EXPECT_FALSE(out);
}

TEST(JpegTest, DecodesWhatItWroteAtItsSize) {
  Bytes pixels(24 * 16 * 4, 0);
  for (std::size_t i = 0; i < pixels.size(); i += 4) pixels[i] = 200;  // red, opaque after decoding
  Result<Bytes> file = (*New("jpeg"))->Encode(pixels, Size(24, 16), 90);
  ASSERT_TRUE(file);
  Result<RGBAImage> back = DecodeJPEG(*file);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->Bounds, Size(24, 16));
  ASSERT_EQ(back->Pix.size(), pixels.size());
  EXPECT_NEAR(back->Pix[0], 200, 8);
  EXPECT_EQ(back->Pix[3], 255);
}

TEST(JpegTest, DecodeRefusesWhatIsNoJpeg) {
  const Bytes junk{0xff, 0xd8, 0xff, 'x', 'y'};
  EXPECT_FALSE(DecodeJPEG(junk));
  EXPECT_FALSE(DecodeJPEG({}));
}

// The colour type byte of a PNG's header chunk.
int ColorType(const Bytes& png) { return png.at(25); }

TEST(PngTest, OpaquePixelsHaveNoAlphaChannel) {
  const Bytes pix = Gradient(20, 10, 255);
  const Bytes file = *(*New("png"))->Encode(pix, Size(20, 10), 5);
  EXPECT_EQ(std::string(file.begin() + 1, file.begin() + 4), "PNG");
  EXPECT_EQ(ColorType(file), 2);  // truecolour
  EXPECT_EQ(file.at(24), 8);      // 8 bits per channel
  EXPECT_EQ(file.at(28), 0);      // no interlacing
  Result<RGBAImage> back = DecodePNG(file);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->Bounds, Size(20, 10));
  EXPECT_EQ(back->Pix, pix);
}

TEST(PngTest, TransparentPixelsDecodeAsTransparentBlack) {
  const Bytes file = *(*New("png"))->Encode(Gradient(8, 8, 0), Size(8, 8), 0);
  EXPECT_EQ(ColorType(file), 6);  // truecolour with alpha
  Result<RGBAImage> back = DecodePNG(file);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Pix, Bytes(8 * 8 * 4, 0));
}

TEST(PngTest, TranslucentColoursAreStoredStraight) {
  // Premultiplied (64, 32, 0) at alpha 128 is straight (127, 63, 0).
  const Bytes file = *(*New("png"))->Encode(Bytes{64, 32, 0, 128}, Size(1, 1), 0);
  Result<RGBAImage> back = DecodePNG(file);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Pix, (Bytes{127, 63, 0, 128}));
}

TEST(PngTest, DecodeRefusesWhatIsNoPng) {
  const Bytes junk{'n', 'o', 't', ' ', 'p', 'n', 'g'};
  EXPECT_FALSE(DecodePNG(junk));
  EXPECT_FALSE(DecodePNG({}));
}

TEST(RawTest, ReturnsTheInputBytes) {
  const Bytes pix = Gradient(6, 6, 9);
  auto raw = *New("raw");
  EXPECT_EQ(*raw->Encode(pix, Size(6, 6), 0), pix);
  // Also when the rectangle covers less than the buffer.
  EXPECT_EQ(*raw->Encode(pix, Size(2, 2), 50), pix);
}

}  // namespace
}  // namespace quillnest::computeruse::internal::capture::encoder
