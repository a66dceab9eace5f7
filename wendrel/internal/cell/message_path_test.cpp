// The message path between two cells under load: round trips and one-way
// messages from one actor's handler to another actor must not fall into a
// mode where every hand-off parks and wakes a thread (or spins out its
// whole budget first), which happens when other threads take the cores that
// the two threads run on. Counted in the times a thread goes to sleep, not
// timed: the mode puts a thread to sleep for nearly every message (two per
// round trip), the sound path next to never.
#include <sched.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "wendrel/concurrency/cores.h"
#include "wendrel/internal/cell/testing/test_app.h"

namespace wendrel::internal::cell {
namespace {
// Named, so that its helpers never meet those of another test source
// compiled in the same batch.
namespace message_path {

using namespace testing;  // NOLINT: the test app's helpers
using actor::ContextPtr;

// The times a thread of the process went to sleep so far (voluntary context
// switches), every thread counted. A hand-off through a parked thread costs
// at least one: the thread that parks. Preemptions are left out: another
// program on the machine, which wakes often on the same core, preempts these
// threads thousands of times in a run (seen under the thread sanitizer
// beside programs sleeping 20 µs at a time: 11,000 preemptions against 88
// sleeps in 10,000 one-way messages), whatever path the messages take.
std::int64_t ProcessSleeps() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<std::int64_t>(ru.ru_nvcsw);
}

// Threads that keep every core of the process busy while they run, and
// count their own sleeps (none, unless the system stops them) so that they
// can be left out. They are
// not the runner's threads, so the runner does not see them: they stand for
// another program on the same machine.
class Burners {
 public:
  explicit Burners(int n) {
    for (int i = 0; i < n; ++i) {
      threads_.emplace_back([this] {
        rusage start{};
        getrusage(RUSAGE_THREAD, &start);
        ready_.fetch_add(1);
        while (!stop_.load(std::memory_order_relaxed)) {}
        rusage end{};
        getrusage(RUSAGE_THREAD, &end);
        sleeps_.fetch_add(static_cast<std::int64_t>(end.ru_nvcsw - start.ru_nvcsw));
      });
    }
    while (ready_.load() < n) std::this_thread::yield();
  }
  // Stops them; their own sleeps while they ran.
  std::int64_t Stop() {
    stop_.store(true);
    for (std::thread& t : threads_) t.join();
    threads_.clear();
    return sleeps_.load();
  }
  ~Burners() {
    if (!threads_.empty()) Stop();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> ready_{0};
  std::atomic<std::int64_t> sleeps_{0};
  std::vector<std::thread> threads_;
};

// Keeps the calling thread, and every thread it starts from now on (the
// runner's new threads descend from it), on the first `n` cores of those it
// may use, the others' mask restored when it goes. On one core every
// hand-off between two threads then needs that core.
class FirstCores {
 public:
  explicit FirstCores(int n) {
    if (sched_getaffinity(0, sizeof saved_, &saved_) != 0) return;
    cpu_set_t first;
    CPU_ZERO(&first);
    int taken = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < n; ++cpu) {
      if (!CPU_ISSET(cpu, &saved_)) continue;
      CPU_SET(cpu, &first);
      ++taken;
    }
    if (taken == n) pinned_ = sched_setaffinity(0, sizeof first, &first) == 0;
  }
  ~FirstCores() {
    if (pinned_) sched_setaffinity(0, sizeof saved_, &saved_);
  }
  FirstCores(const FirstCores&) = delete;
  FirstCores& operator=(const FirstCores&) = delete;
  // False when the process may use fewer than `n` cores.
  bool Pinned() const { return pinned_; }

