#include "pkg/actor/agent/session/shared_list.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <iterator>

#include <memory>
#include <optional>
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

// A packed chunk that keeps a copy of its items and counts its unpackings.
class CopyChunk final : public ListChunk<int> {
 public:
  CopyChunk(const std::vector<int>& items, int& unpacked) : ListChunk(PackedTag{}), kept_(items), unpacked_(unpacked) {}
  bool Packed() const override { return true; }
  std::shared_ptr<const ListChunk> Repacked() const override { return std::make_shared<CopyChunk>(kept_, unpacked_); }

 private:
  std::vector<int> Unpack() const override {
    ++unpacked_;
    return kept_;
  }
  const std::vector<int> kept_;
  int& unpacked_;
};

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

TEST(SharedListTest, AnOwnerWritesAChunkItHandedOutOnlyToACopyOfIt) {
  constexpr std::size_t kChunk = SharedList<int>::kChunk;
  ChunkedList<int> items(Ints(3 * kChunk + 7));
  const SharedList<int> first = items.Share();
  items.Mutable(kChunk + 2) = -1;
  items.push_back(99);
  const SharedList<int> second = items.Share();
  EXPECT_EQ(&first[0], &second[0]) << "an unchanged chunk is shared";
  EXPECT_EQ(&first[2 * kChunk], &second[2 * kChunk]);
  EXPECT_NE(&first[kChunk], &second[kChunk]) << "the changed chunk is a new copy";
  EXPECT_NE(&first[3 * kChunk], &second[3 * kChunk]) << "so is the open last chunk that grew";
  EXPECT_EQ(first[kChunk + 2], static_cast<int>(kChunk + 2)) << "the earlier list keeps what it had";
  EXPECT_EQ(first.size(), 3 * kChunk + 7);
  EXPECT_EQ(first.back(), static_cast<int>(3 * kChunk + 6));
  EXPECT_EQ(second[kChunk + 2], -1);
  EXPECT_EQ(second.back(), 99);
  EXPECT_EQ(second.size(), items.size());
  EXPECT_EQ(&items[kChunk], &second[kChunk]) << "the owner and what it handed out are one copy";
}

TEST(SharedListTest, AnOwnerCopiesAChunkOnceBetweenTwoShares) {
  constexpr std::size_t kChunk = SharedList<int>::kChunk;
  ChunkedList<int> items(Ints(kChunk + 3));
  EXPECT_TRUE(items.OwnsChunk(0)) << "a chunk nobody was handed is written in place";
  const SharedList<int> shared = items.Share();
  EXPECT_FALSE(items.OwnsChunk(0));
  EXPECT_FALSE(items.OwnsChunk(1));
  items.Mutable(3) = -3;
  const int* copied = &items[3];
  EXPECT_TRUE(items.OwnsChunk(0));
  EXPECT_FALSE(items.OwnsChunk(1)) << "only the chunk written is copied";
  items.Mutable(4) = -4;
  EXPECT_EQ(&items[3], copied) << "the second change writes the copy in place";
  EXPECT_EQ(shared[3], 3);
  EXPECT_EQ(shared[4], 4);
}

// However appends and shares interleave, a chunk never holds room for more
// items than it can take: full chunks are kept as long as the list, so room
// past kChunk would be memory held for nothing.
TEST(SharedListTest, AChunkNeverHoldsRoomPastItsItems) {
  constexpr std::size_t kChunk = ChunkedList<std::string>::kChunk;
  for (std::size_t share_every : {1u, 2u, 3u, 7u}) {
    ChunkedList<std::string> items;
    std::vector<SharedList<std::string>> handed;
    for (std::size_t i = 0; i < 4 * kChunk + 5; ++i) {
      items.push_back(std::to_string(i));
      if (i % share_every == 0) handed.push_back(items.Share());
      if (i % 5 == 0) items.MutableBack() += "!";
    }
    const SharedList<std::string> last = items.Share();
    for (std::size_t c = 0; c + 1 < (last.size() + kChunk - 1) / kChunk; ++c) {
      EXPECT_EQ(last.ChunkData()[c]->Items().capacity(), kChunk) << "chunk " << c << ", a share every " << share_every;
    }
    EXPECT_LE(last.ChunkData()[last.size() / kChunk]->Items().capacity(), kChunk);
    EXPECT_EQ(last[kChunk + 1], std::to_string(kChunk + 1));
    EXPECT_EQ(last[5], "5!");
  }
}

