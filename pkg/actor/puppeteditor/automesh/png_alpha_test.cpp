// Decoding real PNG bytes made with libpng's writer.
#include "pkg/actor/puppeteditor/automesh/png_alpha.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <png.h>

namespace quillnest::puppeteditor::automesh {
namespace {

std::vector<std::uint8_t> EncodeRGBA(int width, int height, const std::vector<std::uint8_t>& rgba) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  EXPECT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr));
  std::vector<std::uint8_t> out(size);
  EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, rgba.data(), 0, nullptr));
  out.resize(size);
  return out;
}

TEST(DecodeAlphaPNGStrict, ReadsAlphaAndStraightColours) {
  // Two pixels: a half-transparent red and a transparent one.
  const std::vector<std::uint8_t> rgba{200, 10, 20, 128, 0, 0, 0, 0};
  auto decoded = DecodeAlphaPNGStrict(EncodeRGBA(2, 1, rgba));
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_EQ(decoded->width, 2);
  EXPECT_EQ(decoded->height, 1);
  EXPECT_EQ(decoded->alpha, (std::vector<std::uint8_t>{128, 0}));
  EXPECT_EQ(decoded->rgba, rgba);
  EXPECT_TRUE(decoded->Valid());
}

TEST(DecodeAlphaPNGStrict, RefusesEmptyAndForeignBytes) {
  auto empty = DecodeAlphaPNGStrict({});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error(), kErrEmptyPNG);

  const std::string gif = "GIF89a not a png at all";
  auto foreign = DecodeAlphaPNGStrict(
      std::span(reinterpret_cast<const std::uint8_t*>(gif.data()), gif.size()));
  ASSERT_FALSE(foreign.has_value());
  EXPECT_TRUE(foreign.error().starts_with(kErrDecodePNGPrefix)) << foreign.error();
  EXPECT_GT(foreign.error().size(), std::string(kErrDecodePNGPrefix).size());
}

TEST(DecodeAlphaPNGStrict, RefusesTruncatedPNG) {
  std::vector<std::uint8_t> bytes = EncodeRGBA(4, 4, std::vector<std::uint8_t>(64, 255));
  bytes.resize(bytes.size() / 2);
  auto decoded = DecodeAlphaPNGStrict(bytes);
  ASSERT_FALSE(decoded.has_value());
  EXPECT_TRUE(decoded.error().starts_with(kErrDecodePNGPrefix)) << decoded.error();
}

TEST(AlphaFromRGBA, ShortBufferGivesInvalidInput) {
  EXPECT_FALSE(AlphaFromRGBA(2, 2, std::vector<std::uint8_t>(15, 255)).Valid());
  EXPECT_TRUE(AlphaFromRGBA(2, 2, std::vector<std::uint8_t>(16, 255)).Valid());
}

}  // namespace
}  // namespace quillnest::puppeteditor::automesh
