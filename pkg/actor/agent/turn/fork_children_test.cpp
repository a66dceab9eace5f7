// Delegated children against a fake turn and a fake clock: tracking, the
// wait with its liveness ticker and inactivity limit, eviction, and the
// results that close the spawn steps.
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/actor/agent/testing/engine_fixture.h"
#include "pkg/actor/agent/turn/fork_children.h"
#include "wendrel/concurrency/testing/fake_clock.h"

namespace quillnest::agent::turn {
namespace {

namespace wc = wendrel::concurrency;
using namespace std::chrono_literals;

// The parts of a turn the waiter changes, recorded.
struct FakeTurn final : ChildTurn {
  // Wait runs on its own thread and calls these overrides there, while the test's thread reads the
  // records.
  std::mutex mu;
  std::map<std::string, std::pair<std::string, bool>> tool_results;
  std::map<std::string, domain::TurnAction> steps;
  std::vector<domain::StepEvent> events;
  domain::UsageData usage;
  std::vector<domain::TurnFileChange> file_changes;
  int flushes = 0;

  void SetChildToolResult(std::string_view id, std::string_view text, bool is_error) override {
    std::lock_guard lk(mu);
    tool_results[std::string(id)] = {std::string(text), is_error};
  }
  // Returns a copy, as the waiter expects: a change to it is not recorded until UpsertChildStep is
  // called.
  std::optional<domain::TurnAction> ChildStep(std::string_view id) override {
    std::lock_guard lk(mu);
    auto it = steps.find(std::string(id));
    if (it == steps.end()) return std::nullopt;
    return it->second;
  }
  void UpsertChildStep(domain::TurnAction s) override {
    std::lock_guard lk(mu);
    // std::move is just a cast here, so s.ID is still intact when it is used as the key.
    steps[s.ID] = std::move(s);
  }
  void EmitChildEvent(domain::StepEvent e) override {
    std::lock_guard lk(mu);
    events.push_back(std::move(e));
  }
  zarvo::base::Status FlushChildEvents(const Ctx&) override {
    std::lock_guard lk(mu);
    // Counts the call and reports success, so the waiter's flush error logging is not reached with
    // this turn.
    ++flushes;
    return {};
  }
  void AddChildUsage(const domain::ForkResult& r) override {
    std::lock_guard lk(mu);
    usage.InputTokens += r.InputTokens;
    usage.OutputTokens += r.OutputTokens;
  }
  void MergeFileChanges(const std::vector<domain::TurnFileChange>& changes) override {
    std::lock_guard lk(mu);
    for (const auto& c : changes) {
      // Matches by path and overwrites in place, so a replaced entry keeps its position in the
      // list, which the tests check by index.
      auto same = std::find_if(file_changes.begin(), file_changes.end(),
                               [&](const domain::TurnFileChange& f) { return f.Path == c.Path; });
      if (same != file_changes.end()) {
        *same = c;
      } else {
        file_changes.push_back(c);
      }
    }
  }
  std::pair<std::string, bool> Result(const std::string& id) {
    std::lock_guard lk(mu);
    // An id with no recorded result yields empty text and false, since operator[] creates the
    // entry.
    return tool_results[id];
  }
  domain::TurnAction Step(const std::string& id) {
    std::lock_guard lk(mu);
    return steps[id];
  }
};

// Evictions as the timeout hook sees them, read from the test's thread.
struct Evictions {
  // Add runs on the waiter's thread through the timeout hook, Get on the test's.
  std::mutex mu;
  std::vector<std::pair<std::string, zarvo::base::Time>> list;
  void Add(std::string_view tu, zarvo::base::Time at) {
    std::lock_guard lk(mu);
    list.emplace_back(tu, at);
  }
  std::vector<std::pair<std::string, zarvo::base::Time>> Get() {
    std::lock_guard lk(mu);
    return list;
  }
  // Waits (real time, the fake clock standing still) until `n` children
  // were evicted. The waiter handles a timer on its own thread, and a test
  // that moved the clock on meanwhile would see the eviction late.
  bool Await(std::size_t n) {
    // Polls for about five seconds of real time at least, then gives up. Get locks on each round
    // and lets go before the sleep, so the waiter can record meanwhile.
    for (int i = 0; i < 5000; ++i) {
      if (Get().size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
};

// Evictions recorded at the fake clock's time.
struct Evicting final : ChildPort {
  Evicting(Evictions& evictions, const std::shared_ptr<wc::testing::FakeClock>& clock)
      : evictions(evictions), clock(clock) {}
  // Stores the fake time of the eviction, which the tests compare with the silence limit.
  void ChildTimedOut(const Ctx&, std::string_view tu) override { evictions.Add(tu, clock->Now()); }
  Evictions& evictions;
  const std::shared_ptr<wc::testing::FakeClock> clock;
};

// Runs a real ChildWaiter on a second thread against a fake clock, turn and hooks. A test spawns
// children, starts the wait, moves the clock or delivers results, and then collects the status
// with Finish.
class ChildWaiterTest : public ::testing::Test {
 protected:
  ChildWaiterTest() : waiter({{"agent_explore", "explorer"}, {"agent_review", "reviewer"}}, clock, nullptr) {
    start = clock->Now();
    // The waiter keeps the address of hooks, so a test can still set hooks.children afterwards, as
    // long as it does so before Spawn.
    waiter.Bind(&hooks, turn, "turn-1");
  }
  // Ends a wait that a failed assertion left running. Without the signal, the wait on the future
  // could block for as long as a child stays pending.
  ~ChildWaiterTest() override {
    done.Notify();
    if (waiting.valid()) waiting.wait();
  }

  // Spawns one child per name through a batch whose steps are s-<n>.
  void Spawn(std::vector<std::string> names, std::vector<bool> failed = {}) {
    // Ids count from 1, so names[0] becomes call tu-1, step s-1 and actor child-1. A later Spawn
    // in the same test starts again at 1.
    std::vector<tools::PendingToolCall> calls;
    std::vector<SpawnCallResult> results;
    std::vector<domain::TurnAction> steps;
    for (std::size_t i = 0; i < names.size(); ++i) {
      tools::PendingToolCall c;
      c.ID = "tu-" + std::to_string(i + 1);
      c.LLMName = names[i];
      c.CallableID = std::string(kSpawnByTypeCallable);
      calls.push_back(c);
      // Names beyond the end of `failed` count as successful, so most tests leave the list out.
      results.push_back(
          {R"({"ChildActorId":"child-)" + std::to_string(i + 1) + R"("})", i < failed.size() && failed[i]});
      domain::TurnAction s;
      s.ID = "s-" + std::to_string(i + 1);
      s.State = "running";
      // A recognisable output, so a test can tell a step that kept its text from one whose output
      // was replaced by a summary.
      s.Output = "spawned";
      steps.push_back(s);
      // Written without the lock, so Spawn must not be called while a wait is running.
      turn.steps[s.ID] = s;
    }
    waiter.Track(ctx, calls, results, steps);
  }
  void StartWait(std::optional<wc::Signal> pause = std::nullopt) {
    // The pause signal is captured by value because the parameter is gone before the thread
    // finishes.
    waiting = std::async(std::launch::async, [this, pause] { return waiter.Wait(ctx, done, pause); });
  }
  // Moves the clock on a second at a time, giving the waiter room to arm
  // its next timers.
  void AdvanceTo(std::chrono::seconds t) {
    // The target is measured from the start of the test, not from the current time:
    // AdvanceTo(230s) after AdvanceTo(121s) moves the clock 109 s or less.
    while (clock->Now().Sub(start) < t) {
      // Gives the waiter up to 100 ms to have a timer armed before the clock moves, since a timer
      // armed late counts from the later time.
      clock->WaitForTimers(1, 100ms);
      clock->Advance(1s);
      std::this_thread::sleep_for(200us);
    }
  }
  // Moves the clock to `from`, then on a second at a time up to `limit`
  // until `evictions` holds `n`, waiting in real time at each second. The
  // waiter arms a deadline relative to the clock's time when it arms it, so
  // a clock that moved meanwhile leaves that timer due a little after the
  // deadline; the clock goes on until it fires.
  bool AdvanceUntilEvicted(Evictions& evictions, std::size_t n, std::chrono::seconds from, std::chrono::seconds limit) {
    // With from at 121 s and limit at 124 s, the clock can move three more seconds before the
    // helper gives up.
    AdvanceTo(from);
    while (!evictions.Await(n)) {
      if (clock->Now().Sub(start) >= limit) return false;
      clock->Advance(1s);
    }
    return true;
  }
  zarvo::base::Status Finish() {
    // An EXPECT rather than an ASSERT, because GoogleTest's fatal assertions need a function that
    // returns void.
    EXPECT_EQ(waiting.wait_for(10s), std::future_status::ready);
    // get() leaves the future invalid, so each StartWait takes one Finish, and the destructor then
    // has nothing to wait for.
    return waiting.get();
  }
  std::chrono::nanoseconds Since(zarvo::base::Time t) const { return t.Sub(start); }

  // Must stay above waiter: members are built in the order they are declared, and the waiter's
  // constructor is given this clock.
  std::shared_ptr<wc::testing::FakeClock> clock = std::make_shared<wc::testing::FakeClock>();
  Ctx ctx = std::make_shared<testing::AgentContext>();
  TurnHooks hooks;
  FakeTurn turn;
  ChildWaiter waiter;
  wc::Signal done;
  zarvo::base::Time start;
  std::future<zarvo::base::Status> waiting;
};

TEST_F(ChildWaiterTest, TracksOnlySpawnsThatSucceeded) {
  struct Tracked final : ChildPort {
    void TrackChild(const Ctx&, std::string_view tu, std::string_view child) override { list.emplace_back(tu, child); }
    std::vector<std::pair<std::string, std::string>> list;
  } children;
  hooks.children = &children;
  const std::vector<std::pair<std::string, std::string>>& tracked = children.list;
  // The failing call sits in the middle to show that ids stay matched by index after a skip: the
  // second pending child is tu-3, not tu-2. "agent_other" is not in the kind map, so its kind is
  // empty.
  Spawn({"agent_explore", "agent_review", "agent_other"}, {false, true, false});
  ASSERT_EQ(waiter.Pending().size(), 2u);
  EXPECT_EQ(waiter.Pending()[0].kind, "explorer");
  EXPECT_EQ(waiter.Pending()[1].tool_use_id, "tu-3");
  EXPECT_EQ(waiter.Pending()[1].kind, "");
  EXPECT_TRUE(waiter.IsPendingStep("s-1"));
  // The batch had a step for the failed spawn, but that step was not registered as pending.
  EXPECT_FALSE(waiter.IsPendingStep("s-2"));
  EXPECT_EQ(tracked, (std::vector<std::pair<std::string, std::string>>{{"tu-1", "child-1"}, {"tu-3", "child-3"}}));
}

TEST_F(ChildWaiterTest, ResultsCloseStepsAndMergeFileChanges) {
  // An older entry for a.txt. The review changes a.txt and b.txt, so replacing by path leaves two
  // entries where plain appending would leave three.
  turn.file_changes = {{"a.txt", 1, 0, "old"}};
  Spawn({"agent_review", "agent_other"});
  ChildResult review{"tu-1", {}, std::nullopt};
  review.result.Summary = "looks fine";
  review.result.InputTokens = 10;
  review.result.OutputTokens = 5;
  review.result.FileChanges = {{"a.txt", 3, 1, "new"}, {"b.txt", 2, 0, "added"}};
  ChildResult explore{"tu-2", {}, std::nullopt};  // an empty summary
  // Delivered before the wait starts, so the results sit in the queue and are taken on its first
  // passes.
  waiter.Deliver(review);
  waiter.Deliver(explore);
  waiter.Deliver(ChildResult{"tu-unknown", {}, std::nullopt});
  StartWait();
  ASSERT_TRUE(Finish());

  EXPECT_EQ(turn.Result("tu-1"), std::make_pair(std::string("looks fine"), false));
  EXPECT_EQ(turn.Result("tu-2"), std::make_pair(std::string(""), false));
  const domain::TurnAction s1 = turn.Step("s-1"), s2 = turn.Step("s-2");
  EXPECT_EQ(s1.State, "completed");
  EXPECT_EQ(s1.Title, "Review Result");
  EXPECT_EQ(s1.Output, "looks fine");
  // An unmapped kind falls through to the explore title.
  EXPECT_EQ(s2.Title, "Explore Result");
  // The empty summary left the output from Spawn in place.
  EXPECT_EQ(s2.Output, "spawned");
  EXPECT_FALSE(s1.CompletedAt.empty());
  EXPECT_EQ(turn.usage.InputTokens, 10);
  ASSERT_EQ(turn.file_changes.size(), 2u);
  EXPECT_EQ(turn.file_changes[0].DiffContent, "new");
  EXPECT_EQ(turn.file_changes[1].Path, "b.txt");
  std::vector<std::string> kinds;
  for (const auto& e : turn.events) kinds.push_back(e.Kind + " " + e.StepID);
  // Pins the order of events: block, close, then file changes. The second child changed no files,
  // so it has no third event.
  EXPECT_EQ(kinds, (std::vector<std::string>{"block.appended s-1", "step.closed s-1", "step.file_changes s-1",
                                             "block.appended s-2", "step.closed s-2"}));
  EXPECT_FALSE(waiter.HasPending());
}

TEST_F(ChildWaiterTest, AFailedChildMarksItsResultAndLeavesTheStep) {
  Spawn({"agent_explore"});
  waiter.Deliver(ChildResult{"tu-1", {}, zarvo::base::Error("ran out of budget")});
  StartWait();
  ASSERT_TRUE(Finish());
  // The prefix is joined to the child's own error text, and the error mark is set.
  EXPECT_EQ(turn.Result("tu-1"), std::make_pair(std::string("forked agent failed: ran out of budget"), true));
  EXPECT_EQ(turn.Step("s-1").State, "running");
}

TEST_F(ChildWaiterTest, NoResultIsDroppedWhileTheTurnIsBusy) {
  std::vector<std::string> names(40, "agent_explore");
  Spawn(names);
  // Delivered in reverse, so the first result taken is for the last child spawned; results are
  // matched by tool use id, not by position.
  for (int i = 40; i >= 1; --i) waiter.Deliver(ChildResult{"tu-" + std::to_string(i), {}, std::nullopt});
  StartWait();
  ASSERT_TRUE(Finish());
  EXPECT_FALSE(waiter.HasPending());
  EXPECT_EQ(turn.Step("s-40").State, "completed");
}

TEST_F(ChildWaiterTest, SilenceEvictsAfterTheLimitAndProgressMovesIt) {
  Evictions evictions;
  Evicting children(evictions, clock);
  hooks.children = &children;
  Spawn({"agent_explore", "agent_review"});
  StartWait();
  AdvanceTo(100s);
  // Moves the second child's limit from 120 s to about 220 s, while the first child's stays at 120
  // s.
  EXPECT_TRUE(waiter.ReportProgress("s-2"));
  // No child was spawned with this step, so the report is refused.
  EXPECT_FALSE(waiter.ReportProgress("s-9"));
  ASSERT_TRUE(AdvanceUntilEvicted(evictions, 1, 121s, 124s));
  // Passes the second child's limit of about 220 s. Its eviction empties the pending list and lets
  // Wait return.
  AdvanceTo(230s);
  ASSERT_TRUE(Finish());
  const auto evicted = evictions.Get();
  ASSERT_EQ(evicted.size(), 2u);
  EXPECT_EQ(evicted[0].first, "tu-1");
  EXPECT_GE(Since(evicted[0].second), 120s);
  EXPECT_LT(Since(evicted[0].second), 125s);
  EXPECT_EQ(evicted[1].first, "tu-2");
  EXPECT_GE(Since(evicted[1].second), 220s);
  // A timeout is an eviction, not a failure of Wait: the status above is success and the error is
  // in the tool result.
  EXPECT_EQ(
      turn.Result("tu-1"),
      std::make_pair(std::string("forked agent failed: child agent unresponsive after 2m0s of inactivity"), true));
  const domain::TurnAction s1 = turn.Step("s-1");
  EXPECT_EQ(s1.State, "failed");
  EXPECT_EQ(s1.Error, "child agent unresponsive after 2m0s of inactivity");
  std::lock_guard lk(turn.mu);
  EXPECT_EQ(turn.events.front().Kind, "step.error");
}

TEST_F(ChildWaiterTest, TwoFailedLivenessQueriesInARowEvict) {
  struct Flaky final : ChildPort {
    Flaky(Evictions& evictions, const std::shared_ptr<wc::testing::FakeClock>& clock)
        : evictions(evictions), clock(clock) {}
    std::optional<zarvo::base::Result<zarvo::base::Time>> ChildLiveness(const Ctx&, std::string_view tu) override {
      // Counted per child from 1, so tu-2 fails on queries 1, 3 and 5 and answers on 2, 4 and 6.
      // It never fails twice in a row.
      const int n = ++queries[std::string(tu)];
      // tu-1 never answers; tu-2 answers every other query.
      if (tu == "tu-1" || n % 2 == 1) return zarvo::base::Fail(zarvo::base::Error("no route"));
      return clock->Now();
    }
    void ChildTimedOut(const Ctx&, std::string_view tu) override {
      queries_at_eviction = queries[std::string(tu)];
      evictions.Add(tu, clock->Now());
    }
    Evictions& evictions;
    const std::shared_ptr<wc::testing::FakeClock> clock;
    std::map<std::string, int> queries;
    // Both calls run on the waiter's thread; the test reads this after.
    std::atomic<int> queries_at_eviction{0};
  };
  Evictions evictions;
  Flaky children(evictions, clock);
  hooks.children = &children;
  const std::atomic<int>& queries_at_eviction = children.queries_at_eviction;
  Spawn({"agent_explore", "agent_review"});
  StartWait();
  // Goes past the 15 s tick but stops short of 30 s. The first query runs as the wait starts and
  // the second at the tick, so tu-1 reaches two failures there.
  AdvanceTo(29s);
  ASSERT_TRUE(evictions.Await(1));
  // Well beyond the 120 s silence limit. tu-2 lives on because each successful answer renews its
  // activity time and clears its failure count.
  AdvanceTo(200s);
  const auto evicted = evictions.Get();
  ASSERT_EQ(evicted.size(), 1u);
  EXPECT_EQ(evicted[0].first, "tu-1");
  EXPECT_EQ(queries_at_eviction.load(), 2);
  EXPECT_GE(Since(evicted[0].second), 15s);
  EXPECT_LT(Since(evicted[0].second), 30s);
  EXPECT_EQ(turn.Result("tu-1").first,
            "forked agent failed: child agent unreachable after 2 consecutive liveness failures");
  // tu-2 is still pending, so the wait must not have ended until its result is delivered.
  EXPECT_NE(waiting.wait_for(0s), std::future_status::ready);
  waiter.Deliver(ChildResult{"tu-2", {}, std::nullopt});
  ASSERT_TRUE(Finish());
}

TEST_F(ChildWaiterTest, AChildAwaitingTheUserIsAlive) {
  Evictions evictions;
  Evicting children(evictions, clock);
  hooks.children = &children;
  Spawn({"agent_explore"});
  waiter.SetAwaitingUser("s-1", true);
  StartWait();
  // More than twice the silence limit, with no eviction while the flag is set.
  AdvanceTo(300s);
  EXPECT_TRUE(evictions.Get().empty());
  // The silence limit starts again here, at 300 s, so the child is due at 420 s and not at once.
  waiter.SetAwaitingUser("s-1", false);
  AdvanceTo(430s);
  ASSERT_TRUE(Finish());
  const auto evicted = evictions.Get();
  ASSERT_EQ(evicted.size(), 1u);
  EXPECT_GE(Since(evicted[0].second), 420s);
}

TEST_F(ChildWaiterTest, PauseReturnsAtOnceAndCancelFails) {
  Spawn({"agent_explore"});
  wc::Signal pause;
  // Set before the wait begins, so Wait returns on its first pass with the child still pending.
  pause.Notify();
  StartWait(pause);
  ASSERT_TRUE(Finish());
  EXPECT_TRUE(waiter.HasPending());
  // The next wait takes the result that came in the meantime.
  waiter.Deliver(ChildResult{"tu-1", {}, std::nullopt});
  StartWait();
  ASSERT_TRUE(Finish());
  EXPECT_FALSE(waiter.HasPending());

  // Reuses tu-1 and s-1, which is possible because the first child was resolved and removed.
  Spawn({"agent_explore"});
  // Cancels before the wait starts. The pending child keeps the loop from being skipped, so the
  // signal is seen and the error returned.
  done.Notify();
  StartWait();
  const zarvo::base::Status st = Finish();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(wc::kCanceled));
}

TEST(ForkChildrenTextTest, TitlesAndDurations) {
  EXPECT_EQ(ForkStepTitle("general"), "General Result");
  EXPECT_EQ(ForkStepTitle("reviewer"), "Review Result");
  EXPECT_EQ(ForkStepTitle(""), "Explore Result");
  EXPECT_EQ(MinutesSeconds(120s), "2m0s");
  // A duration that isn't a whole number of minutes: 75 / 60 is 1 and the remainder is 15.
  EXPECT_EQ(MinutesSeconds(75s), "1m15s");
}

}  // namespace
}  // namespace quillnest::agent::turn
