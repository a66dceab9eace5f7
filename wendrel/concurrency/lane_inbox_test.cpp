#include "wendrel/concurrency/lane_inbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace wendrel::concurrency {
namespace {

using Inbox = LaneInbox<std::string>;
using Pushed = Inbox::Pushed;

// Takes every item of `chain` (and frees its nodes), oldest first.
std::vector<std::string> Items(Inbox::Chain chain) {
  std::vector<std::string> out;
  for (Inbox::Node* n = chain.front; n != nullptr; n = n->next) out.push_back(n->item);
  EXPECT_EQ(out.size(), chain.size);
  if (chain.back != nullptr) {
    EXPECT_EQ(chain.back->next, nullptr);
  }
  Inbox::DeleteChain(chain);
  return out;
}

Pushed Push(Inbox& inbox, std::string item, bool force = false) { return inbox.Push(item, force).pushed; }

// One consumer's view, in one table: what each push reports, and what the
// consumer takes, in arrival order, across a block and a batch.
TEST(LaneInboxTest, WakesOncePerBlockAndHandsOutArrivalOrder) {
  Inbox inbox(0);
  EXPECT_EQ(Push(inbox, "a"), Pushed::kWoke) << "a new inbox is blocked: the first item wakes";
  EXPECT_EQ(Push(inbox, "b"), Pushed::kAccepted);
  EXPECT_FALSE(inbox.TryBlock()) << "items wait: the consumer must take them first";
  EXPECT_EQ(Push(inbox, "c"), Pushed::kAccepted);
  EXPECT_EQ(Items(inbox.TakeAll()), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(inbox.Count(), 3u) << "taking out does not free places";
  inbox.Release(3);
  EXPECT_EQ(Items(inbox.TakeAll()), std::vector<std::string>{});
  EXPECT_TRUE(inbox.TryBlock());
  EXPECT_TRUE(inbox.TryBlock()) << "blocking a blocked inbox keeps it blocked";
  EXPECT_FALSE(inbox.Changed());
  EXPECT_EQ(Push(inbox, "d"), Pushed::kWoke);
  EXPECT_TRUE(inbox.Changed());
  EXPECT_EQ(Push(inbox, "e"), Pushed::kAccepted);
  EXPECT_EQ(Items(inbox.TakeAll()), (std::vector<std::string>{"d", "e"}));
}

// The bound counts waiting items, a forced push passes it, and a refused
// item stays with its sender.
TEST(LaneInboxTest, RefusesPastTheBoundAndLeavesTheItem) {
  Inbox inbox(2);
  EXPECT_EQ(inbox.Push(*std::make_unique<std::string>("a")).depth, 1u);
  EXPECT_EQ(inbox.Push(*std::make_unique<std::string>("b")).depth, 2u);
  std::string refused = "c";
  const Inbox::PushResult full = inbox.Push(refused);
  EXPECT_EQ(full.pushed, Pushed::kFull);
  EXPECT_EQ(full.depth, 2u);
  EXPECT_EQ(refused, "c");
  EXPECT_EQ(Push(inbox, "forced", /*force=*/true), Pushed::kAccepted);
  EXPECT_EQ(inbox.Count(), 3u);

  Inbox::Chain taken = inbox.TakeAll();
  EXPECT_EQ(Push(inbox, "d"), Pushed::kFull) << "taken but not released still holds its place";
  inbox.Release(2);
  EXPECT_EQ(Push(inbox, "d"), Pushed::kAccepted);
  Inbox::DeleteChain(taken);
}

// Places given back are noted and settled into the shared count a few at a
// time; Count and Exact never include them, and a full inbox uses them
// before it refuses.
TEST(LaneInboxTest, PlacesGivenBackCountAtOnceThoughSettledLater) {
  Inbox inbox(3);
  for (const char* item : {"a", "b", "c"}) Push(inbox, item);
  Inbox::Chain taken = inbox.TakeAll();
  inbox.Release(1);
  EXPECT_EQ(inbox.Count(), 2u);
  const Inbox::PushResult d = inbox.Push(*std::make_unique<std::string>("d"));
  EXPECT_EQ(d.pushed, Pushed::kAccepted) << "the noted place was used";
  EXPECT_EQ(inbox.Count(), 3u);
  EXPECT_EQ(inbox.Exact(d.depth), 3u);
  EXPECT_EQ(Push(inbox, "e"), Pushed::kFull);
  inbox.Release(2);
  inbox.Settle();
  const Inbox::PushResult f = inbox.Push(*std::make_unique<std::string>("f"));
  EXPECT_EQ(f.depth, 2u) << "settled: the reported depth is exact";
  EXPECT_EQ(inbox.Exact(f.depth), 2u);
  Inbox::DeleteChain(taken);
  Inbox::DeleteChain(inbox.TakeAll());
}

// Close hands back what waits, and every later push is refused with its
// item intact.
TEST(LaneInboxTest, CloseHandsBackWhatWaitsAndRefusesLaterPushes) {
  Inbox inbox(0);
  Push(inbox, "a");
  Push(inbox, "b");
  EXPECT_EQ(Items(inbox.Close()), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(inbox.Closed());
  std::string late = "late";
  EXPECT_EQ(inbox.Push(late, /*force=*/true).pushed, Pushed::kClosed);
  EXPECT_EQ(late, "late");
  EXPECT_TRUE(inbox.TryBlock()) << "nothing comes to a closed inbox";
  EXPECT_EQ(Items(inbox.TakeAll()), std::vector<std::string>{});
}

// An item made in its node queues as a pushed one does, in arrival order
// with pushed items; refused (full or closed), node and item stay the
// caller's as they were.
TEST(LaneInboxTest, ItemsMadeInTheirNodeQueueAndRefusalsLeaveThemWithTheCaller) {
  Inbox inbox(2);
  Inbox::Node* a = inbox.NewNode();
  EXPECT_EQ(a->item, "") << "a fresh item";
  a->item = "a";
  EXPECT_EQ(inbox.PushNode(a).pushed, Pushed::kWoke);
  EXPECT_EQ(Push(inbox, "b"), Pushed::kAccepted);
  Inbox::Node* c = inbox.NewNode();
  c->item = "c";
  const Inbox::PushResult full = inbox.PushNode(c);
  EXPECT_EQ(full.pushed, Pushed::kFull);
  EXPECT_EQ(full.depth, 2u);
  EXPECT_EQ(c->item, "c");
  EXPECT_EQ(inbox.PushNode(c, /*force=*/true).pushed, Pushed::kAccepted);
  EXPECT_EQ(Items(inbox.TakeAll()), (std::vector<std::string>{"a", "b", "c"}));
  inbox.Release(3);

  Inbox::DeleteChain(inbox.Close());
  Inbox::Node* late = inbox.NewNode();
  late->item = "late";
  EXPECT_EQ(inbox.PushNode(late, /*force=*/true).pushed, Pushed::kClosed);
  EXPECT_EQ(late->item, "late");
  Inbox::Discard(late);
}

// Producers race each other, the consumer's blocking and a bound: every
// accepted item arrives once, each producer's in its order, the consumer
// never holds more than the bound, and each time it blocks exactly one
// push wakes it.
TEST(LaneInboxTest, ThreadedProducersLoseNothingAndKeepTheirOrder) {
  constexpr int kProducers = 4;
  constexpr int kEach = 20000;
  constexpr std::size_t kBound = 64;
  LaneInbox<int> inbox(kBound);
  std::atomic<int> wakes{0};
  std::atomic<int> asleep{1};  // the inbox starts blocked
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kEach;) {
        int item = p * kEach + i;
        const LaneInbox<int>::PushResult r = inbox.Push(item);
        if (r.pushed == LaneInbox<int>::Pushed::kFull) {
          std::this_thread::yield();
          continue;
        }
        ASSERT_LE(r.depth, kBound);
        if (r.pushed == LaneInbox<int>::Pushed::kWoke) {
          wakes.fetch_add(1);
          asleep.fetch_sub(1);
        }
        ++i;
      }
    });
  }
  std::vector<int> next(kProducers, 0);
  int received = 0;
  int blocks = 1;
  while (asleep.load() > 0) std::this_thread::yield();  // until the first push wakes it
  while (received < kProducers * kEach) {
    LaneInbox<int>::Chain chain = inbox.TakeAll();
    ASSERT_LE(chain.size, kBound);
    for (LaneInbox<int>::Node* n = chain.front; n != nullptr; n = n->next) {
      const int p = n->item / kEach;
      ASSERT_EQ(n->item % kEach, next[p]) << "producer " << p << " out of order";
      ++next[p];
      ++received;
    }
    inbox.Release(chain.size);
    LaneInbox<int>::DeleteChain(chain);
    if (inbox.TryBlock()) {
      ++blocks;
      asleep.fetch_add(1);
      // Asleep until a push reports the wake (an item may already be on
      // its way), as a lane's drain job would end here.
      while (asleep.load() > 0 && received < kProducers * kEach) std::this_thread::yield();
    }
  }
  for (std::thread& t : producers) t.join();
  EXPECT_EQ(received, kProducers * kEach);
  EXPECT_EQ(wakes.load(), blocks - (asleep.load() > 0 ? 1 : 0)) << "one wake per block";
  EXPECT_EQ(inbox.Count(), 0u);
}

