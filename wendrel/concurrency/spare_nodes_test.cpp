#include "wendrel/concurrency/spare_nodes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

namespace wendrel::concurrency {
namespace {

// A node that counts the live ones and notes who holds it.
struct CountedNode {
  static inline std::atomic<int> live{0};
  CountedNode() { live.fetch_add(1); }
  ~CountedNode() { live.fetch_sub(1); }
  CountedNode(const CountedNode&) = delete;
  CountedNode& operator=(const CountedNode&) = delete;
  CountedNode* next = nullptr;
  std::atomic<int> holders{0};
};

using Spares = SpareNodes<CountedNode>;
constexpr std::size_t kBatch = Spares::kBatch;

template <class AnySpares>
std::size_t TakeAllOf(AnySpares& spares) {
  std::size_t n = 0;
  while (CountedNode* node = spares.Take()) {
    EXPECT_EQ(node->next, nullptr) << "a taken node is unlinked";
    delete node;
    ++n;
  }
  return n;
}

std::size_t TakeAll(Spares& spares) { return TakeAllOf(spares); }

// What the producers can take after the consumer gave `given` nodes, and
// how many of them stay allocated in all.
TEST(SpareNodesTest, HandsOverWholeBatchesAndBoundsWhatItKeeps) {
  struct Case {
    std::size_t given;
    std::size_t takeable;  // by the producers
    std::size_t kept;      // alive once given (takeable + the consumer's batch)
  };
  const Case cases[] = {
      {0, 0, 0},
      {kBatch - 1, 0, kBatch - 1},               // still the consumer's
      {kBatch, kBatch, kBatch},                  // handed over as one batch
      {2 * kBatch, kBatch, 2 * kBatch},          // the second held: the producers still have the first
      {2 * kBatch + 3, kBatch, 2 * kBatch + 3},  // held, and a new batch begun
      {3 * kBatch, kBatch, 2 * kBatch},          // the third freed: one handed over, one held
      {3 * kBatch + 5, kBatch, 2 * kBatch + 5},  // at most three batches in all
  };
  for (const Case& c : cases) {
    {
      Spares spares;
      for (std::size_t i = 0; i < c.given; ++i) spares.Give(new CountedNode);
      EXPECT_EQ(CountedNode::live.load(), static_cast<int>(c.kept)) << "given " << c.given;
      EXPECT_EQ(TakeAll(spares), c.takeable) << "given " << c.given;
      spares.Trim();
      EXPECT_EQ(spares.BatchSize(), 0u);
      EXPECT_EQ(CountedNode::live.load(), 0) << "Trim frees the consumer's batch; given " << c.given;
    }
    EXPECT_EQ(CountedNode::live.load(), 0);
  }
}

// Going idle, the consumer's partial batch goes to producers that have run
// out, and is freed when they still have nodes; held batches are freed.
TEST(SpareNodesTest, TrimToProducersHandsOverOnlyToProducersWithout) {
  struct Case {
    const char* name;
    std::size_t given;
    bool producers_took_all;  // before the trim
    std::size_t takeable;     // by the producers after it
    int live;                 // nodes still allocated after it
  };
  const Case cases[] = {
      {"nothing given", 0, true, 0, 0},
      {"a few, producers out", 3, true, 3, 3},
      {"a batch and a few, producers still hold the batch", kBatch + 3, false, kBatch, kBatch},
      {"a batch and a few, producers out", kBatch + 3, true, 3, 3},
      {"held and a few, producers still hold one", 2 * kBatch + 3, false, kBatch, kBatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      Spares spares;
      for (std::size_t i = 0; i < c.given; ++i) spares.Give(new CountedNode);
      if (c.producers_took_all) TakeAll(spares);
      spares.TrimToProducers();
      EXPECT_EQ(spares.BatchSize(), 0u);
      EXPECT_FALSE(spares.Holding());
      EXPECT_EQ(CountedNode::live.load(), c.live);
      EXPECT_EQ(TakeAll(spares), c.takeable);
    }
    EXPECT_EQ(CountedNode::live.load(), 0);
  }
}

// A batch held back while the producers still had nodes goes to them
// within a few Gives once they have taken everything.
TEST(SpareNodesTest, HandsTheHeldBatchOverOnceTheProducersRanOut) {
  {
    Spares spares;
    for (std::size_t i = 0; i < 2 * kBatch; ++i) spares.Give(new CountedNode);
    EXPECT_TRUE(spares.Holding());
    EXPECT_EQ(TakeAll(spares), kBatch);
    std::size_t gives = 0;
    while (spares.Holding() && gives < kBatch) {
      spares.Give(new CountedNode);
      ++gives;
    }
    EXPECT_FALSE(spares.Holding()) << "still held after " << gives << " gives";
    EXPECT_LT(gives, kBatch) << "handed over before the next batch filled";
    EXPECT_EQ(TakeAll(spares), kBatch);
    spares.Trim();
  }
  EXPECT_EQ(CountedNode::live.load(), 0);
}

// With more batches held back, a burst the producers missed is handed over
// whole once they have run out, and what is kept stays bounded.
TEST(SpareNodesTest, DeeperSparesHandAWholeBurstOver) {
  {
    SpareNodes<CountedNode, 4> spares;
    for (std::size_t i = 0; i < 6 * kBatch; ++i) spares.Give(new CountedNode);
    EXPECT_EQ(CountedNode::live.load(), static_cast<int>(5 * kBatch)) << "one handed over, four held, one freed";
    EXPECT_EQ(TakeAllOf(spares), kBatch);
    for (std::size_t i = 0; i < 4; ++i) spares.Give(new CountedNode);
    EXPECT_FALSE(spares.Holding());
    EXPECT_EQ(TakeAllOf(spares), 4 * kBatch) << "the held batches go over together";
    spares.Trim();
  }
  EXPECT_EQ(CountedNode::live.load(), 0);
}

TEST(SpareNodesTest, DestructionFreesBothSides) {
  {
    Spares spares;
    for (std::size_t i = 0; i < 2 * kBatch + 2; ++i) spares.Give(new CountedNode);  // shared, held and a batch
  }
  EXPECT_EQ(CountedNode::live.load(), 0);
}

// Producers take while the consumer hands batches over: no node ever goes
// to two producers at once, and none is lost.
TEST(SpareNodesTest, NoNodeGoesToTwoProducersAtOnce) {
  constexpr int kProducers = 4;
  constexpr int kRounds = 20000;
  {
    Spares spares;
    std::atomic<bool> stop{false};
    std::atomic<int> doubled{0};
    // The producers put nodes they took back in here for the consumer.
    std::vector<std::vector<CountedNode*>> returned(kProducers);
    std::vector<std::atomic<bool>> ready(kProducers);
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        std::vector<CountedNode*> mine;
        while (!stop.load(std::memory_order_acquire)) {
          if (CountedNode* node = spares.Take()) {
            if (node->holders.fetch_add(1) != 0) doubled.fetch_add(1);
            mine.push_back(node);
          }
          if (mine.size() >= 8 && !ready[p].load(std::memory_order_acquire)) {
            for (CountedNode* n : mine) n->holders.fetch_sub(1);
            returned[p] = std::move(mine);
            mine.clear();
            ready[p].store(true, std::memory_order_release);
          }
        }
        for (CountedNode* n : mine) delete n;
      });
    }
    for (int round = 0; round < kRounds; ++round) {
      spares.Give(new CountedNode);
      for (int p = 0; p < kProducers; ++p) {
        if (!ready[p].load(std::memory_order_acquire)) continue;
        for (CountedNode* n : returned[p]) spares.Give(n);
        returned[p].clear();
        ready[p].store(false, std::memory_order_release);
      }
    }
    stop.store(true, std::memory_order_release);
    for (std::thread& t : producers) t.join();
    for (auto& left : returned) {
      for (CountedNode* n : left) delete n;
    }
    EXPECT_EQ(doubled.load(), 0);
  }
  EXPECT_EQ(CountedNode::live.load(), 0) << "every node was freed once";
}

}  // namespace
}  // namespace wendrel::concurrency
