/*
 * Pins the texts of the actor enumerations and the bit arithmetic of the watch flags. The text
 * tests go through every named value and then step just outside the range, where the result must
 * be empty instead of a neighbour's name. The last test checks the schema description, which is
 * what keeps a mode recognisable inside described records.
 */
#include "wendrel/actor/kinds.h"

#include <gtest/gtest.h>

namespace wendrel::actor {
namespace {

TEST(HandlerModeString, NamesOnlyTheTwoModes) {
  EXPECT_EQ(String(kStateful), "stateful");
  EXPECT_EQ(String(kStateless), "stateless");
  // One past the last constant and one below the first: both must reach the default branch, the
  // negative one included.
  EXPECT_EQ(String(HandlerMode(2)), "");
  EXPECT_EQ(String(HandlerMode(-1)), "");
}

TEST(VisibilityString, NamesOnlyTheFourLevels) {
  EXPECT_EQ(String(kVisibilityInternal), "internal");
  EXPECT_EQ(String(kVisibilityDiagnostic), "diagnostic");
  EXPECT_EQ(String(kVisibilityAdmin), "admin");
  EXPECT_EQ(String(kVisibilityPublic), "public");
  EXPECT_EQ(String(Visibility(4)), "");
  EXPECT_EQ(String(Visibility(-1)), "");
}

TEST(WatchKindString, NamesSingleKindsAndAll) {
  struct Case {
    std::uint32_t value;
    std::string_view text;
  };
  // Each single flag is a power of two with its own text. The all-bits value is the one
  // combination listed with a text; 3, which is 1 | 2, has none.
  const Case cases[] = {
      {1, "terminated"},
      {2, "started"},
      {4, "restarted"},
      {8, "invoke_in_started"},
      {16, "invoke_in_ended"},
      {32, "invoke_in_panicked"},
      {64, "invoke_out_started"},
      {128, "invoke_out_ended"},
      {256, "invoke_out_cancelled"},
      {512, "child_spawned"},
      {1024, "child_terminated"},
      {2048, "stopped"},
      {0xFFFFFFFFu, "all"},
      {3, ""},     // a combination
      {4096, ""},  // emitted events have no text
      {0, ""},
  };
  for (const Case& c : cases) {
    // The number is streamed because several rows expect the same empty text, which alone would
    // not tell which row failed.
    EXPECT_EQ(String(static_cast<WatchKind>(c.value)), c.text) << c.value;
  }
}

TEST(WatchKind, CombinesAsBitFlags) {
  const WatchKind set = WatchKind::kStarted | WatchKind::kStopped;
  // Started is 2 and stopped is 2048, so the union is 2050; terminated is 1, a bit that is absent
  // from it.
  EXPECT_EQ(static_cast<std::uint32_t>(set), 2050u);
  EXPECT_TRUE(HasAny(set, WatchKind::kStopped));
  EXPECT_FALSE(HasAny(set, WatchKind::kTerminated));
  EXPECT_TRUE(HasAny(WatchKind::kAll, WatchKind::kChildSpawned));
}

TEST(HandlerMode, IsDescribedAsANamedInteger) {
  const zarvo::schema::NativeType* t = zarvo::schema::TypeOf<HandlerMode>();
  EXPECT_EQ(t->kind, zarvo::schema::Kind::kInt);
  EXPECT_EQ(t->written_name, "actor.HandlerMode");
}

}  // namespace
}  // namespace wendrel::actor
