/*
 * Drives ComponentSet through declarations whose counters and values the tests move by hand. Each
 * test declares components, calls Refresh and compares the returned keys with what Current()
 * holds. Counted tallies its own reads, which tells a component that was read and found equal from
 * one that was skipped. Later steps in a test build on the values and counters the earlier
 * refreshes left, so their order matters.
 */
#include "wendrel/projection/component_set.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace wendrel::projection {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using zarvo::base::Fail;
using zarvo::base::Result;
using zarvo::schema::Any;

struct Stats {
  std::int64_t calls = 0;
};
ZARVO_RECORD(Stats, "ptest", ZARVO_FIELD(calls, "Calls", R"(json:"calls")"));

struct State {
  std::string title;
};
ZARVO_RECORD(State, "ptest", ZARVO_FIELD(title, "Title", R"(wendrel:"component,public")"));

// A component with a value and a change counter the test moves by hand.
struct Counted {
  std::int64_t value = 0;
  std::uint64_t changes = 0;
  int reads = 0;

  // Both functions capture `this`, so the Counted must stay in place for as long as the set may
  // call them; the tests declare it before the set.
  DeclaredComponent Decl(std::string name) {
    return DeclaredComponent{std::move(name), actor::kVisibilityPublic,
                             [this]() -> Result<Any> {
                               ++reads;
                               return Any(value);
                             },
                             [this] { return changes; }};
  }
};

// The key must be present and its value held as a 64-bit integer, since the result of Get is
// dereferenced unchecked.
std::int64_t IntAt(const FieldSnapshot& m, const std::string& key) { return *m.at(key).Get<std::int64_t>(); }

TEST(ComponentSetTest, ReadsOnlyComponentsWhoseCounterMoved) {
  Counted a, b;
  ComponentSet set;
  set.Declare(a.Decl("Alpha"));
  set.Declare(b.Decl("Beta"));

  a.value = 1;
  // Beta still holds 0, yet it is reported: 0 is a value, not nil, and there was none before.
  EXPECT_THAT(set.Refresh().value(), ElementsAre("alpha", "beta"));
  EXPECT_EQ(IntAt(set.Current(), "beta"), 0);

  EXPECT_THAT(set.Refresh().value(), IsEmpty());
  EXPECT_EQ(a.reads, 1);
  EXPECT_EQ(b.reads, 1);

  a.value = 2;  // changed without telling: not seen
  b.changes++;  // told, but the value is the same: read, not a change
  EXPECT_THAT(set.Refresh().value(), IsEmpty());
  EXPECT_EQ(IntAt(set.Current(), "alpha"), 1);
  EXPECT_EQ(b.reads, 2);

  a.changes++;
  EXPECT_THAT(set.Refresh().value(), ElementsAre("alpha"));
  EXPECT_EQ(IntAt(set.Current(), "alpha"), 2);

  set.Reset();
  // Neither value nor counter moved since the last refresh; both keys come back only because Reset
  // forgot them.
  EXPECT_THAT(set.Refresh().value(), ElementsAre("alpha", "beta"));
}

// A refresh reads only what its interest covers and keeps nothing else, so
// that a component read again later is reported whole.
TEST(ComponentSetTest, ReadsAndKeepsOnlyTheComponentsOfInterest) {
  Counted a, b;
  ComponentSet set;
  set.Declare(a.Decl("Alpha"));
  set.Declare(b.Decl("Beta"));
  b.value = 7;
  ASSERT_THAT(set.Refresh().value(), ElementsAre("alpha", "beta"));

  const Interest alpha{.all = false, .components = {"alpha"}};
  a.changes++;
  b.changes++;
  a.value = 1;
  EXPECT_THAT(set.Refresh(alpha).value(), ElementsAre("alpha"));
  // Beta's counter moved too, but a component outside the interest is not read at all, so the
  // tally stays at 1.
  EXPECT_EQ(b.reads, 1);
  EXPECT_FALSE(set.Current().contains("beta"));

  // Read again once it is of interest, although its counter did not move.
  EXPECT_THAT(set.Refresh().value(), ElementsAre("beta"));
  EXPECT_EQ(b.reads, 2);
  EXPECT_EQ(IntAt(set.Current(), "beta"), 7);
}

TEST(ComponentSetTest, FailureChangesNothing) {
  Counted a;
  bool fail = false;
  bool fault = false;
  ComponentSet set;
  // Alpha is declared first and its counter moves before the failing refresh, so a set that stored
  // values as it went would show 5 below instead of 0.
  set.Declare(a.Decl("Alpha"));
  set.Declare(DeclaredComponent{"Broken",
                                actor::kVisibilityInternal,
                                [&]() -> Result<Any> {
                                  if (fault) throw std::runtime_error("kaput");
                                  if (fail) return Fail(zarvo::base::Error("boom"));
                                  return Any(true);
                                },
                                {}});
  ASSERT_TRUE(set.Refresh().has_value());

  a.value = 5;
  a.changes++;
  fail = true;
  EXPECT_EQ(set.Refresh().error().Text(), "field Broken: boom");
  // `fail` is still set, but the function tests `fault` first and throws.
  fault = true;
  EXPECT_EQ(set.Refresh().error().Text(), "field Broken: snapshot: panic: kaput");
  EXPECT_EQ(IntAt(set.Current(), "alpha"), 0);

  fail = fault = false;
  // Alpha's counter was not taken as seen: the change still shows.
  EXPECT_THAT(set.Refresh().value(), ElementsAre("alpha"));
}

TEST(ComponentSetTest, TypedAndScannedDeclarations) {
  Stats stats{3};
  State state{"hi"};
  auto slots = ScanComponents(&state);
  ASSERT_TRUE(slots.has_value());

  ComponentSet set;
  set.Declare(DeclareValue("Stats", actor::kVisibilityAdmin, &stats));
  set.Declare(DeclareSlot(slots->at(0)));
  // With no snapshot function the value is nil: the key appears in Current() but is missing from
  // the changes reported below.
  set.Declare(DeclaredComponent{"Nothing", actor::kVisibilityInternal, {}, {}});
  EXPECT_THAT(set.Refresh().value(), ElementsAre("stats", "title"));
  // A record becomes a nested FieldSnapshot, keyed by the json tag of its field, hence "calls".
  EXPECT_EQ(IntAt(*set.Current().at("stats").Get<FieldSnapshot>(), "calls"), 3);
  EXPECT_EQ(*set.Current().at("title").Get<std::string>(), "hi");
  EXPECT_TRUE(set.Current().at("nothing").IsNil());
  EXPECT_EQ(set.VisibilityOf("title"), actor::kVisibilityPublic);
  EXPECT_EQ(set.VisibilityOf("stats"), actor::kVisibilityAdmin);
  EXPECT_EQ(set.VisibilityOf("Stats"), std::nullopt);

  state.title = "ho";
  // No component here has a counter, so all are read again; Stats compares equal and only the
  // title is reported.
  EXPECT_THAT(set.Refresh().value(), ElementsAre("title"));
}

}  // namespace
}  // namespace wendrel::projection
