// Decoding real PNG bytes made with libpng's writer.
#include "pkg/actor/puppeteditor/automesh/png_alpha.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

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
  auto foreign = DecodeAlphaPNGStrict(std::span(reinterpret_cast<const std::uint8_t*>(gif.data()), gif.size()));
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

std::vector<std::uint8_t> ReadTestdata(const std::string& name) {
  std::ifstream in("testdata/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// `png` with its header declaring `width` x `height`, its CRC made right.
std::vector<std::uint8_t> Declaring(std::vector<std::uint8_t> png, std::uint32_t width, std::uint32_t height) {
  for (int i = 0; i < 4; ++i) {
    png[16 + i] = static_cast<std::uint8_t>(width >> (24 - 8 * i));
    png[20 + i] = static_cast<std::uint8_t>(height >> (24 - 8 * i));
  }
  const auto crc = static_cast<std::uint32_t>(crc32(0, png.data() + 12, 17));  // type and data of IHDR
  for (int i = 0; i < 4; ++i) png[29 + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
  return png;
}

// A grey image of one bit per pixel, each row `row` repeated, as a PNG
// whose chunks carry their right CRCs.
std::vector<std::uint8_t> Gray1PNG(std::uint32_t width, std::uint32_t height, const std::vector<std::uint8_t>& row) {
  std::vector<std::uint8_t> raw;
  for (std::uint32_t y = 0; y < height; ++y) {
    raw.push_back(0);  // no filter
    raw.insert(raw.end(), row.begin(), row.end());
  }
  uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
  std::vector<std::uint8_t> packed(packed_size);
  EXPECT_EQ(compress(packed.data(), &packed_size, raw.data(), static_cast<uLong>(raw.size())), Z_OK);
  packed.resize(packed_size);
  std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  auto put32 = [&png](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) png.push_back(static_cast<std::uint8_t>(v >> (24 - 8 * i)));
  };
  auto chunk = [&](const char* type, const std::vector<std::uint8_t>& data) {
    put32(static_cast<std::uint32_t>(data.size()));
    const std::size_t from = png.size();
    png.insert(png.end(), type, type + 4);
    png.insert(png.end(), data.begin(), data.end());
    put32(static_cast<std::uint32_t>(crc32(0, png.data() + from, static_cast<uInt>(png.size() - from))));
  };
  std::vector<std::uint8_t> header;
  for (std::uint32_t v : {width, height}) {
    for (int i = 0; i < 4; ++i) header.push_back(static_cast<std::uint8_t>(v >> (24 - 8 * i)));
  }
  header.insert(header.end(), {1, 0, 0, 0, 0});  // depth 1, grey, deflate, no filter method, no interlace
  chunk("IHDR", header);
  chunk("IDAT", packed);
  chunk("IEND", {});
  return png;
}

// The size a header declares is refused before anything is allocated for
// it: past the pixel limit, or past what the file's compressed data could
// inflate to, as stored or as the image decodes (a one-bit pixel takes four
// bytes decoded). A large image that is really there still decodes.
TEST(DecodeAlphaPNGStrict, RefusesADeclaredSizeTheFileCannotHold) {
  const std::vector<std::uint8_t> tiny = ReadTestdata("png_declares_20000x20000.png");
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"over the limit", tiny, "image 20000x20000 exceeds the limit of 67108864 pixels"},
      {"just over the limit", Declaring(tiny, 8192, 8193), "image 8192x8193 exceeds the limit of 67108864 pixels"},
      {"within the limit, data missing", Declaring(tiny, 4000, 4000), "image data too short for 4000x4000"},
      {"one bit per pixel, 8 KB of data for 8192x8192", ReadTestdata("png_8192_1bit_garbage_idat.png"),
       "image data too short for 8192x8192"},
  };
  for (const Case& c : cases) {
    auto decoded = DecodeAlphaPNGStrict(c.bytes);
    ASSERT_FALSE(decoded.has_value()) << c.name;
    EXPECT_EQ(decoded.error(), kErrDecodePNGPrefix + c.error) << c.name;
  }
  // One colour over 2048 x 2048 pixels packs at nearly the deflate bound.
  const int side = 2048;
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(side) * side * 4, 255);
  auto flat = DecodeAlphaPNGStrict(EncodeRGBA(side, side, rgba));
  ASSERT_TRUE(flat.has_value()) << flat.error();
  EXPECT_EQ(flat->width, side);
  EXPECT_TRUE(flat->Valid());
  // One bit per pixel, black and white in turn, read as opaque RGBA.
  auto bits = DecodeAlphaPNGStrict(Gray1PNG(16, 2, {0xaa, 0xaa}));
  ASSERT_TRUE(bits.has_value()) << bits.error();
  ASSERT_EQ(bits->rgba.size(), 16u * 2 * 4);
  EXPECT_EQ(std::vector<std::uint8_t>(bits->rgba.begin(), bits->rgba.begin() + 8),
            (std::vector<std::uint8_t>{255, 255, 255, 255, 0, 0, 0, 255}));
  EXPECT_EQ(bits->alpha, std::vector<std::uint8_t>(32, 255));
}

TEST(AlphaFromRGBA, ShortBufferGivesInvalidInput) {
  EXPECT_FALSE(AlphaFromRGBA(2, 2, std::vector<std::uint8_t>(15, 255)).Valid());
  EXPECT_TRUE(AlphaFromRGBA(2, 2, std::vector<std::uint8_t>(16, 255)).Valid());
}

}  // namespace
}  // namespace quillnest::puppeteditor::automesh
