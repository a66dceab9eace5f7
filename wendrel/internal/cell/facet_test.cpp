#include "wendrel/internal/cell/facet.h"

#include <memory>
#include <string>
#include <thread>
#include <typeinfo>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "wendrel/actor/actor.h"
#include "wendrel/actor/host.h"

namespace wendrel::internal::cell {
namespace {

// Hook parts away from the Actor part, and a padding base before it, so that
// a wrong offset lands on another part.
struct FacetPadding {
  virtual ~FacetPadding() = default;
  long pad[3] = {};
};
struct FacetWatching : FacetPadding, actor::Base, actor::Watcher {
  void OnTerminated(const actor::ContextPtr&, const actor::RefPtr&) override {}
};
struct FacetPlain : actor::Actor {
  zarvo::base::Status OnStart(const actor::ContextPtr&) override { return {}; }
  zarvo::base::Status OnStop(const actor::ContextPtr&) override { return {}; }
  std::string Type() const override { return "plain"; }
};
template <int N>
struct FacetNumbered : actor::Base {};
// Actor twice, once in each half: the two Actor parts lie at different
// offsets from the one Watcher part.
struct FacetLeft : FacetPlain {};
struct FacetRight : FacetPlain {};
struct FacetTwice : FacetPadding, FacetLeft, FacetRight, actor::Watcher {
  void OnTerminated(const actor::ContextPtr&, const actor::RefPtr&) override {}
};

// FacetOf answers as dynamic_cast does, on the first lookup of a type and
// on the cached ones after it, for every object of the type.
template <class To>
void ExpectFacetAsDynamicCast(actor::Actor* actor) {
  for (int i = 0; i < 3; ++i) EXPECT_EQ(FacetOf<To>(actor), dynamic_cast<To*>(actor)) << typeid(*actor).name();
}

TEST(FacetOf, FindsWhatDynamicCastFinds) {
  std::vector<actor::ActorPtr> actors = {std::make_shared<FacetWatching>(), std::make_shared<FacetWatching>(),
                                         std::make_shared<FacetPlain>(), std::make_shared<actor::Host>()};
  for (const actor::ActorPtr& a : actors) {
    ExpectFacetAsDynamicCast<actor::Initializable>(a.get());
    ExpectFacetAsDynamicCast<actor::Destroyable>(a.get());
    ExpectFacetAsDynamicCast<actor::Watcher>(a.get());
  }
  auto twice = std::make_shared<FacetTwice>();
  actor::Actor* first = static_cast<FacetLeft*>(twice.get());
  actor::Actor* second = static_cast<FacetRight*>(twice.get());
  ASSERT_NE(static_cast<void*>(first), static_cast<void*>(second));
  for (actor::Actor* part : {first, second, first}) {
    EXPECT_EQ(FacetOf<actor::Watcher>(part), static_cast<actor::Watcher*>(twice.get()));
    ExpectFacetAsDynamicCast<actor::Destroyable>(part);
  }
  ASSERT_NE(FacetOf<actor::Watcher>(actors[1].get()), nullptr);
  EXPECT_EQ(FacetOf<actor::Watcher>(actors[2].get()), nullptr);
  EXPECT_EQ(FacetOf<actor::Watcher>(nullptr), nullptr);
}

TEST(FacetOf, MoreTypesThanItsTableHoldsAndThreadsAtOnce) {
  std::vector<actor::ActorPtr> actors;
  [&]<int... N>(std::integer_sequence<int, N...>) { (actors.push_back(std::make_shared<FacetNumbered<N>>()), ...); }
  (std::make_integer_sequence<int, 2 * detail::FacetTable::kSlots>{});
  actors.push_back(std::make_shared<FacetWatching>());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (const actor::ActorPtr& a : actors) {
        ExpectFacetAsDynamicCast<actor::Destroyable>(a.get());
        ExpectFacetAsDynamicCast<actor::Watcher>(a.get());
      }
    });
  }
  for (std::thread& t : threads) t.join();
}

}  // namespace
}  // namespace wendrel::internal::cell
