// The allocator's trim once the work rests: after the delay with no work,
// once per idle spell, never while work runs.
#include "pkg/util/idle_trim.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "wendrel/concurrency/testing/fake_clock.h"

namespace quillnest::util {
namespace {

using std::chrono::seconds;

// Runs IdleTrim against a fake clock, with the trim, the resident size and the runner replaced by
// hooks on the fixture's own members, so a test moves time by hand and checks the counters
// straight after. Each trim adds one to trims_ and takes 100 from resident_, which makes both the
// number of trims and their effect visible. The hooks capture the fixture, so an IdleTrim built
// from these options must end before it; the tests keep theirs as locals.
class IdleTrimTest : public ::testing::Test {
 protected:
  IdleTrim::Options Options() {
    IdleTrim::Options o;
    o.clock = &clock_;
    o.delay = seconds(2);
    o.trim = [this] {
      ++trims_;
      resident_ -= 100;
    };
    o.resident = [this] { return resident_; };
    // The job runs in place, so a trim that came due is finished when Advance returns and the
    // counters need no lock.
    o.run = [](std::function<void()> job) { job(); };
    return o;
  }

  wendrel::concurrency::testing::FakeClock clock_;
  int trims_ = 0;
  std::int64_t resident_ = 1000;
};

TEST_F(IdleTrimTest, TrimsOnceTheLastWorkHasRestedForTheDelay) {
  IdleTrim idle(Options());
  std::vector<IdleTrim::Report> reports;
  {
    IdleTrim::Busy a = idle.Begin();
    IdleTrim::Busy b = idle.Begin([&](const IdleTrim::Report& r) { reports.push_back(r); });
    {
      // The emptied mark a is destroyed after b; if it counted too, the work would end twice.
      IdleTrim::Busy moved = std::move(a);  // the end is counted once, where the mark ends
    }
    clock_.Advance(seconds(5));
    EXPECT_EQ(trims_, 0) << "work still runs";
  }
  clock_.Advance(seconds(1));
  EXPECT_EQ(trims_, 0) << "not rested long enough";
  clock_.Advance(seconds(1));
  EXPECT_EQ(trims_, 1);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].resident_before, 1000);
  EXPECT_EQ(reports[0].resident_after, 900);
  clock_.Advance(seconds(10));
  EXPECT_EQ(trims_, 1) << "one trim per idle spell";
  EXPECT_EQ(idle.Trims(), 1);
}

TEST_F(IdleTrimTest, WorkBeginningDuringTheWaitPutsTheTrimOff) {
  IdleTrim idle(Options());
  std::optional<IdleTrim::Busy> busy(idle.Begin());
  busy.reset();
  clock_.Advance(seconds(1));
  // The first wait would fire at 2 s; this work ends at 1 s, so the trim is due at 3 s.
  busy.emplace(idle.Begin());  // and ends before the first wait would fire
  busy.reset();
  clock_.Advance(seconds(1));
  EXPECT_EQ(trims_, 0) << "the first wait was armed before the second work began";
  clock_.Advance(seconds(1));
  EXPECT_EQ(trims_, 1);
  busy.emplace(idle.Begin());
  clock_.Advance(seconds(10));
  EXPECT_EQ(trims_, 1);
  busy.reset();
  clock_.Advance(seconds(2));
  EXPECT_EQ(trims_, 2) << "a new spell of work leads to a new trim";
}

TEST_F(IdleTrimTest, NoTrimAfterTheObjectIsGone) {
  // Built in place, as an IdleTrim can be neither copied nor moved.
  std::optional<IdleTrim> idle(std::in_place, Options());
  std::optional<IdleTrim::Busy> busy(idle->Begin());
  idle.reset();
  busy.reset();  // a mark may outlive its object
  clock_.Advance(seconds(5));
  EXPECT_EQ(trims_, 0);
}

TEST_F(IdleTrimTest, ReleasesRunBeforeEachTrimUntilTheirSubscriptionEnds) {
  IdleTrim idle(Options());
  std::vector<std::string> order;
  // Each release notes the trims done so far: "memo@0" can only be written before the first trim
  // has counted itself.
  std::optional<IdleTrim::Subscription> memo(idle.OnIdle([&] { order.push_back("memo@" + std::to_string(trims_)); }));
  IdleTrim::Subscription other = idle.OnIdle([&] { order.push_back("other@" + std::to_string(trims_)); });
  std::optional<IdleTrim::Busy> busy(idle.Begin());
  clock_.Advance(seconds(5));
  EXPECT_TRUE(order.empty()) << "nothing is released while work runs";
  busy.reset();
  clock_.Advance(seconds(2));
  EXPECT_EQ(order, (std::vector<std::string>{"memo@0", "other@0"})) << "released before the trim";
  EXPECT_EQ(trims_, 1);
  memo.reset();
  busy.emplace(idle.Begin());
  busy.reset();
  clock_.Advance(seconds(2));
  EXPECT_EQ(order, (std::vector<std::string>{"memo@0", "other@0", "other@1"}));
}

}  // namespace
}  // namespace quillnest::util