// Removing a range leaves the other items in order, never writes a chunk
// that was handed out (its items are copied, those of the list's own chunks
// moved), and keeps sharing the chunks before the range.
TEST(SharedListTest, ErasingARangeKeepsTheRestAndTheChunksBeforeIt) {
  constexpr int kChunk = static_cast<int>(ChunkedList<std::string>::kChunk);
  struct Case {
    int size, first, last;
    bool handed_out;
  };
  const std::vector<Case> cases = {
      {3 * kChunk + 7, 3 * kChunk + 6, 3 * kChunk + 7, true},  // the last item
      {3 * kChunk + 7, 2 * kChunk + 1, 3 * kChunk + 7, true},  // the tail from inside a chunk
      {3 * kChunk + 7, 0, kChunk + 2, true},                   // the head
      {3 * kChunk + 7, 0, kChunk + 2, false},                  // the head, nothing handed out
      {3 * kChunk + 7, kChunk, 2 * kChunk, true},              // one whole chunk in the middle
      {3 * kChunk + 7, kChunk + 1, 2 * kChunk, false},         // inside a chunk, nothing handed out
      {5, 0, 5, true},                                         // everything
      {5, 2, 2, true},                                         // nothing
      {5, 1, 3, false},                                        // inside the one chunk, nothing handed out
  };
  // Long enough that a moved-from string is left empty.
  const auto texts = [](int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(std::string(40, 'x') + std::to_string(i));
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.size << " [" << c.first << ", " << c.last << ")"
                                      << (c.handed_out ? " handed out" : ""));
    ChunkedList<std::string> items(texts(c.size));
    std::optional<SharedList<std::string>> handed;
    if (c.handed_out) handed = items.Share();
    items.Erase(static_cast<std::size_t>(c.first), static_cast<std::size_t>(c.last));
    std::vector<std::string> want = texts(c.size);
    want.erase(want.begin() + c.first, want.begin() + c.last);
    EXPECT_EQ(items.ToVector(), want);
    if (handed) {
      EXPECT_EQ(handed->ToVector(), texts(c.size)) << "a handed-out chunk was written";
      if (c.first >= kChunk) {
        EXPECT_EQ(&items[0], &(*handed)[0]) << "a chunk before the range was copied";
      }
    }
    items.push_back("new");
    EXPECT_EQ(items.back(), "new");
    EXPECT_EQ(items.size(), want.size() + 1);
  }
}

TEST(SharedListTest, ACopyOfAnOwnerSharesAndNeitherWritesTheOther) {
  ChunkedList<int> a(Ints(5));
  ChunkedList<int> b = a;
  EXPECT_EQ(&a[0], &b[0]);
  b.Mutable(0) = -1;
  a.Mutable(1) = -2;
  a.push_back(5);
  EXPECT_EQ(a.ToVector(), (std::vector<int>{0, -2, 2, 3, 4, 5}));
  EXPECT_EQ(b.ToVector(), (std::vector<int>{-1, 1, 2, 3, 4}));
  ChunkedList<int> c;
  c = b;
  c.Mutable(2) = -3;
  EXPECT_EQ(b[2], 2);
  ChunkedList<int> moved = std::move(c);
  EXPECT_EQ(moved.ToVector(), (std::vector<int>{-1, 1, -3, 3, 4}));
  EXPECT_TRUE(c.empty());  // NOLINT: a moved-from list is empty
}

TEST(SharedListTest, AViewReadsAVectorASharedListAndAnOwnerAlike) {
  constexpr int kChunk = static_cast<int>(SharedList<int>::kChunk);
  for (int n : {0, 1, kChunk, kChunk + 1, 2 * kChunk + 3}) {
    const std::vector<int> items = Ints(n, 7);
    const SharedList<int> shared(items);
    ChunkedList<int> owned;
    for (int v : items) owned.push_back(v);
    for (const ListRef<int> ref : {ListRef<int>(items), ListRef<int>(shared), ListRef<int>(owned)}) {
      ASSERT_EQ(ref.size(), items.size()) << n;
      EXPECT_EQ(ref.ToVector(), items) << n;
      EXPECT_EQ(ref.end() - ref.begin(), n);
      if (n == 0) continue;
      EXPECT_EQ(ref.front(), 7);
      EXPECT_EQ(ref.back(), 7 + n - 1);
      EXPECT_EQ(*(ref.end() - 1), ref.back());
      EXPECT_EQ(ref.begin()[n / 2], 7 + n / 2);
      EXPECT_EQ(std::vector<int>(std::make_reverse_iterator(ref.end()), std::make_reverse_iterator(ref.begin())),
                std::vector<int>(items.rbegin(), items.rend()));
    }
  }
}

