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

std::vector<std::string> Cards(const std::vector<domain::ProjectExecuteTimerCardReq>& reqs) {
  std::vector<std::string> out;
  for (const auto& r : reqs) out.push_back(r.CardID);
  return out;
}

TEST(FirePacerTest, PostsUpToTheLimitAndAHandledFireTakesTheKeptOnesAlong) {
  Posts posts;
  FirePacer pacer(2, posts.Fn());
  for (const char* card : {"a", "b", "c", "d", "e"}) pacer.Due(Fire(card));
  EXPECT_EQ(posts.cards, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(pacer.InFlight(), 2u);
  EXPECT_EQ(pacer.Waiting(), 3u);
  // The kept fires go with the first handled one, in the order they came
  // due, and only once.
  EXPECT_EQ(Cards(pacer.Handled()), (std::vector<std::string>{"c", "d", "e"}));
  EXPECT_EQ(pacer.InFlight(), 1u);
  EXPECT_EQ(pacer.Waiting(), 0u);
  pacer.Due(Fire("f"));  // a place is free: posted at once
  pacer.Due(Fire("g"));
  EXPECT_EQ(posts.cards, (std::vector<std::string>{"a", "b", "f"}));
  EXPECT_EQ(Cards(pacer.Handled()), (std::vector<std::string>{"g"}));
  EXPECT_TRUE(pacer.Handled().empty());
  EXPECT_EQ(pacer.InFlight(), 0u);
  pacer.Handled();  // more handled than posted: nothing goes negative
  pacer.Due(Fire("h"));
  EXPECT_EQ(posts.cards.back(), "h");
  EXPECT_EQ(pacer.InFlight(), 1u);
}

TEST(FirePacerTest, AFireThatCannotBePostedFreesItsPlace) {
  Posts posts;
  FirePacer pacer(1, posts.Fn());
  posts.refuse = true;
  pacer.Due(Fire("a"));
  EXPECT_EQ(pacer.InFlight(), 0u);
  EXPECT_EQ(pacer.Waiting(), 0u);
  posts.refuse = false;
  pacer.Due(Fire("b"));
  EXPECT_EQ(posts.cards, (std::vector<std::string>{"b"}));
  EXPECT_EQ(pacer.InFlight(), 1u);
}

}  // namespace
}  // namespace quillnest::scheduler