// Close races producers: each push is either handed back by Close or taken
// before it, or refused with its item intact; none is lost or doubled.
TEST(LaneInboxTest, ThreadedCloseLosesNoPush) {
  constexpr int kProducers = 4;
  for (int round = 0; round < 50; ++round) {
    LaneInbox<std::unique_ptr<int>> inbox(256);
    std::atomic<int> accepted{0};
    std::atomic<int> refused_intact{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      // Half the producers make their items in the node (NewNode and
      // PushNode), whose refusals leave node and item with them.
      producers.emplace_back([&, made = p % 2 == 0] {
        using Made = LaneInbox<std::unique_ptr<int>>;
        while (!go.load()) std::this_thread::yield();
        Made::Node* node = nullptr;
        for (;;) {
          auto item = std::make_unique<int>(7);
          if (made && node == nullptr) {
            node = inbox.NewNode();
            node->item = std::move(item);
          }
          const auto r = made ? inbox.PushNode(node) : inbox.Push(item);
          if (r.pushed == Made::Pushed::kFull) {
            std::this_thread::yield();
            continue;
          }
          if (r.pushed == Made::Pushed::kClosed) {
            const std::unique_ptr<int>& left = made ? node->item : item;
            if (left && *left == 7) refused_intact.fetch_add(1);
            if (made) Made::Discard(node);
            return;
          }
          node = nullptr;
          accepted.fetch_add(1);
        }
      });
    }
    go.store(true);
    int got = 0;
    for (int i = 0; i < 3; ++i) {
      LaneInbox<std::unique_ptr<int>>::Chain chain = inbox.TakeAll();
      got += static_cast<int>(chain.size);
      inbox.Release(chain.size);
      LaneInbox<std::unique_ptr<int>>::DeleteChain(chain);
      std::this_thread::yield();
    }
    LaneInbox<std::unique_ptr<int>>::Chain rest = inbox.Close();
    got += static_cast<int>(rest.size);
    for (auto* n = rest.front; n != nullptr; n = n->next) ASSERT_TRUE(n->item && *n->item == 7);
    LaneInbox<std::unique_ptr<int>>::DeleteChain(rest);
    for (std::thread& t : producers) t.join();
    EXPECT_EQ(got, accepted.load());
    EXPECT_EQ(refused_intact.load(), kProducers);
  }
}

