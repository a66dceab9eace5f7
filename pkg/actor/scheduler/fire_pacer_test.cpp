#include "pkg/actor/scheduler/fire_pacer.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quillnest::scheduler {
namespace {

// Cards posted, in order; posts fail while `refuse` is set.
struct Posts {
  std::vector<std::string> cards;
  bool refuse = false;
  FirePacer::Post Fn() {
    return [this](const domain::ProjectExecuteTimerCardReq& req) {
      if (refuse) return false;
      cards.push_back(req.CardID);
      return true;
    };
  }
};

domain::ProjectExecuteTimerCardReq Fire(std::string card) { return {std::move(card), "p"}; }

TEST(FirePacerTest, PostsUpToTheLimitAndOneMorePerHandledFireInOrder) {
  Posts posts;
  FirePacer pacer(2, posts.Fn());
  for (const char* card : {"a", "b", "c", "d", "e"}) pacer.Due(Fire(card));
  EXPECT_EQ(posts.cards, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(pacer.InFlight(), 2u);
  EXPECT_EQ(pacer.Waiting(), 3u);
  pacer.Handled();
  EXPECT_EQ(posts.cards, (std::vector<std::string>{"a", "b", "c"}));
  pacer.Handled();
  pacer.Handled();
  pacer.Handled();
  pacer.Handled();
  EXPECT_EQ(posts.cards, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  EXPECT_EQ(pacer.InFlight(), 0u);
  EXPECT_EQ(pacer.Waiting(), 0u);
  // A fire due while none is waiting goes out at once, never ahead of one
  // that waits.
  pacer.Handled();  // more handled than posted: nothing goes negative
  pacer.Due(Fire("f"));
  EXPECT_EQ(posts.cards.back(), "f");
  EXPECT_EQ(pacer.InFlight(), 1u);
}

TEST(FirePacerTest, AFireThatCannotBePostedFreesItsPlace) {
  Posts posts;
  FirePacer pacer(1, posts.Fn());
  pacer.Due(Fire("a"));
  pacer.Due(Fire("b"));
  pacer.Due(Fire("c"));
  posts.refuse = true;
  pacer.Handled();  // b and c fail in turn
  EXPECT_EQ(pacer.InFlight(), 0u);
  EXPECT_EQ(pacer.Waiting(), 0u);
  posts.refuse = false;
  pacer.Due(Fire("d"));
  EXPECT_EQ(posts.cards, (std::vector<std::string>{"a", "d"}));
}

}  // namespace
}  // namespace quillnest::scheduler
