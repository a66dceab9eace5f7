/*
 * Checks canonical ids against literal bytes, text and errors, so a layout change shows up even
 * where composing and reading back still agree. Most tests compose an id through Make, then read
 * it back as bytes, as text or through the field readers. Parsing, overflow and rejection go to
 * the library calls directly, because there the failed result is itself under test. The last tests
 * cover what containers and fmt rely on: order, hash and formatting.
 */
#include "zarvo/identity/canonical_id.h"

#include <set>
#include <string>
#include <unordered_set>

#include <gtest/gtest.h>

namespace zarvo::identity {
namespace {

// Composes an id that must be valid. A failure is recorded without stopping the test, and the zero
// id is returned in its place, so a call site needs no unwrapping.
CanonicalID Make(std::uint64_t ms, std::uint16_t slot, std::uint16_t inc, std::uint64_t seq) {
  auto id = NewCanonicalID(ms, slot, inc, seq);
  EXPECT_TRUE(id.has_value());
  return id.value_or(CanonicalID{});
}

TEST(CanonicalID, FieldsAreLaidOutBigEndian) {
  CanonicalID id = Make(1, 2, 3, 4);
  const CanonicalID::ByteArray want = {0, 0, 0, 0, 0, 1, 0, 2, 0, 3, 0, 0, 0, 0, 0, 4};
  EXPECT_EQ(id.Bytes(), want);
  EXPECT_EQ(id.String(),
            "000000000001"
            "0002"
            "0003"
            "000000000004");
  EXPECT_EQ(id.Split(), (CanonicalID::Fields{1, 2, 3, 4}));
  EXPECT_EQ(id.TimestampMS(), 1u);
  EXPECT_EQ(id.RuntimeSlot(), 2u);
  EXPECT_EQ(id.Incarnation(), 3u);
  EXPECT_EQ(id.Sequence(), 4u);
  EXPECT_FALSE(id.IsZero());
}

TEST(CanonicalID, FieldsDoNotBleedIntoEachOther) {
  // The digits vary within each field, so a shift by the wrong amount shows in the text. The high
  // word is 0x123456789ABCDEF0: shifted right by 16 it gives the time, and its low 16 bits give
  // the slot.
  CanonicalID id = Make(0x123456789ABC, 0xDEF0, 0x1357, 0x2468ACE02468);
  EXPECT_EQ(id.String(), "123456789abcdef013572468ace02468");
  EXPECT_EQ(id.Split(), (CanonicalID::Fields{0x123456789ABC, 0xDEF0, 0x1357, 0x2468ACE02468}));
}

TEST(CanonicalID, LargestFieldsPrintAsAllF) {
  CanonicalID id = Make(kMax48, 0xFFFF, 0xFFFF, kMax48);
  EXPECT_EQ(id.String(), std::string(32, 'f'));
  EXPECT_EQ(id.Split(), (CanonicalID::Fields{kMax48, 0xFFFF, 0xFFFF, kMax48}));
}

TEST(CanonicalID, OverflowChecksTimeBeforeSequence) {
  struct Case {
    std::uint64_t ms, seq;
    const base::Error* want;
  };
  // The second and third rows overflow both fields and still expect the time error, which fixes
  // the order of the checks. The fourth holds the time at kMax48, the largest legal value, so that
  // the sequence is what fails.
  const Case cases[] = {
      {kMax48 + 1, 0, &kErrTimestampOverflow},
      {kMax48 + 1, kMax48 + 1, &kErrTimestampOverflow},
      {~std::uint64_t{0}, ~std::uint64_t{0}, &kErrTimestampOverflow},
      {kMax48, kMax48 + 1, &kErrSequenceOverflow},
      {0, ~std::uint64_t{0}, &kErrSequenceOverflow},
  };
  for (const auto& c : cases) {
    auto id = NewCanonicalID(c.ms, 1, 1, c.seq);
    // Stops here on an unexpected success, since error() may only be read from a failed result.
    ASSERT_FALSE(id.has_value()) << c.ms << " " << c.seq;
    EXPECT_TRUE(id.error().Is(*c.want)) << id.error().Text();
  }
  EXPECT_EQ(kErrTimestampOverflow.Text(), "zarvo/identity: timestamp exceeds 48 bits");
  EXPECT_EQ(kErrSequenceOverflow.Text(), "zarvo/identity: sequence exceeds 48 bits");
}

TEST(CanonicalID, ZeroRoundTrips) {
  EXPECT_TRUE(CanonicalID{}.IsZero());
  EXPECT_EQ(CanonicalID{}.String(), std::string(32, '0'));
  auto parsed = ParseCanonicalID(std::string(32, '0'));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_TRUE(parsed->IsZero());
}

TEST(CanonicalID, ParseAcceptsEitherCaseAndPrintsLower) {
  auto upper = ParseCanonicalID("0123456789ABCDEFFEDCBA9876543210");
  ASSERT_TRUE(upper.has_value());
  EXPECT_EQ(upper->String(), "0123456789abcdeffedcba9876543210");
  auto mixed = ParseCanonicalID("0123456789abcdefFEDCBA9876543210");
  ASSERT_TRUE(mixed.has_value());
  EXPECT_EQ(*mixed, *upper);
  auto all_upper_f = ParseCanonicalID(std::string(32, 'F'));
  ASSERT_TRUE(all_upper_f.has_value());
  EXPECT_EQ(all_upper_f->String(), std::string(32, 'f'));
}

TEST(CanonicalID, ParseRejectsBadText) {
  const std::string good(32, 'a');
  // The odd lengths 0, 31 and 33 test the size check. The other entries are exactly 32 bytes long,
  // so they can only be refused for a byte that is no digit; the one with a NUL inside is built by
  // count so that its full length reaches the parser.
  const std::string cases[] = {
      "",
      std::string(31, 'a'),
      std::string(33, 'a'),
      // Built with append: g++ 12 at -O1 reports a false out-of-bounds copy
      // in std::string's operator+ on a temporary.
      std::string(31, 'a').append("g"),
      "g" + std::string(31, 'a'),
      std::string(15, 'a').append(" ").append(16, 'a'),
      std::string(15, 'a').append("-").append(16, 'a'),
      std::string(30, 'a').append("\xc3\xa9"),  // 32 bytes, but not 32 digits
      std::string(15, 'a') + std::string(1, '\0') + std::string(16, 'a'),
  };
  for (const auto& text : cases) {
    auto id = ParseCanonicalID(text);
    ASSERT_FALSE(id.has_value()) << text;
    EXPECT_TRUE(id.error().SameAs(kErrInvalidFormat));
    EXPECT_EQ(id.error().Text(), "zarvo/identity: invalid canonical id format");
  }
  EXPECT_TRUE(ParseCanonicalID(good).has_value());
}

TEST(CanonicalID, OrdersByBytesAndHashesAllOfThem) {
  // The times 1 and 2 differ in byte 5, so the larger slot, incarnation and sequence of the first
  // id are never weighed.
  EXPECT_LT(Make(1, 9, 9, 9), Make(2, 0, 0, 0));
  EXPECT_LT(Make(1, 0, 0, 1), Make(1, 0, 0, 2));
  std::unordered_set<CanonicalID> seen;
  for (std::uint64_t seq = 1; seq <= 1000; ++seq) seen.insert(Make(5, 1, 0, seq));
  // Incarnation 7 keeps these 100 ids apart from the 1000 above, which use 0. With 0 here as well,
  // slot 1 with sequence 1 would occur twice and the set would hold 1099.
  for (std::uint16_t slot = 0; slot < 100; ++slot) seen.insert(Make(5, slot, 7, 1));
  EXPECT_EQ(seen.size(), 1100u);
  EXPECT_TRUE(seen.contains(Make(5, 1, 0, 77)));
  EXPECT_FALSE(seen.contains(Make(6, 1, 0, 77)));
}

// The set above would pass with a constant hash. Each field alone must move
// the hash, and move its low bits too: unordered containers pick buckets from
// them, so a hash that skips bytes, or leaves a change in the high bits only
// (the time sits in the top bytes), crowds ids into a few buckets.
TEST(CanonicalID, EveryFieldSpreadsTheHashIntoItsLowBits) {
  struct Field {
    const char* name;
    CanonicalID (*make)(std::uint16_t v);
  };
  const Field fields[] = {
      {"time", [](std::uint16_t v) { return Make(1000 + v, 1, 2, 3); }},
      {"slot", [](std::uint16_t v) { return Make(1000, v, 2, 3); }},
      {"incarnation", [](std::uint16_t v) { return Make(1000, 1, v, 3); }},
      {"sequence", [](std::uint16_t v) { return Make(1000, 1, 2, 1 + v); }},
  };
  for (const Field& f : fields) {
    std::set<std::size_t> hashes, low_bytes;
    for (std::uint16_t v = 0; v < 256; ++v) {
      const std::size_t h = std::hash<CanonicalID>{}(f.make(v));
      hashes.insert(h);
      low_bytes.insert(h & 0xFF);
    }
    // An exact count is fair here. Each row changes one 64-bit word of the id, and the hash steps
    // are reversible for a fixed other word, so with a 64-bit size_t distinct ids cannot collide.
    EXPECT_EQ(hashes.size(), 256u) << f.name;
    // 256 random bytes take about 162 distinct values.
    EXPECT_GT(low_bytes.size(), 128u) << f.name;
  }
}

TEST(CanonicalID, FormatsThroughFmt) {
  // Time 10 is the digit a at the end of the first 12 digits; the other three fields make up the
  // 20 zeros.
  EXPECT_EQ(fmt::format("id={}", Make(10, 0, 0, 0)), "id=00000000000a" + std::string(20, '0'));
}

}  // namespace
}  // namespace zarvo::identity