// A node the consumer recycles carries a later push, with the new item and
// nothing of the old one: once a batch's worth came back, pushes reuse
// nodes instead of allocating.
TEST(LaneInboxTest, RecycledNodesCarryLaterPushes) {
  using Boxes = LaneInbox<std::unique_ptr<int>>;
  constexpr std::size_t kBatch = SpareNodes<Boxes::Node>::kBatch;
  Boxes inbox(0);
  for (std::size_t i = 0; i < kBatch; ++i) {
    auto item = std::make_unique<int>(static_cast<int>(i));
    inbox.Push(item);
  }
  Boxes::Chain chain = inbox.TakeAll();
  inbox.Release(chain.size);
  std::vector<Boxes::Node*> given;
  while (chain.front != nullptr) {
    Boxes::Node* node = std::exchange(chain.front, chain.front->next);
    Boxes::LetGo(node);
    EXPECT_EQ(node->item, nullptr) << "LetGo releases the item";
    given.push_back(node);
    inbox.Recycle(node);
  }
  auto item = std::make_unique<int>(42);
  inbox.Push(item);
  Boxes::Chain again = inbox.TakeAll();
  ASSERT_EQ(again.size, 1u);
  EXPECT_NE(std::find(given.begin(), given.end(), again.front), given.end()) << "a recycled node was reused";
  ASSERT_NE(again.front->item, nullptr);
  EXPECT_EQ(*again.front->item, 42);
  EXPECT_EQ(again.front->next, nullptr);
  inbox.Release(1);
  Boxes::DeleteChain(again);
}