 private:
  cpu_set_t saved_{};
  bool pinned_ = false;
};

actor::ActorFactory ActorsWith(TestApp& app, std::function<void(const ContextPtr&)> setup) {
  return [&app, setup] {
    auto a = std::make_shared<ScriptedActor>("a", app.journal);
    a->on_start = [setup](const ContextPtr& ctx) {
      setup(ctx);
      return zb::Status();
    };
    return a;
  };
}

TEST(CellMessagePathTest, RoundTripsUnderLoadStayOffTheSwitchingPath) {
  constexpr int kRounds = 2000;
  // On one core a round trip that hands the call to the lane's thread and
  // the answer back puts both threads to sleep, the caller while it waits
  // and the lane's thread once it has answered (measured with serving in
  // place turned off: 2.1-2.3 sleeps per round trip). Answered on the thread
  // that waits, with no thread woken for the lane, it costs next to none:
  // 0.02-0.04, and 0.1-0.5 under the thread sanitizer, also beside programs
  // that wake every few microseconds on the same core.
  constexpr double kMaxSleepsPerRound = 1.0;
  // Pinned before the runner starts the threads this test uses.
  const FirstCores pinned(1);
  ASSERT_TRUE(pinned.Pinned());
  TestApp app;
  std::shared_ptr<Cell> driver, echo;
  std::atomic<int> wrong{0};
  echo = app.Spawn(ActorsWith(app, [](const ContextPtr& ctx) {
    ASSERT_TRUE(
        ctx->Register("t.echo", [](ContextPtr, std::string req) -> zb::Result<zs::Bytes> { return zs::Bytes(req); }));
  }));
  driver = app.Spawn(ActorsWith(app, [&](const ContextPtr& ctx) {
    ASSERT_TRUE(ctx->Register("t.drive", [&](ContextPtr) -> zb::Status {
      for (int i = 0; i < kRounds; ++i) {
        const std::vector<Frame> frames = CallAs(driver, echo, "t.echo");
        if (frames.size() != 2 || frames[0].Kind != FrameKind::kReply) wrong.fetch_add(1);
      }
      return {};
    }));
  }));
  Client client = app.NewClient();
  // Warm: the runner's threads exist and the handlers have run once.
  ASSERT_EQ(client.Call(driver, "t.drive").back().Kind, FrameKind::kEnd);

  Burners burners(1);
  const std::int64_t before = ProcessSleeps();
  const std::vector<Frame> frames = client.Call(driver, "t.drive");
  const std::int64_t after = ProcessSleeps();
  const std::int64_t burner_sleeps = burners.Stop();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().Kind, FrameKind::kEnd);
  EXPECT_EQ(wrong.load(), 0);
  const double per_round = static_cast<double>(after - before - burner_sleeps) / kRounds;
  EXPECT_LE(per_round, kMaxSleepsPerRound) << "threads put to sleep per round trip under load";
}

// One-way messages from one actor's handler to another's under load: the
// receiver's lane must not end its drain job as soon as it has caught up
// with the sender, when the two share a core. The next message then wakes a
// parked thread, which takes the core from the sender, serves the one
// message there is and parks again: two switches or more for every one or
// two messages, while the sound path hands the core over once per batch.
TEST(CellMessagePathTest, OneWayMessagesUnderLoadStayOffTheSwitchingPath) {
  constexpr std::int64_t kMessages = 10000;
  // Measured on one core beside a burner: 0.87-0.92 sleeps per message
  // while each message woke the lane (the lane's thread parks after nearly
  // every message), at most 0.003 once the lane serves what the sender sent
  // meanwhile, also beside programs that wake every few microseconds on the
  // same core. Under the thread sanitizer the mode was not seen, with the
  // yield or without it (at most 0.009): there the test guards the path's
  // races only.
  constexpr double kMaxSleepsPerMessage = 0.3;
  // As a sender that respects the receiver's bound: at most half an owner
  // queue unread, so that nothing is refused for want of room.
  constexpr auto kWindow = static_cast<std::int64_t>(kOwnerQueueSize / 2);
  // On one core beside a burner, the sender and the receiver's thread share
  // it whatever the machine. Pinned before the runner starts the threads
  // this test uses.
  const FirstCores pinned(1);
  ASSERT_TRUE(pinned.Pinned());
  TestApp app;
  std::shared_ptr<Cell> driver, sink;
  std::atomic<std::int64_t> taken{0};
  std::atomic<int> out_of_order{0};
  sink = app.Spawn(ActorsWith(app, [&](const ContextPtr& ctx) {
    ASSERT_TRUE(ctx->Register("t.note", [&](ContextPtr, std::string req) -> zb::Status {
      if (req != std::to_string(taken.load(std::memory_order_relaxed) % kMessages)) out_of_order.fetch_add(1);
      taken.fetch_add(1, std::memory_order_release);
      return {};
    }));
  }));
  driver = app.Spawn(ActorsWith(app, [&](const ContextPtr& ctx) {
    ASSERT_TRUE(ctx->Register("t.blast", [&](ContextPtr) -> zb::Status {
      const std::int64_t base = taken.load(std::memory_order_acquire);
      for (std::int64_t seq = 0; seq < kMessages;) {
        if (seq - (taken.load(std::memory_order_acquire) - base) >= kWindow) {
          std::this_thread::yield();
          continue;
        }
        actor::Envelope env;
        env.Sender = driver->Self();
        env.Frame.From = driver->Self()->ID();
        env.Frame.To = sink->Self()->ID();
        env.Frame.Kind = FrameKind::kCall;
        env.Frame.CallID = "t.note";
        env.AwaitsNoAnswer = true;
        env.Payload = zs::Any(std::to_string(seq));
        if (sink->Recv(std::move(env))) {
          ++seq;
        } else {
          std::this_thread::yield();
        }
      }
      return {};
    }));
  }));
  Client client = app.NewClient();
  const auto drained = [&](std::int64_t n) {
    while (taken.load(std::memory_order_acquire) < n) std::this_thread::sleep_for(std::chrono::microseconds(100));
  };
  // Warm: the runner's threads exist and the handlers have run once.
  ASSERT_EQ(client.Call(driver, "t.blast").back().Kind, FrameKind::kEnd);
  drained(kMessages);

  Burners burners(1);
  const std::int64_t before = ProcessSleeps();
  const std::vector<Frame> frames = client.Call(driver, "t.blast");
  drained(2 * kMessages);
  const std::int64_t after = ProcessSleeps();
  const std::int64_t burner_sleeps = burners.Stop();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().Kind, FrameKind::kEnd);
  EXPECT_EQ(out_of_order.load(), 0);
  const double per_message = static_cast<double>(after - before - burner_sleeps) / kMessages;
  EXPECT_LE(per_message, kMaxSleepsPerMessage) << "threads put to sleep per one-way message under load";
}