TEST(SharedListTest, ASnapshotAfterOneStepChangedSharesTheOtherSteps) {
  AgentSession s(Identity{"", "Bench", "coder", false}, nullptr, nullptr);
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
  {
    std::lock_guard lock(s.Mutex());
    EXPECT_EQ(&s.Record().Steps()[0], &second->steps[0]) << "the session and its snapshot hold one copy";
    EXPECT_EQ(&s.Record().Steps()[999], &second->steps[999]);
  }
  // The messages are made from those shared steps: no copy of their own.
  EXPECT_EQ(first->messages[0].Content[0].Text, second->messages[0].Content[0].Text);
  EXPECT_EQ(second->steps[999].Content[0].Text, "ab");
  EXPECT_EQ(first->steps[999].Content[0].Text, "a");
  EXPECT_EQ(second->messages[999].Content[0].Text, "ab");
  ASSERT_EQ(second->messages.size(), 1001u);
  EXPECT_EQ(second->messages[1000].ID, "live");
  EXPECT_EQ(second->messages[1000].Idx, 1000) << "numbered on from the last cached message";
  EXPECT_EQ(second->messages[999].Idx, 999);
}

TEST(SharedListTest, PackingReplacesTheFullChunksAndTheListReadsTheSame) {
  constexpr std::size_t kChunk = SharedList<int>::kChunk;
  const std::vector<int> all = Ints(3 * kChunk + 5);
  ChunkedList<int> items(all);
  const SharedList<int> before = items.Share();
  int unpacked = 0;
  int packs = 0;
  auto pack = [&](const std::vector<int>& chunk) -> SharedList<int>::Chunk {
    ++packs;
    return std::make_shared<CopyChunk>(chunk, unpacked);
  };
  const SharedList<int>::ChunkMap replaced = items.PackFull(pack);
  EXPECT_EQ(packs, 3) << "the open last chunk is left as it is";
  ASSERT_EQ(replaced.size(), 3u);
  EXPECT_EQ(unpacked, 0) << "nothing is made again before a read";
  EXPECT_TRUE(items.PackFull(pack).empty()) << "a packed chunk is not packed again";
  EXPECT_EQ(packs, 3);

  const SharedList<int> after = items.Share();
  EXPECT_EQ(after.ToVector(), all);
  EXPECT_EQ(unpacked, 3);
  EXPECT_EQ(items.ToVector(), all) << "the owner reads the chunks it shares";
  EXPECT_EQ(unpacked, 3) << "a chunk is made again once";
  EXPECT_EQ(before.ToVector(), all) << "a list handed out before keeps its own chunks";
  const SharedList<int>::ChunkMap repacked = items.PackFull(pack);
  EXPECT_EQ(repacked.size(), 3u) << "chunks read give way to unread ones";
  EXPECT_EQ(packs, 3) << "of the same packed form";
  EXPECT_FALSE(items.ChunkData()[0]->Unpacked());
  EXPECT_TRUE(after.ChunkData()[0]->Unpacked()) << "a holder keeps what it read";
  EXPECT_EQ(items.ToVector(), all);

  // A holder swaps the replaced chunks for the packed ones.
  const SharedList<int> remapped = before.Remapped(replaced);
  EXPECT_EQ(remapped.ToVector(), all);
  for (std::size_t c = 0; c < 4; ++c) EXPECT_EQ(remapped.ChunkData()[c], after.ChunkData()[c]) << "chunk " << c;
  EXPECT_EQ(after.Remapped(repacked).ChunkData()[2], items.ChunkData()[2]);

  // A change to a packed chunk writes a plain copy; what was shared stays.
  items.Mutable(kChunk + 1) = -1;
  EXPECT_EQ(items[kChunk + 1], -1);
  EXPECT_FALSE(items.ChunkData()[1]->Packed());
  EXPECT_TRUE(items.ChunkData()[0]->Packed());
  EXPECT_EQ(after[kChunk + 1], static_cast<int>(kChunk + 1));
  items.Erase(1, 2);
  std::vector<int> want = all;
  want[kChunk + 1] = -1;
  want.erase(want.begin() + 1);
  EXPECT_EQ(items.ToVector(), want) << "erasing reads the packed chunks it makes again";
  EXPECT_EQ(after.ToVector(), all);

  // A packer that refuses leaves the chunk plain.
  ChunkedList<int> kept(all);
  EXPECT_TRUE(kept.PackFull([](const std::vector<int>&) { return SharedList<int>::Chunk(); }).empty());
  EXPECT_FALSE(kept.ChunkData()[0]->Packed());
}

}  // namespace
}  // namespace quillnest::agent::session
