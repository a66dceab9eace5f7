#include "wendrel/supervisor/supervisor.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace wendrel::supervisor {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::steady_clock::time_point;

const zarvo::base::Error kFault("actor panic: boom");

id::ActorID Actor(const char* hex) { return id::Parse(hex).value(); }
const id::ActorID kA = Actor("0000000000000000000000000000000a");
const id::ActorID kB = Actor("0000000000000000000000000000000b");

// A supervisor on a clock the test moves by hand.
struct Fixture {
  explicit Fixture(int max, std::chrono::nanoseconds window = kDefaultWindow)
      : sup(NewOneForOne(max, window, [this] { return now; })) {}

  Decision FailAt(std::chrono::nanoseconds at, const id::ActorID& id = kA, bool root = false) {
    now = TimePoint(at);
    return sup->Decide(FailedActor{id, root}, kFault);
  }

  TimePoint now;
  std::shared_ptr<Supervisor> sup;
};

TEST(Decision, NamesAndTermination) {
  struct Case {
    int value;
    std::string_view name;
    bool terminating;
  };
  const Case cases[] = {
      {0, "resume", false}, {1, "restart", false}, {2, "stop", true}, {3, "escalate", true}, {4, "", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(String(static_cast<Decision>(c.value)), c.name) << c.value;
    EXPECT_EQ(IsTerminating(static_cast<Decision>(c.value)), c.terminating) << c.value;
  }
}

TEST(OneForOne, RestartsUntilTheLimitThenEscalates) {
  Fixture f(kDefaultMaxFailures);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(f.FailAt(1s * i), Decision::kRestart) << i;
  EXPECT_EQ(f.FailAt(10s), Decision::kEscalate);
  // The history is kept: another failure inside the window escalates too.
  EXPECT_EQ(f.FailAt(11s), Decision::kEscalate);
  // 61 s after the last failure every earlier stamp has left the window.
  EXPECT_EQ(f.FailAt(72s), Decision::kRestart);
}

TEST(OneForOne, AStampExactlyAtTheCutoffIsForgotten) {
  Fixture f(1);
  EXPECT_EQ(f.FailAt(5s), Decision::kRestart);
  EXPECT_EQ(f.FailAt(65s), Decision::kRestart);         // 5 s is exactly 60 s back
  EXPECT_EQ(f.FailAt(65s + 59s), Decision::kEscalate);  // 65 s still counts
}

TEST(OneForOne, CountsEachActorInItsOwnWindow) {
  Fixture f(2);
  EXPECT_EQ(f.FailAt(0s, kA), Decision::kRestart);
  EXPECT_EQ(f.FailAt(1s, kA), Decision::kRestart);
  EXPECT_EQ(f.FailAt(2s, kB), Decision::kRestart);
  EXPECT_EQ(f.FailAt(3s, kB), Decision::kRestart);
  EXPECT_EQ(f.FailAt(4s, kA), Decision::kEscalate);
  EXPECT_EQ(f.FailAt(5s, kB), Decision::kEscalate);
}

TEST(OneForOne, AtTheRootTheAnswerIsStop) {
  Fixture f(1);
  EXPECT_EQ(f.FailAt(0s, kA, true), Decision::kRestart);
  EXPECT_EQ(f.FailAt(1s, kA, true), Decision::kStop);
  EXPECT_EQ(f.FailAt(2s, kA, false), Decision::kEscalate);
}

TEST(OneForOne, ZeroLimitEscalatesAtOnce) {
  Fixture f(0);
  EXPECT_EQ(f.FailAt(0s), Decision::kEscalate);
}

// A long burst leaves more failures in the window than the limit; only the
// newest ones matter once time moves on.
TEST(OneForOne, LongBurstDrainsByTime) {
  Fixture f(2, 10s);
  for (int i = 0; i < 10; ++i) f.FailAt(1s * i);
  EXPECT_EQ(f.FailAt(15s), Decision::kEscalate);         // 6..9 and 15 are inside
  EXPECT_EQ(f.FailAt(25s + 500ms), Decision::kRestart);  // every earlier stamp is 10 s back or more
}

TEST(OneForOne, ConcurrentFailuresShareOneCountPerActor) {
  constexpr int kThreads = 8, kEach = 50, kMax = 100;
  TimePoint fixed{};
  auto sup = NewOneForOne(kMax, kDefaultWindow, [fixed] { return fixed; });
  std::atomic<int> restarts{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        if (sup->Decide(FailedActor{kA}, kFault) == Decision::kRestart) restarts.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(restarts.load(), kMax);
}

}  // namespace
}  // namespace wendrel::supervisor