// Each take is the next node's turn; a node still out is passed over (the
// taker goes elsewhere), and comes round again once given back.
TEST(NodeBlockTest, HandsOutEachNodeInTurnOnlyWhileItIsBack) {
  struct N {
    N* next = nullptr;
    bool in_block = false;
    std::atomic<bool> out{false};
  };
  using Block = NodeBlock<N, 4>;
  Block block;
  EXPECT_EQ(block.Take(), nullptr) << "nothing before Make";
  block.Make();
  std::vector<N*> first;
  for (int i = 0; i < 4; ++i) first.push_back(block.Take());
  for (int i = 0; i < 4; ++i) {
    ASSERT_NE(first[i], nullptr);
    EXPECT_TRUE(first[i]->in_block);
    if (i > 0) {
      EXPECT_EQ(first[i], first[i - 1] + 1);
    }
  }
  EXPECT_EQ(block.Take(), nullptr) << "the first node's turn again: still out";
  Block::Give(first[0]);
  Block::Give(first[2]);
  EXPECT_EQ(block.Take(), nullptr) << "the second's turn: still out";
  EXPECT_EQ(block.Take(), first[2]);
  EXPECT_EQ(block.Take(), nullptr) << "the fourth's turn: still out";
  EXPECT_EQ(block.Take(), first[0]);
}

// Nodes lent for the first items carry them before anything is allocated;
// with all of them out a push goes elsewhere, and one given back carries a
// later push. Items still queued in them when the inbox goes are ended
// there, the nodes left to their owner (the sanitizers would catch a
// delete of one).
TEST(LaneInboxTest, LentFirstNodesCarryTheFirstItems) {
  using Boxes = LaneInbox<std::unique_ptr<int>>;
  std::array<Boxes::Node, Boxes::kFirstNodes> lent;  // outlives the inbox
  const auto is_lent = [&](const Boxes::Node* n) { return n >= lent.data() && n < lent.data() + lent.size(); };
  auto inbox = std::make_unique<Boxes>(0);
  inbox->UseFirstNodes(lent.data());
  auto push = [&](int v) {
    auto item = std::make_unique<int>(v);
    inbox->Push(item);
  };
  for (int i = 0; i < static_cast<int>(Boxes::kFirstNodes) + 1; ++i) push(i);
  Boxes::Chain taken = inbox->TakeAll();
  std::vector<Boxes::Node*> nodes;
  for (Boxes::Node* n = taken.front; n != nullptr; n = n->next) nodes.push_back(n);
  ASSERT_EQ(nodes.size(), Boxes::kFirstNodes + 1);
  for (std::size_t i = 0; i < Boxes::kFirstNodes; ++i) {
    EXPECT_TRUE(is_lent(nodes[i])) << "item " << i;
    EXPECT_EQ(*nodes[i]->item, static_cast<int>(i));
  }
  EXPECT_FALSE(is_lent(nodes.back())) << "every lent node was out";
  inbox->Release(taken.size);
  for (Boxes::Node* n : nodes) {
    Boxes::LetGo(n);
    inbox->Recycle(n);
  }
  push(7);
  push(8);
  Boxes::Chain again = inbox->TakeAll();
  ASSERT_EQ(again.size, 2u);
  EXPECT_TRUE(is_lent(again.front));
  EXPECT_TRUE(is_lent(again.back));
  EXPECT_EQ(*again.back->item, 8);
  inbox->Release(again.size);
  Boxes::DeleteChain(again);
  push(9);  // left queued in a lent node as the inbox goes
  inbox.reset();
  for (const Boxes::Node& n : lent) EXPECT_EQ(n.item, nullptr) << "the queued item was ended";
}

