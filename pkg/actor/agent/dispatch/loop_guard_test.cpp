// Tests of the repetition loop guard.
#include "pkg/actor/agent/dispatch/loop_guard.h"

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace quillnest::agent::dispatch {
namespace {

// A long iteration text; `n` picks one of several clearly different ones.
std::string Iteration(int n) {
  // The fixed words of the sentence alone come to 74 characters, above kLoopMinCodePoints, so
  // Check never skips one of these texts as too short.
  static const char* kTopics[] = {"reading the config file", "running the unit tests", "listing the folder",
                                  "grepping for the symbol", "editing the parser",     "checking the git log",
                                  "opening the browser",     "building the release"};
  // The second topic sits three places after the first, so the two always differ: n = 1 gives the
  // unit tests, step 7919 and the parser. A negative n would index outside the table.
  return fmt::format("I will now try {} again, step {}, to find out why the build keeps failing on {}.", kTopics[n % 8],
                     n * 7919, kTopics[(n + 3) % 8]);
}

TEST(LoopGuardHashTest, ParametersAndShingleHashMatchTheirReferenceValues) {
  EXPECT_EQ(LoopHashMultiplier(0), 0xe220a8397b1dcdafULL);
  EXPECT_EQ(LoopHashAddend(0), 0xf2fea5823ed3a667ULL);
  // An odd multiplier is invertible modulo 2^64, so multiplying by it never maps two different
  // hashes to one value.
  for (std::size_t i = 0; i < kLoopSketchSlots; ++i) EXPECT_EQ(LoopHashMultiplier(i) & 1, 1u) << i;
  const char32_t hello[] = {U'h', U'e', U'l', U'l', U'o'};
  EXPECT_EQ(LoopShingleHash(hello, 5), 0xed3a429cdbff1847ULL);
}

// The second case joins a no-break space and an ideographic space, which must become one plain
// space; the sharp s stays, since lower-casing does not expand it to "ss".
TEST(LoopGuardNormalizeTest, FoldsCaseAndWhiteSpace) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  Hello\t\tWORLD \n", "hello world"},
      {"\u00C9T\u00C9\u00A0\u3000Stra\u00DFe", "\u00E9t\u00E9 stra\u00DFe"},
      {"\u0394\u0399\u0391  \u0436\u0416", "\u03B4\u03B9\u03B1 \u0436\u0436"},
      {"", ""},
      {" \t\n", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(LoopGuardNormalize(c.in), c.want) << c.in;
}

TEST(LoopGuardSketchTest, ShortTextsKeepTheInitialSketchAndEqualTextsMatchFully) {
  // Four code points cannot fill a five-code-point shingle, so nothing lowers the all-ones start
  // value of the slots.
  const LoopSketch empty = SketchLoopText("abcd");
  for (std::uint64_t v : empty) EXPECT_EQ(v, ~0ULL);
  EXPECT_DOUBLE_EQ(SketchSimilarity(SketchLoopText(Iteration(1)), SketchLoopText(Iteration(1))), 1.0);
  EXPECT_LT(SketchSimilarity(SketchLoopText(Iteration(1)), SketchLoopText(Iteration(2))), kLoopSketchThreshold);
}

TEST(LoopGuardFlateTest, RepeatedTextCompressesAndJointRatioSeparatesDuplicates) {
  const std::string text = Iteration(1);
  std::string repeated;
  for (int i = 0; i < 50; ++i) repeated += text;
  // This also proves that a compressor is present: with the fallback to plain length the repeated
  // text would not shrink and the empty one would measure 0.
  EXPECT_LT(FlateLen(repeated), repeated.size() / 10);
  EXPECT_GT(FlateLen(""), 0u);  // the final block is counted
  EXPECT_DOUBLE_EQ(FlateJointRatio("", ""),
                   static_cast<double>(FlateLen(std::string_view("\0", 1))) / (2.0 * FlateLen("")));
  EXPECT_LE(FlateJointRatio(text, text), kLoopJointRatioLimit);
  EXPECT_GT(FlateJointRatio(text, "zq xv 81 pl mm oo uu 3n4 bb7 yy kk ww rr tt 99 jj hh ee ff dd cc aa 00"),
            kLoopJointRatioLimit);
}

TEST(LoopGuardDetectTest, TieOnSimilarityUsesTheOldestEntryForTheCompressionTest) {
  const std::string text = Iteration(3);
  // Both entries carry the same sketch; only the newest stores the same text.
  std::vector<LoopGuardEntry> ring = {
      {SketchLoopText(text), "qwertyuiop asdfghjkl zxcvbnm 1234567890 poiuytrewq lkjhgfdsa mnbvcxz"},
      {SketchLoopText(text), text},
  };
  // Both entries tie at 1.0 and the older one is picked. Its stored text fails the compression
  // test, and the newer entry is not tried instead; the similarity is reported all the same.
  LoopDetection d = DetectTextLoop(text, ring);
  EXPECT_FALSE(d.repeated);
  EXPECT_DOUBLE_EQ(d.similarity, 1.0);
  std::swap(ring[0], ring[1]);
  EXPECT_TRUE(DetectTextLoop(text, ring).repeated);
  EXPECT_FALSE(DetectTextLoop(text, {}).repeated);
}

TEST(LoopGuardDetectTest, RingKeepsTheNewestSixWithStoredTextsCapped) {
  std::vector<LoopGuardEntry> ring;
  // Eight appends into six places push out iterations 0 and 1, which leaves 2 at the front.
  for (int i = 0; i < 8; ++i) ring = AppendLoopGuardEntry(std::move(ring), Iteration(i));
  ASSERT_EQ(ring.size(), kLoopRingSize);
  EXPECT_EQ(ring.front().text, Iteration(2));
  ring = AppendLoopGuardEntry(std::move(ring), std::string(20000, 'x'));
  EXPECT_EQ(ring.back().text.size(), kLoopStoredTextBytes);
}

using Action = LoopGuardVerdict::Action;

TEST(LoopGuardCheckTest, FourIdenticalIterationsCorrectTwiceThenBreak) {
  LoopGuard guard([] { return 0.0; });
  const std::string text = Iteration(5);
  EXPECT_EQ(guard.Check("", text).action, Action::kNone);  // the first is never a repeat
  LoopGuardVerdict v = guard.Check("", text);
  EXPECT_EQ(v.action, Action::kCorrect);
  EXPECT_EQ(v.text, kLoopCorrections[0]);
  EXPECT_EQ(v.strikes, 1);
  EXPECT_EQ(guard.Check("", text).action, Action::kCorrect);
  // The fourth call brings the third strike, which equals kLoopHardBreakStrikes. The message
  // counts 2 corrections because the breaking strike queues none.
  v = guard.Check("", text);
  EXPECT_EQ(v.action, Action::kBreak);
  EXPECT_EQ(v.text,
            "Repetition loop guard: iteration output near-identical to an earlier iteration (similarity 1.00); "
            "turn interrupted after 2 ignored corrections.");
}

TEST(LoopGuardCheckTest, ShortIterationsChangeNothing) {
  LoopGuard guard;
  const std::string text(63, 'a');
  // Four equal texts would be enough for a hard break if they were long enough to be judged.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(guard.Check("", text).action, Action::kNone);
  EXPECT_TRUE(guard.ring().empty());
  // 63 code points, even when split over reasoning and answer with the joining space.
  const std::string reasoning(31, 'b'), answer(31, 'c');
  guard.Check(reasoning, answer);
  EXPECT_TRUE(guard.ring().empty());
}

TEST(LoopGuardCheckTest, ShortIterationKeepsTheStrikeCount) {
  LoopGuard guard([] { return 0.0; });
  guard.Check("", Iteration(1));
  guard.Check("", Iteration(1));
  ASSERT_EQ(guard.strikes(), 1);
  // A skipped iteration is no evidence either way, so it neither adds a strike nor clears the one
  // already counted.
  guard.Check("", "short");
  EXPECT_EQ(guard.strikes(), 1);
}

TEST(LoopGuardCheckTest, DifferentIterationResetsStrikesButTheRingStillMatches) {
  LoopGuard guard([] { return 0.0; });
  guard.Check("", Iteration(1));
  EXPECT_EQ(guard.Check("", Iteration(1)).strikes, 1);
  EXPECT_EQ(guard.Check("", Iteration(2)).action, Action::kNone);
  EXPECT_EQ(guard.strikes(), 0);
  // The reset cleared only the count. Iteration(1) is still in the ring, so it matches again and
  // counting restarts at 1.
  const LoopGuardVerdict v = guard.Check("", Iteration(1));
  EXPECT_EQ(v.action, Action::kCorrect);
  EXPECT_EQ(v.strikes, 1);
}

TEST(LoopGuardCheckTest, CaseAndWhiteSpaceDifferencesStillRepeat) {
  LoopGuard guard([] { return 0.0; });
  const std::string text = Iteration(4);
  std::string shouted;
  // Each space grows to three white space characters and each letter turns upper case;
  // normalization must undo both for the texts to match.
  for (char c : text) shouted += c == ' ' ? std::string("  \n") : std::string(1, static_cast<char>(std::toupper(c)));
  guard.Check("Thinking.", text);
  EXPECT_EQ(guard.Check("  THINKING.\t", shouted).action, Action::kCorrect);
}

TEST(LoopGuardCheckTest, RepeatSevenIterationsBackIsNotSeen) {
  LoopGuard guard;
  guard.Check("", Iteration(0));
  // Iterations 1 to 6 fill all six places and evict iteration 0, so its return below finds no
  // partner.
  for (int i = 1; i <= 6; ++i) ASSERT_EQ(guard.Check("", Iteration(i)).action, Action::kNone) << i;
  EXPECT_EQ(guard.Check("", Iteration(0)).action, Action::kNone);
}

TEST(LoopGuardCheckTest, TheRandomFactorChoosesAmongAllSixCorrections) {
  struct Case {
    double u;
    std::size_t want;
  } cases[] = {{0.0, 0}, {0.17, 1}, {0.5, 3}, {0.999999, 5}};
  // The index is the factor times six, rounded down: 0.17 gives 1.02 and so 1, and 0.999999 gives
  // 5.999994 and so 5, the last correction.
  for (const Case& c : cases) {
    LoopGuard guard([u = c.u] { return u; });
    guard.Check("", Iteration(6));
    EXPECT_EQ(guard.Check("", Iteration(6)).text, kLoopCorrections[c.want]) << c.u;
  }
}

}  // namespace
}  // namespace quillnest::agent::dispatch
