/*
 * Checks id minting, overflow, concurrent use, the text form and parsing. Clocks are injected, so
 * that timestamps are exact, and the counter is moved through CanonicalTestPeer before minting
 * where a test needs a certain sequence number. Failures of Next are turned into values by
 * MintError, which lets a test look at the error's identity and text.
 */
#include "wendrel/id/actor_id.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

namespace wendrel::id {

// Reaches the private counter through the friend declaration in Canonical; without it a test would
// need about 2^48 mints to see the sequence overflow.
class CanonicalTestPeer {
 public:
  static void SetSeq(Canonical& g, std::uint64_t v) { g.seq_.store(v); }
  static std::uint64_t Seq(const Canonical& g) { return g.seq_.load(); }
};

namespace {

using zarvo::identity::kErrInvalidFormat;
using zarvo::identity::kErrSequenceOverflow;
using zarvo::identity::kErrTimestampOverflow;
using zarvo::identity::kMax48;

// The value is captured by copy, so the clock outlives this call and several threads may read it
// at once.
MilliClock Fixed(std::uint64_t ms) {
  return [ms] { return ms; };
}

// The error a failed Next() carries, or nullptr when it did not fail.
std::optional<zarvo::base::Error> MintError(Canonical& g) {
  try {
    g.Next();
  } catch (const MintFault& f) {
    return f.Error();
  }
  return std::nullopt;
}

TEST(Canonical, MintsFromOneCounterAndTheClock) {
  std::uint64_t now = 1000;
  // Captured by reference, so the assignment below changes what the second Next() reads; now must
  // outlive the generator's last use.
  auto gen = NewCanonical(7, 2, [&now] { return now; });
  ActorID a = gen->Next();
  now = 999;  // a clock going backwards does not disturb the sequence
  ActorID b = gen->Next();
  EXPECT_EQ(a.Sequence(), 1u);
  EXPECT_EQ(b.Sequence(), 2u);
  EXPECT_EQ(a.TimestampMS(), 1000u);
  EXPECT_EQ(b.TimestampMS(), 999u);
  EXPECT_EQ(a.RuntimeSlot(), 7u);
  EXPECT_EQ(a.Incarnation(), 2u);
  EXPECT_NE(a, b);
}

TEST(Canonical, TimestampOverflowWinsAndStillUsesASequenceNumber) {
  auto gen = NewCanonical(0, 0, Fixed(kMax48 + 1));
  CanonicalTestPeer::SetSeq(*gen, kMax48);  // the next sequence is also too large
  auto err = MintError(*gen);
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(err->Is(kErrTimestampOverflow));
  EXPECT_EQ(err->Text(), "zarvo/identity: timestamp exceeds 48 bits");
  // The counter went up by one although no id came out, because Next increments before the fields
  // are checked.
  EXPECT_EQ(CanonicalTestPeer::Seq(*gen), kMax48 + 1);
}

TEST(Canonical, SequenceOverflowAfterTheLastValue) {
  auto gen = NewCanonical(0, 0, Fixed(kMax48));
  // One below the limit: the next mint increments to kMax48, which still fits, and the one after
  // reaches kMax48 + 1 and fails.
  CanonicalTestPeer::SetSeq(*gen, kMax48 - 1);
  EXPECT_EQ(gen->Next().Sequence(), kMax48);
  auto err = MintError(*gen);
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(err->Is(kErrSequenceOverflow));
  EXPECT_STREQ(MintFault(*err).what(), "zarvo/identity: sequence exceeds 48 bits");
}

TEST(Canonical, EmptyClockMeansWallClock) {
  auto gen = NewCanonical(0, 0, nullptr);
  // Any time after 2020-01-01 will do: the point is that it does not throw.
  EXPECT_GT(gen->Next().TimestampMS(), 1577836800000u);
}

TEST(Canonical, ConcurrentMintingNeverRepeats) {
  auto gen = NewCanonical(1, 0, Fixed(5));
  constexpr int kThreads = 8, kEach = 2000;
  std::vector<std::vector<ActorID>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread appends only to its own inner vector, and the outer one already has its full
      // size, so no lock is needed.
      for (int i = 0; i < kEach; ++i) got[t].push_back(gen->Next());
    });
  }
  for (auto& th : threads) th.join();
  std::unordered_set<ActorID> all;
  for (const auto& v : got) all.insert(v.begin(), v.end());
  ASSERT_EQ(all.size(), std::size_t{kThreads * kEach});
  std::uint64_t max_seq = 0;
  for (const auto& id : all) max_seq = std::max(max_seq, id.Sequence());
  // Slot, incarnation and time are the same for all ids, so 16000 distinct ids mean 16000 distinct
  // sequences; with 16000 as the highest, no number was skipped.
  EXPECT_EQ(max_seq, std::uint64_t{kThreads * kEach});
}

TEST(ActorID, TextFormAndFields) {
  auto gen = NewCanonical(2, 3, Fixed(1));
  CanonicalTestPeer::SetSeq(*gen, 3);
  ActorID id = gen->Next();
  // Big-endian fields: six bytes of time (1), two of slot (2), two of incarnation (3), six of
  // sequence (3 + 1 = 4).
  const zarvo::identity::CanonicalID::ByteArray want = {0, 0, 0, 0, 0, 1, 0, 2, 0, 3, 0, 0, 0, 0, 0, 4};
  EXPECT_EQ(id.Canonical().Bytes(), want);
  EXPECT_EQ(id.String(), "00000000000100020003000000000004");
  EXPECT_EQ(fmt::format("{}", id), id.String());

  ActorID ten = From(zarvo::identity::NewCanonicalID(10, 0xAB, 0, 0xCD).value());
  EXPECT_EQ(ten.String(), "00000000000a00ab00000000000000cd");
  auto upper = Parse("00000000000A00AB00000000000000CD");
  ASSERT_TRUE(upper.has_value());
  EXPECT_EQ(*upper, ten);
  EXPECT_EQ(upper->String(), ten.String());
  EXPECT_EQ(upper->Canonical(), ten.Canonical());
}

TEST(ActorID, ZeroNamesNoActor) {
  EXPECT_TRUE(ActorID{}.IsZero());
  EXPECT_EQ(ActorID{}, From(zarvo::identity::CanonicalID{}));
  auto zero = Parse(std::string(32, '0'));
  ASSERT_TRUE(zero.has_value());
  EXPECT_TRUE(zero->IsZero());
}

TEST(ActorID, ParseFailsWithTheFormatErrorItself) {
  // One digit short, one too many, the right length with a non-hexadecimal last character, and
  // empty.
  for (const std::string& text :
       {std::string(31, '1'), std::string(33, '1'), std::string(31, '1') + "g", std::string()}) {
    auto id = Parse(text);
    ASSERT_FALSE(id.has_value()) << text;
    EXPECT_TRUE(id.error().SameAs(kErrInvalidFormat));
    EXPECT_EQ(id.error().Text(), "zarvo/identity: invalid canonical id format");
  }
}

}  // namespace
}  // namespace wendrel::id
