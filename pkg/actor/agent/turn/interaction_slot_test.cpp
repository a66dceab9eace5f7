// Tests of the interaction slot: answers matched by request id, the first
// one kept.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "pkg/actor/agent/turn/interaction_slot.h"

namespace quillnest::agent::turn {
namespace {

// Drives the slot from a single thread through its public calls. A table covers one expected
// request with matching, stray and repeated answers, and a second test reuses the same slot for
// two requests in a row.
TEST(InteractionSlotTest, KeepsOnlyTheFirstAnswerToTheExpectedRequest) {
  struct Answer {
    std::string request_id;
    std::string text;
    bool kept;
  };
  struct Case {
    std::string name;
    std::string expected;  // empty: nothing expected
    std::vector<Answer> answers;
    std::optional<std::string> taken;
  };
  const std::vector<Case> cases = {
      {"nothing expected", "", {{"req-1", "yes", false}}, std::nullopt},
      {"another request", "req-1", {{"req-2", "yes", false}}, std::nullopt},
      {"the expected request", "req-1", {{"req-1", "yes", true}}, "yes"},
      {"a repeated answer", "req-1", {{"req-1", "yes", true}, {"req-1", "no", false}}, "yes"},
      {"a stray answer first", "req-1", {{"req-0", "no", false}, {"req-1", "yes", true}}, "yes"},
  };
  for (const Case& c : cases) {
    InteractionSlot slot;
    // An empty `expected` skips the call, so that case tests a slot that has never been armed.
    if (!c.expected.empty()) slot.Expect(c.expected);
    for (const Answer& a : c.answers) EXPECT_EQ(slot.Receive(a.request_id, a.text), a.kept) << c.name;
    // Checked before Take, against the same `taken` value: the signal must be set exactly when
    // there is an answer to hand over.
    EXPECT_EQ(slot.Ready().IsSet(), c.taken.has_value()) << c.name;
    EXPECT_EQ(slot.Take(), c.taken) << c.name;
    EXPECT_EQ(slot.Take(), std::nullopt) << c.name;  // handed over once
  }
}

TEST(InteractionSlotTest, ExpectingAgainForgetsTheEarlierRequestAndAnswer) {
  InteractionSlot slot;
  slot.Expect("req-1");
  ASSERT_TRUE(slot.Receive("req-1", "yes"));
  slot.Expect("req-2");
  // The first signal was set by "yes"; an unset one here shows that the second Expect replaced it.
  EXPECT_FALSE(slot.Ready().IsSet());
  EXPECT_EQ(slot.Take(), std::nullopt);
  // The refused "late" must leave the slot still waiting, which the accepted answer to "req-2"
  // then proves.
  EXPECT_FALSE(slot.Receive("req-1", "late"));
  EXPECT_TRUE(slot.Receive("req-2", "no"));
  EXPECT_EQ(slot.Take(), "no");
  // Once taken, nothing is expected any more.
  EXPECT_FALSE(slot.Receive("req-2", "again"));
}

}  // namespace
}  // namespace quillnest::agent::turn