// A handler that waits for each answer from a peer whose lane has nothing
// else to do has the peer's handler run on its own thread: the peer's lane
// must not keep a thread awake for the next call (which then takes it up on
// another core and hands every call and answer across), since the caller
// would serve that call itself. Nor may the lane jobs such calls leave for
// later (which find their call served already) make the runner start
// threads while idle ones could take them. Counted, not timed: a lane job
// the runner starts now and then may still take a call up first.
TEST(CellMessagePathTest, RoundTripsFromAHandlerRunOnTheCallersThread) {
  constexpr int kRounds = 2000;
  constexpr int kBatches = 10;
  // The driver's lane job, one taking the lane jobs left for later, and a
  // few more for the moments both are busy. The fault this catches started
  // one per grace period of the runner's watcher, dozens over the test.
  constexpr std::size_t kMaxThreads = 6;
  // On two cores, whatever the machine: the runner may then run two threads
  // at once, and has room to start more only when idle ones are overlooked;
  // and the caller and the lane job can race as on any machine. Pinned
  // before the runner counts its cores.
  const FirstCores pinned(2);
  if (!pinned.Pinned()) GTEST_SKIP() << "needs two cores";
  concurrency::RunnerOptions options;
  options.name = "qn-path";
  concurrency::Runner runner(options);
  TestApp app(supervisor::Decision::kRestart, &runner);
  std::shared_ptr<Cell> driver, echo;
  std::atomic<std::thread::id> driving{};
  std::atomic<int> on_caller{0};
  echo = app.Spawn(ActorsWith(app, [&](const ContextPtr& ctx) {
    ASSERT_TRUE(ctx->Register("t.echo", [&](ContextPtr, std::string req) -> zb::Result<zs::Bytes> {
      if (std::this_thread::get_id() == driving.load()) on_caller.fetch_add(1);
      return zs::Bytes(req);
    }));
  }));
  driver = app.Spawn(ActorsWith(app, [&](const ContextPtr& ctx) {
    ASSERT_TRUE(ctx->Register("t.drive", [&](ContextPtr) -> zb::Status {
      driving.store(std::this_thread::get_id());
      for (int i = 0; i < kRounds; ++i) {
        if (CallAs(driver, echo, "t.echo").size() != 2) return zb::Fail("bad answer");
      }
      return {};
    }));
  }));
  Client client = app.NewClient();
  for (int batch = 0; batch < kBatches; ++batch) {
    ASSERT_EQ(client.Call(driver, "t.drive").back().Kind, FrameKind::kEnd);
  }
  // Measured on two cores: 84-94% once the lane leaves its calls to the
  // caller, 4-20% while it lingered for them.
  EXPECT_GE(on_caller.load(), kBatches * kRounds / 2) << "echo calls served on the waiting caller's thread";
  EXPECT_LE(runner.Metrics().peak, kMaxThreads) << "runner threads at the busiest";
}

}  // namespace message_path
}  // namespace
}  // namespace wendrel::internal::cell
