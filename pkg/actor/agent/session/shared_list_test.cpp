#include "pkg/actor/agent/session/shared_list.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

#include "pkg/actor/agent/session/agent_session.h"
#include "pkg/domain/step_fold.h"

namespace quillnest::agent::session {
namespace {

std::vector<int> Ints(int n, int from = 0) {
  std::vector<int> v;
  for (int i = 0; i < n; ++i) v.push_back(from + i);
  return v;
}

TEST(SharedListTest, ATailFollowsTheListWhateverTheLastChunkHolds) {
  constexpr int kChunk = static_cast<int>(SharedList<int>::kChunk);
  for (int base : {0, 1, kChunk - 1, kChunk, kChunk + 5, 3 * kChunk}) {
    for (int tail : {0, 1, kChunk, 2 * kChunk + 3}) {
      const SharedList<int> list(Ints(base));
      const SharedList<int> joined = list.WithTail(Ints(tail, base));
      ASSERT_EQ(joined.size(), static_cast<std::size_t>(base + tail)) << base << "+" << tail;
      EXPECT_EQ(joined.ToVector(), Ints(base + tail)) << base << "+" << tail;
      EXPECT_EQ(list.ToVector(), Ints(base)) << "the list itself is unchanged";
    }
  }
}

TEST(SharedListTest, APublisherCopiesOnlyTheChunksThatChanged) {
  constexpr std::size_t kChunk = SharedList<int>::kChunk;
  std::vector<int> items = Ints(3 * kChunk + 7);
  ChunkPublisher<int> pub;
  const SharedList<int> first = pub.Publish(items);
  items[kChunk + 2] = -1;
  pub.MarkChanged(kChunk + 2);
  items.push_back(99);
  const SharedList<int> second = pub.Publish(items);
  EXPECT_EQ(&first[0], &second[0]) << "an unchanged chunk is shared";
  EXPECT_EQ(&first[2 * kChunk], &second[2 * kChunk]);
  EXPECT_NE(&first[kChunk], &second[kChunk]) << "the changed chunk is a new copy";
  EXPECT_EQ(first[kChunk + 2], static_cast<int>(kChunk + 2)) << "the earlier list keeps what it had";
  EXPECT_EQ(second[kChunk + 2], -1);
  EXPECT_EQ(second.back(), 99) << "the grown last chunk is copied again";
  EXPECT_EQ(second.size(), items.size());
}

TEST(SharedListTest, ASnapshotAfterOneStepChangedSharesTheOtherSteps) {
  AgentSession s(Identity{"", "Bench", "coder", false}, nullptr, AgentSession::Hooks{});
  std::vector<domain::Step> steps;
  for (int i = 0; i < 1000; ++i) {
    domain::Step st;
    st.ID = fmt::format("s{}", i);
    st.Type = "text";
    st.Role = "assistant";
    domain::ContentBlock b;
    b.Type = "text";
    b.Text = "a";
    st.Content.push_back(b);
    steps.push_back(st);
  }
  {
    std::lock_guard lock(s.Mutex());
    s.Record().ReplaceSteps(std::move(steps));
  }
  SnapshotInputs in;
  domain::ChatMessage live;
  live.ID = "live";
  in.active_turn_messages.push_back(live);
  s.TakeSnapshot(in);
  const auto first = s.Snapshot();
  domain::StepEvent delta;
  delta.Kind = std::string(domain::kStepBlockDelta);
  delta.StepID = "s999";
  delta.Delta = "b";
  s.ApplyStepEvent(delta);
  s.TakeSnapshot(in);
  const auto second = s.Snapshot();
  EXPECT_EQ(&first->steps[0], &second->steps[0]);
  EXPECT_EQ(&first->messages[0], &second->messages[0]);
  EXPECT_EQ(second->steps[999].Content[0].Text, "ab");
  EXPECT_EQ(first->steps[999].Content[0].Text, "a");
  EXPECT_EQ(second->messages[999].Content[0].Text, "ab");
  ASSERT_EQ(second->messages.size(), 1001u);
  EXPECT_EQ(second->messages[1000].ID, "live");
  EXPECT_EQ(second->messages[1000].Idx, 1000) << "numbered on from the last cached message";
  EXPECT_EQ(second->messages[999].Idx, 999);
}

}  // namespace
}  // namespace quillnest::agent::session
