#include "wendrel/promise/promise.h"

#include <gtest/gtest.h>

#include <any>
#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "wendrel/concurrency/testing/fake_clock.h"
#include "wendrel/concurrency/signal.h"
#include "wendrel/concurrency/wait_for.h"

namespace wendrel::promise {
namespace {

using namespace std::chrono_literals;
using concurrency::Signal;
using concurrency::testing::FakeClock;

const Error kBoom("boom");

TEST(PromiseTest, FirstSettlementWins) {
  // The work goes on after its first settlement wakes the waiter; the test
  // waits for it to end so that nothing it uses is freed under it.
  Signal work_done;
  auto p = Async<int>([work_done](auto resolve, auto reject) {
    resolve(1);
    reject(kBoom);
    resolve(2);
    work_done.Notify();
  });
  EXPECT_EQ(p.Await(), 1);
  work_done.Wait();
  EXPECT_EQ(p.Await(), 1);  // every later waiter sees the same outcome
}

TEST(PromiseTest, RejectWithAValueOrAnError) {
  EXPECT_TRUE(Async<int>([](auto, auto reject) { reject(kBoom); }).Await().error().Is(kBoom));
  EXPECT_EQ(Async<int>([](auto, auto reject) { reject(42); }).Await().error().Text(), "42");
  EXPECT_EQ(Async<int>([](auto, auto reject) { reject("plain"); }).Await().error().Text(), "plain");
  EXPECT_TRUE(Reject<int>(kBoom).Await().error().Is(kBoom));
  EXPECT_TRUE(Reject(kBoom).Await().error().Is(kBoom));  // a promise of any value
}

struct FaultCase {
  const char* name;
  void (*raise)();
  std::string want;
  // CTest names each case after what gtest prints for it: the name, not
  // the struct's bytes, which hold addresses that change with every run.
  friend void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }
};

class PromiseFaultTest : public ::testing::TestWithParam<FaultCase> {};

TEST_P(PromiseFaultTest, FaultOfTheWorkBecomesARejection) {
  const FaultCase& c = GetParam();
  for (bool handle_panic : {true, false}) {
    // The work is caught whatever the panic option says; waiters never hang.
    Promise<int> p([raise = c.raise](auto, auto) { raise(); });
    p.HandlePanic(handle_panic);
    Result<int> r = p.Await();
    ASSERT_FALSE(r) << handle_panic;
    EXPECT_EQ(r.error().Text(), c.want) << handle_panic;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, PromiseFaultTest,
    ::testing::Values(FaultCase{"std_exception", [] { throw std::runtime_error("disk gone"); }, "panic: disk gone"},
                      FaultCase{"text", [] { throw std::string("bad state"); }, "panic: bad state"},
                      FaultCase{"literal", [] { throw "plain text"; }, "panic: plain text"},
                      FaultCase{"error", [] { throw kBoom; }, "boom"},
                      FaultCase{"other", [] { throw 7; }, "panic: unknown exception"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PromiseTest, ThrownErrorKeepsItsIdentity) {
  auto p = Async<int>([](auto, auto) -> void { throw kBoom; });
  EXPECT_TRUE(p.Await().error().Is(kBoom));
}

TEST(PromiseTest, TimedOutPromiseStaysTimedOut) {
  FakeClock clock;
  Signal release;
  auto p = Async<int>([release](auto resolve, auto) {
    release.Wait();
    resolve(5);  // too late: ignored
  });
  Result<int> first = 0;
  std::thread waiter([&] { first = p.AwaitTimeOut(10ms, clock); });
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(10ms);
  waiter.join();
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().Is(kTimeout));
  EXPECT_EQ(first.error().Text(), "timeout");

  release.Notify();
  Result<int> later = p.Await();
  ASSERT_FALSE(later);
  EXPECT_TRUE(later.error().Is(kTimeout));
}

TEST(PromiseTest, AwaitTimeOutReturnsTheValueInTime) {
  FakeClock clock;
  auto p = Async<int>([](auto resolve, auto) { resolve(3); });
  EXPECT_EQ(p.AwaitTimeOut(1h, clock), 3);
}

TEST(PromiseTest, ResolvingWithAnotherPromiseAdoptsItsOutcome) {
  auto rejected = Async<int>([](auto, auto reject) { reject(kBoom); });
  auto p = Async<int>([rejected](auto resolve, auto) { resolve(rejected); });
  EXPECT_TRUE(p.Await().error().Is(kBoom));

  // Adoption starts a promise that was not started yet.
  Promise<int> lazy([](auto resolve, auto) { resolve(9); });
  auto q = Async<int>([lazy](auto resolve, auto) { resolve(lazy); });
  EXPECT_EQ(q.Await(), 9);

  // A promise of any value recognises a promise inside the value.
  auto inner = Async([](auto resolve, auto) { resolve(std::any(4)); });
  auto outer = Async([inner](auto resolve, auto) { resolve(std::any(inner)); });
  EXPECT_EQ(std::any_cast<int>(*outer.Await()), 4);
}

TEST(PromiseTest, DoneSignal) {
  Signal release;
  auto p = Async<int>([release](auto resolve, auto) {
    release.Wait();
    resolve(1);
  });
  Signal done = p.Done();
  EXPECT_FALSE(done.IsSet());
  release.Notify();
  done.Wait();
  EXPECT_TRUE(p.Done().IsSet());  // asked after settlement: already set
}

TEST(PromiseTest, ThenCatchAndAny) {
  auto ok = Async<int>([](auto resolve, auto) { resolve(20); });
  auto failed = Reject<int>(kBoom);

  EXPECT_EQ(ok.Then([](int v) { return std::to_string(v + 1); }).Await(), "21");
  EXPECT_TRUE(failed.Then([](int v) { return v + 1; }).Await().error().Is(kBoom));
  EXPECT_EQ(ok.ThenTyped([](const int& v) { return v * 2; }).Await(), 40);

  EXPECT_EQ(failed.Catch([](const Error&) { return 7; }).Await(), 7);
  EXPECT_EQ(ok.Catch([](const Error&) { return 7; }).Await(), 20);
  EXPECT_EQ(failed.CatchTyped([](const Error& e) { return e.Is(kBoom) ? 8 : 0; }).Await(), 8);

  Result<std::any> any = ok.Any().Await();
  ASSERT_TRUE(any);
  EXPECT_EQ(std::any_cast<int>(*any), 20);
  EXPECT_TRUE(failed.Any().Await().error().Is(kBoom));
}

TEST(PromiseTest, ChainsStartTheirSourceAndCatchFaults) {
  Promise<int> lazy([](auto resolve, auto) { resolve(1); });
  auto chained = lazy.Then([](int v) { return v + 1; }).Then([](int v) { return v * 10; });
  EXPECT_EQ(chained.Await(), 20);

  auto thrown = lazy.Then([](int) -> int { throw std::runtime_error("step failed"); });
  EXPECT_EQ(thrown.Await().error().Text(), "panic: step failed");
  auto recovered = thrown.Catch([](const Error& e) { return static_cast<int>(e.Text().size()); });
  EXPECT_EQ(recovered.Await(), 18);
}

TEST(PromiseTest, CallbackOnAnUnstartedPromiseWaitsForSettlement) {
  // Shared: the work is started at the end and may outlive this test.
  auto work_ran = std::make_shared<std::atomic<bool>>(false);
  Promise<int> p([work_ran](auto resolve, auto) {
    *work_ran = true;
    resolve(99);
  });
  Signal called;
  Result<int> seen = 0;
  p.AsCallback([&](Result<int> r) {
    seen = r;
    called.Notify();
  });
  // Not started by AsCallback: only this settlement can reach the callback.
  p.Resolve(3);
  called.Wait();
  EXPECT_EQ(seen, 3);
  EXPECT_FALSE(work_ran->load());
  p.Async();  // starting late changes nothing; the work's resolve is ignored
  EXPECT_EQ(p.Await(), 3);
}

TEST(PromiseTest, CallbackAfterSettlement) {
  auto p = Reject<int>(kBoom);
  ASSERT_FALSE(p.Await());
  Signal called;
  Result<int> seen = 0;
  p.AsCallback([&](Result<int> r) {
    seen = r;
    called.Notify();
  });
  called.Wait();
  ASSERT_FALSE(seen);
  EXPECT_TRUE(seen.error().Is(kBoom));
}

TEST(PromiseTest, CalTimeMeasuresTheWait) {
  FakeClock clock;
  auto p = Async<int>([&clock](auto resolve, auto) {
    clock.Sleep(20ms);
    resolve(1);
  });
  p.CalTime();
  std::thread waiter([&] { EXPECT_EQ(p.AwaitTimeOut(1s, clock), 1); });
  ASSERT_TRUE(clock.WaitForTimers(2));  // the work's sleep and the waiter's limit
  clock.Advance(20ms);
  waiter.join();
  EXPECT_EQ(p.Elapse(), 20ms);

  auto untimed = Async<int>([](auto resolve, auto) { resolve(1); });
  ASSERT_TRUE(untimed.Await());
  EXPECT_EQ(untimed.Elapse(), 0ns);
}

TEST(PromiseTest, ManyWaitersSeeOneOutcome) {
  Signal release;
  auto p = Async<int>([release](auto resolve, auto) {
    release.Wait();
    resolve(11);
  });
  std::vector<std::thread> waiters;
  std::atomic<int> right{0};
  for (int i = 0; i < 8; ++i) {
    waiters.emplace_back([&] {
      if (p.Await() == 11) ++right;
    });
  }
  std::thread racer([p] { p.Reject(kBoom); });  // races the work; one of them wins
  release.Notify();
  racer.join();
  for (auto& t : waiters) t.join();
  Result<int> final_outcome = p.Await();
  EXPECT_EQ(right.load(), final_outcome ? 8 : 0);
}

// Await runs work that has not started on the awaiting thread, in the
// awaiter's name: no second thread blocks for it.
TEST(PromiseTest, AwaitRunsUnstartedWorkOnTheAwaitingThread) {
  const std::thread::id here = std::this_thread::get_id();
  concurrency::WaitNode lane;
  const concurrency::ScopedWaitNode on_lane(&lane);
  Promise<int> p([&](auto resolve, auto) {
    EXPECT_EQ(std::this_thread::get_id(), here);
    EXPECT_EQ(concurrency::CurrentWaitNode(), &lane);
    resolve(7);
  });
  EXPECT_EQ(p.Await(), 7);
}

// The promise's work, on its own task, waits on the very node that then
// awaits the promise: the await could never end and is refused at once.
TEST(PromiseTest, AwaitingWorkThatWaitsOnTheAwaiterIsRefused) {
  concurrency::WaitNode lane;
  const concurrency::ScopedWaitNode on_lane(&lane);
  Signal waiting, release;
  auto p = Async<int>([&](auto resolve, auto) {
    const concurrency::WaitScope on_the_lane(&lane);  // as a call into the lane would
    waiting.Notify();
    release.Wait();
    resolve(1);
  });
  ASSERT_TRUE(waiting.WaitFor(std::chrono::seconds(30)));
  const Result<int> got = p.Await();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(kErrAwaitCycle));
  release.Notify();
  std::thread([&] { EXPECT_EQ(p.Await(), 1) << "outside the cycle it is awaited as usual"; }).join();
}

}  // namespace
}  // namespace wendrel::promise
