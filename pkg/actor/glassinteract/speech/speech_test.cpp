/*
 * Exercises Speech, ValidateChunk and HotwordVariants directly, with no actor or voice service
 * involved. The tests that need a running utterance begin with the Start helper, send chunks of
 * filler bytes and then compare the acknowledgement, the end result or the error. Error texts are
 * compared whole, so rewording a message in the implementation means changing it here too.
 */
#include "pkg/actor/glassinteract/speech/speech.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quillnest::glassinteract::speech {
namespace {

// A different fill per chunk lets a test see from the joined audio which chunk landed where.
std::string Pcm(std::size_t n, char fill = 'a') { return std::string(n, fill); }

// Turns success into an empty string, so a table can list accepted and refused cases in one
// column.
std::string Err(const zarvo::base::Status& st) { return st ? std::string() : st.error().Text(); }

// Starts utterance "u1" of session "gs_a", generation 1.
void Start(Speech& s) { ASSERT_TRUE(s.Start("gs_a", 1, "u1", 0, 0, 0)); }

TEST(SpeechTest, ChunkLengthsMustBeWholeSamplesOf20To40ms) {
  const struct {
    std::size_t length;
    std::string want;
  } cases[] = {
      {639, "pcm chunk length 639 is not an even number of 16-bit samples"},
      {638, "pcm chunk 638 bytes is shorter than 20ms at 16kHz mono 16-bit (min 640)"},
      {640, ""},
      {642, ""},
      {1280, ""},
      {1282, "pcm chunk 1282 bytes is longer than 40ms at 16kHz mono 16-bit (max 1280)"},
  };
  for (const auto& c : cases) EXPECT_EQ(Err(ValidateChunk(c.length)), c.want) << c.length;
}

TEST(SpeechTest, OnlyTheFixedFormatStarts) {
  const struct {
    std::int32_t rate, channels, bits;
    std::string want;
  } cases[] = {
      {0, 0, 0, ""},
      {16000, 1, 16, ""},
      {8000, 0, 0, "sample rate 8000 is not supported (fixed MVP: 16000)"},
      {0, 2, 0, "channels 2 is not supported (fixed MVP: 1)"},
      {0, -1, 0, "channels -1 is not supported (fixed MVP: 1)"},
      {0, 0, 8, "bits per sample 8 is not supported (fixed MVP: 16)"},
  };
  // A fresh Speech for each row keeps an accepted start from affecting the next row. The mark
  // starts at -1 because 0 is already a valid sequence number.
  for (const auto& c : cases) {
    Speech s;
    auto r = s.Start("gs_a", 1, "u1", c.rate, c.channels, c.bits);
    EXPECT_EQ(r ? std::string() : r.error().Text(), c.want);
    if (r) {
      EXPECT_EQ(r->HighestContiguousSeq, -1);
    }
  }
  Speech s;
  EXPECT_EQ(s.Start("gs_a", 1, "  ", 0, 0, 0).error().Text(), "utterance id is required");
}

TEST(SpeechTest, TheContiguousMarkWaitsForGapsAndResentChunksKeepTheirFirstBytes) {
  Speech s;
  Start(s);
  // Chunk 1 is held but cannot be counted while 0 is missing; the next line fills the hole and the
  // mark jumps from -1 to 1.
  EXPECT_EQ(s.Chunk("gs_a", 1, "u1", 1, Pcm(640, '1'))->HighestContiguousSeq, -1);
  EXPECT_EQ(s.Chunk("gs_a", 1, "u1", 0, Pcm(640, '0'))->HighestContiguousSeq, 1);
  EXPECT_EQ(s.Chunk("gs_a", 1, "u1", 2, Pcm(640, '2'))->HighestContiguousSeq, 2);
  EXPECT_EQ(s.Chunk("gs_a", 1, "u1", 0, Pcm(640, 'X'))->HighestContiguousSeq, 2);  // resent: no error
  EXPECT_EQ(s.Chunk("gs_a", 1, "u1", -1, Pcm(640)).error().Text(), "sequence -1 must be >= 0");
  auto end = s.End("gs_a", 1, "u1");
  ASSERT_TRUE(end);
  ASSERT_TRUE(end->ready);
  EXPECT_TRUE(end->ack.Accepted);
  // The resent chunk 0 carried 'X' bytes, so finding '0' here shows that the first copy was kept.
  EXPECT_EQ(end->audio, Pcm(640, '0') + Pcm(640, '1') + Pcm(640, '2'));
  auto again = s.End("gs_a", 1, "u1");
  EXPECT_FALSE(again->ready);  // never recognised twice
  EXPECT_TRUE(again->ack.Accepted);
  EXPECT_EQ(s.Chunk("gs_a", 1, "u1", 3, Pcm(640)).error().Text(), "utterance u1 already ended");
}

TEST(SpeechTest, AnEndWithMissingAudioIsNotAccepted) {
  Speech with_gap;
  Start(with_gap);
  // Chunk 3 arrives without 2, so the highest number is 3 while the mark stays at 1, and the end
  // reports the hole.
  for (std::int64_t seq : {0, 1, 3}) ASSERT_TRUE(with_gap.Chunk("gs_a", 1, "u1", seq, Pcm(640)));
  auto gap = with_gap.End("gs_a", 1, "u1");
  EXPECT_FALSE(gap->ready);
  EXPECT_TRUE(gap->ack.EndReceived);
  EXPECT_FALSE(gap->ack.Accepted);
  EXPECT_EQ(gap->ack.Reason, "audio gap: missing seq 2");
  Speech empty;
  Start(empty);
  EXPECT_EQ(empty.End("gs_a", 1, "u1")->ack.Reason, "audio gap: missing final chunks");
}

TEST(SpeechTest, AnUtteranceHoldsAtMost30sOfAudio) {
  Speech s;
  Start(s);
  // 750 chunks of 1280 bytes are exactly 960000, all accepted; 640 more would make 960640 and are
  // refused, leaving the mark at 749.
  for (std::int64_t seq = 0; seq < 750; ++seq) ASSERT_TRUE(s.Chunk("gs_a", 1, "u1", seq, Pcm(1280))) << seq;
  EXPECT_EQ(s.Chunk("gs_a", 1, "u1", 750, Pcm(640)).error().Text(), "utterance u1 exceeds the 30s cap (960000 bytes)");
  EXPECT_EQ(s.ActiveAck()->HighestContiguousSeq, 749);
}

TEST(SpeechTest, ANewStartReplacesTheUtteranceAndChunksMustMatchIt) {
  Speech s;
  Start(s);
  ASSERT_TRUE(s.Chunk("gs_a", 1, "u1", 0, Pcm(640)));
  ASSERT_TRUE(s.Start("gs_a", 1, "u2", 0, 0, 0));
  // First the old utterance id fails, then the right id with the wrong generation. Neither may
  // touch u2, whose mark is still -1.
  EXPECT_EQ(s.Chunk("gs_a", 1, "u1", 1, Pcm(640)).error().Text(),
            "no active utterance for session gs_a gen 1 utterance u1");
  EXPECT_EQ(s.Chunk("gs_a", 2, "u2", 0, Pcm(640)).error().Text(),
            "no active utterance for session gs_a gen 2 utterance u2");
  EXPECT_EQ(s.ActiveAck()->UtteranceID, "u2");
  EXPECT_EQ(s.ActiveAck()->HighestContiguousSeq, -1);
}

// The blanks around the name are removed before the variants are built, so none appears inside
// them; a blank name gives no hotwords.
TEST(SpeechTest, ANicknameGivesUpToThreeHotwords) {
  EXPECT_EQ(HotwordVariants("  小蓝 "), (std::vector<std::string>{"小蓝", "@小蓝", "小蓝助手"}));
  EXPECT_TRUE(HotwordVariants("   ").empty());
}

}  // namespace
}  // namespace quillnest::glassinteract::speech
