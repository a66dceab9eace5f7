/*
 * Exercises the intrusive list through a small record derived from Head, reading it forwards and
 * backwards so that both link directions are checked. The items are locals that the list links
 * without copying or owning. Only the head has a count, so a test that unlinks or moves an item
 * corrects len by hand.
 */
#include "pkg/timer/list.h"

#include <vector>

#include <gtest/gtest.h>

namespace quillnest::timer {
namespace {

struct Item : Head {
  explicit Item(int v) : value(v) {}
  int value;
};

std::vector<int> Forward(Head& list) {
  std::vector<int> out;
  list.ForEachSafe([&](Head* e) { out.push_back(Entry<Item>(e)->value); });
  return out;
}

std::vector<int> Backward(Head& list) {
  std::vector<int> out;
  list.ForEachReverseSafe([&](Head* e) { out.push_back(Entry<Item>(e)->value); });
  return out;
}

TEST(ListTest, LinksCountsAndIterates) {
  Head list;
  EXPECT_TRUE(list.Empty());
  Item a(1), b(2), c(3);
  list.AddTail(&b);
  list.AddTail(&c);
  list.AddFront(&a);
  EXPECT_EQ(list.Len(), 3);
  EXPECT_EQ(Forward(list), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(Backward(list), (std::vector<int>{3, 2, 1}));
  EXPECT_EQ(Entry<Item>(list.First())->value, 1);
  EXPECT_EQ(Entry<Item>(list.Last())->value, 3);
  EXPECT_EQ(Entry<Item>(list.First()->next)->value, 2);

  // The callee may unlink the element it is handed.
  list.ForEachSafe([&](Head* e) {
    if (Entry<Item>(e)->value == 2) {
      // DelInit is static and knows no list, so the count is lowered separately, from 3 to 2.
      Head::DelInit(e);
      --list.len;
    }
  });
  EXPECT_EQ(Forward(list), (std::vector<int>{1, 3}));
  EXPECT_EQ(list.Len(), 2);
  EXPECT_TRUE(b.Empty());  // re-initialised: points at itself
}

TEST(ListTest, MoveReplaceAndSplice) {
  Head from, to;
  Item a(1), b(2), c(3);
  from.AddTail(&a);
  from.AddTail(&b);
  to.AddTail(&c);
  // MoveTail raises the count of `to` from 1 to 2, while `from` stays at 2 until the next line.
  to.MoveTail(&a);  // the source count is the caller's
  --from.len;
  EXPECT_EQ(Forward(to), (std::vector<int>{3, 1}));
  EXPECT_EQ(Forward(from), (std::vector<int>{2}));
  to.MoveFront(&a);
  EXPECT_EQ(Forward(to), (std::vector<int>{1, 3}));
  EXPECT_EQ(to.Len(), 3);  // MoveFront counted again: moves within one list are the caller's to balance
  to.len = 2;

  Head taken;
  to.SpliceInto(taken);
  EXPECT_TRUE(to.Empty());
  EXPECT_EQ(to.Len(), 0);
  EXPECT_EQ(taken.Len(), 2);
  EXPECT_EQ(Forward(taken), (std::vector<int>{1, 3}));

  Head empty, other;
  // An empty source makes Replace initialise `other`; copying the links instead would leave it
  // pointing at `empty`.
  empty.SpliceInto(other);
  EXPECT_TRUE(other.Empty());
}

}  // namespace
}  // namespace quillnest::timer