// A busy inbox's nodes come from one block, one after another in push
// order, and a node of the block is handed out again only once the
// consumer has given it back; items come and go whole either way.
TEST(LaneInboxTest, ABusyInboxHandsOutItsBlockInTurn) {
  using Boxes = LaneInbox<std::unique_ptr<int>>;
  Boxes inbox(0);
  auto push = [&](int v) {
    auto item = std::make_unique<int>(v);
    inbox.Push(item);
  };
  // Serves a taken chain (every node given back), or keeps its first node.
  auto serve = [&](Boxes::Chain chain, bool keep_first) {
    std::vector<Boxes::Node*> nodes;
    std::vector<int> items;
    for (Boxes::Node* n = chain.front; n != nullptr; n = n->next) nodes.push_back(n);
    inbox.Release(chain.size);
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      items.push_back(*nodes[i]->item);
      if (keep_first && i == 0) continue;
      Boxes::LetGo(nodes[i]);
      inbox.Recycle(nodes[i]);
    }
    return std::make_pair(nodes, items);
  };
  for (int i = 0; i < static_cast<int>(Boxes::kBusyTake) - 1; ++i) push(i);
  serve(inbox.TakeAll(), false);
  EXPECT_FALSE(inbox.HasBlock()) << "a take below the busy mark makes no block";
  for (int i = 0; i < static_cast<int>(Boxes::kBusyTake); ++i) push(i);
  serve(inbox.TakeAll(), false);
  ASSERT_TRUE(inbox.HasBlock());

  for (int i = 0; i < 8; ++i) push(100 + i);
  auto [nodes, items] = serve(inbox.TakeAll(), /*keep_first=*/true);
  EXPECT_EQ(items, (std::vector<int>{100, 101, 102, 103, 104, 105, 106, 107}));
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    EXPECT_TRUE(nodes[i]->in_block);
    if (i > 0) {
      EXPECT_EQ(nodes[i], nodes[i - 1] + 1) << "nodes lie in push order";
    }
  }
  Boxes::Node* held = nodes[0];

  // A whole block's worth of pushes passes the held node's turn: it is
  // still out, so another node carries that push.
  std::vector<int> want;
  for (int i = 0; i < static_cast<int>(Boxes::kBlockNodes); ++i) {
    push(1000 + i);
    want.push_back(1000 + i);
  }
  Boxes::Chain round = inbox.TakeAll();
  for (Boxes::Node* n = round.front; n != nullptr; n = n->next) {
    EXPECT_NE(n, held);
  }
  EXPECT_EQ(serve(round, false).second, want);
  ASSERT_NE(held->item, nullptr);
  EXPECT_EQ(*held->item, 100) << "the held node's item is untouched";
  Boxes::LetGo(held);
  inbox.Recycle(held);
  push(7);
  Boxes::Chain last = inbox.TakeAll();
  inbox.Release(last.size);
  ASSERT_EQ(last.size, 1u);
  EXPECT_EQ(*last.front->item, 7);
  Boxes::DeleteChain(last);  // a node of the block goes back to it
}

}  // namespace
}  // namespace wendrel::concurrency
