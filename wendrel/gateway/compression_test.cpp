// Tests of the gzip rule: when payloads are compressed, how they are read
// back, and the cap on what a payload may inflate to.
#include "wendrel/gateway/compression.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

namespace wendrel::gateway {
namespace {

// Checks the gzip rule by round trips and by deliberately broken input. RandomBytes supplies data
// that gzip cannot shrink, from a fixed seed so that each run sees the same bytes, while runs of
// one character supply data that shrinks well. Gzip turns such a run into a stream that the
// Decompress tests read whole, joined, cut short or under a small limit.
std::string RandomBytes(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(rng() & 0xFF);
  return out;
}

// The payload must be one that Compress really shrinks: 256 bytes or more and repetitive. EXPECT
// is used because a fatal ASSERT cannot stand in a function that returns a value.
std::string Gzip(const std::string& payload) {
  auto got = Compress(payload);
  EXPECT_TRUE(got && got->compressed);
  return got ? got->bytes : std::string();
}

TEST(CompressionTest, CompressesFrom256BytesOnlyWhenStrictlyShorter) {
  struct Case {
    const char* name;
    std::string payload;
    bool compressed;
  };
  // The rows differ in why they stay plain: 255 bytes miss the threshold, while 300 random bytes
  // pass it but come out longer once the gzip header and trailer are added.
  const Case cases[] = {
      {"empty", "", false},
      {"255 repeated bytes", std::string(255, 'a'), false},
      {"256 repeated bytes", std::string(256, 'a'), true},
      {"300 repeated bytes", std::string(300, 'a'), true},
      {"300 random bytes", RandomBytes(300, 7), false},
  };
  for (const Case& c : cases) {
    auto got = Compress(c.payload);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(got->compressed, c.compressed) << c.name;
    if (!c.compressed) {
      EXPECT_EQ(got->bytes, c.payload) << c.name;
      continue;
    }
    EXPECT_LT(got->bytes.size(), c.payload.size()) << c.name;
    // A gzip header with deflate, no flags (no file name or comment) and a
    // modification time of zero.
    ASSERT_GE(got->bytes.size(), 10u);
    // The explicit length matters: the literal holds zero bytes, and without it the string would
    // end after the first three.
    EXPECT_EQ(got->bytes.substr(0, 8), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00", 8)) << c.name;
    EXPECT_EQ(Decompress(got->bytes, 1).value(), c.payload) << c.name;
  }
}

TEST(CompressionTest, APackedTextReadsBackAsItWas) {
  struct Case {
    const char* name;
    std::string text;
    bool packed;
  };
  const Case cases[] = {
      {"short", "a short text", false},
      {"incompressible", RandomBytes(600, 9), false},
      {"repetitive", std::string(5000, 'q'), true},
  };
  for (const Case& c : cases) {
    const PackedText kept = PackText(c.text);
    EXPECT_EQ(kept.size != 0, c.packed) << c.name;
    if (c.packed) {
      EXPECT_LT(kept.bytes.size(), c.text.size()) << c.name;
    }
    EXPECT_EQ(UnpackText(kept.bytes, kept.size).value(), c.text) << c.name;
  }
  const PackedText kept = PackText(std::string(5000, 'q'));
  // With 5001 the stream inflates fully to 5000 bytes and the final size comparison refuses it.
  // With 4999 the size serves as the inflate limit, so Decompress fails on byte 5000.
  EXPECT_FALSE(UnpackText(kept.bytes, kept.size + 1)) << "a size the stream does not fill";
  EXPECT_FALSE(UnpackText(kept.bytes, kept.size - 1)) << "a size the stream passes";
  EXPECT_FALSE(UnpackText(kept.bytes.substr(0, kept.bytes.size() / 2), kept.size)) << "a damaged stream";
}

TEST(CompressionTest, DecompressReadsAnyNonZeroValueAsGzip) {
  const std::string text(1000, 'z');
  const std::string gz = Gzip(text);
  for (std::uint8_t value : {1, 2, 3}) EXPECT_EQ(Decompress(gz, value).value(), text) << int{value};
  EXPECT_EQ(Decompress(gz, 0).value(), gz);
  EXPECT_EQ(Decompress("not gzip", 0).value(), "not gzip");
  // Empty input returns before any inflating; read as gzip, it would be a stream that ends too
  // early.
  for (std::uint8_t value : {0, 1, 2, 3}) EXPECT_EQ(Decompress("", value).value(), "") << int{value};
}

TEST(CompressionTest, ConsecutiveMembersAreConcatenated) {
  const std::string a(400, 'a');
  const std::string b(500, 'b');
  // The first member ends with input left over, so the inflater is reset and appends the second:
  // 400 + 500 bytes.
  EXPECT_EQ(Decompress(Gzip(a) + Gzip(b), 1).value(), a + b);
}

TEST(CompressionTest, DamagedStreamsFailWithoutHittingTheCap) {
  const std::string gz = Gzip(std::string(2000, 'k'));
  // Each input fails at another point: at the header, in the middle of the data, in the trailer
  // after all the data came out, and at the header of a supposed second member.
  for (const std::string& bad : {std::string("plainly not gzip"), gz.substr(0, gz.size() / 2),
                                 gz.substr(0, gz.size() - 1), gz + "trailing garbage"}) {
    auto got = Decompress(bad, 1);
    ASSERT_FALSE(got) << bad.size();
    EXPECT_FALSE(got.error().Is(kErrPayloadTooLarge)) << got.error().Text();
    EXPECT_FALSE(got.error().Text().empty());
  }
}

TEST(CompressionTest, InflatingPastTheLimitFails) {
  // A megabyte of zeros shrinks to about a kilobyte: the shape of a
  // decompression bomb.
  const std::string big(1 << 20, '\0');
  const std::string gz = Gzip(big);
  ASSERT_LT(gz.size(), 2000u);
  // A limit equal to the inflated size is accepted; only the byte after it fails.
  EXPECT_EQ(Decompress(gz, 1, big.size()).value(), big);
  for (std::size_t limit : {big.size() - 1, std::size_t{1000}, std::size_t{0}}) {
    auto got = Decompress(gz, 1, limit);
    ASSERT_FALSE(got) << limit;
    EXPECT_TRUE(got.error().Is(kErrPayloadTooLarge)) << got.error().Text();
    EXPECT_EQ(got.error().Text(), "gateway: payload exceeds message limit");
  }
  // Two members that each fit but together do not.
  EXPECT_TRUE(Decompress(gz + gz, 1, big.size() + 1).error().Is(kErrPayloadTooLarge));
}

}  // namespace
}  // namespace wendrel::gateway
